/*
 * Feeds the linters for file names, paths, WAV headers and ID3 tags directly with strings and byte
 * arrays under made-up paths. The table tests pair an input with the expected issue kinds, and
 * limits are tested from both sides, with the last accepted value next to the first rejected one.
 * For WAV, one helper builds a well-formed header that the tests then cut or overwrite, and
 * another reduces the result to its reason text. Messages are compared word for word, so rewording
 * one in a linter breaks these tests.
 */
#include "KestruneCore/Services/USB/Jobs/FilenameLinter.h"
#include "KestruneCore/Services/USB/Jobs/ID3Linter.h"
#include "KestruneCore/Services/USB/Jobs/PathLinter.h"
#include "KestruneCore/Services/USB/Jobs/WAVChunkLinter.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace KestruneCore;

namespace {

// Keeps the order of the issues, so the tables also fix the order in which a linter reports
// several findings.
std::vector<std::string> kinds(const std::vector<CompatibilityIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues)
        out.push_back(caseName(i.kind));
    return out;
}

using Bytes = std::vector<std::uint8_t>;

// Stores the value lowest byte first, as RIFF does. The buffer must already reach at + 4, since
// indexing does not check.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// RIFF/WAVE header, optional chunk before "fmt ", a fmt chunk of `fmtSize` bytes with `tag`.
Bytes wav(std::uint32_t fmtSize, std::uint16_t tag = 1,
          std::optional<std::uint32_t> chunkBefore = std::nullopt,
          std::optional<std::uint16_t> cbSize = std::nullopt) {
    // The RIFF size at offsets 4 to 7 stays zero, so the accepted headers also show that the
    // linter does not judge by it.
    Bytes b(12);
    std::memcpy(b.data(), "RIFF", 4);
    std::memcpy(b.data() + 8, "WAVE", 4);
    if (chunkBefore) {
        const std::size_t at = b.size();
        // RIFF chunks start at even offsets, so an odd body gets a pad byte: for 5 bytes the chunk
        // takes 8 + 5 + 1 = 14, and "fmt " starts at 26.
        b.resize(at + 8 + *chunkBefore + (*chunkBefore % 2));
        std::memcpy(b.data() + at, "LIST", 4);
        put32(b, at + 4, *chunkBefore);
    }
    const std::size_t f = b.size();
    b.resize(f + 8 + fmtSize);
    std::memcpy(b.data() + f, "fmt ", 4);
    put32(b, f + 4, fmtSize);
    // A field is written only if the body has room for it. cbSize sits 16 bytes into the body, 24
    // from the chunk's start, and so needs a body of at least 18.
    if (fmtSize >= 2)
        put16(b, f + 8, tag);
    if (cbSize && fmtSize >= 18)
        put16(b, f + 24, *cbSize);
    return b;
}

// Returns nothing for an accepted header, otherwise the reason. It also checks what every WAV
// finding shares, and std::get throws if the issue is of another kind, which fails the test.
std::optional<std::string> wavReason(const Bytes& b) {
    const auto issues = WAVChunkLinter().check(b, "/m/a.wav");
    if (issues.empty())
        return std::nullopt;
    EXPECT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].detail, "Pioneer firmware silently rejects WAV files with this header issue.");
    EXPECT_EQ(issues[0].suggestedFix, SuggestedFix::of(SuggestedFix::Case::excludeFromExport));
    return std::get<IssueKinds::MalformedWAVChunk>(issues[0].kind).reason;
}

} // namespace

