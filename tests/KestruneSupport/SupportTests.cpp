/*
 * Exercises the small support utilities: identifiers, dates, number and text conversion, Base64,
 * JSON lists, settings, data folders, file operations, event channels and the system log. The
 * tests stand alone, each building its own input and working in a temporary folder when it needs
 * files. What they share is process state: environment variables and the locale are put back after
 * use, and errno is read straight after the call that sets it. Threads drive the channel tests,
 * and a forked child shows what happens at process exit.
 */
#include "KestruneSupport/Base64.h"
#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/EventChannel.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/KeyValueStore.h"
#include "KestruneSupport/NumberFormat.h"
#include "KestruneSupport/SystemLog.h"
#include "KestruneSupport/UUID.h"
#include "KestruneSupport/Unicode.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using KestruneSupport::UUID;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so tests that care about absence check for it
// separately.
std::string slurpFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream closes on return, so the text can be read back at once.
void spit(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer, not a copy, so the name must outlive this object; a string literal does.
    const char* name_;
    // Empty means the variable was not set, and the destructor then removes it instead of leaving
    // an empty value.
    std::optional<std::string> saved_;
};

} // namespace

TEST(UUIDTest, RoundTripsUpperCaseTextAndRejectsMalformed) {
    UUID u = UUID::random();
    std::string text = u.uuidString();
    // 32 hexadecimal digits and four hyphens.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text, KestruneSupport::uppercased(text));
    EXPECT_EQ(UUID::parse(text), u);
    EXPECT_EQ(UUID::parse(u.lowercaseString()), u);
    // Beside the empty and the arbitrary text, these are one digit short, one digit too long, and
    // of the right length with an X where the first hyphen belongs.
    for (const char* bad : {"", "not-a-uuid", "123E4567-E89B-12D3-A456-42661417400",
                            "123E4567-E89B-12D3-A456-4266141740000", "123E4567XE89B-12D3-A456-426614174000"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(DateTest, FormatsTheThreeDatabaseForms) {
    // The fraction .1239 is cut to .123 in the millisecond forms, not rounded up to .124, and the
    // seconds form drops it.
    KestruneSupport::Date d{1709622489.1239}; // 2024-03-05T07:08:09.123Z
    EXPECT_EQ(KestruneSupport::formatISO8601Milliseconds(d), "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(KestruneSupport::formatToolkitDate(d), "2024-03-05 07:08:09.123");
    EXPECT_EQ(KestruneSupport::formatISO8601Seconds(d), "2024-03-05T07:08:09Z");
}

TEST(DateTest, ParsesEveryFormBackAndRejectsGarbage) {
    // The +02:00 case lies two hours before its written time, so 09:08:09 equals 07:08:09Z. The
    // 1969 case checks the side before the epoch: 23:59:59 is -1000 ms and the half second brings
    // it to -500.
    struct Case {
        const char* text;
        long long ms;
    } cases[] = {
        {"2024-03-05T07:08:09.123Z", 1709622489123}, {"2024-03-05 07:08:09.123", 1709622489123},
        {"2024-03-05T07:08:09Z", 1709622489000},     {"2024-03-05T09:08:09+02:00", 1709622489000},
        {"1969-12-31T23:59:59.500Z", -500},
    };
    for (const auto& c : cases) {
        auto d = KestruneSupport::parseDate(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->milliseconds(), c.ms) << c.text;
    }
    // The T form without a zone is refused although the form with a blank, which has no zone
    // either, is accepted above. A decimal point needs digits after it.
    for (const char* bad : {"", "2024-13-05T07:08:09Z", "2024-03-05", "2024-03-05T07:08:09", "yesterday",
                            "2024-03-05T07:08:09.Z"})
        EXPECT_FALSE(KestruneSupport::parseDate(bad)) << bad;
    // Compared in milliseconds, because the texts keep nothing finer than that.
    KestruneSupport::Date now = KestruneSupport::Date::now();
    EXPECT_EQ(KestruneSupport::parseDate(KestruneSupport::formatISO8601Milliseconds(now))->milliseconds(),
              now.milliseconds());
    EXPECT_EQ(KestruneSupport::parseDate(KestruneSupport::formatToolkitDate(now))->milliseconds(),
              now.milliseconds());
}

TEST(NumberFormatTest, IgnoresTheProcessLocale) {
    // A null locale only queries the current one. The returned text may be overwritten by the next
    // setlocale, hence the copy.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    // A decimal-comma locale, when the machine has one, must not leak into stored texts.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // 1.25 is exact in binary, so this is a true tie and goes to the even digit, giving 1.2 rather
    // than 1.3.
    EXPECT_EQ(KestruneSupport::formatFixed(1.25, 1), "1.2");
    EXPECT_EQ(KestruneSupport::formatFixed(-14.04, 2), "-14.04");
    EXPECT_EQ(KestruneSupport::formatShortest(128.0), "128");
    // The shortest digits that read back as the same double, although the stored value is not
    // exactly one tenth.
    EXPECT_EQ(KestruneSupport::formatShortest(0.1), "0.1");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(UnicodeTest, NormalisationFoldingAndGraphemes) {
    const std::string composed = "Caf\xC3\xA9";    // Café, NFC
    const std::string decomposed = "Cafe\xCC\x81"; // Café, NFD
    EXPECT_NE(composed, decomposed);
    EXPECT_TRUE(KestruneSupport::canonicallyEqual(composed, decomposed));
    EXPECT_EQ(KestruneSupport::toNFC(decomposed), composed);
    EXPECT_EQ(KestruneSupport::toNFD(composed), decomposed);
    // The literals are split because a hex escape takes in every hex digit that follows: the c of
    // "clair" and the B and E of "BER" would become part of the escapes.
    EXPECT_EQ(KestruneSupport::foldCaseAndDiacritics("\xC3\x89"
                                                     "clair \xC3\x9C"
                                                     "BER"),
              "eclair uber");
    EXPECT_TRUE(KestruneSupport::caseInsensitiveEqual("CAMELOT", "camelot"));
    // Five code points but four graphemes, since the combining accent belongs to the e before it.
    EXPECT_EQ(KestruneSupport::graphemeCount(decomposed), 4u);
    EXPECT_EQ(KestruneSupport::graphemeCount("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"),
              1u); // flag: two code points, one grapheme
    // The bytes E2 80 83 are an em space (U+2003), so trimming covers Unicode blanks while the one
    // inside the text stays.
    EXPECT_EQ(KestruneSupport::trimmed(" \t\xE2\x80\x83x y\n"), "x y");
    EXPECT_TRUE(KestruneSupport::regexSearch("^[0-9]{1,2}[AB]$", "12A"));
    EXPECT_FALSE(KestruneSupport::regexSearch("^[0-9]{1,2}[AB]$", "13C"));
    // A malformed pattern throws, so it cannot be mistaken for a pattern that found nothing.
    EXPECT_THROW(KestruneSupport::regexSearch("(unclosed", "x"), std::invalid_argument);
    EXPECT_EQ(KestruneSupport::regexReplace("\\s+", "a  b\tc", " "), "a b c");
}

TEST(UnicodeTest, EncodingsRoundTripAndRepairBadInput) {
    const std::string text = "\xC3\x85ngstr\xC3\xB6m \xE2\x99\xAB \xF0\x9F\x8E\xB5";
    EXPECT_EQ(KestruneSupport::fromUTF16(KestruneSupport::toUTF16(text)), text);
    // Eight letters, two blanks and the first note make 11 units, and the second note adds two.
    EXPECT_EQ(KestruneSupport::utf16Length(text), 13u); // the note takes a surrogate pair
    EXPECT_EQ(KestruneSupport::fromLatin1("\xC5ngstr\xF6m"), "\xC3\x85ngstr\xC3\xB6m");
    // The note has no Latin-1 code and becomes a question mark, while the letter shrinks from two
    // bytes to one.
    EXPECT_EQ(KestruneSupport::toLatin1("\xC3\x85 \xE2\x99\xAB"), "\xC5 ?");
    EXPECT_TRUE(KestruneSupport::isValidUTF8(text));
    EXPECT_FALSE(KestruneSupport::isValidUTF8("\xFF\xFE"));
    // The input ends in a lead byte without its continuation.
    EXPECT_TRUE(KestruneSupport::isValidUTF8(KestruneSupport::sanitizeUTF8("ok\xC3")));
}

// Most library texts are lower-cased without ICU; the answers must be ICU's all the same, also
// where a character's lower case depends on its neighbours (a final sigma after a Latin letter).
TEST(UnicodeTest, LowerCaseOfPlainAndOtherTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello World 123 (Extended Mix) [2024] #1!", "hello world 123 (extended mix) [2024] #1!"},
        {"DJ Shadow \u2014 Midnight \u2013 7A", "dj shadow \u2014 midnight \u2013 7a"},
        {"\u65E5\u672C\u8A9E MIX \u266B", "\u65E5\u672C\u8A9E mix \u266B"},
        {"CAF\u00C9 \u00DCBER Se\u00D1al", "caf\u00E9 \u00FCber se\u00F1al"},
        {"Cafe\u0301", "cafe\u0301"},
        {"A\u03A3", "a\u03C2"},
        {"\u0391\u03A3 \u03A3", "\u03B1\u03C2 \u03C3"},
        {"\u0130stanbul", "i\u0307stanbul"},
        {"\u212A\u00DF\u01C4", "k\u00DF\u01C6"},
        {"\uFF21\uFF22", "\uFF41\uFF42"},
        {"Don\u2019T STOP", "don\u2019t stop"},
        {"\xFF ABC", "\uFFFD abc"},
        {"", ""},
    };
    for (const auto& [text, lower] : cases)
        EXPECT_EQ(KestruneSupport::lowercased(text), lower) << text;
}

TEST(Base64Test, EncodesAndDecodesAllPaddings) {
    // The last case passes its length explicitly because its first byte is zero, which would
    // otherwise end the string at once.
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xFF\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(KestruneSupport::base64Encode(bytes), c.encoded);
        auto back = KestruneSupport::base64Decode(c.encoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
    // A line feed between groups is skipped, leaving the six bytes of "foobar".
    EXPECT_EQ(KestruneSupport::base64Decode("Zm9v\nYmFy").value().size(), 6u);
    // In turn: a length that is no multiple of four, padding before the end, too much padding, a
    // character outside the alphabet, and padding at the very start.
    for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v*A==", "=AAA"})
        EXPECT_FALSE(KestruneSupport::base64Decode(bad)) << bad;
}

TEST(JsonTest, CompactStringArrays) {
    EXPECT_EQ(KestruneSupport::compactJSONArray({}), "[]");
    EXPECT_EQ(KestruneSupport::compactJSONArray({"a", "b\"c"}), "[\"a\",\"b\\\"c\"]");
    std::vector<std::string> out;
    EXPECT_TRUE(KestruneSupport::parseJSONStringArray("[\"x\",\"y\"]", out));
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
    // Valid JSON is not enough: an element that is not a string fails the whole list.
    EXPECT_FALSE(KestruneSupport::parseJSONStringArray("[1]", out));
    EXPECT_FALSE(KestruneSupport::parseJSONStringArray("{", out));
}

// The direct scan of plain lists must agree with the JSON parser it stands in for.
TEST(JsonTest, ListsReadAsTheParserReadsThem) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> strings;
        std::optional<std::vector<double>> numbers;
    };
    using S = std::vector<std::string>;
    using N = std::vector<double>;
    // Each text goes through both readers, so the empty list succeeds as strings and as numbers,
    // while a filled list suits one of them at most. NaN and inf are spellings that C number
    // parsing accepts but JSON does not.
    const std::vector<Case> cases = {
        {"[]", S{}, N{}},
        {" [ ] ", S{}, N{}},
        {"[\"a\",\"b c\"]", S{"a", "b c"}, std::nullopt},
        {" [ \"a\" , \"\" ] ", S{"a", ""}, std::nullopt},
        {"[\"a\\\"b\",\"\\u00e9\"]", S{"a\"b", "\u00e9"}, std::nullopt},
        {"[\"\u00e9t\u00e9\"]", S{"\u00e9t\u00e9"}, std::nullopt},
        {"[\n\"a\"\n]", S{"a"}, std::nullopt},
        {"[1.5,2]", std::nullopt, N{1.5, 2}},
        {"\n[ 1e3 ,\t-2.5 ]\r", std::nullopt, N{1000, -2.5}},
        {"[1,]", std::nullopt, std::nullopt},
        {"[1 2]", std::nullopt, std::nullopt},
        {"[\"a\",]", std::nullopt, std::nullopt},
        {"[\"a\" \"b\"]", std::nullopt, std::nullopt},
        {"[\"a\"] x", std::nullopt, std::nullopt},
        {"[1.5, \"x\"]", std::nullopt, std::nullopt},
        {"[NaN]", std::nullopt, std::nullopt},
        {"[inf]", std::nullopt, std::nullopt},
        {"{\"a\": 1}", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The preset value exposes two mistakes: a failed parse that changes the output, and a
        // successful one that appends to it instead of replacing it.
        S strings{"untouched"};
        EXPECT_EQ(KestruneSupport::parseJSONStringArray(c.text, strings), c.strings.has_value());
        EXPECT_EQ(strings, c.strings.value_or(S{"untouched"}));
        N numbers{-1};
        EXPECT_EQ(KestruneSupport::parseJSONNumberArray(c.text, numbers), c.numbers.has_value());
        EXPECT_EQ(numbers, c.numbers.value_or(N{-1}));
    }
}

TEST(KeyValueStoreTest, TypedValuesDoNotLeakAcrossTypes) {
    KestruneSupport::InMemoryKeyValueStore s;
    s.setBool("showInspector", true);
    s.setNumber("Grading.minBitrate", 256);
    s.setStringList("profiles", {"a", "b"});
    EXPECT_EQ(s.boolean("showInspector"), true);
    // A stored boolean is not turned into text when asked for as a string.
    EXPECT_FALSE(s.string("showInspector"));
    // The second argument is what a missing number would return, so 256 shows that the stored
    // value was found.
    EXPECT_EQ(s.numberOr("Grading.minBitrate", 0), 256);
    EXPECT_EQ(s.stringList("profiles")->size(), 2u);
    s.remove("profiles");
    EXPECT_FALSE(s.contains("profiles"));
}

TEST(DataFolderTest, FollowsXdgDataHomeWithPrivateMode) {
    VelmoraTest::TempDir tmp;
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // The call creates the folder as well as naming it, which the stat below relies on.
    fs::path dir = KestruneSupport::applicationSupportDirectory();
    EXPECT_EQ(dir, tmp.path() / "org.velmora.Velmora");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Readable by the owner alone, without any group or other bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(KestruneSupport::logsDirectory(), dir / "Logs");
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(DataFolderTest, EveryLogGoesToOneFolderPerApplication) {
    VelmoraTest::TempDir tmp;
    ScopedEnvironment dataHome("XDG_DATA_HOME", tmp.path());
    const fs::path expected = tmp.path() / "org.velmora.Other" / "Logs";
    // This variant just computes the path; logsDirectory below also creates it.
    EXPECT_EQ(KestruneSupport::logsDirectoryLocation("org.velmora.Other"), expected);
    EXPECT_FALSE(fs::exists(expected)); // naming the folder creates nothing
    EXPECT_EQ(KestruneSupport::logsDirectory("org.velmora.Other"), expected);
    // Both levels are checked, because creating a nested folder could leave the parent with wider
    // permissions than the leaf.
    for (const fs::path& dir : {expected, expected.parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // A regular file in the folder's place cannot be entered or replaced by a directory, so
    // creation has to report an error.
    spit(tmp.path() / "org.velmora.Blocked", "a file where the folder should be");
    EXPECT_THROW(KestruneSupport::logsDirectory("org.velmora.Blocked"), fs::filesystem_error);
}

TEST(FileOpsTest, PreadFullyFillsTheBufferOrStopsAtTheEnd) {
    VelmoraTest::TempDir tmp;
    spit(tmp / "ten", "0123456789");
    const int fd = ::open((tmp / "ten").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        std::int64_t offset;
        std::size_t size;
        std::string expected;
        int error;
    };
    // The file has ten bytes, so offset 8 yields two of the five asked for and offset 10 none.
    // Both are a normal end with errno 0, while the negative offset is an error.
    for (const Case& c : std::vector<Case>{
             {2, 5, "23456", 0}, {8, 5, "89", 0}, {10, 4, "", 0}, {0, 0, "", 0}, {-1, 4, "", EINVAL}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> buffer(c.size);
        const std::size_t got = KestruneSupport::preadFully(fd, c.offset, buffer);
        // Checked before anything else can change errno. Successful system calls do not reset it,
        // so a zero here means that preadFully clears it itself.
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), c.expected);
    }
    ::close(fd);
    std::vector<std::uint8_t> buffer(4);
    EXPECT_EQ(KestruneSupport::preadFully(-1, 0, buffer),
              0u); // a read error is told apart from the end by errno
    EXPECT_EQ(errno, EBADF);
    // A directory opens for reading, but reading its bytes fails, so the error arises in the read
    // and not in the open.
    const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(KestruneSupport::preadFully(dir, 0, buffer), 0u);
    EXPECT_EQ(errno, EISDIR);
    ::close(dir);
}

TEST(FileOpsTest, ReplaceKeepsPermissionsAndFollowsSymlinks) {
    VelmoraTest::TempDir tmp;
    fs::path real = tmp / "song.mp3";
    spit(real, "old content");
    ::chmod(real.c_str(), 0640);
    fs::path link = tmp / "link.mp3";
    fs::create_symlink(real, link);

    std::string fresh = "new content, longer than before";
    // Given the link, the call must replace the file behind it. Renaming over the link itself
    // would leave the real file with its old content.
    KestruneSupport::replaceFile(
        link, std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()));

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurpFile(real), fresh);
    struct stat st {};
    ::stat(real.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No working files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(FileOpsTest, AFailingWriterLeavesTheTargetUntouched) {
    VelmoraTest::TempDir tmp;
    fs::path target = tmp / "keep.flac";
    spit(target, "precious");
    // The writer fails after seven bytes. Its own exception must reach the caller unchanged, and
    // neither the target nor the folder may show the partial text.
    EXPECT_THROW(KestruneSupport::replaceFile(target,
                                              [](int fd) {
                                                  KestruneSupport::writeAll(fd, "partial", 7);
                                                  throw std::runtime_error("encoder failed");
                                              }),
                 std::runtime_error);
    EXPECT_EQ(slurpFile(target), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    // Replacing needs an existing target; it does not create one.
    EXPECT_THROW(KestruneSupport::replaceFile(tmp / "missing", std::span<const std::uint8_t>{}),
                 KestruneSupport::FileOpError);
}

TEST(FileOpsTest, MovesAndCopiesNeverReplace) {
    VelmoraTest::TempDir tmp;
    spit(tmp / "a", "A");
    spit(tmp / "b", "B");
    // A plain rename would silently overwrite b, so the taken name has to be reported and b keeps
    // its content.
    EXPECT_THROW(KestruneSupport::moveNoReplace(tmp / "a", tmp / "b"), KestruneSupport::FileExistsError);
    EXPECT_EQ(slurpFile(tmp / "b"), "B");
    EXPECT_THROW(KestruneSupport::copyNoReplace(tmp / "a", tmp / "b"), KestruneSupport::FileExistsError);
    EXPECT_EQ(slurpFile(tmp / "b"), "B");
    KestruneSupport::moveNoReplace(tmp / "a", tmp / "c");
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_EQ(slurpFile(tmp / "c"), "A");
    KestruneSupport::copyNoReplace(tmp / "c", tmp / "d");
    EXPECT_EQ(slurpFile(tmp / "d"), "A");
    EXPECT_THROW(KestruneSupport::moveNoReplace(tmp / "nope", tmp / "e"), KestruneSupport::FileOpError);
}

TEST(FileOpsTest, PrivateTemporaryDirectoryIsOwnerOnly) {
    fs::path dir = KestruneSupport::privateTemporaryDirectory();
    // Repeated calls in one process return the same folder.
    EXPECT_EQ(dir, KestruneSupport::privateTemporaryDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(FileOpsTest, Sha256OfBytesAndFileRanges) {
    VelmoraTest::TempDir tmp;
    spit(tmp / "f", "xxabcyy");
    // The well-known SHA-256 test value for "abc".
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string s = "abc";
    EXPECT_EQ(KestruneSupport::sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), 3)), abc);
    // Offset 2 and length 3 pick "abc" out of "xxabcyy", so including any neighbouring byte would
    // change the hash.
    EXPECT_EQ(KestruneSupport::sha256HexOfFile(tmp / "f", 2, 3), abc);
}

TEST(EventChannelTest, DeliversInOrderThenEnds) {
    KestruneSupport::EventChannel<int> ch;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            ch.send(i);
        ch.finish();
    });
    int expected = 0;
    // next() returns nothing only once the channel is finished and drained, so items sent just
    // before finish() still arrive. Each value is compared with a running count, which catches
    // loss, repetition and reordering.
    while (auto v = ch.next())
        EXPECT_EQ(*v, expected++);
    producer.join();
    EXPECT_EQ(expected, 1000);
    // A finished channel refuses new items and says so through the result.
    EXPECT_FALSE(ch.send(1));
}

TEST(EventChannelTest, CancelStopsProducersAndWakesWaiters) {
    KestruneSupport::EventChannel<int> ch;
    // Taken before the cancel, as a producer would hold it, to show that cancelling reaches tokens
    // already handed out.
    std::stop_token token = ch.stopToken();
    std::thread waiter([&] { EXPECT_FALSE(ch.next()); });
    // Gives the waiter time to block in next(), so that cancel() most likely has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.cancel();
    waiter.join();
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(ch.send(5));

    KestruneSupport::EventChannel<int> other;
    // Here the stop comes from outside through the token given to next(), and the channel itself
    // is not cancelled. The request may arrive before or during the wait, and both must end it.
    std::stop_source external;
    std::thread w2([&] { EXPECT_FALSE(other.next(external.get_token())); });
    external.request_stop();
    w2.join();
}

TEST(FileOpsTest, PrivateTemporaryDirectoryGoesAwayAtExit) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The cleanup at exit can only be observed from another process, so a child creates the folder
    // and the parent looks for it afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string dir = KestruneSupport::privateTemporaryDirectory().string();
        // A file inside makes a plain removal of an empty folder insufficient.
        spit(KestruneSupport::privateTemporaryDirectory() / "leftover", "x");
        KestruneSupport::writeAll(pipeFds[1], dir.data(), dir.size());
        ::close(pipeFds[1]);
        // std::exit runs the registered exit handlers and static destructors, which _exit would
        // skip.
        std::exit(0);
    }
    ::close(pipeFds[1]);
    char buf[4096];
    // The parent has closed its own write end by now, so a child that dies early gives end of file
    // instead of a wait without end. The wait for the child comes before the check below, since
    // the path is sent before the cleanup runs.
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(fs::exists(std::string(buf, static_cast<size_t>(n))));
}

TEST(UUID, RandomIdsAreVersion4AndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 5000; ++i) {
        const UUID u = UUID::random();
        // The high half of byte 6 holds the version, and the top two bits of byte 8 are binary 10,
        // the standard variant.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] >> 6, 2);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 5000u);
}

TEST(Unicode, BlanksGraphemesEmojiAndTransforms) {
    // No-break and ideographic spaces count as blanks here, but line feeds do not, as the next
    // check shows.
    EXPECT_EQ(KestruneSupport::trimmedSpacesAndTabs("\t\u00a0 a b \u3000"), "a b");
    EXPECT_EQ(KestruneSupport::trimmedSpacesAndTabs("\na\n"), "\na\n");
    // The two regional indicators form one flag, and CR with LF counts as a single cluster.
    EXPECT_EQ(KestruneSupport::graphemeClusters("e\u0301\U0001F1E9\U0001F1EA\r\nx"),
              (std::vector<std::string>{"e\u0301", "\U0001F1E9\U0001F1EA", "\r\n", "x"}));
    EXPECT_TRUE(KestruneSupport::hasEmojiPresentation(U'\u26a1'));
    EXPECT_FALSE(KestruneSupport::hasEmojiPresentation(U'\u00a9'));
    EXPECT_FALSE(KestruneSupport::hasEmojiPresentation(U'\u263a'));
    EXPECT_EQ(KestruneSupport::toUTF32("a\U0001F3A7"), (std::u32string{U'a', U'\U0001F3A7'}));
    EXPECT_EQ(KestruneSupport::transliterate("Any-Latin", "\u041f\u0440\u0438\u0432\u0435\u0442"), "Privet");
    EXPECT_EQ(KestruneSupport::transliterate("NFD; [:Nonspacing Mark:] Remove; NFC", "Tr\u00e2ck"), "Track");
    // An unknown transform gives no value, which keeps it apart from a text that transforms to
    // itself.
    EXPECT_EQ(KestruneSupport::transliterate("No-Such-Transform", "x"), std::nullopt);
}

// A path or tag with printf directives in it is text, not a format (it used to crash the scan).
TEST(SystemLog, MessagesAreNeverFormats) {
    // Directives stand in both the name and the message. If either were used as a format, %s would
    // read arguments that do not exist and %n would write through one, so getting past this call
    // is the whole check.
    KestruneSupport::systemLog("Scanner %s%n", KestruneSupport::SystemLogLevel::warning,
                               "Cannot read /music/100%s %n%n%s%s DJ mix.mp3");
    SUCCEED();
}
