/*
 * Checks the parser and the box builders byte by byte. Parser tests assemble a box tree in memory,
 * write it to a temporary file and walk the atoms that come back, because the parser reads through
 * a FileReader. Builder tests go the other way and compare the returned bytes, sizes and slot
 * positions with numbers worked out by hand. The two sides meet in the chunk offset slots: the
 * track builders leave them at zero and report where they are, and the movie builder fills or
 * shifts them later.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/MP4/MP4ChapterBuilder.h"
#include "DurudEzovoz/MP4/MP4MetadataBuilder.h"
#include "DurudEzovoz/MP4/MP4MoovBuilder.h"
#include "DurudEzovoz/MP4/MP4TextTrackBuilder.h"
#include "DurudEzovoz/MP4/MP4VideoTrackBuilder.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using namespace MP4Test;

namespace {

// Each call overwrites the same atoms.bin in dir, so one directory serves a whole test. The atoms
// are used after the reader is closed, so callers look only at types, sizes, offsets and children,
// not at payload bytes.
std::vector<MP4Atom> parseBytes(const VelmoraTest::TempDir& dir, const Bytes& bytes) {
    auto path = dir / "atoms.bin";
    VelmoraTest::writeBytes(path, bytes);
    FileReader reader(path);
    auto atoms = MP4AtomParser().parseAtoms(reader);
    reader.close();
    return atoms;
}

// Takes ints so that numbers and character literals can share one list; each value is cut to its
// low 8 bits.
Bytes hex(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

} // namespace

TEST(MP4AtomParser, SizeFormsAndLevels) {
    VelmoraTest::TempDir dir;
    // A header needs 8 bytes, so 7 bytes give an empty list, not an error.
    EXPECT_TRUE(parseBytes(dir, Bytes(7, 0)).empty());
    EXPECT_TRUE(parseBytes(dir, {}).empty());

    auto one = parseBytes(dir, box("free", {}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].dataSize(), 0u);

    // Size field 0 spans the rest of the file.
    Bytes file(1000, 0);
    // 8 header bytes and 92 of payload put the next header at byte 100, which leaves 1000 - 100 =
    // 900 bytes for the atom of size 0.
    auto head = box("free", Bytes(92, 0));
    std::copy(head.begin(), head.end(), file.begin());
    Bytes tail = concat({u32(0), text("mdat")});
    std::copy(tail.begin(), tail.end(), file.begin() + 100);
    auto zero = parseBytes(dir, file);
    ASSERT_EQ(zero.size(), 2u);
    EXPECT_EQ(zero[1].size, 900u);

    // 64-bit size.
    auto large = parseBytes(dir, concat({u32(1), text("free"), u64(24), Bytes(8, 0)}));
    // Size 1 moves the real size into 8 bytes behind the type. The header is then 16 bytes long,
    // and 24 - 16 = 8 bytes are data.
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].dataOffset, 16u);
    EXPECT_EQ(large[0].dataSize(), 8u);
    try {
        // The second header has 12 bytes where the extended form needs 16. The error must name
        // that atom, not the intact one before it.
        parseBytes(dir, concat({box("free", Bytes(4, 0)), u32(1), text("abcd"), u32(0)}));
        FAIL();
    } catch (const MP4Error& e) {
        EXPECT_EQ(e, MP4Error::invalidAtom("abcd", "Extended size header truncated."));
        EXPECT_EQ(std::string(e.what()), "Invalid MP4 atom \"abcd\": Extended size header truncated..");
    }
    // A 64-bit size of 0 ends its level; a huge one is refused rather than wrapped.
    EXPECT_EQ(parseBytes(dir, concat({u32(1), text("free"), u64(0), box("skip", {})})).size(), 1u);
    // The leading box puts this atom at offset 8, where 8 + (2^64 - 1) would wrap round to 7, an
    // end before its own start.
    EXPECT_THROW(parseBytes(dir, concat({box("free", {}), u32(1), text("free"), u64(~0ull), Bytes(8, 0)})),
                 MP4Error);
}

TEST(MP4AtomParser, DescentRules) {
    VelmoraTest::TempDir dir;
    Bytes data = box("data", concat({u32(1), u32(0), text("Hi")}));
    Bytes ilst = box("ilst", concat({box("\xA9nam", data),
                                     box("----", concat({box("mean", concat({u32(0), text("m")})),
                                                         box("name", concat({u32(0), text("n")})), data}))}));
    // Four bytes of version and flags precede the children of "meta". A parser that did not skip
    // them would take the zeros for a size field.
    Bytes meta = box("meta", concat({u32(0), ilst}));
    Bytes moov = box("moov", concat({box("udta", meta), box("data", box("free", {}))}));
    auto atoms = parseBytes(dir, moov);
    ASSERT_EQ(atoms.size(), 1u);
    const MP4Atom* found = atoms[0].find("udta.meta.ilst");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->children.size(), 2u);
    // The type is stored as the single byte A9 and comes back as UTF-8, so it is C2 A9 in memory.
    // Lookups by type must use the two-byte form.
    EXPECT_EQ(found->children[0].type, "\xC2\xA9nam");
    EXPECT_EQ(found->children[0].children.size(), 1u);
    EXPECT_EQ(found->children[1].children.size(), 3u);
    EXPECT_TRUE(atoms[0].children[1].children.empty()); // "data" outside "ilst" stays a leaf
    // Empty path parts are skipped. A path made only of them finds nothing, while "udta..meta"
    // leads to the same node as "udta.meta".
    EXPECT_FALSE(atoms[0].find(""));
    EXPECT_FALSE(atoms[0].find(".."));
    EXPECT_FALSE(atoms[0].find("udta.nope"));
    EXPECT_EQ(atoms[0].find("udta..meta"), atoms[0].find("udta.meta"));

    // A "moov" that claims more than the file holds: the walk of its children reads past the end.
    EXPECT_THROW(parseBytes(dir, concat({u32(100), text("moov"), box("free", {})})), StreamingError);
    // Overshooting by fewer than 8 bytes simply stops.
    EXPECT_EQ(parseBytes(dir, concat({u32(20), text("moov"), box("free", {})})).size(), 1u);
}

// Pins both sides of the nesting limit, not its exact value: 30 wrapped levels pass and 100 are
// refused.
TEST(MP4AtomParser, DeepNestingIsRefused) {
    VelmoraTest::TempDir dir;
    Bytes inner = box("free", {});
    for (int i = 0; i < 100; ++i)
        inner = box(i % 2 ? "moov" : "trak", inner);
    try {
        parseBytes(dir, inner);
        FAIL();
    } catch (const MP4Error& e) {
        EXPECT_EQ(e.kind(), MP4Error::Kind::invalidAtom);
    }
    Bytes shallow = box("free", {});
    for (int i = 0; i < 30; ++i)
        shallow = box("trak", shallow);
    EXPECT_NO_THROW(parseBytes(dir, shallow));
}

TEST(MP4AtomBuilder, Layouts) {
    MP4AtomBuilder b;
    EXPECT_EQ(b.buildAtom("free", {}), hex({0, 0, 0, 8, 'f', 'r', 'e', 'e'}));
    // 8 header bytes, 4 of type, 4 of zeros and 3 of text make 19, or 0x13.
    EXPECT_EQ(b.buildDataAtom(1, text("abc")),
              concat({hex({0, 0, 0, 0x13}), text("data"), hex({0, 0, 0, 1, 0, 0, 0, 0}), text("abc")}));
    EXPECT_EQ(b.buildContainerAtom("moov", std::vector<Bytes>{}), hex({0, 0, 0, 8, 'm', 'o', 'o', 'v'}));
    EXPECT_EQ(b.buildMetaAtom(std::vector<Bytes>{}), hex({0, 0, 0, 12, 'm', 'e', 't', 'a', 0, 0, 0, 0}));
    // 12 + 20 = 32 fits in the lowest byte of the big-endian size, which is index 3.
    EXPECT_EQ(b.buildMetaAtom({Bytes(20, 1)})[3], 32);
    // Byte 8 is the top byte of the type value, so all 32 bits are written and not just the lower
    // 24.
    EXPECT_EQ(b.buildDataAtom(0x01000015, {})[8], 1);
    // The reverse of the parser's conversion: C2 A9 in the name becomes the single byte A9. The
    // sizes nest as 8 + 8 + 2 = 18 (0x12) and 8 + 18 = 26 (0x1A).
    EXPECT_EQ(b.buildMetadataItem("\xC2\xA9nam", 1, text("Hi")),
              concat({hex({0, 0, 0, 0x1A, 0xA9, 'n', 'a', 'm', 0, 0, 0, 0x12}), text("data"),
                      hex({0, 0, 0, 1, 0, 0, 0, 0}), text("Hi")}));
}

TEST(MP4MetadataBuilder, ItemsOrderAndValues) {
    MP4MetadataBuilder b;
    EXPECT_EQ(b.buildIlst(AudioMetadata()), hex({0, 0, 0, 8, 'i', 'l', 's', 't'}));
    AudioMetadata m;
    m.title = "Hi";
    EXPECT_EQ(b.buildIlst(m).size(), 34u);
    m = AudioMetadata();
    m.trackNumber = 5;
    m.bpm = 128;
    Bytes ilst = b.buildIlst(m);
    // Skips the 8 bytes of the list header, then 8 of the item and 16 of the data header. The
    // track number sits in the second 16-bit field, and the unset total stays 0.
    EXPECT_EQ(Bytes(ilst.begin() + 8 + 24, ilst.begin() + 8 + 32), hex({0, 0, 0, 5, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(ilst.end() - 2, ilst.end()), hex({0, 0x80}));
    // The tempo is stored in 16 bits, so a value above 65535 must throw and not be cut.
    m.bpm = 70000;
    EXPECT_THROW(b.buildIlst(m), MP4Error);

    m = AudioMetadata();
    // Keys split at the first colon that has text before it: "x::y" gives the name ":y", and
    // ":z:w" loses its leading colon. Keys without a colon or with nothing after it are dropped.
    m.customTextFields = {{"b:x", "1"}, {"a:y", "2"},  {"plain", "3"}, {"end:", "4"},
                          {":::", "5"}, {"x::y", "6"}, {":z:w", "7"}};
    Bytes custom = b.buildIlst(m);
    std::string s(custom.begin(), custom.end());
    // 0x0D is the size of the name box that follows, 8 + 4 + 1. The explicit length 5 keeps the
    // zero bytes in the search string. Fields come out ordered by key, although "b:x" is listed
    // first.
    EXPECT_LT(s.find(std::string("a\x00\x00\x00\x0D", 5)), s.find(std::string("b\x00\x00\x00\x0D", 5)));
    EXPECT_NE(s.find(std::string("name\x00\x00\x00\x00:y", 10)), std::string::npos);
    EXPECT_NE(s.find(std::string("mean\x00\x00\x00\x00z", 9)), std::string::npos);
    EXPECT_EQ(s.find("plain"), std::string::npos);
    EXPECT_EQ(s.find("end"), std::string::npos);

    // The user data holds the metadata handler, then the items, then the Nero list.
    ChapterList chapters;
    chapters.append(Chapter(AudioTimestamp(0), "Intro"));
    Bytes udta = b.buildUdta(AudioMetadata(), chapters);
    std::string u(udta.begin(), udta.end());
    EXPECT_LT(u.find("hdlr"), u.find("ilst"));
    EXPECT_NE(u.find("mdir"), std::string::npos);
    EXPECT_LT(u.find("ilst"), u.find("chpl"));
    // Box by box: user data header, meta with its version field, handler, empty item list. No
    // chapters means no "chpl" box at all.
    EXPECT_EQ(b.buildUdta(AudioMetadata(), ChapterList()).size(), 8u + 12u + 33u + 8u);
}

TEST(MP4ChapterBuilder, NeroLayout) {
    MP4ChapterBuilder b;
    EXPECT_FALSE(b.buildNeroChapters(ChapterList()));
    ChapterList one;
    one.append(Chapter(AudioTimestamp(0), "Intro"));
    EXPECT_EQ(*b.buildNeroChapters(one),
              concat({hex({0, 0, 0, 0x1F}), text("chpl"), hex({1, 0, 0, 0, 0, 0, 0, 0, 1}), Bytes(8, 0),
                      hex({5}), text("Intro")}));
    ChapterList many;
    // Times count units of 100 ns and are cut, not rounded: 4972.605 s comes out as 49726049999,
    // one below the decimal product. Chapter count and title length are single bytes, so 300 is
    // capped at 255 for both.
    many.append(Chapter(AudioTimestamp(4972.605), std::string(300, 'a')));
    for (int i = 0; i < 299; ++i)
        many.append(Chapter(AudioTimestamp(60), ""));
    Bytes chpl = *b.buildNeroChapters(many);
    EXPECT_EQ(chpl[16], 255);
    EXPECT_EQ(Bytes(chpl.begin() + 17, chpl.begin() + 25), u64(49726049999ull));
    EXPECT_EQ(chpl[25], 255);
    // The second entry starts after 8 bytes of time, 1 of length and 255 of title. It holds 60 s,
    // so entries keep the order in which they were appended.
    EXPECT_EQ(Bytes(chpl.begin() + 17 + 9 + 255, chpl.begin() + 17 + 9 + 255 + 8), u64(600000000ull));
}

TEST(MP4TrackBuilders, SizesAndSlots) {
    MP4TextTrackBuilder t;
    ChapterList three;
    three.append(Chapter(AudioTimestamp(0), "A"));
    three.append(Chapter(AudioTimestamp(5), "Caf\xC3\xA9", std::nullopt, URL::parse("https://e.org/x")));
    three.append(Chapter(AudioTimestamp(8), ""));
    auto r = t.buildChapterTrack(three, 3, 600, 1234);
    EXPECT_EQ(r.trak.size(), 426u + 16u * 3);
    // Each sample adds 16 bytes to the track. The offset table comes last, so with three samples
    // its slots are the final 12 of 474 bytes.
    EXPECT_EQ(r.stcoEntryOffsets, (std::vector<std::int64_t>{426 + 36, 426 + 40, 426 + 44}));
    EXPECT_EQ(r.sampleSizes[0], 3u);
    // Two length bytes, 5 bytes of UTF-8 title, 15 of URL and 15 more that go with the URL. An
    // empty title still takes its 2 length bytes.
    EXPECT_EQ(r.sampleSizes[1], 2u + 5 + 15 + 15);
    EXPECT_EQ(r.sampleSizes[2], 2u);
    for (auto p : r.stcoEntryOffsets)
        EXPECT_EQ(MP4MoovBuilder::readUInt32(r.trak, static_cast<std::size_t>(p)), 0u);
    EXPECT_EQ(t.buildTrefChap({2, 3}),
              concat({u32(24), text("tref"), u32(16), text("chap"), u32(2), u32(3)}));
    // A first chapter after 0 adds an edit list that places it.
    ChapterList late;
    late.append(Chapter(AudioTimestamp(1.5), "A"));
    auto withEdit = t.buildChapterTrack(late, 2, 1000, 10000);
    EXPECT_EQ(withEdit.trak.size(), 426u + 16u + 48u);
    // The edit list directly follows the track header: 8 bytes of "trak" and 92 of "tkhd" end at
    // 100.
    EXPECT_EQ(std::string(withEdit.trak.begin() + 100 + 4, withEdit.trak.begin() + 100 + 8), "edts");

    MP4VideoTrackBuilder v;
    ChapterList none;
    none.append(Chapter(AudioTimestamp(0), "x"));
    EXPECT_FALSE(v.buildVideoTrack(none, 4, 1000, 40000));
    ChapterList pics;
    pics.append(
        Chapter(AudioTimestamp(0), "a", std::nullopt, std::nullopt,
                Artwork(hex({0xFF, 0xD8, 0xFF, 0xC0, 0, 0x11, 8, 0, 0x10, 0, 0x20}), ArtworkFormat::jpeg)));
    auto vr = v.buildVideoTrack(pics, 4, 1000, 40000);
    ASSERT_TRUE(vr);
    EXPECT_EQ(vr->trak.size(), 457u);
    EXPECT_EQ(vr->stcoEntryOffsets, (std::vector<std::int64_t>{453}));
    // The frame header stores height before width, 0x10 and then 0x20, while the result is width
    // first.
    auto dims = MP4VideoTrackBuilder::detectJPEGDimensions(pics[0].artwork()->data());
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->first, 32);
    EXPECT_EQ(dims->second, 16);
    EXPECT_FALSE(MP4VideoTrackBuilder::detectJPEGDimensions(
        hex({0xFF, 0xD8, 0xFF, 0xC1, 0, 0x11, 8, 0, 0x10, 0, 0x20})));
}

TEST(MP4MoovBuilder, AdjustAndPatchOffsets) {
    MP4MoovBuilder b;
    auto stbl = [](const Bytes& table) { return box("trak", box("mdia", box("minf", box("stbl", table)))); };
    // A comment item that spells "stco" must not be taken for a table.
    Bytes moov = box("moov", concat({stbl(box("stco", concat({u32(0), u32(2), u32(1000), u32(5)}))),
                                     stbl(box("co64", concat({u32(0), u32(1), u64((1ull << 33) + 1000)}))),
                                     box("udta", box("stco", concat({u32(0), u32(1), u32(7)})))}));
    Bytes shifted = b.adjustChunkOffsets(moov, -200);
    // Six nested box headers take 48 bytes, version and count 8 more, so the first entry is at 56.
    EXPECT_EQ(MP4MoovBuilder::readUInt32(shifted, 56), 800u);
    EXPECT_EQ(MP4MoovBuilder::readUInt32(shifted, 60), 0u); // never below 0
    Bytes tail(shifted.end() - 4, shifted.end());
    EXPECT_EQ(tail, u32(7));
    EXPECT_EQ(b.adjustChunkOffsets(moov, 0), moov);
    // 1000 + 0xFFFFFFFF no longer fits a 32-bit entry, so the call throws and does not wrap.
    EXPECT_THROW(b.adjustChunkOffsets(moov, 0xFFFFFFFFll), MP4Error);

    Bytes buf(24, 0);
    b.patchStcoEntries(buf, {7}, {10, 20});
    EXPECT_EQ(Bytes(buf.begin() + 10, buf.begin() + 14), u32(7));
    // A slot at 22 would need bytes up to 26 in a 24-byte buffer and is skipped, yet the slot
    // after it is still filled. In the call before, the slot at 20 had no value and stayed zero.
    b.patchStcoEntries(buf, {9, 9}, {22, 4});
    EXPECT_EQ(Bytes(buf.begin() + 20, buf.end()), Bytes(4, 0));
    EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 8), u32(9));
}