TEST(FilenameLinter, NameTable) {
    struct Case {
        std::string name;
        std::vector<std::string> expected;
        std::string proposal; // for a rename finding
    };
    // An emoji finding replaces the non-ASCII one, as the "Café" row with its sun shows, though
    // U+263A counts as plain non-ASCII. In proposals, letters are transliterated, symbols dropped
    // and the blank left before the extension trimmed; if no stem remains, it becomes "track".
    const Case cases[] = {
        {"Track 01 (Extended Mix) [2024].mp3", {}, ""},
        {"Tr\u00e2ck 01.mp3", {"nonAsciiFilename"}, "Track 01.mp3"},
        {"Tra\u0302ck 01.mp3", {"nonAsciiFilename"}, "Track 01.mp3"},
        {"Power \u26a1.mp3", {"emojiInFilename"}, "Power.mp3"},
        {"\u00a9 2024.flac", {"nonAsciiFilename"}, "2024.flac"},
        {"Smile \u263a.wav", {"nonAsciiFilename"}, "Smile.wav"},
        {"\U0001F3A7\U0001F3B6.mp3", {"emojiInFilename"}, "track.mp3"},
        {"Caf\u00e9 del Mar \U0001F31E.mp3", {"emojiInFilename"}, "Cafe del Mar.mp3"},
        {"\u041f\u0440\u0438\u0432\u0435\u0442.mp3", {"nonAsciiFilename"}, "Privet.mp3"},
        {".DS_Store", {"leadingDotFilename"}, ""},
        {"Song .mp3", {"trailingWhitespaceFilename"}, ""},
        {"Song\t.aiff", {"trailingWhitespaceFilename"}, ""},
        {".\u26a1 .mp3", {"emojiInFilename", "leadingDotFilename", "trailingWhitespaceFilename"}, "..mp3"},
        {"\xff\xfe.mp3", {"nonAsciiFilename"}, "track.mp3"},
    };
    for (const auto& c : cases) {
        const auto issues =
            FilenameLinter().check(std::filesystem::path("/media/dj/STICK/Dir \u00e9") / c.name);
        EXPECT_EQ(kinds(issues), c.expected) << c.name;
        if (!issues.empty() && issues[0].suggestedFix &&
            issues[0].suggestedFix->fix == SuggestedFix::Case::renameToASCII) {
            EXPECT_EQ(issues[0].suggestedFix->proposed, c.proposal) << c.name;
        }
    }
    const auto emoji = FilenameLinter().check("/m/\u26a1.mp3");
    ASSERT_EQ(emoji.size(), 1u);
    EXPECT_EQ(emoji[0].severity, Severity::dealBreaker);
    EXPECT_EQ(emoji[0].detail,
              "Pioneer CDJs do not render emoji glyphs; tracks may be invisible in browsing.");
    // Each check gives its issue a new id, even for the same path.
    EXPECT_NE(emoji[0].id, FilenameLinter().check("/m/\u26a1.mp3")[0].id);
}

TEST(PathLinter, LengthDepthAndFanout) {
    const PathLinter linter;
    const std::string root = "/media/dj/STICK";
    const auto folder = std::string(100, 'a');
    struct Case {
        std::string path;
        std::vector<std::string> expected;
        // Bytes of relative path in the length rows, number of folders in the depth rows. It is
        // compared only when the row produces an issue.
        std::int64_t measured;
    };
    const Case cases[] = {
        {root + "/" + folder + "/" + std::string(150, 'b') + ".mp3", {}, 255},
        {root + "/" + folder + "/" + std::string(151, 'b') + ".mp3", {"pathTooLong"}, 256},
        // "é" is two bytes: 126 of them and ".mp3" make 256.
        {root + "/" + std::string(1, 'x') + "/" +
             [] {
                 // Adds 125 two-byte letters: with "x/" and ".mp3" the relative path has 2 + 250 +
                 // 4 = 256 bytes but only 131 characters, so a count of characters would miss it.
                 std::string s;
                 for (int i = 0; i < 125; ++i)
                     s += "\u00e9";
                 return s;
             }() +
             ".mp3",
         {"pathTooLong"},
         256},
        {root + "/1/2/3/4/5/6/7/8/t.mp3", {}, 8},
        {root + "/1/2/3/4/5/6/7/8/9/t.mp3", {"folderDepthExceeded"}, 9},
        {root + "//1//2/3/4/5/6/7/8//t.mp3", {}, 8},
        {root + "/./1/../1/2/3/4/5/6/7/8/t.mp3", {}, 8},
        {"/elsewhere/1/2/3/4/5/6/7/8/t.mp3", {"folderDepthExceeded"}, 9},
    };
    for (const auto& c : cases) {
        // The root is passed with a trailing slash and must still match. Doubled slashes, "." and
        // ".." add no depth, and a path outside the root is measured whole, so "elsewhere" counts
        // as the first of nine folders.
        const auto issues = linter.checkPath(c.path, root + "/");
        EXPECT_EQ(kinds(issues), c.expected) << c.path;
        if (issues.empty())
            continue;
        if (auto* p = std::get_if<IssueKinds::PathTooLong>(&issues[0].kind)) {
            EXPECT_EQ(*p, (IssueKinds::PathTooLong{c.measured, 255}));
        }
        if (auto* d = std::get_if<IssueKinds::FolderDepthExceeded>(&issues[0].kind)) {
            EXPECT_EQ(*d, (IssueKinds::FolderDepthExceeded{c.measured, 8}));
        }
    }
    EXPECT_EQ(PathLinter::relativePath("/media/x/a/b.mp3", "/media/x"), "a/b.mp3");
    EXPECT_EQ(PathLinter::relativePath("/other/b.mp3", "/media/x"), "/other/b.mp3");

    EXPECT_FALSE(linter.fanoutIssue("/m/big", 10000));
    // The limit itself is allowed: 10,000 files pass and 10,001 do not.
    const auto fanout = linter.fanoutIssue("/m/big", 10001);
    ASSERT_TRUE(fanout);
    EXPECT_EQ(fanout->fileURL, "/m/big");
    EXPECT_EQ(fanout->kind, IssueKind(IssueKinds::FolderFanoutExceeded{"/m/big", 10001, 10000}));
    EXPECT_EQ(fanout->detail, "Folder contains 10001 files \u2014 Pioneer firmware shows at most 10,000.");
}

