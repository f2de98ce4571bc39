// Damaged and hostile files: every failure is a typed error, nothing crashes, no file is damaged.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "DurudEzovoz/Streaming/StreamingError.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using namespace MP4Test;

namespace {

enum class Outcome { ok, typedError };

// Folds the library's three exception types into one result. Any other exception escapes and fails
// the calling test, which is how these tests tell a typed error from an unexpected one.
template <typename F> Outcome outcome(F f) {
    try {
        f();
        return Outcome::ok;
    } catch (const MP4Error&) {
    } catch (const StreamingError&) {
    } catch (const BinaryReaderError&) {
    }
    return Outcome::typedError;
}

// Builds a two-second AAC file and tags it through the writer, so the cuts below can fall in text,
// lyrics, custom fields, a chapter link or a chapter picture. With faststart the movie box comes
// before the media data, without it after, so the same cut hits different boxes.
std::filesystem::path makeTagged(const VelmoraTest::TempDir& dir, const std::string& name, bool faststart) {
    auto path = dir / name;
    VelmoraTest::runFFmpeg(fmt::format("-f lavfi -i sine=duration=2 -c:a aac -b:a 64k {} {}",
                                       faststart ? "-movflags +faststart" : "",
                                       VelmoraTest::shellQuote(path.string())));
    AudioFileInfo info;
    info.metadata.title = "Title";
    info.metadata.unsynchronizedLyrics = "la la";
    info.metadata.customTextFields["com.apple.iTunes:X"] = "y";
    info.chapters.append(Chapter(AudioTimestamp(0), "One", std::nullopt, URL::parse("https://a.b/c")));
    info.chapters.append(Chapter(AudioTimestamp(1), "Two", std::nullopt, std::nullopt,
                                 Artwork(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3}, ArtworkFormat::jpeg)));
    MP4Writer().write(info, path);
    return path;
}

// Scans raw bytes, not boxes, and returns the position of the type, which is 4 past the start of
// its box. Text that happens to spell the type matches too, so callers looking for "mdat" start
// the search at "moov".
std::size_t findType(const Bytes& b, const std::string& type, std::size_t from = 0) {
    for (std::size_t i = from; i + 4 <= b.size(); ++i)
        if (std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(i)))
            return i;
    return std::string::npos;
}

} // namespace

TEST(MP4BadInput, TruncatedFilesFailCleanlyAndStayUntouched) {
    VelmoraTest::TempDir dir;
    for (bool faststart : {true, false}) {
        auto source = makeTagged(dir, faststart ? "fast.m4a" : "slow.m4a", faststart);
        for (int percent = 0; percent <= 100; percent += 5) {
            // The factor 0.999 keeps even the 100 percent step short of the whole file, so each of
            // the 21 copies is really cut.
            auto cut = VelmoraTest::truncatedCopy(source, dir / "cut.m4a", percent / 100.0 * 0.999);
            Bytes before = VelmoraTest::readBytes(cut);
            // The result is ignored on purpose: a cut file may still be readable, and only an
            // exception of another type fails here.
            outcome([&] { MP4Reader().read(cut); });
            AudioFileInfo info;
            info.metadata.title = "new";
            // A write may succeed on a cut file and then changes it rightfully. Only after a typed
            // error must the bytes be the same as before.
            if (outcome([&] { MP4Writer().write(info, cut); }) == Outcome::typedError) {
                EXPECT_EQ(VelmoraTest::readBytes(cut), before) << percent;
            }
            std::filesystem::remove(cut);
        }
        // No temporary sibling is left behind.
        std::size_t entries = 0;
        // Counts names that begin with a dot, the form a leftover temporary file would have, after
        // all writes of this layout.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            entries += e.path().filename().string().front() == '.';
        EXPECT_EQ(entries, 0u);
    }
}

