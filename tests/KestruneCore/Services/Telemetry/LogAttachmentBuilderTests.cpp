/*
 * Checks how the newest debug log becomes an attachment: which file is picked, how private parts
 * are masked, and how lines and size are limited. Most tests write logs into a temporary folder
 * and go through attach, which calls attachDebugLog with one fixed user; the masking table calls
 * redact directly. Size is limited to 512000 characters and a cut text starts at a line, so the
 * expected strings are computed from the input.
 */
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "KestruneCore/Services/Telemetry/LogAttachmentBuilder.h"
#include "KestruneSupport/Unicode.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using namespace KestruneCore::LogAttachmentBuilder;
using VelmoraTest::TempDir;

namespace {

// The home folder is masked as a path, while the bare name is masked only as a whole word: "djane"
// goes, "djanes" stays.
const Redaction kUser{"/home/djane", "djane"};

// An mtime of 0 leaves the current time. The stream is a temporary that closes at the end of its
// statement, so a late flush cannot overwrite the time set afterwards.
void write(const std::filesystem::path& p, const std::string& text, long mtime = 0) {
    std::ofstream(p, std::ios::binary) << text;
    if (mtime) {
        utimbuf t{mtime, mtime};
        ::utime(p.c_str(), &t);
    }
}

// None means there is nothing to attach, which differs from an attached empty text. The attachment
// is called debug.log whatever the file on disk is called.
std::optional<std::string> attach(const TempDir& dir, std::size_t maxLines) {
    auto a = attachDebugLog(maxLines, dir.path(), kUser);
    if (!a)
        return std::nullopt;
    EXPECT_EQ(a->filename, "debug.log");
    return a->content;
}

} // namespace

TEST(LogAttachmentBuilder, Redaction) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"open /Users/dj/Music/set.mp3", "open <redacted-path>"},
        {"user /Users/dj", "user <redacted-path>"},
        {"at ~/Music/set.mp3", "at <redacted-path>"},
        {"mail dj.x+tag@example.co.uk now", "mail <redacted-email> now"},
        {"peer 10.0.1.25 and 999.1.1.1", "peer <redacted-ip> and <redacted-ip>"},
        {"[12:34:56.789] [scan] done in 1.5 s", "[12:34:56.789] [scan] done in 1.5 s"},
        {"sha 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "sha <redacted-hash>"},
        {"uuid 0f8fad5bd9cb469fa16570867728950e", "uuid <redacted-hash>"},
        {"short 0123456789abcdef0123456789abcde", "short 0123456789abcdef0123456789abcde"},
        {"id 0f8fad5b-d9cb-469f-a165-70867728950e", "id 0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"[library] scan begin | force=false path=/home/djane/My Music/01 Warm Up.mp3 source=A",
         "[library] scan begin | force=false path=<redacted-path> source=A"},
        {"both /Users/dj/a.mp3 x@y.org", "both <redacted-path> <redacted-email>"},
        {"url https://127.0.0.1/api/v1/x", "url https://<redacted-ip>/api/v1/x"},
        {"ratio 3/4 and km/h", "ratio 3/4 and km/h"},
        {"home=\"/home/djane\" quoted", "home=\"<redacted-path>\" quoted"},
        {"user djane logged in; djanes stays", "user <redacted-user> logged in; djanes stays"},
        {"plain line", "plain line"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact(c.in, kUser), c.out) << c.in;
}

TEST(LogAttachmentBuilder, PicksTheNewestDebugLogByModificationTime) {
    TempDir dir;
    // The dates in the names run against the modification times: the name of January 2 has time
    // 1000 and loses to January 1 with 2000.
    write(dir / "debug-2024-01-02-09-00-00.log", "older\n", 1000);
    write(dir / "debug-2024-01-01-10-00-00.log", "newer\n", 2000);
    // This file and the next three have the latest time, 3000, so each of them would win if the
    // name filter let it through.
    write(dir / "Debug-1.log", "wrong case\n", 3000);
    write(dir / "debug-1.txt", "wrong extension\n", 3000);
    write(dir / ".debug-hidden.log", "hidden\n", 3000);
    write(dir / "scan-1.log", "scan log\n", 3000);
    EXPECT_EQ(newestDebugLog(dir.path())->filename(), "debug-2024-01-01-10-00-00.log");
    EXPECT_EQ(attach(dir, 5000), std::optional<std::string>("newer\n"));
}