TEST(WAVChunkLinter, HeaderTable) {
    Bytes pcm = wav(16);
    ASSERT_EQ(pcm.size(), 36u);
    EXPECT_EQ(wavReason(pcm), std::nullopt);
    EXPECT_EQ(wavReason(Bytes(pcm.begin(), pcm.begin() + 35)), "header shorter than 36 bytes");
    Bytes rifx = pcm;
    std::memcpy(rifx.data(), "RIFX", 4);
    EXPECT_EQ(wavReason(rifx), "missing RIFF/WAVE magic");
    Bytes hugeChunk = wav(16, 1, 4);
    // Offset 16 is the size field of the LIST chunk. Declaring 48 bytes there puts the next chunk
    // at 20 + 48 = 68, beyond the 48-byte buffer, so "fmt " is never reached.
    put32(hugeChunk, 16, static_cast<std::uint32_t>(hugeChunk.size()));
    EXPECT_EQ(wavReason(hugeChunk), "no fmt chunk in first 48 bytes");
    EXPECT_EQ(wavReason(wav(16, 1, 5)), std::nullopt) << "an odd chunk is skipped with its pad byte";
    Bytes small = wav(14);
    // Without these bytes the header would have 34, and the 36-byte minimum would reject it before
    // the fmt size is looked at.
    small.resize(small.size() + 8); // the data chunk's header follows
    EXPECT_EQ(wavReason(small), "fmt chunk too small: 14");
    Bytes truncated = wav(16, 1, 4);
    // Leaves 40 of 48 bytes: enough for the minimum length, but the fmt chunk at offset 24 keeps
    // only 8 of its 16 body bytes.
    truncated.resize(truncated.size() - 8);
    EXPECT_EQ(wavReason(truncated), "fmt chunk header truncated at offset 24");
    EXPECT_EQ(wavReason(wav(16, 3)), std::nullopt) << "IEEE float";
    EXPECT_EQ(wavReason(wav(18, 0xFFFE, std::nullopt, 0)),
              "WAVE_FORMAT_EXTENSIBLE but fmt chunk size 18 < 40");
    EXPECT_EQ(wavReason(wav(40, 0xFFFE, std::nullopt, 22)), std::nullopt);
    EXPECT_EQ(wavReason(wav(40, 0xFFFE, std::nullopt, 0)), "WAVE_FORMAT_EXTENSIBLE cbSize=0 (need \u226522)");
    Bytes noCb = wav(40, 0xFFFE, std::nullopt, 22);
    // Cuts to 37 bytes, so only the first of the two cbSize bytes at offsets 36 and 37 is left.
    noCb.resize(12 + 8 + 16 + 1);
    EXPECT_EQ(wavReason(noCb), "truncated WAV header \u2014 cbSize bytes missing");
}

TEST(ID3Linter, DeclaredSizeAgainstFileSize) {
    const ID3Linter linter;
    Bytes h = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
    // With a declared size of zero the tag is just its 10-byte header, which may fill the file
    // exactly.
    EXPECT_TRUE(linter.check(h, 10, "/m/a.mp3").empty());
    h[9] = 0x7F; // 127 + 10 = 137
    EXPECT_TRUE(linter.check(h, 137, "/m/a.mp3").empty());
    const auto issues = linter.check(h, 136, "/m/a.mp3");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(caseName(issues[0].kind), "taglibID3Bug");
    EXPECT_EQ(issues[0].detail,
              "ID3v2 tag declares 137 bytes but file is 136 bytes. Pioneer's parser rejects this "
              "and the track will not load.");
    // Each size byte gives seven bits: 128 + 127 = 255, plus the 10-byte header makes 265, the
    // smallest file size that passes.
    Bytes high = {'I', 'D', '3', 4, 0, 0, 0x80, 0x80, 0x81, 0xFF}; // high bits ignored: 1 << 7 | 127
    EXPECT_TRUE(linter.check(high, 265, "/m/a.mp3").empty());
    EXPECT_EQ(linter.check(high, 264, "/m/a.mp3").size(), 1u);
    // Nine bytes are not a complete tag header, so nothing is reported even though the file size
    // of 1 is far too small. The same holds below when the "ID3" mark is missing.
    EXPECT_TRUE(linter.check(Bytes(h.begin(), h.begin() + 9), 1, "/m/a.mp3").empty());
    Bytes notID3 = h;
    notID3[0] = 'X';
    EXPECT_TRUE(linter.check(notID3, 1, "/m/a.mp3").empty());
}