TEST(MP4BadInput, SmallAndMalformedFiles) {
    VelmoraTest::TempDir dir;
    auto path = dir / "x.m4a";
    struct Case {
        Bytes bytes;
        MP4Error expected;
    };
    Bytes ftypM4A = box("ftyp", concat({text("M4A "), u32(0)}));
    // The cases follow the order of the checks: file size, presence of "ftyp", its payload, the
    // brand, then "moov". Each input passes the earlier checks, so exactly one error can be
    // expected. The brand comparison is case-sensitive, as "m4a " shows, and the error names the
    // major brand, not the compatible one.
    std::vector<Case> cases = {
        {{}, MP4Error::invalidFile("File too small: 0 bytes.")},
        {Bytes(7, 0), MP4Error::invalidFile("File too small: 7 bytes.")},
        {box("moov", {}), MP4Error::invalidFile("Missing ftyp atom.")},
        {box("ftyp", text("M4")), MP4Error::invalidAtom("ftyp", "Payload too small.")},
        {box("ftyp", concat({text("qt  "), u32(0), text("abcd")})), MP4Error::unsupportedFileType("qt  ")},
        {box("ftyp", concat({text("m4a "), u32(0)})), MP4Error::unsupportedFileType("m4a ")},
        {ftypM4A, MP4Error::atomNotFound("moov")},
    };
    for (const auto& c : cases) {
        VelmoraTest::writeBytes(path, c.bytes);
        try {
            // Reaching the next line means nothing was thrown. ADD_FAILURE records that and lets
            // the remaining cases run, where FAIL would end the test.
            MP4Reader().read(path);
            ADD_FAILURE() << c.expected.what();
        } catch (const MP4Error& e) {
            EXPECT_EQ(e, c.expected) << e.what();
        }
    }
    EXPECT_EQ(std::string(MP4Error::invalidFile("File too small: 7 bytes.").what()),
              "Invalid MP4 file: File too small: 7 bytes..");
    // A compatible brand is enough; a free box before ftyp is fine for reading.
    VelmoraTest::writeBytes(
        path, concat({box("free", {}), box("ftyp", concat({text("XXXX"), u32(0), text("iso2")})),
                      box("moov", {})}));
    // An empty movie box is no error for the reader and gives default metadata. The writer is
    // stricter and refuses the same file.
    EXPECT_EQ(MP4Reader().read(path).metadata, AudioMetadata());
    EXPECT_THROW(MP4Writer().write(AudioFileInfo(), path), MP4Error);
}

// The counts claim 4294967295 samples and chunks, while the tables hold one entry each at most.
// Reserving memory or looping by these counts would take gigabytes or minutes, so the reader has
// to limit them by what is really there. The expected result is an empty chapter list, not an
// exception.
TEST(MP4BadInput, HugeSampleCountsStayBounded) {
    VelmoraTest::TempDir dir;
    auto path = dir / "huge.m4a";
    auto hdlr = [](const char* type) {
        return box("hdlr", concat({u32(0), u32(0), text(type), Bytes(13, 0)}));
    };
    // The track ID lies 12 bytes into the payload, behind version, flags and two 32-bit times.
    auto tkhd = [](std::uint32_t id) { return box("tkhd", concat({Bytes(12, 0), u32(id), Bytes(68, 0)})); };
    Bytes mdhd = box("mdhd", concat({Bytes(12, 0), u32(1000), u32(1000), Bytes(4, 0)}));
    // A fixed sample size of 10 needs no size table, so nothing in the "stsz" box itself
    // contradicts its count.
    Bytes stbl = box("stbl", concat({box("stts", concat({u32(0), u32(1), u32(0xFFFFFFFF), u32(1000)})),
                                     box("stsz", concat({u32(0), u32(10), u32(0xFFFFFFFF)})),
                                     box("stco", concat({u32(0), u32(0xFFFFFFFF), u32(0)}))}));
    // The chapter reference to ID 2 is what leads the reader to the text track. Without it the
    // huge counts might never be looked at.
    Bytes audio = box("trak", concat({tkhd(1), box("tref", box("chap", u32(2))), box("mdia", hdlr("soun"))}));
    Bytes textTrack =
        box("trak", concat({tkhd(2), box("mdia", concat({mdhd, hdlr("text"), box("minf", stbl)}))}));
    Bytes mvhd = box("mvhd", concat({Bytes(12, 0), u32(1000), u32(5000), Bytes(80, 0)}));
    VelmoraTest::writeBytes(path, concat({box("ftyp", concat({text("M4A "), u32(0)})),
                                          box("moov", concat({mvhd, audio, textTrack}))}));
    auto info = MP4Reader().read(path);
    EXPECT_TRUE(info.chapters.isEmpty());
}

