/*
 * Checks the scan log from the formatting of a single field up to whole sessions. The session
 * tests start a logger in a temporary folder, write through it and read the files back line by
 * line, comparing the text after the time stamp. They also cover eight threads sharing one logger,
 * and a replaceable sink that stands in for the system log. Entries reach a session's file only
 * between its start and its end.
 */
#include "KestruneCore/Services/Scan/ScanLogger.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// Splits at line feeds and drops them, so a line feed inside an entry would show up as an extra
// line. A file that can't be opened gives an empty list.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(ScanLogger, LevelsAndFields) {
    // Names are padded to five characters so that messages line up in the file. Parsing wants the
    // same padding and upper case back, so "WARN" without its space is refused.
    EXPECT_EQ(toString(ScanLogger::Level::info), "INFO ");
    EXPECT_EQ(toString(ScanLogger::Level::warn), "WARN ");
    EXPECT_EQ(toString(ScanLogger::Level::error), "ERROR");
    EXPECT_EQ(scanLoggerLevelFromString("WARN "), ScanLogger::Level::warn);
    EXPECT_FALSE(scanLoggerLevelFromString("WARN"));
    EXPECT_FALSE(scanLoggerLevelFromString("info "));

    EXPECT_EQ(ScanLogger::formatFields({}), "");
    // Fields are sorted by key whatever order they come in, and a value holding a space or an
    // equals sign is quoted.
    EXPECT_EQ(ScanLogger::formatFields({{"b", "1"}, {"a", "two words"}, {"c", "k=v"}}),
              "a=\"two words\" b=1 c=\"k=v\"");
    // Inner quotes are escaped only in a value that is quoted anyway, here because of its space; a
    // quote by itself does not cause quoting, as the next check shows.
    EXPECT_EQ(ScanLogger::formatFields({{"q", "say \"hi\""}}), "q=\"say \\\"hi\\\"\"");
    EXPECT_EQ(ScanLogger::formatFields({{"q", "a\"b"}}), "q=a\"b");
    // Code-point order: upper case before lower case, ASCII before other scripts.
    EXPECT_EQ(ScanLogger::formatFields({{"\xC3\xA9", "1"}, {"a", "2"}, {"Z", "3"}}), "Z=3 a=2 \xC3\xA9=1");
    // A line per event, in UTF-8: a reason quoting a name with a line feed or Latin-1 bytes shows
    // them as symbols.
    EXPECT_EQ(ScanLogger::formatFields({{"reason", "bad\nname\xE9"}}), "reason=bad\u240Aname\uFFFD");
}

TEST(ScanLogger, SessionsWriteOneFileEachWithoutCollisions) {
    TempDir dir;
    ScanLogger logger("org.velmora.Test", dir / "Logs");
    auto first = logger.startSession("My Music");
    ASSERT_TRUE(first);
    logger.info("x");
    logger.warn("Slow file", {{"ms", "1200"}, {"file", "/m/a b.mp3"}});
    logger.error("Failed", {{"reason", "bad"}});
    // Started within the same second: a second file, the first one kept.
    auto second = logger.startSession("Other");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(logger.currentLogURL(), second);
    // Closes the second session only. The first was replaced without being ended, so its file has
    // no finishing line: the start plus three entries make the four lines expected below.
    logger.endSession("files=3");
    // Must land in neither file; the line counts below would show it.
    logger.info("after the end");

    // The optional number at the end keeps apart files whose names carry the same second.
    EXPECT_TRUE(std::regex_match(first->filename().string(),
                                 std::regex(R"(scan-\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.log)")));
    auto a = lines(*first);
    ASSERT_EQ(a.size(), 4u);
    // The stamp is 24 characters plus a space, which is why the checks cut at 25 to reach the
    // level.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    EXPECT_TRUE(std::regex_search(a[0], stamp));
    EXPECT_EQ(a[0].substr(25), "INFO  Scan started label=\"My Music\"");
    EXPECT_EQ(a[1].substr(25), "INFO  x");
    EXPECT_EQ(a[2].substr(25), "WARN  Slow file file=\"/m/a b.mp3\" ms=1200");
    EXPECT_EQ(a[3].substr(25), "ERROR Failed reason=bad");

    auto b = lines(*second);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].substr(25), "INFO  Scan started label=Other");
    EXPECT_EQ(b[1].substr(25), "INFO  Scan finished summary=\"files=3\"");
}

