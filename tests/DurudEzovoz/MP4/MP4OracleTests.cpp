// Files made by ffmpeg, tagged by us, read back by mutagen, ffprobe and our own reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using namespace MP4Test;

namespace {

// Makes tone files with ffmpeg, writes tags and chapters into them with MP4Writer, and checks the
// result through MP4Reader, mutagen and ffprobe. The parameterised test takes a hash of the
// decoded PCM and of the sound samples before its first write, then writes the same file several
// times in a fixed order: everything, a title alone, chapters alone, and last a strip. The hashes
// from the start are the yardstick after each stage. The closing test writes nothing and only
// reads what ffmpeg tagged.
struct Layout {
    std::string name;
    std::string codecArgs;
    // True puts the movie box before the audio data, so a movie box that grows or shrinks moves
    // the audio and the chunk offsets have to follow it.
    bool faststart;
    // True gives the file old tags first: some are overwritten by the test, while the grouping and
    // the track total of 12 have to outlast the write.
    bool existingMetadata;
};

// gtest appends this to the test name, so layout names must be unique and hold only letters,
// digits and underscores.
std::string kindName(const testing::TestParamInfo<Layout>& info) {
    return info.param.name;
}

class MP4Oracle : public testing::TestWithParam<Layout> {
protected:
    VelmoraTest::TempDir dir;

    std::filesystem::path makeFile() {
        const auto& p = GetParam();
        auto path = dir / "in.m4a";
        std::string meta =
            p.existingMetadata
                ? "-metadata title=Old -metadata artist=Someone -metadata track=3/12 -metadata "
                  "comment=keep -metadata grouping=Grp "
                : "";
        // The muxer is named outright, so ffmpeg does not pick one from the .m4a extension. The
        // codec arguments stand after the input and so apply to the output.
        VelmoraTest::runFFmpeg(
            fmt::format("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 {} {} {} -f "
                        "mp4 -brand M4A {}",
                        p.codecArgs, meta, p.faststart ? "-movflags +faststart" : "",
                        VelmoraTest::shellQuote(path.string())));
        return path;
    }
};

ChapterList chaptersWithPictures(const Bytes& jpeg, const Bytes& png) {
    ChapterList list;
    // The first chapter does not start at 0, the second has no picture.
    list.append(Chapter(AudioTimestamp(0.5), "Intro", std::nullopt, URL::parse("https://example.org/intro"),
                        Artwork(jpeg, ArtworkFormat::jpeg)));
    list.append(Chapter(AudioTimestamp(1.25), "Middle \xC3\xA9"));
    list.append(
        Chapter(AudioTimestamp(2.75), "End", std::nullopt, std::nullopt, Artwork(png, ArtworkFormat::png)));
    return list;
}

void expectSameChapters(const ChapterList& got, const ChapterList& want) {
    // A fatal assertion leaves only this helper, not the calling test. It keeps the loop from
    // indexing past the end of a shorter list.
    ASSERT_EQ(got.count(), want.count());
    for (std::size_t i = 0; i < want.count(); ++i) {
        EXPECT_NEAR(got[i].start().timeInterval(), want[i].start().timeInterval(), 1e-9) << i;
        EXPECT_EQ(got[i].title(), want[i].title()) << i;
        EXPECT_EQ(got[i].url(), want[i].url()) << i;
        EXPECT_EQ(got[i].artwork(), want[i].artwork()) << i;
    }
}

} // namespace

