/*
 * Runs the tagging engine end to end on small audio files in a temporary folder and checks both
 * what it returns and which bytes end up on disk. Format detection is tested first, since the
 * engine depends on it for an unknown or mislabelled file. Most engine tests then follow one path:
 * make a file, read its info, change a field, modify the file, and read it again. Where the
 * engine's own view would not be proof enough, raw frames, whole file bytes or an audio hash are
 * compared instead. The tests share no files, but the last one changes a process-wide environment
 * variable and has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

// Builds an MP4 file type box: a big-endian size of 16, the type, the four brand bytes and four
// zero bytes. The size field stays 16 whatever the total is, so a total of 10 gives a box cut off
// after two brand bytes, which detection cannot match to a brand.
Bytes8 ftyp(const char brand[4], std::size_t total = 16) {
    Bytes8 b = {0,
                0,
                0,
                16,
                'f',
                't',
                'y',
                'p',
                std::uint8_t(brand[0]),
                std::uint8_t(brand[1]),
                std::uint8_t(brand[2]),
                std::uint8_t(brand[3]),
                0,
                0,
                0,
                0};
    b.resize(total);
    return b;
}

// One row of the detection table; an empty expected value means that no format may be reported.
struct DetectCase {
    std::string fileName;
    Bytes8 bytes;
    std::optional<AudioFormat> expected;
};

} // namespace

TEST(AudioFormatDetection, FirstBytesThenExtension) {
    const std::vector<DetectCase> cases = {
        {"a.mp3", {'I', 'D', '3', 3}, AudioFormat::mp3},
        {"a.bin", {0xFF, 0xFB, 0x90}, AudioFormat::mp3},
        {"a.mp3", {0xFF, 0x00, 0x00}, AudioFormat::mp3},
        {"a.m4b", ftyp("M4A "), AudioFormat::m4b},
        {"a.m4a", ftyp("M4B "), AudioFormat::m4a},
        {"a.mp4", ftyp("M4B "), AudioFormat::m4b},
        {"a.mp3", ftyp("M4A "), AudioFormat::m4a},
        {"a.xyz", ftyp("M4A ", 10), AudioFormat::m4a},
        {"a.m4b", ftyp("M4A ", 10), AudioFormat::m4b},
        {"x.M4A", {}, AudioFormat::m4a},
        {"x.wav", {}, std::nullopt},
        {"x.wav", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, std::nullopt},
    };
    VelmoraTest::TempDir dir;
    for (const auto& c : cases) {
        auto file = dir / c.fileName;
        // Several rows reuse a name such as a.mp3, so each file must be checked before the next
        // row is written.
        VelmoraTest::writeBytes(file, c.bytes);
        EXPECT_EQ(detectAudioFormat(file), c.expected) << c.fileName;
    }
    EXPECT_EQ(detectAudioFormatFromExtension(".mp3"), AudioFormat::mp3);
    EXPECT_EQ(detectAudioFormatFromExtension("MP3"), AudioFormat::mp3);
    // Case and a leading dot are ignored, but a trailing space is not trimmed.
    EXPECT_EQ(detectAudioFormatFromExtension("mp3 "), std::nullopt);
    // A lone 'I' starts the ID3 marker but is too short to prove it.
    EXPECT_EQ(detectAudioFormatFromMagicBytes(Bytes8{'I'}), std::nullopt);
}

class EngineTest : public ::testing::Test {
protected:
    std::filesystem::path mp3(const std::string& name = "song.mp3") {
        return VelmoraTest::makeUntaggedMP3(dir_ / name, 0.5);
    }
    // Returns a fresh engine by value, so a test can use several configurations on the same file,
    // one call each. The defaults validate, keep unknown data and ask for ID3v2.3.
    static DurudEzovozEngine engine(bool validate = true, bool preserve = true,
                                    ID3Version version = ID3Version::v2_3) {
        Configuration c;
        c.validateBeforeWriting = validate;
        c.preserveUnknownData = preserve;
        c.id3Version = version;
        return DurudEzovozEngine(c);
    }
    // GoogleTest builds a new fixture for each test, so equal file names in different tests never
    // meet.
    VelmoraTest::TempDir dir_;
};

TEST_F(EngineTest, ErrorsNameTheFile) {
    auto e = engine();
    // Fails if the call returns normally. Kind and text are both compared in full, so changing the
    // wording of a message breaks this test.
    auto expectError = [](auto&& call, DurudEzovozError::Kind kind, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << "expected " << text;
        } catch (const DurudEzovozError& err) {
            EXPECT_EQ(err.kind(), kind);
            EXPECT_EQ(std::string(err.what()), text);
        }
    };
    auto missing = dir_ / "missing.mp3";
    expectError([&] { e.read(missing); }, DurudEzovozError::Kind::readFailed,
                "Read failed: missing.mp3: File not found at path: \"" + missing.string() + "\".");
    AudioFileInfo info;
    info.metadata.title = "t";
    // A missing target gives a read failure even from a write, with the same text as the read
    // above.
    expectError([&] { e.write(info, missing); }, DurudEzovozError::Kind::readFailed,
                "Read failed: missing.mp3: File not found at path: \"" + missing.string() + "\".");
    VelmoraTest::writeBytes(dir_ / "notes.txt", {'h', 'i', '!'});
    // Neither the three bytes nor the .txt extension points to a format, so detection itself has
    // to fail.
    expectError([&] { e.read(dir_ / "notes.txt"); }, DurudEzovozError::Kind::unknownFormat,
                "Unknown audio format for file: notes.txt.");
    // A ten-byte ID3v2.3 header whose third size byte is 0x80. Syncsafe bytes carry seven bits
    // each, so the high bit is illegal. The marker is intact, so the file still counts as MP3 and
    // the error comes from parsing the tag.
    Bytes8 damaged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0, 0xFF, 0xFB};
    VelmoraTest::writeBytes(dir_ / "damaged.mp3", damaged);
    expectError([&] { e.read(dir_ / "damaged.mp3"); }, DurudEzovozError::Kind::readFailed,
                "Read failed: damaged.mp3: Malformed syncsafe integer (bit 7 set in one or more bytes).");
}

// Having no tag is a normal state: both reads give empty values instead of throwing.
TEST_F(EngineTest, AnUntaggedMP3ReadsAsEmptyTags) {
    auto file = mp3();
    auto e = engine();
    EXPECT_EQ(e.read(file), AudioFileInfo{});
    EXPECT_TRUE(e.readChapters(file).isEmpty());
}

TEST_F(EngineTest, ValidationRunsFirstAndBlocksOnlyOnErrors) {
    auto e = engine();
    AudioFileInfo info;
    info.metadata.language = "en";
    // This file has no recognisable format either. Getting the validation error rather than the
    // unknown format one proves that validation comes first.
    VelmoraTest::writeBytes(dir_ / "x.wav", {1, 2, 3});
    try {
        e.modify(info, dir_ / "x.wav");
        FAIL();
    } catch (const DurudEzovozError& err) {
        EXPECT_EQ(err.kind(), DurudEzovozError::Kind::validationFailed);
        EXPECT_STREQ(err.what(), "Validation failed with 1 error(s).");
        // Must stop the test on a mismatch, because the next line indexes the first issue.
        ASSERT_EQ(err.issues().size(), 1u);
        EXPECT_EQ(err.issues()[0].context, "metadata.language");
    }
    // Warnings (no title, rating 0) never block.
    auto file = mp3();
    AudioFileInfo warned;
    warned.metadata.rating = 0;
    e.modify(warned, file);
    // Zero is stored as a real rating and does not come back as a missing one.
    EXPECT_EQ(e.read(file).metadata.rating, 0);
    EXPECT_EQ(e.validate(warned).warnings().size(), 2u);
}

TEST_F(EngineTest, PreserveUnknownDataDecidesWhetherUnknownFramesSurvive) {
    for (bool preserve : {true, false}) {
        auto file = mp3(preserve ? "keep.mp3" : "drop.mp3");
        // The tag is built from frames directly, which puts a GEOB frame into the file without
        // going through the engine under test.
        auto tag = ID3TagBuilder(ID3Version::v2_3)
                       .buildTagFromFrames(
                           {ID3Frames::Text{"TIT2", "t"}, ID3Frames::Unknown{"GEOB", {0, 0, 0, 0, 9}}}, 0);
        auto bytes = VelmoraTest::readBytes(file);
        // An ID3v2 tag sits at the start of the file, so the audio is appended behind it.
        tag.insert(tag.end(), bytes.begin(), bytes.end());
        VelmoraTest::writeBytes(file, tag);
        // Taken after the tag is in place and compared after the rewrite, so a tag of another
        // length must not alter the audio.
        const auto audio = VelmoraTest::audioPayloadHash(file);

        auto e = engine(false, preserve);
        AudioFileInfo info = e.read(file);
        info.metadata.artist = "a";
        e.modify(info, file);
        bool hasGEOB = false;
        // Looks at the frames in the file itself, as the engine's info might hide a dropped or
        // kept frame.
        for (const auto& f : ID3Reader().readRawFrames(file).frames)
            hasGEOB = hasGEOB || f.frameID() == "GEOB";
        EXPECT_EQ(hasGEOB, preserve);
        EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audio);
    }
}

TEST_F(EngineTest, ChaptersCanBeWrittenIntoAnUntaggedFileAndStripKeepsThem) {
    auto file = mp3();
    auto e = engine();
    ChapterList chapters;
    chapters.append(Chapter(AudioTimestamp(0), "One"));
    chapters.append(Chapter(AudioTimestamp(0.25), "Two"));
    e.writeChapters(chapters, file);
    auto back = e.readChapters(file);
    // Guards the indexing of the second chapter below.
    ASSERT_EQ(back.count(), 2u);
    EXPECT_EQ(back[1].title(), "Two");
    EXPECT_EQ(back[1].start(), AudioTimestamp(0.25));

    AudioFileInfo info = e.read(file);
    info.metadata.title = "T";
    e.modify(info, file);
    // The file now holds a title and two chapters; stripping must remove the first and leave the
    // second.
    e.strip(file);
    EXPECT_FALSE(e.read(file).metadata.title.has_value());
    EXPECT_EQ(e.readChapters(file).count(), 2u);
}

TEST_F(EngineTest, ConfiguredVersionIsForFilesWithoutATag) {
    auto file = mp3();
    AudioFileInfo info;
    info.metadata.year = 1999;
    // The file has no tag yet, so the configured v2.4 applies and the year is stored as TDRC, the
    // v2.4 recording time frame; v2.3 would use TYER.
    engine(true, true, ID3Version::v2_4).modify(info, file);
    auto raw = ID3Reader().readRawFrames(file);
    EXPECT_EQ(raw.header.version, ID3Version::v2_4);
    EXPECT_EQ(raw.frames.at(0).frameID(), "TDRC");
    // A tag keeps its own version under a configuration that asks for the other one.
    info = engine().read(file);
    info.metadata.title = "Then";
    engine(true, true, ID3Version::v2_3).modify(info, file);
    raw = ID3Reader().readRawFrames(file);
    EXPECT_EQ(raw.header.version, ID3Version::v2_4);
    // The year keeps its v2.4 frame and its first place although a title was added under a v2.3
    // configuration.
    EXPECT_EQ(raw.frames.at(0).frameID(), "TDRC");
    EXPECT_EQ(engine().read(file).metadata.year, 1999);
    // A whole-tag write replaces everything, in the configured version.
    engine(true, true, ID3Version::v2_3).write(info, file);
    EXPECT_EQ(ID3Reader().readRawFrames(file).header.version, ID3Version::v2_3);
}

TEST_F(EngineTest, WriteChaptersNeverStartsOverOnAnUnreadableNonMP3) {
    // An MP4 file that cannot be read must not receive a chapters-only tag in place of its metadata.
    auto file = dir_ / "broken.m4a";
    // A complete 16-byte ftyp box, then a moov header that claims 9 bytes where 8 remain.
    // Detection sees an M4A file, but its movie box runs one byte past the end.
    Bytes8 bytes = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ',
                    0, 0, 0, 0,  0,   0,   0,   9,   'm', 'o', 'o', 'v'};
    VelmoraTest::writeBytes(file, bytes);
    ChapterList chapters;
    chapters.append(Chapter(AudioTimestamp(0), "One"));
    EXPECT_THROW(engine().writeChapters(chapters, file), DurudEzovozError);
    EXPECT_EQ(VelmoraTest::readBytes(file), bytes);
}

TEST_F(EngineTest, M4AFilesAreReadAndModifiedThroughTheEngine) {
    VelmoraTest::AudioSpec audioSpec;
    audioSpec.seconds = 1.0;
    // Two tags go in and one is changed later, so the untouched artist shows that modify keeps the
    // rest.
    audioSpec.outputArgs = "-c:a aac -b:a 128k -metadata title=Before -metadata artist=Someone";
    auto file = VelmoraTest::makeAudio(dir_ / "song.m4a", audioSpec);
    auto e = engine();
    AudioFileInfo info = e.read(file);
    EXPECT_EQ(info.metadata.title, "Before");
    info.metadata.title = "After";
    e.modify(info, file);
    AudioFileInfo back = e.read(file);
    EXPECT_EQ(back.metadata.title, "After");
    EXPECT_EQ(back.metadata.artist, "Someone");
}

TEST_F(EngineTest, AJournalFolderThatCannotBeMadeFailsTheWriteWithTheCause) {
    auto file = mp3();
    const Bytes8 before = VelmoraTest::readBytes(file);
    // A file where the data folder should be: no folder can be made below it, not even by root.
    VelmoraTest::writeBytes(dir_ / "blocker", {'x'});
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned. Afterwards
    // the pointer serves just to tell unset from set.
    const std::string kept = old ? old : "";
    ::setenv("XDG_DATA_HOME", (dir_ / "blocker" / "data").c_str(), 1);
    AudioFileInfo info;
    info.metadata.title = "t";
    try {
        // The engine is created after the variable is changed, so it sees the blocked data folder.
        engine().modify(info, file);
        // Records the failure without leaving the function; FAIL would return here and skip
        // restoring the variable. The handler for other exceptions below serves the same end.
        ADD_FAILURE() << "the write cannot be journalled";
    } catch (const DurudEzovozError& e) {
        EXPECT_EQ(e.kind(), DurudEzovozError::Kind::writeFailed);
        EXPECT_NE(std::string(e.what()).find("song.mp3: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the codec's error: " << e.what();
    }
    // An unset variable is removed again rather than set to an empty string, so later tests in
    // this process see the original state.
    old ? ::setenv("XDG_DATA_HOME", kept.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(VelmoraTest::readBytes(file), before);
}
