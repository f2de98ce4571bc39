/*
 * Checks the ID3v2 codec byte by byte: tag header decoding, frame parsing, frame building and
 * whole-tag assembly. The parser tests feed frames put together by hand with the helpers below, so
 * a mistake shared by builder and parser can't hide there, while the builder tests compare output
 * with literal bytes. A closing round trip then runs built frames back through the parser in 2.3
 * and 2.4. Most expectations depend on the version, because frame sizes, text encodings and some
 * flags differ between the two.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/ID3/ID3FrameParser.h"
#include "DurudEzovoz/ID3/ID3Header.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"

using namespace DurudEzovoz;
using namespace DurudEzovoz::ID3Frames;
using Bytes8 = std::vector<std::uint8_t>;
using namespace std::string_literals;

namespace {

// Lays out id, four size bytes, two flag bytes and body. The 2.4 size is syncsafe, seven bits per
// byte, while 2.3 uses plain big-endian bytes: 200 becomes 00 00 01 48 in 2.4 but 00 00 00 C8 in
// 2.3.
Bytes8 withHeader(const std::string& id, const Bytes8& body, ID3Version v, std::uint16_t flags = 0) {
    Bytes8 out(id.begin(), id.end());
    auto n = static_cast<std::uint32_t>(body.size());
    if (v == ID3Version::v2_4)
        for (int s : {21, 14, 7, 0})
            out.push_back(static_cast<std::uint8_t>((n >> s) & 0x7F));
    else
        for (int s : {24, 16, 8, 0})
            out.push_back(static_cast<std::uint8_t>(n >> s));
    out.push_back(static_cast<std::uint8_t>(flags >> 8));
    out.push_back(static_cast<std::uint8_t>(flags));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Turns the parser's empty result into an exception, so a test that expects a frame fails instead
// of dereferencing nothing. Errors thrown by the parser itself pass through unchanged.
ID3Frame parseOne(const Bytes8& bytes, ID3Version v = ID3Version::v2_4) {
    BinaryReader r(bytes);
    auto f = ID3FrameParser(v).parseFrame(r);
    if (!f)
        throw std::runtime_error("no frame");
    return *f;
}

// Drops the ten-byte frame header; the frame must be at least that long.
Bytes8 body(const Bytes8& frame) {
    return Bytes8(frame.begin() + 10, frame.end());
}

// Adds no terminator, so callers append a {0} wherever the layout needs one.
Bytes8 text(const std::string& s) {
    return Bytes8(s.begin(), s.end());
}

Bytes8 cat(std::initializer_list<Bytes8> parts) {
    Bytes8 out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(ID3HeaderTest, DecodesAndRejectsInOrder) {
    // The last four bytes are a syncsafe size: 2 * 128 + 1 = 257.
    Bytes8 h = {'I', 'D', '3', 4, 0, 0, 0, 0, 2, 1};
    auto header = ID3Header::parse(h);
    EXPECT_EQ(header.version, ID3Version::v2_4);
    EXPECT_EQ(header.tagSize, 257u);
    h[5] = 0x10;
    EXPECT_TRUE(ID3Header::parse(h).flags.footer);
    // The same flag bit means a footer only in 2.4, so changing just the version byte must clear
    // it.
    h[3] = 3;
    EXPECT_FALSE(ID3Header::parse(h).flags.footer);
    h[5] = 0xE0;
    auto f = ID3Header::parse(h).flags;
    EXPECT_TRUE(f.unsynchronization && f.extendedHeader && f.experimental);
    // Four bytes of 7F give the largest syncsafe size, 2^28 - 1. The low flag bits are set as well
    // and must not cause a rejection.
    Bytes8 max = {'I', 'D', '3', 3, 0, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F};
    EXPECT_EQ(ID3Header::parse(max).tagSize, 268435455u);

    struct Bad {
        Bytes8 bytes;
        std::string message;
    };
    // Some rows break two rules at once to pin the order of the checks. The nine-byte row also
    // ends in a bad size byte but reports its length, and the 2.5.1 row has a bad size too but
    // reports its version.
    const std::vector<Bad> bad = {
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80}, "Invalid ID3v2 header: Data too short: 9 bytes, need 10.."},
        {{'T', 'A', 'G', 3, 0, 0, 0, 0, 0, 0}, "The file does not contain an ID3v2 tag."},
        {{0xFF, 0xFB, 0x90, 0, 0, 0, 0, 0, 0, 0}, "The file does not contain an ID3v2 tag."},
        {{'I', 'D', '3', 2, 0, 0, 0, 0, 0, 0}, "Unsupported ID3v2 version: v2.2.0."},
        {{'I', 'D', '3', 5, 1, 0, 0, 0, 0x80, 0}, "Unsupported ID3v2 version: v2.5.1."},
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0},
         "Malformed syncsafe integer (bit 7 set in one or more bytes)."},
    };
    for (const auto& b : bad) {
        try {
            ID3Header::parse(b.bytes);
            ADD_FAILURE() << b.message;
        } catch (const ID3Error& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

TEST(ID3FrameParserTest, HeaderSizesFlagsAndStops) {
    // Size bytes 01 7F mean 128 + 127 = 255 in 2.4 and 0x17F = 383 in 2.3. One byte of each goes
    // to the encoding, leaving 254 and 382 characters, and the 400-byte body is long enough for
    // both readings.
    Bytes8 h = {'T', 'I', 'T', '2', 0, 0, 1, 0x7F, 0, 0};
    Bytes8 big(400, 'a');
    big[0] = 0;
    auto v4 = cat({h, big});
    BinaryReader r4(v4);
    EXPECT_EQ(std::get<Text>(ID3FrameParser(ID3Version::v2_4).parseFrame(r4)->payload).text.size(), 254u);
    BinaryReader r3(v4);
    EXPECT_EQ(std::get<Text>(ID3FrameParser(ID3Version::v2_3).parseFrame(r3)->payload).text.size(), 382u);

    // 2.4 unsynchronisation flag: 03 41 FF 00 E0 reads as 03 41 FF E0 (an invalid UTF-8 byte pair, so
    // latin1).
    auto unsync = withHeader("TIT2", {0, 0x41, 0xFF, 0x00, 0xE0}, ID3Version::v2_4, 0x0002);
    // The 00 after FF is removed first, then the Latin-1 bytes FF and E0 become two UTF-8 bytes
    // each.
    EXPECT_EQ(std::get<Text>(parseOne(unsync).payload).text, "A\xC3\xBF\xC3\xA0");
    auto same23 = withHeader("TIT2", {0, 0x41, 0xFF, 0x00, 0xE0}, ID3Version::v2_3, 0x0002);
    // In 2.3 this flag bit doesn't trigger the removal, so the zero byte stays in the text. The s
    // suffix keeps the expected string from ending at it.
    EXPECT_EQ(std::get<Text>(parseOne(same23, ID3Version::v2_3).payload).text, "A\xC3\xBF\x00\xC3\xA0"s);

    // Four ways to stop without an error: fewer bytes than a header, an id starting with zero as
    // padding does, a lowercase id, and an id with a zero in its fourth place.
    for (const Bytes8& none : {Bytes8(9, 'A'), Bytes8{0, 'I', 'T', '2', 0, 0, 0, 1, 0, 0, 0},
                               withHeader("tit2", {0}, ID3Version::v2_4), cat({text("TIT"), Bytes8(8, 0)})}) {
        BinaryReader r(none);
        EXPECT_FALSE(ID3FrameParser(ID3Version::v2_4).parseFrame(r).has_value());
    }
    Bytes8 truncated = withHeader("TIT2", Bytes8(50, 'a'), ID3Version::v2_3);
    // Raises the declared size to 100 while only 50 body bytes follow. Unlike the stops above, a
    // valid id with too little data must throw.
    truncated[7] = 100;
    try {
        parseOne(truncated, ID3Version::v2_3);
        FAIL();
    } catch (const ID3Error& e) {
        EXPECT_EQ(e, ID3Error::truncatedData(100, 50));
    }
}

TEST(ID3FrameParserTest, BodyLayouts) {
    auto v = ID3Version::v2_4;
    EXPECT_EQ(parseOne(withHeader("TIT2", {}, v)), ID3Frame(Text{"TIT2", ""}));
    EXPECT_EQ(parseOne(withHeader("TIT2", {0}, v)), ID3Frame(Text{"TIT2", ""}));
    // One trailing zero is taken as the terminator, but the inner zero that separates two values
    // is kept.
    EXPECT_EQ(std::get<Text>(parseOne(withHeader("TIT2", {0, 'A', 0, 'B', 0}, v)).payload).text, "A\0B"s);
    EXPECT_EQ(parseOne(withHeader("TIT2", {1, 0xFF, 0xFE, 'A', 0, 0, 0}, v)), ID3Frame(Text{"TIT2", "A"}));
    EXPECT_EQ(parseOne(withHeader("WOAR", cat({text("http://a"), {0, 0, 0}}), v)),
              ID3Frame(Url{"WOAR", "http://a"}));
    // A UTF-16 description with no terminator takes the rest of the body, and the value is left
    // empty.
    EXPECT_EQ(parseOne(withHeader("TXXX", {1, 0xFF, 0xFE, 'D', 0}, v)), ID3Frame(UserDefinedText{"D", ""}));
    EXPECT_EQ(parseOne(withHeader("COMM", {1, 'e', 'n', 'g'}, v)), ID3Frame(Comment{"eng", "", ""}));
    EXPECT_EQ(parseOne(withHeader("APIC", cat({{0}, text("image/png"), {0, 3, 0, 0x89, 'P', 'N', 'G'}}), v)),
              ID3Frame(AttachedPicture{3, "image/png", "", {0x89, 'P', 'N', 'G'}}));
    // After the description come "Hi", its terminator and the time 00 00 03 E8 = 1000. The final
    // "x" has no time after it and is dropped without failing the frame.
    auto sylt =
        cat({{0}, text("eng"), {2, 1}, text("d"), {0}, text("Hi"), {0, 0, 0, 3, 0xE8}, text("x"), {0}});
    EXPECT_EQ(parseOne(withHeader("SYLT", sylt, v)), ID3Frame(SyncLyrics{"eng", 1, "d", {{"Hi", 1000}}}));
    auto title = withHeader("TIT2", {0, 'T'}, v);
    // The id and its zero are followed by start 0, end 0x1388 = 5000 and two offsets of all ones,
    // which mark them as unused. The remainder is parsed as nested frames.
    auto chap = cat({text("chp0"),
                     {0, 0, 0, 0, 0, 0, 0, 0x13, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                     title});
    EXPECT_EQ(parseOne(withHeader("CHAP", chap, v)),
              ID3Frame(ID3Frames::Chapter{"chp0", 0, 5000, {Text{"TIT2", "T"}}}));
    auto ctoc = cat({text("toc"), {0, 0x03, 1}, text("chp0"), {0}});
    EXPECT_EQ(parseOne(withHeader("CTOC", ctoc, v)),
              ID3Frame(TableOfContents{"toc", true, true, {"chp0"}, {}}));
    EXPECT_EQ(parseOne(withHeader("PCNT", {0, 0, 0, 0, 0, 5}, v)), ID3Frame(PlayCounter{5}));
    // The single set bit of this nine-byte counter lies above 64 bits, so the count reads as 0.
    EXPECT_EQ(parseOne(withHeader("PCNT", {1, 0, 0, 0, 0, 0, 0, 0, 0}, v)), ID3Frame(PlayCounter{0}));
    EXPECT_EQ(parseOne(withHeader("POPM", {0, 0xFF}, v)), ID3Frame(Popularimeter{"", 255, 0}));
    EXPECT_EQ(parseOne(withHeader("PRIV", {'A', 0}, v)), ID3Frame(ID3Frames::PrivateData{"A", {}}));
    EXPECT_EQ(parseOne(withHeader("GEOB", {1, 2, 3}, v)).frameID(), "GEOB");
    // An id starting with T isn't enough to be decoded as text: this one keeps its raw bytes,
    // encoding byte included.
    EXPECT_EQ(std::get<Unknown>(parseOne(withHeader("TSSE", {0, 'x'}, v)).payload).data, (Bytes8{0, 'x'}));

    // Errors named by the frame.
    try {
        parseOne(withHeader("COMM", {0, 'e', 'n'}, v));
        FAIL();
    } catch (const ID3Error& e) {
        EXPECT_STREQ(e.what(), "Invalid ID3v2 frame \"COMM\": Frame too short..");
    }
    // With a single-byte encoding, a missing description terminator is an error, unlike the UTF-16
    // comment above that ends right after its language.
    EXPECT_THROW(parseOne(withHeader("COMM", {0, 'e', 'n', 'g'}, v)), BinaryReaderError);
    // The entry count says 2 but only one child id follows, so reading the second runs out of
    // data.
    EXPECT_THROW(parseOne(withHeader("CTOC", cat({text("t"), {0, 3, 2}, text("a"), {0}}), v)),
                 BinaryReaderError);
    // The sixteen zeros fill the two times and two offsets. The bad encoding byte sits in the
    // nested frame, whose error must reach the caller rather than be swallowed by the chapter.
    auto badSub = cat({text("c"), {0}, Bytes8(16, 0), withHeader("TIT2", {9, 'x'}, v)});
    try {
        parseOne(withHeader("CHAP", badSub, v));
        FAIL();
    } catch (const ID3Error& e) {
        EXPECT_STREQ(e.what(), "Invalid ID3v2 text encoding byte: 0x9.");
    }
}

TEST(ID3FrameBuilderTest, WritesTheNarrowestForm) {
    const auto v3 = ID3Version::v2_3, v4 = ID3Version::v2_4;
    // Empty text still writes its encoding byte, 0 for Latin-1 in 2.3 and 3 for UTF-8 in 2.4, so
    // the size is 1.
    EXPECT_EQ(ID3FrameBuilder(v3).buildFrame(Text{"TIT2", ""}),
              (Bytes8{'T', 'I', 'T', '2', 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(ID3FrameBuilder(v4).buildFrame(Text{"TIT2", ""}),
              (Bytes8{'T', 'I', 'T', '2', 0, 0, 0, 1, 0, 0, 3}));
    EXPECT_EQ(body(ID3FrameBuilder(v3).buildFrame(Text{"TIT2", "Caf\xC3\xA9"})),
              (Bytes8{0, 'C', 'a', 'f', 0xE9}));
    // U+65E5 doesn't fit Latin-1, so 2.3 falls back to little-endian UTF-16 with a byte order
    // mark.
    EXPECT_EQ(body(ID3FrameBuilder(v3).buildFrame(Text{"TIT2", "\xE6\x97\xA5"})),
              (Bytes8{1, 0xFF, 0xFE, 0xE5, 0x65}));
    // One encoding byte covers both strings, so the value forces the plain "D" into UTF-16 as
    // well, and each string carries its own byte order mark.
    EXPECT_EQ(body(ID3FrameBuilder(v3).buildFrame(UserDefinedText{"D", "\xE6\x97\xA5"})),
              (Bytes8{1, 0xFF, 0xFE, 'D', 0, 0, 0, 0xFF, 0xFE, 0xE5, 0x65}));
    auto f200 = ID3FrameBuilder(v4).buildFrame(Unknown{"XXXX", Bytes8(200, 1)});
    EXPECT_EQ(Bytes8(f200.begin() + 4, f200.begin() + 10), (Bytes8{0, 0, 1, 0x48, 0, 0}));
    auto f200v3 = ID3FrameBuilder(v3).buildFrame(Unknown{"XXXX", Bytes8(200, 1)});
    EXPECT_EQ(Bytes8(f200v3.begin() + 4, f200v3.begin() + 8), (Bytes8{0, 0, 0, 0xC8}));
    // The language always fills three bytes: shorter codes are padded with spaces and longer ones
    // cut, or the fields after it would shift.
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(Comment{"en", "", "x"})),
              (Bytes8{3, 'e', 'n', ' ', 0, 'x'}));
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(Comment{"english", "", ""})),
              (Bytes8{3, 'e', 'n', 'g', 0}));
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(Comment{"", "", ""})), (Bytes8{3, ' ', ' ', ' ', 0}));
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(PlayCounter{5})), (Bytes8{0, 0, 0, 5}));
    // Counters take at least four bytes and grow as needed; 2^40 needs six.
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(PlayCounter{1ull << 40})), (Bytes8{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(Popularimeter{"", 196, 0})), (Bytes8{0, 0xC4, 0, 0, 0, 0}));
    // A URL has no encoding byte, so text outside Latin-1 can't be written and the body stays
    // empty. The picture's MIME type below is likewise reduced to its terminator.
    EXPECT_TRUE(body(ID3FrameBuilder(v4).buildFrame(Url{"WOAR", "\xE2\x82\xAC"})).empty());
    EXPECT_EQ(body(ID3FrameBuilder(v4).buildFrame(AttachedPicture{3, "\xE2\x82\xAC", "", {}})),
              (Bytes8{3, 0, 3, 0}));
    auto chap = ID3FrameBuilder(v4).buildFrame(ID3Frames::Chapter{"chp0", 0, 5000, {Text{"TIT2", "T"}}});
    EXPECT_EQ(body(chap),
              cat({text("chp0"),
                   {0, 0, 0, 0, 0, 0, 0, 0x13, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   ID3FrameBuilder(v4).buildFrame(Text{"TIT2", "T"})}));
    // The child count is a single byte, so 300 children are cut to 255. The body is then 4 bytes
    // of id, terminator, flags and count, plus 255 * 2 for the children.
    TableOfContents toc{"t", true, true, {}, {}};
    for (int i = 0; i < 300; ++i)
        toc.childElementIDs.push_back("c");
    auto tocBody = body(ID3FrameBuilder(v4).buildFrame(toc));
    EXPECT_EQ(tocBody[2], 0x03);
    EXPECT_EQ(tocBody[3], 255);
    EXPECT_EQ(tocBody.size(), 4u + 255u * 2u);

    // Every frame kind parses back to itself, in both versions and through UTF-16.
    const std::vector<ID3Frame> frames = {
        Text{"TPE1", "\xE6\x97\xA5 and \xF0\x9F\x8E\xB5"},
        Text{"TALB", "two\0values\0"s},
        UserDefinedText{"k\xC3\xA9", "v"},
        Url{"WCOM", "https://x/"},
        UserDefinedURL{"\xE6\x97\xA5", "https://y/"},
        Comment{"eng", "d", "multi\nline"},
        AttachedPicture{4, "image/jpeg", "\xE6\x97\xA5", {0xFF, 0xD8, 0xFF, 0}},
        UnsyncLyrics{"deu", "", "Lied"},
        SyncLyrics{"eng", 2, "", {{"\xE6\x97\xA5", 10}, {"", 20}}},
        ID3Frames::PrivateData{"owner", {0, 1}},
        UniqueFileID{"o", {9}},
        PlayCounter{7},
        PlayCounter{0xFFFFFFFFFFull},
        Popularimeter{"", 1, 1ull << 33},
        Popularimeter{"a@b", 5, 6},
        ID3Frames::Chapter{"c", 1, 2, {Url{"WOAR", "u"}, ID3Frames::Chapter{"n", 0, 1, {}}}},
        TableOfContents{"t", false, true, {"c"}, {Text{"TIT2", "x"}}},
        Unknown{"GEOB", {1, 2, 3}},
    };
    // Builder and parser must use the same version. Text ending in a zero survives only if the
    // builder writes one more, since the parser drops one.
    for (auto ver : {v3, v4})
        for (const auto& f : frames)
            EXPECT_EQ(parseOne(ID3FrameBuilder(ver).buildFrame(f), ver), f) << f.frameID();
}

TEST(ID3TagBuilderTest, HeaderOrderAndPadding) {
    AudioFileInfo empty;
    auto tag = ID3TagBuilder(ID3Version::v2_3).buildTag(empty, {}, ID3TagBuilder::defaultPadding);
    // Ten header bytes plus 2048 of padding. The header size counts the padding: 0x10 * 128 =
    // 2048.
    EXPECT_EQ(tag.size(), 2058u);
    EXPECT_EQ(Bytes8(tag.begin(), tag.begin() + 10), (Bytes8{'I', 'D', '3', 3, 0, 0, 0, 0, 0x10, 0}));

    AudioFileInfo info;
    // Inserted out of order, the fields must come out sorted by byte value, so "C" precedes "a". A
    // rating of 0 still counts as set and gets its frame.
    info.metadata.customTextFields = {{"b", "1"}, {"a", "2"}, {"C", "3"}};
    info.metadata.rating = 0;
    info.metadata.year = 2024;
    auto frames = ID3TagBuilder(ID3Version::v2_4).buildFrames(info);
    std::vector<std::string> order;
    for (const auto& f : frames)
        order.push_back(f.frameID() + (f.as<UserDefinedText>() ? f.as<UserDefinedText>()->description : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"TDRC", "TXXXC", "TXXXa", "TXXXb", "POPM"}));
    auto p0 = ID3TagBuilder(ID3Version::v2_4).buildTag(info, {Unknown{"GEOB", {}}}, 0);
    auto p9 = ID3TagBuilder(ID3Version::v2_4).buildTag(info, {Unknown{"GEOB", {}}}, 9);
    EXPECT_EQ(p9.size(), p0.size() + 9);
    // The extra frame has an empty body, so its ten-byte header ends the unpadded tag, after the
    // frames built from the info.
    EXPECT_EQ(std::string(p0.end() - 10, p0.end() - 6), "GEOB");

    AudioFileInfo chapters;
    chapters.chapters.append(DurudEzovoz::Chapter(AudioTimestamp(1.2345), "x"));
    auto cf = ID3TagBuilder(ID3Version::v2_4).buildFrames(chapters);
    // 1.2345 seconds loses its fraction of a millisecond. With no end given and no later chapter,
    // the end lands one millisecond after the start, so the span isn't empty.
    EXPECT_EQ(cf.at(1).as<ID3Frames::Chapter>()->startTime, 1234u);
    EXPECT_EQ(cf.at(1).as<ID3Frames::Chapter>()->endTime, 1235u);
}