TEST_P(MP4Oracle, WriteReadsBackWithPeersAndKeepsAudio) {
    auto file = makeFile();
    const std::string pcmBefore = decodedAudioMD5(file);
    // Taken before any write. Hashing sample by sample also shows a chunk offset that points at
    // the wrong bytes.
    const auto samplesBefore = soundSampleHashes(file);
    Bytes cover = makeImage(dir.path(), "cover.jpg", "red", 64, 48);
    Bytes jpeg = makeImage(dir.path(), "c1.jpg", "blue", 32, 32);
    Bytes png = makeImage(dir.path(), "c2.png", "green", 16, 8);

    AudioFileInfo info = MP4Reader().read(file);
    info.metadata.title = "T\xC3\xADtulo & more";
    info.metadata.artist = "Artist";
    info.metadata.album = "Album";
    info.metadata.year = 2024;
    // Only the number is set. The total comes from the file, so the tagged layouts end as 5 of 12
    // and the others as 5 of 0.
    info.metadata.trackNumber = 5;
    info.metadata.discNumber = 2;
    info.metadata.bpm = 128;
    info.metadata.genre = "House";
    info.metadata.artwork = Artwork(cover, ArtworkFormat::jpeg);
    info.metadata.customTextFields["com.apple.iTunes:KEY"] = "8A";
    info.metadata.customTextFields["com.velmora:Grade"] = "A";
    info.chapters = chaptersWithPictures(jpeg, png);
    MP4Writer().write(info, file);

    // Our reader.
    AudioFileInfo back = MP4Reader().read(file);
    EXPECT_EQ(back.metadata.title, info.metadata.title);
    EXPECT_EQ(back.metadata.year, 2024);
    EXPECT_EQ(back.metadata.trackNumber, 5);
    EXPECT_EQ(back.metadata.bpm, 128);
    EXPECT_EQ(back.metadata.artwork, info.metadata.artwork);
    EXPECT_EQ(back.metadata.customTextFields, info.metadata.customTextFields);
    expectSameChapters(back.chapters, info.chapters);

    // mutagen.
    std::string dump = mutagenDump(file);
    EXPECT_NE(dump.find("\"\\u00a9nam\": [\"T\\u00edtulo & more\"]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"tmpo\": [\"128\"]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"----:com.apple.iTunes:KEY\": [\"8A\"]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"----:com.velmora:Grade\": [\"A\"]"), std::string::npos) << dump;
    // The cover is found by the SHA-256 of its bytes, so a re-encoded or cut picture would not
    // match.
    EXPECT_NE(dump.find(KestruneSupport::sha256Hex(cover)), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"chapters\": [[0.5, \"Intro\"], [1.25, \"Middle \\u00e9\"], [2.75, \"End\"]]"),
              std::string::npos)
        << dump;
    if (GetParam().existingMetadata) {
        // Items the model does not hold and the stored total survive the rewrite.
        EXPECT_NE(dump.find("\"\\u00a9grp\": [\"Grp\"]"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\"trkn\": [[5, 12]]"), std::string::npos) << dump;
    } else {
        EXPECT_NE(dump.find("\"trkn\": [[5, 0]]"), std::string::npos) << dump;
    }

    // ffprobe.
    EXPECT_EQ(VelmoraTest::ffprobeValue(file, "format_tags", "title"), *info.metadata.title);
    EXPECT_EQ(VelmoraTest::ffprobeValue(file, "format_tags", "artist"), "Artist");
    int status = 0;
    std::string chapters = VelmoraTest::captureCommand(
        "ffprobe -v error -show_chapters -of csv=p=0 " + VelmoraTest::shellQuote(file.string()), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(chapters.find("0.500000"), std::string::npos) << chapters;
    EXPECT_NE(chapters.find("Middle"), std::string::npos) << chapters;
    EXPECT_NE(chapters.find("2.750000"), std::string::npos) << chapters;

    // The audio is untouched: same decoded PCM, every sample at the same bytes.
    EXPECT_EQ(decodedAudioMD5(file), pcmBefore);
    EXPECT_EQ(soundSampleHashes(file), samplesBefore);

    // Shrinking the movie box again (no chapters, no cover) keeps every sample too.
    AudioFileInfo small;
    // The chapter list and the artwork of this info are empty, and the write must take that as
    // removal, not as a wish to keep what the file has.
    small.metadata.title = "x";
    MP4Writer().write(small, file);
    EXPECT_EQ(soundSampleHashes(file), samplesBefore);
    EXPECT_EQ(decodedAudioMD5(file), pcmBefore);
    AudioFileInfo smallBack = MP4Reader().read(file);
    EXPECT_EQ(smallBack.metadata.title, "x");
    EXPECT_TRUE(smallBack.chapters.isEmpty());

    // Strip keeps chapters that are there and removes every item.
    info.metadata = AudioMetadata();
    // The write before this one removed the chapters. This one puts the three back with empty
    // metadata, so the strip has chapters to keep.
    MP4Writer().write(info, file);
    MP4Writer().stripMetadata(file);
    AudioFileInfo stripped = MP4Reader().read(file);
    EXPECT_EQ(stripped.metadata, AudioMetadata());
    EXPECT_EQ(stripped.chapters.count(), 3u);
    EXPECT_EQ(soundSampleHashes(file), samplesBefore);
}

// Each codec runs once with the audio data first and once with the movie box first, and once with
// and once without old tags.
INSTANTIATE_TEST_SUITE_P(Layouts, MP4Oracle,
                         testing::Values(Layout{"aac_mdat_first", "-c:a aac -b:a 96k", false, false},
                                         Layout{"aac_faststart_tagged", "-c:a aac -b:a 96k", true, true},
                                         Layout{"alac_faststart", "-c:a alac", true, false},
                                         Layout{"alac_mdat_first_tagged", "-c:a alac", false, true}),
                         kindName);

TEST(MP4OracleRead, ReadsItemsWrittenByFFmpeg) {
    VelmoraTest::TempDir dir;
    auto file = dir / "ff.m4a";
    VelmoraTest::runFFmpeg(
        "-f lavfi -i sine=duration=2 -c:a aac -metadata title=Hello -metadata artist=World "
        "-metadata album=Alb -metadata date=2019-06-01 -metadata track=7/9 -metadata genre=Jazz " +
        VelmoraTest::shellQuote(file.string()));
    auto info = MP4Reader().read(file);
    EXPECT_EQ(info.metadata.title, "Hello");
    EXPECT_EQ(info.metadata.artist, "World");
    EXPECT_EQ(info.metadata.album, "Alb");
    // The tag is the full date 2019-06-01, of which the model keeps the year.
    EXPECT_EQ(info.metadata.year, 2019);
    EXPECT_EQ(info.metadata.trackNumber, 7);
    EXPECT_EQ(info.metadata.genre, "Jazz");
    ASSERT_TRUE(info.duration);
    // AAC is coded in frames of 1024 samples, about 23 ms at 44100 Hz, so the length need not be
    // exactly two seconds.
    EXPECT_NEAR(info.duration->timeInterval(), 2.0, 0.1);
}
