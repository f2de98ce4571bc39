/*
 * Checks the in-memory byte reader and writer against hand-computed bytes, then the file reader
 * and writer against a real file in a temporary directory. Multi-byte numbers are big-endian
 * throughout. Much of the checking concerns what a failure leaves behind: where the cursor stands
 * and which offset and sizes the error carries. The file test runs as one sequence, in which later
 * steps reuse the file that earlier steps wrote and shortened.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Streaming/BinaryReader.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"
#include "DurudEzovoz/Streaming/FileReader.h"
#include "DurudEzovoz/Streaming/FileWriter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using Bytes8 = std::vector<std::uint8_t>;

TEST(BinaryReaderTest, BoundsFailuresLeaveTheCursorAndCarryExactTexts) {
    Bytes8 data = {0x01, 0x02, 0x03, 0x04, 0x05};
    BinaryReader r(data);
    EXPECT_EQ(r.readUInt32(), 0x01020304u);
    try {
        r.readUInt16();
        FAIL();
    } catch (const BinaryReaderError& e) {
        EXPECT_EQ(e, BinaryReaderError::unexpectedEndOfData(4, 2, 1));
        EXPECT_STREQ(e.what(), "Unexpected end of data at offset 4: requested 2 bytes, 1 available.");
    }
    // The failed two-byte read consumed nothing, so the last byte can still be read.
    EXPECT_EQ(r.readUInt8(), 0x05);
    BinaryReader s(data);
    // Each byte gives its low seven bits: (1 << 21) + (2 << 14) + (3 << 7) + 4 = 0x00208184.
    EXPECT_EQ(s.readSyncsafeUInt32(), 0x00208184u);
    Bytes8 ff = {0xFF, 0xFF, 0xFF, 0xFF};
    // A set top bit is masked off, not refused, so four 0xFF bytes give 28 one bits.
    EXPECT_EQ(BinaryReader(ff).readSyncsafeUInt32(), 0x0FFFFFFFu);

    BinaryReader t(data);
    // The size itself is a valid position, meaning end of data; one past it throws.
    t.seek(5);
    EXPECT_FALSE(t.hasRemaining());
    EXPECT_EQ(t.remainingCount(), 0);
    EXPECT_THROW(t.seek(6), BinaryReaderError);
    try {
        t.seek(-1);
    } catch (const BinaryReaderError& e) {
        EXPECT_STREQ(e.what(), "Seek offset -1 is out of bounds for data of size 5.");
    }
}

TEST(BinaryReaderTest, TerminatedAndEncodedStrings) {
    Bytes8 a = {0x41, 0x00, 0x42};
    BinaryReader r(a);
    EXPECT_EQ(r.readNullTerminatedData(), Bytes8{0x41});
    // The terminator is consumed but not returned, so one byte of text moves the cursor by two.
    EXPECT_EQ(r.offset(), 2);
    Bytes8 b = {0x41, 0x42};
    BinaryReader s(b);
    try {
        s.readNullTerminatedData();
        FAIL();
    } catch (const BinaryReaderError& e) {
        // With no terminator the error names the start of the search and one missing byte after
        // the two available, and the cursor stays at the start.
        EXPECT_EQ(e, BinaryReaderError::unexpectedEndOfData(0, 1, 2));
    }
    EXPECT_EQ(s.offset(), 0);
    Bytes8 bad = {0xC3, 0x28};
    BinaryReader u(bad);
    try {
        u.readUTF8String(2);
        FAIL();
    } catch (const BinaryReaderError& e) {
        EXPECT_STREQ(e.what(), "Invalid string encoding at offset 0.");
    }
    // 0xC3 needs a continuation byte and 0x28 is not one. Unlike a bounds failure, a decoding
    // failure has already consumed the bytes; the error still names where they began.
    EXPECT_EQ(u.offset(), 2);
    Bytes8 latin = {0xE9};
    EXPECT_EQ(BinaryReader(latin).readLatin1String(1), "\xC3\xA9");
    Bytes8 slice = {9, 9, 0x10, 0x20};
    EXPECT_EQ(BinaryReader(ByteView(slice).subspan(2)).readUInt16(), 0x1020);
}

TEST(BinaryWriterTest, BigEndianSyncsafeAndLatin1) {
    BinaryWriter w;
    w.writeUInt64(0x0102030405060708ull);
    EXPECT_EQ(w.data(), (Bytes8{1, 2, 3, 4, 5, 6, 7, 8}));
    BinaryWriter s;
    // Only 28 bits fit, so the single set bit 28 is lost and four zeros are written. The next
    // value, 257, is 2 * 128 + 1 and gives 0, 0, 2, 1.
    s.writeSyncsafeUInt32(0x10000000);
    s.writeSyncsafeUInt32(257);
    EXPECT_EQ(s.data(), (Bytes8{0, 0, 0, 0, 0, 0, 2, 1}));
    BinaryWriter l;
    // The euro sign has no Latin-1 code and is dropped without an error. The terminated form still
    // writes its zero byte, which is the first byte in the final check.
    l.writeLatin1String("\xE2\x82\xAC");
    EXPECT_EQ(l.count(), 0);
    l.writeNullTerminatedLatin1String("\xE2\x82\xAC");
    l.writeLatin1String("\xC3\xA9");
    l.writeRepeating(7, 2);
    EXPECT_EQ(l.data(), (Bytes8{0, 0xE9, 7, 7}));
}

TEST(FileStreamsTest, ReadsChunksAndReportsErrors) {
    VelmoraTest::TempDir dir;
    auto path = dir / "data.bin";
    Bytes8 content(150000);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 31);
    VelmoraTest::writeBytes(path, content);

    FileReader r(path);
    EXPECT_EQ(r.fileSize(), 150000u);
    // Reading nothing at the very end is allowed; asking for one byte there is out of bounds.
    EXPECT_TRUE(r.read(150000, 0).empty());
    try {
        r.read(150000, 1);
        FAIL();
    } catch (const StreamingError& e) {
        EXPECT_EQ(e, StreamingError::outOfBounds(150000, 150000));
        EXPECT_STREQ(e.what(), "Offset 150000 is out of bounds for file of size 150000.");
    }
    // One below and one above the allowed range. The length is zero, so the buffer size is checked
    // even when there is nothing to read.
    for (std::int64_t bad : {4095, 1048577}) {
        try {
            r.readChunked(0, 0, bad, [](ByteView, std::uint64_t, std::uint64_t) {});
            FAIL();
        } catch (const StreamingError& e) {
            EXPECT_EQ(std::string(e.what()), "Buffer size " + std::to_string(bad) +
                                                 " is invalid. Allowed range: 4096\u2013"
                                                 "1048576.");
        }
    }
    std::vector<std::uint64_t> totals;
    Bytes8 copy;
    // The second argument is the running total, not the chunk size: the last chunk holds 150000 -
    // 131072 = 18928 bytes. The bytes are copied inside the callback because a view does not own
    // them.
    r.readChunked(0, 150000, 65536, [&](ByteView chunk, std::uint64_t done, std::uint64_t total) {
        totals.push_back(done);
        EXPECT_EQ(total, 150000u);
        copy.insert(copy.end(), chunk.begin(), chunk.end());
    });
    EXPECT_EQ(totals, (std::vector<std::uint64_t>{65536, 131072, 150000}));
    EXPECT_EQ(copy, content);

    // A file that shrank after opening.
    std::filesystem::resize_file(path, 100000);
    try {
        // The range still passes the bounds check, so the failure comes from the read itself: the
        // second chunk starts at 65536 and meets the end at 100000.
        r.readChunked(0, 150000, 65536, [](ByteView, std::uint64_t, std::uint64_t) {});
        FAIL();
    } catch (const StreamingError& e) {
        EXPECT_STREQ(e.what(), "Read failed: Unexpected end of file at offset 100000.");
    }
    r.close();

    auto missing = dir / "missing.bin";
    try {
        FileReader m(missing);
        FAIL();
    } catch (const StreamingError& e) {
        EXPECT_EQ(std::string(e.what()), "File not found at path: \"" + missing.string() + "\".");
    }
    // Opening the writer creates the file at once, before any write.
    FileWriter w(missing);
    EXPECT_TRUE(std::filesystem::exists(missing));
    w.write(Bytes8{1, 2, 3});
    // A write at an offset also moves the position. After 1, 2, 3 this replaces the 2 and leaves
    // the position at 2, so the copy below starts there, overwrites the 3 and ends at 2 + 10 = 12
    // bytes.
    w.write(Bytes8{9}, 1);
    FileReader src(path);
    w.copyChunked(src, 0, 10);
    w.synchronize();
    w.close();
    src.close();
    auto written = VelmoraTest::readBytes(missing);
    // Must be fatal, because the ranges below would run past the end of a shorter vector.
    ASSERT_EQ(written.size(), 12u);
    EXPECT_EQ(Bytes8(written.begin(), written.begin() + 2), (Bytes8{1, 9}));
    EXPECT_EQ(Bytes8(written.begin() + 2, written.end()), Bytes8(content.begin(), content.begin() + 10));
}
