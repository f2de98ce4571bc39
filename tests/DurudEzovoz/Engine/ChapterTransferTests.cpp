// The engine's chapter export and import against files chaptered and read by FFmpeg and mutagen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Exporter/FFMetadataExporter.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ChapterOracle.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using VelmoraTest::shellQuote;

namespace {

// A common form for the test data and for what ffprobe reports, in whole milliseconds so that
// comparisons are exact.
struct Expected {
    std::int64_t startMs;
    std::int64_t endMs;
    std::string title;
};

// Each end equals the next start, so an end derived from the following chapter agrees with a
// stored one. The last ends at 2500 ms, before the three-second audio does, so an end taken from
// the file's length would show. The titles hold a four-byte UTF-8 character plus characters that
// XML, JSON and FFMETADATA1 must escape.
const std::vector<Expected> kChapters = {
    {0, 1250, "Intro \xF0\x9F\x8E\xA7"},
    {1250, 2000, "Tom & Jerry \"live\" <b>"},
    {2000, 2500, "a=b;c#d\\e"},
};

ChapterList listOf(const std::vector<Expected>& expected) {
    ChapterList list;
    for (const auto& e : expected)
        list.append(
            Chapter(AudioTimestamp::milliseconds(e.startMs), e.title, AudioTimestamp::milliseconds(e.endMs)));
    return list;
}

// One untagged MP3 and one M4A, rendered once per test program; each test copies what it needs.
class ChapterTransfer : public ::testing::Test {
protected:
    // Encoding is the slow part, so it happens once; the MP3 starts without a tag, which one test
    // below depends on.
    static void SetUpTestSuite() {
        shared_ = std::make_unique<VelmoraTest::TempDir>();
        VelmoraTest::makeUntaggedMP3(shared_->path() / "plain.mp3", 3.0);
        VelmoraTest::makeAudio(shared_->path() / "plain.m4a",
                               {3.0, 44100, 2, "sine=frequency=440:sample_rate={rate}", "-c:a aac -b:a 96k"});
    }
    static void TearDownTestSuite() { shared_.reset(); }

    // The name is the same for each call with one extension, so calling it again overwrites the
    // earlier copy. The import test relies on this to begin each format without chapters from the
    // previous one.
    std::filesystem::path fresh(const std::string& extension) {
        auto p = dir_ / ("song." + extension);
        std::filesystem::copy_file(shared_->path() / ("plain." + extension), p,
                                   std::filesystem::copy_options::overwrite_existing);
        return p;
    }

    // A copy chaptered by FFmpeg itself from FFMETADATA1 text.
    std::filesystem::path chapteredByFFmpeg(const std::string& extension) {
        auto ini = dir_ / "chapters.ini";
        std::ofstream(ini, std::ios::binary) << FFMetadataExporter::exportText(listOf(kChapters));
        auto out = dir_ / ("ffmpeg." + extension);
        // Input 0 gives the audio and input 1 only the chapters, as -map 0 and -map_chapters 1
        // select. Copying the streams avoids a second encoding.
        VelmoraTest::runFFmpeg("-i " + shellQuote((shared_->path() / ("plain." + extension)).string()) +
                               " -i " + shellQuote(ini.string()) + " -map 0 -map_chapters 1 -c copy " +
                               shellQuote(out.string()));
        return out;
    }

    static std::vector<Expected> probed(const std::filesystem::path& file) {
        std::vector<Expected> out;
        for (const auto& c : VelmoraTest::ffprobeChapters(file))
            out.push_back({c.startMs, c.endMs, c.title});
        return out;
    }

    VelmoraTest::TempDir dir_;
    DurudEzovozEngine engine_;
    static inline std::unique_ptr<VelmoraTest::TempDir> shared_;
};

// The three fields catch different things: the hash a changed byte, the time a rewrite with
// identical bytes, and the entry count a temporary file left in the folder.
struct FileState {
    std::string hash;
    timespec mtime;
    std::size_t entries;
};

// Counts the direct entries of the file's own folder, the file included, so snapshots compare only
// while the test itself adds nothing there.
FileState stateOf(const std::filesystem::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    auto bytes = VelmoraTest::readBytes(file);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        ++entries;
    return {KestruneSupport::sha256Hex(bytes), st.st_mtim, entries};
}

} // namespace

