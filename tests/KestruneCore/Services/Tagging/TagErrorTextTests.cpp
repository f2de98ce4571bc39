/*
 * Checks that failures of tag work become fixed plain sentences and that skipped files are summed
 * up in a single line. Each failure case throws a real exception, and its text is taken both from
 * the caught object and from the exception pointer, then searched for raw details that must not
 * show. The skipped files are mere paths, which the tests never create.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KestruneCore/Services/Tagging/TagErrorText.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

TEST(TagErrorText, EveryFailureReadsAsPlainWordsWithoutItsCasePathOrHash) {
    const std::string path = "/Music/Set/track.mp3";
    const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    struct Case {
        // Throwing inside a function lets the loop catch each error with its own type, which the
        // choice of the sentence depends on.
        std::function<void()> raise;
        std::string expected;
    };
    const Case cases[] = {
        {[] { throw TagWriterError::unsupportedFormat("ogg"); }, "Tags of Ogg files are not written."},
        {[] { throw TagWriterError::unsupportedFormat("AIF"); }, "Tags of AIFF files are not written."},
        {[] { throw TagWriterError::unsupportedFormat("wma"); }, "Tags of WMA files are not written."},
        {[] { throw TagWriterError::unsupportedFormat(""); },
         "Tags of files without an extension are not written."},
        {[&] { throw TagWriterError::fileNotReadable(path, "Permission denied"); },
         "The file could not be read. Check that it is still there and that you may open it."},
        {[&] { throw TagWriterError::fileNotReadable(path, "it is a FIFO"); },
         "The file could not be read: it is a FIFO, not an audio file."},
        {[] { throw TagWriterError::parseFailure("ID3v2", "frame size beyond the tag"); },
         "The file's tags could not be understood, so they were left as they are."},
        {[&] { throw TagWriterError::writeFailure(path, "No space left on device"); },
         "The new tags could not be saved. Check that the disk is connected, has room and may be written "
         "to."},
        {[&] { throw TagWriterError::audioDataAltered(path, hash, hash + "0"); },
         "Writing the tags would have changed the audio itself, so the file was put back as it was."},
        {[] { throw TagWriterError::backupFailure("disk full"); },
         "No backup of the file could be made, so nothing was written."},
        {[&] {
             // This is not a tag writer's error, so it gets the general sentence. Its message
             // contains the path, and passing that on would fail the search below.
             throw KestruneSupport::FileOpError("Cannot open \"" + path + "\": Input/output error", 5, path);
         },
         "Something went wrong with the file; the details are in the debug log."},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            FAIL() << "no error";
        } catch (const std::exception& e) {
            // The pointer form has to be called inside this handler, because the current exception
            // is null outside it.
            const std::string text = TagErrorText::describe(e);
            EXPECT_EQ(text, c.expected) << e.what();
            EXPECT_EQ(TagErrorText::describe(std::current_exception()), text);
            // The altered-audio case carries the hash and the same hash with a "0" behind it, so
            // one search finds either of them.
            for (const std::string& raw :
                 {path, hash, std::string("(path:"), std::string("Error"), std::string("error 3")})
                EXPECT_EQ(text.find(raw), std::string::npos) << text;
        }
    }
}

TEST(TagErrorText, SkippedFilesAreCountedWithTheirFormatsNamedOnce) {
    struct Case {
        std::vector<fs::path> files;
        std::string expected;
    };
    // Upper and lower case and the pair aif and aiff count as one format, so six files yield four
    // names. These follow a fixed order and not that of the list: AIFF comes first among the files
    // and last in the text.
    const Case cases[] = {
        {{}, ""},
        {{"/m/a.wav"}, "1 file skipped: tags of WAV files are not written"},
        {{"/m/a.WAV", "/m/b.wav"}, "2 files skipped: tags of WAV files are not written"},
        {{"/m/a.aiff", "/m/b.opus", "/m/c.wav", "/m/d.ogg", "/m/e.aif", "/m/f.OGG"},
         "6 files skipped: tags of Ogg, Opus, WAV and AIFF files are not written"},
        {{"/m/a.wma", "/m/b.ogg"}, "2 files skipped: tags of Ogg and WMA files are not written"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TagErrorText::skippedFiles(c.files), c.expected);
}

} // namespace