// Runs the nesting limit through the whole reader: 200 boxes inside a valid file must end in an
// MP4Error.
TEST(MP4BadInput, DeepNestingIsATypedError) {
    VelmoraTest::TempDir dir;
    auto path = dir / "deep.m4a";
    Bytes inner = box("free", {});
    for (int i = 0; i < 200; ++i)
        inner = box("udta", inner);
    VelmoraTest::writeBytes(path, concat({box("ftyp", concat({text("M4A "), u32(0)})), box("moov", inner)}));
    EXPECT_THROW(MP4Reader().read(path), MP4Error);
}

TEST(MP4BadInput, OpenEndedMediaDataIsWrittenWithItsSize) {
    VelmoraTest::TempDir dir;
    auto path = dir / "open.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=2 -c:a aac -movflags +faststart " +
                           VelmoraTest::shellQuote(path.string()));
    Bytes b = VelmoraTest::readBytes(path);
    // Steps back from the type to the size field, which is then set to zero. Size 0 means up to
    // the end of the file and is valid here because the media data is the last box.
    std::size_t mdat = findType(b, "mdat", findType(b, "moov")) - 4;
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(mdat),
              b.begin() + static_cast<std::ptrdiff_t>(mdat + 4), 0);
    VelmoraTest::writeBytes(path, b);
    // Taken from the file with the open-ended box, before the write, so the later comparison shows
    // that the chunk offsets still reach the same audio after the movie box has grown.
    const auto samples = soundSampleHashes(path);
    const auto pcm = decodedAudioMD5(path);

    AudioFileInfo info;
    info.metadata.title = "sized";
    info.chapters.append(Chapter(AudioTimestamp(0.25), "c"));
    MP4Writer().write(info, path);
    EXPECT_EQ(soundSampleHashes(path), samples);
    EXPECT_EQ(decodedAudioMD5(path), pcm);
    Bytes after = VelmoraTest::readBytes(path);
    std::size_t newMdat = findType(after, "mdat", findType(after, "moov")) - 4;
    // With size 0 kept, anything placed behind the audio would count as part of the media data, so
    // the writer has to put in a real size.
    EXPECT_NE(MP4Test::u32(0), Bytes(after.begin() + static_cast<std::ptrdiff_t>(newMdat),
                                     after.begin() + static_cast<std::ptrdiff_t>(newMdat + 4)));
    auto back = MP4Reader().read(path);
    EXPECT_EQ(back.metadata.title, "sized");
    ASSERT_EQ(back.chapters.count(), 1u);
    EXPECT_EQ(back.chapters[0].start(), AudioTimestamp(0.25));
}

TEST(MP4BadInput, LayoutsThatCannotBeRewrittenSafelyAreRefused) {
    VelmoraTest::TempDir dir;
    auto path = dir / "trail.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac -movflags +faststart " +
                           VelmoraTest::shellQuote(path.string()));
    // An unknown box after the media data would be lost by the rewrite.
    Bytes b = concat({VelmoraTest::readBytes(path), box("uuid", Bytes(16, 7))});
    VelmoraTest::writeBytes(path, b);
    EXPECT_THROW(MP4Writer().write(AudioFileInfo(), path), MP4Error);
    // A refusal must come before the file is touched: the bytes, including the extra 24-byte box,
    // are compared in full.
    EXPECT_EQ(VelmoraTest::readBytes(path), b);

    // A track whose chunks lie outside the copied media data box.
    auto other = dir / "outside.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac -movflags +faststart " +
                           VelmoraTest::shellQuote(other.string()));
    Bytes o = VelmoraTest::readBytes(other);
    // Counted from the type, 4 bytes of type, 4 of version and flags and 4 of count come first, so
    // the first chunk offset is at 12 to 15.
    std::size_t stco = findType(o, "stco");
    ASSERT_NE(stco, std::string::npos);
    o[stco + 12] = 0, o[stco + 13] = 0, o[stco + 14] = 0, o[stco + 15] = 1; // first chunk at byte 1
    VelmoraTest::writeBytes(other, o);
    // Byte 1 belongs to the first box of the file, not to the media data. Moving the offset along
    // with the media would make the track point at unrelated bytes.
    EXPECT_THROW(MP4Writer().write(AudioFileInfo(), other), MP4Error);
    EXPECT_EQ(VelmoraTest::readBytes(other), o);
}
