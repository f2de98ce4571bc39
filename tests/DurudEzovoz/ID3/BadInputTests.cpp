/*
 * Builds ID3v2 tags byte by byte, puts them in front of audio and checks how reading and writing
 * cope. The helpers nest: frame24 makes a frame, tag24 joins frames under a header, and the tests
 * write the result to a file in the fixture's directory. Two parameterised suites draw the line
 * between a tag whose structure is broken, where reading fails and the file must stay unchanged,
 * and a single bad frame in a sound tag, which is hidden from the metadata but kept through a
 * modify. The remaining tests cover files without a tag, frame flags and unsynchronisation.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <functional>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/ID3/ID3FrameParser.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/ID3/ID3Writer.h"
#include "ID3Fixture.h"

using namespace DurudEzovoz;
using namespace DurudEzovoz::ID3Frames;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

// size counts what follows these ten bytes, not the header itself. It is stored as four groups of
// 7 bits, so it must stay below 2^28 or the top bits are lost.
Bytes8 header(std::uint8_t major, std::uint8_t flags, std::uint32_t size) {
    return {'I',
            'D',
            '3',
            major,
            0,
            flags,
            static_cast<std::uint8_t>((size >> 21) & 0x7F),
            static_cast<std::uint8_t>((size >> 14) & 0x7F),
            static_cast<std::uint8_t>((size >> 7) & 0x7F),
            static_cast<std::uint8_t>(size & 0x7F)};
}

// A 2.4 frame with explicit flags and body.
Bytes8 frame24(const std::string& id, std::uint16_t flags, const Bytes8& body) {
    Bytes8 out(id.begin(), id.end());
    // The size is that of the body as passed in, so bytes that a flag calls for, such as a data
    // length, must already be part of it.
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    for (int s : {21, 14, 7, 0})
        out.push_back(static_cast<std::uint8_t>((n >> s) & 0x7F));
    out.push_back(static_cast<std::uint8_t>(flags >> 8));
    out.push_back(static_cast<std::uint8_t>(flags));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes8 tag24(const std::vector<Bytes8>& frames, std::uint8_t flags = 0) {
    Bytes8 body;
    for (const auto& f : frames)
        body.insert(body.end(), f.begin(), f.end());
    Bytes8 out = header(4, flags, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes8 deflate(const Bytes8& in) {
    // compress takes the buffer's capacity in size and puts the real length there. compressBound
    // makes the buffer large enough, and the resize cuts off the unused tail.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes8 out(size);
    compress(out.data(), &size, in.data(), static_cast<uLong>(in.size()));
    out.resize(size);
    return out;
}

// Used as the data length in front of compressed bodies: 4 MiB is 2^22, so the top group is 2 and
// the bytes are 02 00 00 00.
Bytes8 syncsafe(std::uint32_t n) {
    return {static_cast<std::uint8_t>((n >> 21) & 0x7F), static_cast<std::uint8_t>((n >> 14) & 0x7F),
            static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(n & 0x7F)};
}

Bytes8 deeplyNestedChapters(int depth) {
    ID3Frame inner = Text{"TIT2", "leaf"};
    // Wraps from the inside out, so c0 holds the TIT2 leaf and the highest number is the
    // outermost. The builder writes the full depth; it is the parser that refuses it.
    for (int i = 0; i < depth; ++i)
        inner = ID3Frames::Chapter{"c" + std::to_string(i), 0, 1, {inner}};
    return ID3FrameBuilder(ID3Version::v2_4).buildFrame(inner);
}

struct BadCase {
    std::string name;
    std::function<Bytes8()> tag;
    std::string message; // the ID3 layer's text
    bool writeAlsoFails; // a whole-tag write cannot find the old tag's end either
};

std::vector<BadCase> badCases() {
    // The first message adds up from fixed sizes: 10 header bytes + 100000 claimed = 100010,
    // against 10 + 12537 = 12547 in the file. The first two cases spoil the header's size field,
    // so the tag's end is unknown; the third leaves it intact.
    return {
        {"SizePastEndOfFile", [] { return header(3, 0, 100000); },
         "Truncated ID3v2 data: expected 100010 bytes, 12547 available.", true},
        {"InvalidSyncsafeSize", [] { return Bytes8{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0}; },
         "Malformed syncsafe integer (bit 7 set in one or more bytes).", true},
        {"FrameLongerThanTag",
         [] {
             Bytes8 f = frame24("TIT2", 0, {0, 'a'});
             // Byte 7 is the lowest of the four size bytes after the id. The frame now claims 100
             // bytes with 2 present, while tag24 still counts the real length, so the tag's own
             // extent stays right.
             f[7] = 100;
             return tag24({f});
         },
         "Truncated ID3v2 data: expected 100 bytes, 2 available.", false},
    };
}

} // namespace

class ID3BadInput : public ID3Fixture, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ID3BadInput, GivesTypedErrorAndNeverDamagesTheFile) {
    const BadCase& c = GetParam();
    auto file = dir_ / "bad.mp3";
    Bytes8 bytes = c.tag();
    // A short stand-in for audio, so that the sizes in the messages stay fixed.
    Bytes8 audio(12537, 0x55);
    // FF FB is the start of an MPEG audio frame header, so the filler can be taken for audio.
    audio[0] = 0xFF, audio[1] = 0xFB;
    // This case is picked by its name, so renaming it in badCases would shorten the file and
    // change the byte count in its message.
    if (c.name == "SizePastEndOfFile")
        bytes.insert(bytes.end(), audio.begin(), audio.end());
    else
        bytes.insert(bytes.end(), audio.begin(), audio.begin() + 2000);
    VelmoraTest::writeBytes(file, bytes);

    try {
        ID3Reader().read(file);
        FAIL() << "read must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }

    Configuration config;
    config.validateBeforeWriting = false;
    DurudEzovozEngine engine(config);
    try {
        engine.read(file);
        FAIL();
    } catch (const DurudEzovozError& e) {
        EXPECT_EQ(e.kind(), DurudEzovozError::Kind::readFailed);
        // The engine wraps the ID3 text in its own error and adds the file name without its
        // directory.
        EXPECT_EQ(std::string(e.what()), "Read failed: bad.mp3: " + c.message);
    }

    AudioFileInfo info;
    info.metadata.title = "New";
    EXPECT_THROW(engine.modify(info, file), DurudEzovozError);
    ChapterList chapters;
    chapters.append(DurudEzovoz::Chapter(AudioTimestamp(0), "c"));
    EXPECT_THROW(engine.writeChapters(chapters, file), DurudEzovozError);
    EXPECT_THROW(engine.strip(file), DurudEzovozError);
    EXPECT_EQ(VelmoraTest::readBytes(file), bytes) << "a failed write leaves the file as it was";
    // A single entry means that no temporary file is left behind by the failed writes above.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

    if (c.writeAlsoFails) {
        EXPECT_THROW(engine.write(info, file), DurudEzovozError);
        EXPECT_EQ(VelmoraTest::readBytes(file), bytes);
    } else {
        // Replacing the tag as a whole is what write is for: the audio after it stays intact.
        auto hash = VelmoraTest::audioPayloadHash(file);
        engine.write(info, file);
        EXPECT_EQ(VelmoraTest::audioPayloadHash(file), hash);
        EXPECT_EQ(engine.read(file).metadata.title, "New");
    }
}

// The name becomes part of the test's name, where GoogleTest accepts just letters, digits and
// underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, ID3BadInput, ::testing::ValuesIn(badCases()),
                         [](const ::testing::TestParamInfo<BadCase>& i) { return i.param.name; });

namespace {

// A frame whose extent is sound but whose body is not, and what the strict frame parser says of it.
struct DamagedFrame {
    std::string name;
    std::function<Bytes8()> frame;
    std::string message;
};

std::vector<DamagedFrame> damagedFrames() {
    return {
        {"UnknownTextEncoding",
         [] {
             // ID3v2.4 knows the encoding bytes 0 to 3, so 9 is refused whatever follows it.
             return frame24("TIT2", 0, {9, 'a'});
         },
         "Invalid ID3v2 text encoding byte: 0x9."},
        {"MalformedUTF8",
         [] {
             // Encoding 3 is UTF-8. C3 opens a two-byte sequence, but 28 is no continuation byte.
             return frame24("TIT2", 0, {3, 0xC3, 0x28});
         },
         "Invalid ID3v2 text encoding byte: 0x3."},
        {"DataLengthWithoutRoomForIt", [] { return frame24("TENC", 0x0001, {3}); },
         "Unexpected end of data at offset 0: requested 4 bytes, 1 available."},
        {"ZeroLengthComment", [] { return frame24("COMM", 0, {}); },
         "Invalid ID3v2 frame \"COMM\": Frame too short.."},
        {"ZeroLengthUserText", [] { return frame24("TXXX", 0, {}); },
         "Invalid ID3v2 frame \"TXXX\": Empty frame data.."},
        {"ZeroLengthPrivate", [] { return frame24("PRIV", 0, {}); },
         "Unexpected end of data at offset 0: requested 1 bytes, 0 available."},
        {"DeepChapterNesting", [] { return deeplyNestedChapters(100); },
         "Invalid ID3v2 frame \"CHAP\": Chapters nest too deeply."},
        {"CompressionBomb",
         [] {
             // 4 MiB of one letter shrink to a small body, while the data length honestly says 4
             // MiB. The test gives the parser 1 << 20, a quarter of that, so it must refuse the
             // frame.
             Bytes8 big(4 << 20, 'x');
             big[0] = 0;
             Bytes8 body = syncsafe(static_cast<std::uint32_t>(big.size()));
             auto z = deflate(big);
             body.insert(body.end(), z.begin(), z.end());
             return frame24("TXXX", 0x0009, body);
         },
         "Invalid ID3v2 frame \"TXXX\": Decompressed frame data exceeds the file size."},
        {"DamagedCompressedData",
         [] {
             Bytes8 body = syncsafe(100);
             // 78 9C is a valid zlib header, so the data is recognised, but the first FF after it
             // selects a block type that deflate reserves, and decompression fails.
             body.insert(body.end(), {0x78, 0x9C, 0xFF, 0xFF, 0xFF});
             return frame24("TIT2", 0x0009, body);
         },
         "Invalid ID3v2 frame \"TIT2\": Compressed frame data is damaged."},
    };
}

bool holds(const Bytes8& haystack, const Bytes8& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Puts a tag in front of an untagged MP3 that holds an artist, the damaged frame and an album.
std::filesystem::path withDamagedFrame(const std::filesystem::path& mp3, const Bytes8& damaged) {
    auto tag =
        tag24({frame24("TPE1", 0, {3, 'A', 'r', 't'}), damaged, frame24("TALB", 0, {3, 'A', 'l', 'b'})});
    auto audio = VelmoraTest::readBytes(mp3);
    tag.insert(tag.end(), audio.begin(), audio.end());
    VelmoraTest::writeBytes(mp3, tag);
    return mp3;
}

} // namespace

class ID3DamagedFrame : public ID3Fixture, public ::testing::WithParamInterface<DamagedFrame> {};

TEST_P(ID3DamagedFrame, HidesOnlyItselfAndKeepsItsBytesThroughAWrite) {
    const DamagedFrame& c = GetParam();
    const Bytes8 damaged = c.frame();
    try {
        BinaryReader r(damaged);
        // Parsed on its own first, to prove that the frame really is refused; otherwise the file
        // test below could pass with a harmless frame.
        ID3FrameParser(ID3Version::v2_4, 1 << 20).parseFrame(r);
        FAIL() << "the frame parser refuses the body";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }

    auto file = withDamagedFrame(freshMP3(), damaged);
    Configuration config;
    config.validateBeforeWriting = false;
    DurudEzovozEngine engine(config);
    AudioFileInfo info = engine.read(file);
    EXPECT_EQ(info.metadata.artist, "Art");
    EXPECT_EQ(info.metadata.album, "Alb");

    const auto audio = VelmoraTest::audioPayloadHash(file);
    // The change must touch a field that none of the damaged frames belongs to, as a new value for
    // the same field replaces the frame, which the TENC test below shows.
    info.metadata.genre = "House";
    engine.modify(info, file);
    EXPECT_TRUE(holds(VelmoraTest::readBytes(file), damaged)) << "the damaged frame is kept byte for byte";
    EXPECT_EQ(engine.read(file).metadata, info.metadata);
    EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audio);
}

INSTANTIATE_TEST_SUITE_P(Cases, ID3DamagedFrame, ::testing::ValuesIn(damagedFrames()),
                         [](const ::testing::TestParamInfo<DamagedFrame>& i) { return i.param.name; });

TEST_F(ID3Fixture, DamagedTextFrameGivesWayToANewValueOfItsField) {
    const Bytes8 damaged = frame24("TENC", 0x0001, {3});
    auto file = withDamagedFrame(freshMP3(), damaged);
    DurudEzovozEngine engine;
    AudioFileInfo info = engine.read(file);
    EXPECT_FALSE(info.metadata.encoder.has_value());
    info.metadata.encoder = "Encoder";
    engine.modify(info, file);
    EXPECT_FALSE(holds(VelmoraTest::readBytes(file), damaged)) << "a tag holds one TENC frame";
    EXPECT_EQ(engine.read(file).metadata, info.metadata);
}

TEST_F(ID3Fixture, ShortFilesAndForeignHeadersAreNoTag) {
    auto file = dir_ / "tiny.mp3";
    // Nine bytes, one short of a full header, although the start looks like a tag.
    VelmoraTest::writeBytes(file, {'I', 'D', '3', 3, 0, 0, 0, 0, 0});
    try {
        ID3Reader().read(file);
        FAIL();
    } catch (const ID3Error& e) {
        EXPECT_STREQ(e.what(), "Invalid ID3v2 header: File too small: 9 bytes..");
    }
    AudioFileInfo info;
    info.metadata.title = "T";
    // No MPEG audio follows: modify refuses to make it look like an MP3; a whole-tag write is asked
    // for explicitly and puts the tag in front of every old byte.
    EXPECT_THROW(ID3Writer().modify(info, file), ID3Error);
    EXPECT_EQ(VelmoraTest::readBytes(file), (Bytes8{'I', 'D', '3', 3, 0, 0, 0, 0, 0}));
    ID3Writer().write(info, file, ID3Version::v2_3);
    auto bytes = VelmoraTest::readBytes(file);
    auto extent = VelmoraTest::id3TagExtent(file);
    // Past the new tag all nine old bytes must follow, including those that look like a header.
    EXPECT_EQ(Bytes8(bytes.begin() + static_cast<long>(extent), bytes.end()),
              (Bytes8{'I', 'D', '3', 3, 0, 0, 0, 0, 0}));

    auto plain = freshMP3();
    try {
        ID3Reader().read(plain);
        FAIL();
    } catch (const ID3Error& e) {
        EXPECT_EQ(e.kind(), ID3Error::Kind::noTag);
    }
}

TEST_F(ID3Fixture, VersionFourFrameFlagsAreHonoured) {
    auto file = freshMP3();
    Bytes8 title = {3, 'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd'};
    // The data length is that of the plain body, the encoding byte and ten letters, so 11. It
    // comes before the zlib data.
    Bytes8 compressed = syncsafe(static_cast<std::uint32_t>(title.size()));
    auto z = deflate(title);
    compressed.insert(compressed.end(), z.begin(), z.end());
    // Unsynchronised body: FF E0 must have been written as FF 00 E0.
    Bytes8 picture = {0, 'i', 'm', 'a',  'g',  'e',  '/',  'j',  'p',  'e', 'g',
                      0, 3,   0,   0xFF, 0x00, 0xD8, 0xFF, 0x00, 0xE0, 1};
    // With flag 0x0040 a group byte precedes the body. If 0x42 were not skipped, it would be taken
    // for the text encoding.
    Bytes8 grouped = {0x42, 3, 'A', 'r', 't'};
    Bytes8 withLength = syncsafe(4);
    withLength.insert(withLength.end(), {3, 'A', 'l', 'b'});
    Bytes8 encrypted = {0x80, 1, 2, 3, 4};
    auto tag = tag24({frame24("TIT2", 0x0009, compressed), frame24("APIC", 0x0002, picture),
                      frame24("TPE1", 0x0040, grouped), frame24("TALB", 0x0001, withLength),
                      frame24("TCOM", 0x0004, encrypted)});
    auto bytes = VelmoraTest::readBytes(file);
    tag.insert(tag.end(), bytes.begin(), bytes.end());
    VelmoraTest::writeBytes(file, tag);

    AudioFileInfo info = ID3Reader().read(file);
    EXPECT_EQ(info.metadata.title, "Compressed");
    ASSERT_TRUE(info.metadata.artwork.has_value());
    EXPECT_EQ(info.metadata.artwork->data(), (Bytes8{0xFF, 0xD8, 0xFF, 0xE0, 1}));
    EXPECT_EQ(info.metadata.artist, "Art");
    EXPECT_EQ(info.metadata.album, "Alb");
    EXPECT_FALSE(info.metadata.composer.has_value()) << "an encrypted frame is carried, not read";

    // Modify keeps the encrypted frame with its flags, byte for byte, in the same version.
    info.metadata.title = "Plain";
    // The version is named because frame headers differ between versions, and the encrypted frame
    // can match byte for byte only in the one it came from.
    ID3Writer().modify(info, file, ID3Version::v2_4);
    auto after = VelmoraTest::readBytes(file);
    std::string s(after.begin(), after.end());
    Bytes8 enc = frame24("TCOM", 0x0004, encrypted);
    EXPECT_NE(s.find(std::string(enc.begin(), enc.end())), std::string::npos);
    EXPECT_EQ(ID3Reader().read(file).metadata, info.metadata);
}

TEST_F(ID3Fixture, TagLevelUnsynchronisationOfVersionThree) {
    auto file = freshMP3();
    // The frame's size counts its resynchronised body (17 bytes); the stored body carries FF 00 pairs.
    Bytes8 stored = {0, 'i', 'm', 'a',  'g',  'e',  '/',  'j',  'p', 'g',
                     0, 3,   0,   0xFF, 0x00, 0xD8, 0xFF, 0x00, 0xE0};
    Bytes8 frame = {'A', 'P', 'I', 'C', 0, 0, 0, 17, 0, 0};
    frame.insert(frame.end(), stored.begin(), stored.end());
    // Two sizes differ here: the tag header counts the 29 stored bytes, while the frame says 17
    // for a stored body of 19. The padding zeros must go before the frame is cut out; taking 17
    // stored bytes would stop after FF 00 D8 FF and lose the final E0.
    Bytes8 tag = header(3, 0x80, static_cast<std::uint32_t>(frame.size()));
    tag.insert(tag.end(), frame.begin(), frame.end());
    auto bytes = VelmoraTest::readBytes(file);
    tag.insert(tag.end(), bytes.begin(), bytes.end());
    VelmoraTest::writeBytes(file, tag);
    auto info = ID3Reader().read(file);
    ASSERT_TRUE(info.metadata.artwork.has_value());
    EXPECT_EQ(info.metadata.artwork->data(), (Bytes8{0xFF, 0xD8, 0xFF, 0xE0}));
}
