/*
 * Drives the debug log through real files in a temporary folder and compares what it wrote byte
 * for byte. The fixture fixes the two outside inputs of the format: the time zone, set through TZ
 * and restored afterwards, and the clock, a scripted list of instants. The first instant goes to
 * the file name and header when a log is constructed, and later ones stamp the lines. The last
 * test works on the process-wide shared instance instead, so it redirects the data folder through
 * the environment before asking for that instance.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "KestruneSupport/DebugLog.h"
#include "tests/support/TempDir.h"

using KestruneSupport::DebugLog;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// text comparison.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text must be a valid ISO 8601 instant, because the parse result is dereferenced unchecked.
KestruneSupport::Date at(const char* iso) {
    return *KestruneSupport::parseISO8601(iso);
}

// Local time is part of the format, so every test pins the time zone.
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override { setZone("UTC0"); }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // The original TZ is captured on the first call only. A test that calls this again after SetUp
    // would otherwise record "UTC0" as the value to restore. tzset makes the C library take up the
    // changed variable.
    void setZone(const char* tz) {
        if (!captured_) {
            if (const char* old = std::getenv("TZ"))
                saved_ = old;
            captured_ = true;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

    // A clock that returns the given instants in turn (the last one repeatedly).
    static DebugLog::Clock clockOf(std::vector<KestruneSupport::Date> instants) {
        // The list and position sit behind a shared pointer, so copies of the closure advance one
        // common sequence. The list must hold at least one instant.
        auto state = std::make_shared<std::pair<std::vector<KestruneSupport::Date>, std::size_t>>(
            std::move(instants), 0);
        return [state] {
            auto& [list, next] = *state;
            // With one instant the index is min(next, 0) = 0 on each call; with four, the fifth
            // call still gets index 3.
            const KestruneSupport::Date d = list[std::min(next, list.size() - 1)];
            ++next;
            return d;
        };
    }

    VelmoraTest::TempDir dir_;
    // Stays empty when TZ was not set at all, in which case TearDown unsets it again rather than
    // leaving an empty value.
    std::optional<std::string> saved_;
    bool captured_ = false;
};

} // namespace

TEST_F(DebugLogTest, FileNameHeaderAndLinesByteForByte) {
    // Four instants serve one construction and three lines: 09.250 names the file and the header,
    // the others stamp the lines in turn.
    DebugLog log(DebugLog::Options{dir_.path() / "Logs",
                                   clockOf({at("2024-03-05T14:07:09.250Z"), at("2024-03-05T14:07:09.512Z"),
                                            at("2024-03-05T14:07:10.003Z"), at("2024-03-05T14:07:10.999Z")}),
                                   false});
    EXPECT_EQ(log.fileURL(), dir_.path() / "Logs" / "debug-2024-03-05-14-07-09.log");
    log.log("cat", "msg", {{"y", "2"}, {"x", "1"}});
    log.log("cat", "msg");
    // Fields come out in byte order of their keys, whatever order they are given in: B (0x42)
    // sorts before a (0x61).
    log.log("x", "y", {{"b", "2"}, {"a", "1"}, {"B", "3"}});
    EXPECT_EQ(slurp(log.fileURL()), "==== Debug log opened 2024-03-05T14:07:09Z ====\n"
                                    "[14:07:09.512] [cat] msg | x=1 y=2\n"
                                    "[14:07:10.003] [cat] msg\n"
                                    "[14:07:10.999] [x] y | B=3 a=1 b=2\n");
}

// Values go in unquoted; only what would end the line early or leave the file no longer UTF-8 (an
// error quoting a path with a line feed or Latin-1 bytes in its name) shows as a symbol.
TEST_F(DebugLogTest, NothingIsQuotedAndAnEntryStaysOneLineOfText) {
    const KestruneSupport::Date t = at("2024-03-05T00:00:00.001Z");
    EXPECT_EQ(DebugLog::formatLine(t, "c", "m", {{"k", "a b=c|d\nnext"}, {"\u00e9", "1"}, {"z", ""}}),
              "[00:00:00.001] [c] m | k=a b=c|d\u240Anext z= \u00e9=1");
    EXPECT_EQ(DebugLog::formatLine(t, "c", "m", {{"error", "Cannot open \"/m/caf\xE9.mp3\""}}),
              "[00:00:00.001] [c] m | error=Cannot open \"/m/caf\uFFFD.mp3\"");
    // An empty category keeps its brackets, and without fields the bar is left out too.
    EXPECT_EQ(DebugLog::formatLine(t, "", "", {}), "[00:00:00.001] [] ");
}

TEST_F(DebugLogTest, LocalTimeInNamesAndLines) {
    // POSIX zone strings count westward, so CET-1 is one hour ahead of UTC and 13:07:09Z becomes
    // 14:07:09.
    setZone("CET-1");
    const KestruneSupport::Date t = at("2024-03-05T13:07:09.000Z");
    EXPECT_EQ(DebugLog::timestamp(t), "2024-03-05-14-07-09");
    EXPECT_EQ(DebugLog::formatLine(at("2024-03-05T23:59:59.999Z"), "c", "m", {}), "[00:59:59.999] [c] m");

    DebugLog log(DebugLog::Options{dir_.path(), clockOf({t}), false});
    EXPECT_EQ(log.fileURL().filename(), "debug-2024-03-05-14-07-09.log");
    // The header stays in UTC.
    EXPECT_EQ(slurp(log.fileURL()), "==== Debug log opened 2024-03-05T13:07:09Z ====\n");
}

TEST_F(DebugLogTest, SecondLaunchInTheSameSecondKeepsTheFirstFile) {
    const KestruneSupport::Date t = at("2024-03-05T14:07:09.100Z");
    DebugLog first(DebugLog::Options{dir_.path(), clockOf({t}), false});
    first.log("a", "first");
    DebugLog second(DebugLog::Options{dir_.path(), clockOf({t}), false});
    second.log("a", "second");
    // Logs nothing, yet still takes a name of its own: the file is created with its header on
    // construction.
    DebugLog third(DebugLog::Options{dir_.path(), clockOf({t}), false});

    EXPECT_EQ(first.fileURL().filename(), "debug-2024-03-05-14-07-09.log");
    EXPECT_EQ(second.fileURL().filename(), "debug-2024-03-05-14-07-09-2.log");
    EXPECT_EQ(third.fileURL().filename(), "debug-2024-03-05-14-07-09-3.log");
    EXPECT_NE(slurp(first.fileURL()).find("[a] first"), std::string::npos);
    EXPECT_EQ(slurp(first.fileURL()).find("second"), std::string::npos);
    EXPECT_NE(slurp(second.fileURL()).find("[a] second"), std::string::npos);
}

TEST_F(DebugLogTest, ASymlinkPlantedAtTheNameIsNotFollowed) {
    const KestruneSupport::Date t = at("2024-03-05T14:07:09.100Z");
    const auto victim = dir_.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    // The link makes the first name count as taken, so the log moves on to the -2 name and the
    // link's target keeps its text.
    std::filesystem::create_symlink(victim, dir_.path() / "debug-2024-03-05-14-07-09.log");
    DebugLog log(DebugLog::Options{dir_.path(), clockOf({t}), false});
    log.log("a", "b");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(log.fileURL().filename(), "debug-2024-03-05-14-07-09-2.log");
}

TEST_F(DebugLogTest, UnwritableFolderNeverFailsAndStillPrints) {
    // A regular file where a parent folder is needed makes creation fail for root as well, so
    // unlike the read-only case this one needs no skip.
    const auto blocker = dir_.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    DebugLog log(DebugLog::Options{blocker / "Logs", clockOf({at("2024-03-05T14:07:09.512Z")}), true});
    // Capturing starts after construction, so the expected output holds just the two lines. Both
    // carry the same time because the clock repeats its single instant.
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(log.log("cat", "msg", {{"x", "1"}}));
    EXPECT_NO_THROW(log.log("cat", "again"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[14:07:09.512] [cat] msg | x=1\n[14:07:09.512] [cat] again\n");
    EXPECT_FALSE(std::filesystem::exists(log.fileURL()));
}

TEST_F(DebugLogTest, ReadOnlyFolderNeverFails) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    // Mode 0500 below still allows entering the folder, so the existence check can answer, but no
    // file can be created in it.
    const auto locked = dir_.path() / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    {
        DebugLog log(DebugLog::Options{locked, clockOf({at("2024-03-05T14:07:09.512Z")}), false});
        EXPECT_NO_THROW(log.log("cat", "msg"));
        EXPECT_FALSE(std::filesystem::exists(log.fileURL()));
    }
    ::chmod(locked.c_str(), 0700);
}

TEST_F(DebugLogTest, ConcurrentLinesNeverInterleave) {
    DebugLog log(DebugLog::Options{dir_.path(), {}, false});
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    {
        // The threads join when the vector is destroyed at the end of this block, so every line
        // has been logged before the file is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log.log("thread" + std::to_string(t), std::string(200, static_cast<char>('a' + t)),
                            {{"i", std::to_string(i)}});
            });
    }
    std::istringstream in(slurp(log.fileURL()));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("==== Debug log opened ", 0), 0u);
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // For i=149 this is 25 + 200 + 5 + 3 = 233 characters. The prefix length holds because
        // thread numbers have one digit.
        ASSERT_EQ(line.size(), std::string("[00:00:00.000] [thread0] ").size() + 200 +
                                   std::string(" | i=").size() + line.substr(line.rfind('=') + 1).size())
            << line;
        // Searching from 15, where the category opens, skips the bracket that closes the time. The
        // message then starts two characters after the match, at 25.
        const char c = line[line.find("] ", 15) + 2];
        EXPECT_EQ(line.find(std::string(200, c)), line.find("] ", 15) + 2);
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(DebugLogShared, OneInstanceUnderTheDataFolder) {
    VelmoraTest::TempDir home;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    EXPECT_EQ(DebugLog::logsDirectory(), home.path() / "org.velmora.Velmora" / "Logs");
    // The variable has to be set before this first use, since later calls return the same object.
    DebugLog& a = DebugLog::shared();
    EXPECT_EQ(&a, &DebugLog::shared());
    EXPECT_EQ(a.fileURL().parent_path(), home.path() / "org.velmora.Velmora" / "Logs");
    EXPECT_EQ(a.fileURL().filename().string().rfind("debug-", 0), 0u);
    a.log("test", "shared instance");
    EXPECT_TRUE(std::filesystem::exists(a.fileURL()));
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}