TEST(LogAttachmentBuilder, NothingToAttach) {
    TempDir dir;
    EXPECT_FALSE(attach(dir, 5000));
    const auto missing = dir / "Logs";
    EXPECT_FALSE(attachDebugLog(5000, missing, kUser));
    EXPECT_FALSE(std::filesystem::exists(missing)); // never created
    // One invalid byte sequence is enough to drop the whole log, although its first line is fine.
    write(dir / "debug-1.log", "ok\n\xff\xfe bad\n");
    EXPECT_FALSE(attach(dir, 5000));
}

TEST(LogAttachmentBuilder, KeepsTheLastLines) {
    struct Case {
        std::string text;
        std::size_t maxLines;
        std::string expected;
    };
    // Text after the last line feed counts as a line, even when empty. "a\nb\nc\n" therefore has
    // four lines, and the last two, "c" and the empty one, give "c\n". Three line feeds make four
    // empty lines, of which the last two are joined by one line feed.
    const Case cases[] = {
        {"a\nb\nc\n", 5000, "a\nb\nc\n"},
        {"a\nb\nc\n", 2, "c\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\nc\n", 0, ""},
        {"", 5000, ""},
        {"one\r\ntwo\nthree", 2, "one\r\ntwo\nthree"}, // a carriage return and line feed are one character
        {"\n\n\n", 2, "\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write(dir / "debug-1.log", c.text);
        EXPECT_EQ(attach(dir, c.maxLines), std::optional<std::string>(c.expected)) << c.text;
    }
}

TEST(LogAttachmentBuilder, ReadsOnlyTheTailOfALongLog) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "[10:00:00.000] [scan] line " + std::to_string(i) + " ok\n";
    write(dir / "debug-1.log", text);
    // The empty text after the final line feed uses up one of the 3 lines, so two log lines
    // remain.
    const auto content = attach(dir, 3);
    EXPECT_EQ(content, std::optional<std::string>("[10:00:00.000] [scan] line 199998 ok\n"
                                                  "[10:00:00.000] [scan] line 199999 ok\n"));
}

TEST(LogAttachmentBuilder, CapsTheSizeAtALineStart) {
    {
        // 600000 one-byte characters: the last 512000 characters, then from the next line on.
        TempDir dir;
        std::string text;
        while (text.size() < 600000)
            text += std::string(99, 'x') + "\n";
        write(dir / "debug-1.log", text);
        const auto content = attach(dir, 100000);
        ASSERT_TRUE(content);
        // With 100 bytes a line, the last 512000 hold 5120 lines. The first of them is dropped,
        // which leaves 511900 bytes; the limit of 100000 lines plays no part.
        const std::string kept = text.substr(text.size() - 512000);
        EXPECT_EQ(*content, kept.substr(kept.find('\n') + 1));
    }
    {
        // 300000 two-byte characters are fewer than 512000 characters: all but the first line.
        TempDir dir;
        std::string line;
        for (int i = 0; i < 999; ++i)
            line += "\xC3\xA9";
        // Each line has 1000 characters of two bytes, which gives 600299 bytes but only 300299
        // characters with the line feeds. The character limit cuts nothing, yet the first line
        // goes because the bytes exceed 512000.
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += line + "\xC3\xA9" + (i + 1 < 300 ? "\n" : "");
        write(dir / "debug-1.log", text);
        const auto content = attach(dir, 5000);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, text.substr(text.find('\n') + 1));
    }
    {
        // One long line: its last 512000 characters, no line to drop.
        TempDir dir;
        write(dir / "debug-1.log", "head\n" + std::string(600000, 'y'));
        EXPECT_EQ(attach(dir, 5000), std::optional<std::string>(std::string(512000, 'y')));
    }
    {
        // Exactly 512000 bytes stays whole.
        TempDir dir;
        // The first line is 6 bytes with its line feed, which brings the total to exactly 512000.
        const std::string text = "first\n" + std::string(512000 - 6, 'z');
        write(dir / "debug-1.log", text);
        EXPECT_EQ(attach(dir, 5000), std::optional<std::string>(text));
    }
    {
        // The cut falling exactly on a line start drops that whole line too.
        TempDir dir;
        const std::string last = std::string(511999, 'b'); // 511999 + its line feed before = 512000
        // The 12 bytes in front of the last line make 512011 in all, so the cut falls at offset
        // 11, on the line feed after "second".
        const std::string text = "aaaa\nsecond\n" + last;
        write(dir / "debug-1.log", text);
        // Kept: "\n" + last; dropping through the first line feed leaves `last`.
        EXPECT_EQ(attach(dir, 5000), std::optional<std::string>(last));
    }
}