// Here FFmpeg writes the chapters and ffprobe reads them, so the engine's export is judged against
// an independent reader instead of its own writer.
TEST_F(ChapterTransfer, ExportOfFilesChapteredByFFmpegMatchesFFprobe) {
    for (const char* extension : {"mp3", "m4a"}) {
        SCOPED_TRACE(extension);
        auto file = chapteredByFFmpeg(extension);
        auto expected = probed(file);
        ASSERT_EQ(expected.size(), kChapters.size());
        // The exported text is parsed back to compare times and titles as values, so the test does
        // not depend on the exact layout of the text.
        ChapterList ours =
            FFMetadataExporter::importChapters(engine_.exportChapters(file, ExportFormat::ffmetadata));
        ChapterList read = engine_.read(file).chapters;
        ASSERT_EQ(ours.count(), expected.size());
        ASSERT_EQ(read.count(), expected.size());
        // With no stored end, the expected end is the next chapter's start: the first chapter
        // would end at 1250. The last chapter then has no successor, and its end is not compared.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(ours[i].start().roundedMilliseconds(), expected[i].startMs) << i;
            EXPECT_EQ(ours[i].title(), expected[i].title) << i;
            // Where the container stores ends (ID3 does; an MP4 chapter ends where the next begins),
            // they are exported as stored.
            if (read[i].end()) {
                EXPECT_EQ(ours[i].end()->roundedMilliseconds(), expected[i].endMs) << i;
            } else if (i + 1 < expected.size()) {
                EXPECT_EQ(ours[i].end()->roundedMilliseconds(), expected[i + 1].startMs) << i;
            }
        }
        // Every chapter format renders the same list; nothing is written beside the file.
        for (ExportFormat f :
             {ExportFormat::mp4chaps, ExportFormat::markdown, ExportFormat::podloveXML,
              ExportFormat::podloveJSON, ExportFormat::podcastNamespace, ExportFormat::cueSheet})
            EXPECT_EQ(engine_.exportChapters(file, f),
                      ChapterExporter::exportText(engine_.read(file).chapters, f));
    }
}

// The reverse direction: the engine writes, and two independent readers must agree on starts and
// titles for each of the ten pairs of container and format.
TEST_F(ChapterTransfer, ImportIsReadBackByFFprobeAndMutagenWithTheAudioUnchanged) {
    if (!VelmoraTest::mutagenAvailable())
        GTEST_SKIP() << "mutagen (python3-mutagen) is not installed";
    // Both scripts print one JSON row per chapter with the start first and the title last; the ID3
    // rows also have the end between them. The frames are sorted by start so that rows line up
    // with the expected list.
    const std::string id3Script =
        "import json\nf = m.ID3(path)\n"
        "print(json.dumps([[c.start_time, c.end_time, c.sub_frames['TIT2'].text[0]]\n"
        "  for c in sorted(f.getall('CHAP'), key=lambda c: c.start_time)]))\n";
    // These chapter starts come in seconds, so they are scaled and rounded to milliseconds: 1.25
    // becomes 1250.
    const std::string mp4Script =
        "import json\nfrom mutagen.mp4 import MP4\nf = MP4(path)\n"
        "print(json.dumps([[round(c.start * 1000), c.title] for c in f.chapters]))\n";
    for (const char* extension : {"mp3", "m4a"}) {
        for (ExportFormat format :
             {ExportFormat::ffmetadata, ExportFormat::mp4chaps, ExportFormat::podloveXML,
              ExportFormat::podloveJSON, ExportFormat::podcastNamespace}) {
            SCOPED_TRACE(std::string(extension) + " " + std::string(toString(format)));
            auto file = fresh(extension);
            // Hashes the audio packets rather than the file, since the file's bytes must change
            // when chapters are added while the audio must not.
            std::string audioBefore = VelmoraTest::audioPacketsMD5(file);
            engine_.importChapters(ChapterExporter::exportText(listOf(kChapters), format), format, file);
            EXPECT_EQ(VelmoraTest::audioPacketsMD5(file), audioBefore);

            auto seen = probed(file);
            ASSERT_EQ(seen.size(), kChapters.size());
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].startMs, kChapters[i].startMs) << i;
                EXPECT_EQ(seen[i].title, kChapters[i].title) << i;
            }
            // Ends are compared for this pair alone: FFMETADATA1 text carries them and ID3 stores
            // them, so both survive the whole trip.
            if (format == ExportFormat::ffmetadata && std::string(extension) == "mp3") {
                for (std::size_t i = 0; i < seen.size(); ++i)
                    EXPECT_EQ(seen[i].endMs, kChapters[i].endMs) << i;
            }

            auto mutagen = nlohmann::json::parse(
                VelmoraTest::runMutagen(file, std::string(extension) == "mp3" ? id3Script : mp4Script));
            ASSERT_EQ(mutagen.size(), kChapters.size());
            for (std::size_t i = 0; i < kChapters.size(); ++i) {
                // The title is taken from the back of the row because its index differs between
                // the two scripts, while the start is at index 0 in both.
                EXPECT_EQ(mutagen[i][0].get<std::int64_t>(), kChapters[i].startMs) << i;
                EXPECT_EQ(mutagen[i].back().get<std::string>(), kChapters[i].title) << i;
            }
        }
    }
}