TEST(ScanLogger, ConcurrentWritersNeverInterleaveLines) {
    TempDir dir;
    ScanLogger logger("org.velmora.Test", dir / "Logs");
    auto file = logger.startSession("parallel");
    ASSERT_TRUE(file);
    std::vector<std::thread> workers;
    // Each worker repeats its own letter 300 times, so a line mixed from two writers breaks the
    // run of equal letters that the pattern demands.
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i)
                logger.info("track", {{"worker", std::to_string(w)}, {"payload", std::string(300, 'a' + w)}});
        });
    // All workers have to finish before the session ends, or their late entries would be missing
    // from the count.
    for (auto& t : workers)
        t.join();
    logger.endSession("done");
    auto all = lines(*file);
    // The starting line, 8 times 200 entries and the finishing line: 1602. The loop below leaves
    // out the first and last, which have another form.
    ASSERT_EQ(all.size(), 1u + 8 * 200 + 1);
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  track payload=([a-h])\1{299} worker=[0-7])");
    for (std::size_t i = 1; i + 1 < all.size(); ++i)
        ASSERT_TRUE(std::regex_match(all[i], line)) << all[i];
}

// The journal gets what concerns the whole scan, never a line per track; without a log file it
// gets everything, as the only record left.
TEST(ScanLogger, TheSystemLogGetsScanWideWarningsAndTheSummary) {
    TempDir dir;
    std::vector<std::string> journal;
    auto sink = [&](KestruneSupport::SystemLogLevel, const std::string& line) { journal.push_back(line); };
    {
        ScanLogger logger("org.velmora.Test", dir / "Logs", sink);
        ASSERT_TRUE(logger.startSession("Music"));
        for (int i = 0; i < 100; ++i) {
            logger.info("track", {{"path", "/m/" + std::to_string(i) + ".mp3"}, {"grade", "good"}});
            logger.warn("track", {{"path", "/m/poor" + std::to_string(i) + ".mp3"}, {"grade", "poor"}});
            logger.error("Metadata extraction failed", {{"path", "/m/bad" + std::to_string(i) + ".mp3"}});
        }
        logger.info("Discovered candidates", {{"count", "300"}});
        logger.warn("Folder could not be read", {{"folder", "/m/locked"}});
        logger.endSession("files=300 failed=100");
        // One starting line, 300 entries from the loop, two single ones and the summary make 304.
        // The path can still be asked for after the session has ended.
        EXPECT_EQ(lines(*logger.currentLogURL()).size(), 304u);
    }
    // Neither the start of the scan nor the info line with the count gets here, and none of the
    // 200 warnings and errors that name a track's path.
    EXPECT_EQ(journal, (std::vector<std::string>{"Folder could not be read folder=/m/locked",
                                                 "Scan finished summary=\"files=300 failed=100\""}));

    journal.clear();
    // A plain file sits where a parent folder is needed, so the log folder can't be created and no
    // session starts.
    writeBytes(dir / "file", {1});
    ScanLogger unavailable("org.velmora.Test", dir / "file" / "Logs", sink);
    EXPECT_FALSE(unavailable.startSession("x"));
    EXPECT_FALSE(unavailable.currentLogURL());
    unavailable.info("track", {{"path", "/m/a.mp3"}});
    EXPECT_EQ(journal, (std::vector<std::string>{"track path=/m/a.mp3"}));
}

} // namespace