// A refused import must fail before anything is written, for each row and in both containers.
TEST_F(ChapterTransfer, TextThatCannotBeReadLeavesTheFileUntouched) {
    struct Row {
        ExportFormat format;
        std::string text;
    };
    // The rows cover invalid UTF-8, missing or unreadable times, a chapter without a start, XML
    // that declares entities or is never closed, very deep JSON nesting, a number too large for a
    // double, and a cue sheet without tracks. The last two are formats that are not accepted for
    // chapter import at all.
    const std::vector<Row> rows = {
        {ExportFormat::mp4chaps, "00:00:01 bad \xFF utf8\n"},
        {ExportFormat::mp4chaps, "Intro\n"},
        {ExportFormat::mp4chaps, "xx Intro\n"},
        {ExportFormat::ffmetadata, "[CHAPTER]\ntitle=no start\n"},
        {ExportFormat::podloveXML, "<!DOCTYPE c [<!ENTITY a \"aaaaaaaa\"><!ENTITY b "
                                   "\"&a;&a;&a;&a;\">]><c><chapter start=\"0:01\" title=\"&b;\"/></c>"},
        {ExportFormat::podloveXML, "<c><chapter start=\"0:01\" title=\"x\"/>"},
        {ExportFormat::podloveJSON, std::string(100000, '[')},
        {ExportFormat::podcastNamespace, "{\"chapters\": [{\"startTime\": 1e999, \"title\": \"x\"}]}"},
        {ExportFormat::cueSheet, "REM nothing\n"},
        {ExportFormat::markdown, "1. **00:00:00** \u2014 Intro\n"},
        {ExportFormat::lrc, "[00:01.00]line\n"},
    };
    for (const char* extension : {"mp3", "m4a"}) {
        auto file = fresh(extension);
        // The file gets real chapters first, so a faulty import would have something to destroy.
        // One snapshot then serves all rows, and a change made by one row also shows in those
        // after it.
        engine_.writeChapters(listOf(kChapters), file);
        FileState before = stateOf(file);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(extension) + " " + std::string(toString(r.format)));
            bool refused = false;
            // Only the two typed errors count as a refusal. Any other exception is reported with
            // its message and leaves refused false, and so does an import that returns normally.
            try {
                engine_.importChapters(r.text, r.format, file);
            } catch (const ExportError&) {
                refused = true;
            } catch (const AudioTimestampError&) {
                refused = true;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "untyped error: " << e.what();
            }
            EXPECT_TRUE(refused);
            FileState after = stateOf(file);
            EXPECT_EQ(after.hash, before.hash);
            // Seconds and nanoseconds are both compared, because a rewrite within the same second
            // would change only the latter.
            EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
            EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
            EXPECT_EQ(after.entries, before.entries);
        }
    }
}

// Having no tag and having an unreadable tag are different cases: the first gets a new tag, the
// second must raise an error.
TEST_F(ChapterTransfer, ChaptersGoIntoAnUntaggedMP3ButNeverReplaceADamagedTag) {
    auto plain = fresh("mp3");
    engine_.importChapters("00:00:00.500 Only\n", ExportFormat::mp4chaps, plain);
    ChapterList back = engine_.read(plain).chapters;
    ASSERT_EQ(back.count(), 1u);
    EXPECT_EQ(back[0].title(), "Only");

    // A tag header that claims more bytes than the file has cannot be read, and must not be
    // replaced by a tag holding nothing but chapters.
    auto damaged = dir_ / "damaged.mp3";
    auto bytes = VelmoraTest::readBytes(shared_->path() / "plain.mp3");
    // ID3v2 sizes use seven bits of each byte, so four bytes of 0x7F claim 268435455 bytes, far
    // more than three seconds of MP3 can fill.
    std::vector<std::uint8_t> header = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    // The header goes in front of otherwise intact audio, so the tag is the only thing wrong with
    // the file.
    bytes.insert(bytes.begin(), header.begin(), header.end());
    VelmoraTest::writeBytes(damaged, bytes);
    FileState before = stateOf(damaged);
    // The chapter text is the same valid text as above, so the refusal comes from the file and is
    // the engine's own error type, not an ExportError.
    EXPECT_THROW(engine_.importChapters("00:00:00.500 Only\n", ExportFormat::mp4chaps, damaged),
                 DurudEzovozError);
    EXPECT_EQ(stateOf(damaged).hash, before.hash);
}

TEST_F(ChapterTransfer, ExportErrorsPassThroughUnchanged) {
    auto plain = fresh("mp3");
    // A file without chapters is not an error: each format gives its empty form, a lone newline
    // here and just the header line for FFMETADATA1.
    EXPECT_EQ(engine_.exportChapters(plain, ExportFormat::mp4chaps), "\n");
    EXPECT_EQ(engine_.exportChapters(plain, ExportFormat::ffmetadata), ";FFMETADATA1\n");
    try {
        engine_.exportChapters(plain, ExportFormat::srt);
        // Reached only if the export returned normally; it ends the test there, so a missing error
        // cannot pass unnoticed.
        FAIL() << "no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e, ExportError::unsupportedFormat("srt is a lyrics format, not a chapter format"));
    }
    auto text = dir_ / "notes.txt";
    // The stream is a temporary that closes at once, so the engine sees the complete text when it
    // checks the format.
    std::ofstream(text) << "hello";
    try {
        engine_.exportChapters(text, ExportFormat::mp4chaps);
        FAIL() << "no error";
    } catch (const DurudEzovozError& e) {
        EXPECT_EQ(e.kind(), DurudEzovozError::Kind::unknownFormat);
    }
    // A missing file gives the same error type as an unknown format, so callers can handle both in
    // one catch.
    EXPECT_THROW(engine_.exportChapters(dir_ / "missing.mp3", ExportFormat::mp4chaps), DurudEzovozError);
}
