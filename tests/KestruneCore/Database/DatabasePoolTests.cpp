/*
 * Runs DatabasePool against real SQLite files in temporary folders. The fixture tests share a
 * parent/child schema: they change it through write, which commits or rolls back its callback as a
 * unit, and look at the outcome through read, which gives a snapshot. Threads, promises and
 * counters force reads and commits to overlap where isolation is the point. Further tests check
 * the memory maps of the connections, and the last group opens its own pools to see which files
 * and folders are refused and that a refusal leaves the disk as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "KestruneCore/Database/DatabasePool.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

// An aggregate without GROUP BY yields one row even for an empty table, so the result is
// dereferenced unchecked. A table name cannot be a bound argument, hence the concatenation: pass
// only fixed names.
std::int64_t count(DatabaseConnection& db, const std::string& table) {
    return std::get<std::int64_t>(*db.fetchValue("SELECT count(*) FROM " + table));
}

// Member order matters: path is built from dir, and pool, declared last, is destroyed first, so
// its connections go before the folder object does.
class DatabasePoolTest : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::filesystem::path path = dir / "test.sqlite";
    std::unique_ptr<DatabasePool> pool;

    void SetUp() override {
        pool = std::make_unique<DatabasePool>(path.string(), DatabasePool::Configuration{});
        // Deleting a parent takes its children along, but SQLite does this only on a connection
        // that has foreign keys switched on.
        pool->write([](DatabaseConnection& db) {
            db.executeScript("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                             "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL "
                             "REFERENCES parent ON DELETE CASCADE, payload BLOB, n INTEGER, r DOUBLE)");
        });
    }
};

TEST_F(DatabasePoolTest, OpensInWALModeWithForeignKeysOnEveryConnection) {
    // WAL mode is stored in the database file, so one look from outside the pool is enough. The
    // foreign_keys setting belongs to a connection, so it is asked for through both write and
    // read.
    EXPECT_EQ(VelmoraTest::querySQL(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    pool->write([](DatabaseConnection& db) {
        EXPECT_EQ(std::get<std::int64_t>(*db.fetchValue("PRAGMA foreign_keys")), 1);
        db.execute("INSERT INTO parent (id) VALUES (?)", {std::string("P")});
        db.execute("INSERT INTO child (id, parent_id) VALUES (?, ?)", {std::string("C"), std::string("P")});
        // The exception is caught inside the callback, so the transaction goes on. SQLite undoes
        // only the failed statement, and P and C are still committed for the delete below.
        EXPECT_THROW(db.execute("INSERT INTO child (id, parent_id) VALUES (?, ?)",
                                {std::string("D"), std::string("missing")}),
                     DatabaseError);
    });
    pool->read([](DatabaseConnection& db) {
        EXPECT_EQ(std::get<std::int64_t>(*db.fetchValue("PRAGMA foreign_keys")), 1);
    });
    pool->write(
        [](DatabaseConnection& db) { db.execute("DELETE FROM parent WHERE id = ?", {std::string("P")}); });
    pool->read([](DatabaseConnection& db) { EXPECT_EQ(count(db, "child"), 0); });
}

TEST_F(DatabasePoolTest, ArgumentsAreBoundAsDataAndRoundTripEveryStorageClass) {
    // Pasted into the SQL text, this would close the literal and drop the table. Bound, it is just
    // an id, and the count of 1 at the end shows that parent survived.
    const std::string hostile = "x'); DROP TABLE parent; --";
    // Zero bytes at the start, and again at the end, would be lost if the BLOB were handled as a C
    // string.
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF, 0};
    pool->write([&](DatabaseConnection& db) {
        db.execute("INSERT INTO parent (id) VALUES (?)", {hostile});
        // The integer is -(2^53 + 1), which a double cannot hold: a detour through floating point
        // would give back -9007199254740992. SQLite keeps REAL as an 8-byte double, so 0.1 can be
        // compared exactly.
        db.execute("INSERT INTO child (id, parent_id, payload, n, r) VALUES (?, ?, ?, ?, ?)",
                   {std::string("c"), hostile, bytes, std::int64_t{-9007199254740993}, 0.1});
        db.execute("INSERT INTO child (id, parent_id, payload) VALUES (?, ?, ?)",
                   {std::string("empty"), hostile, std::vector<std::uint8_t>{}});
    });
    pool->read([&](DatabaseConnection& db) {
        auto row = db.fetchOne("SELECT * FROM child WHERE id = ?", {std::string("c")});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->text("parent_id"), hostile);
        EXPECT_EQ(row->blob("payload"), bytes);
        EXPECT_EQ(row->integer("n"), -9007199254740993);
        EXPECT_EQ(row->real("r"), 0.1);
        EXPECT_FALSE(row->hasColumn("missing"));
        EXPECT_THROW(row->requireText("missing"), RowDecodingError);
        // A zero-length BLOB is stored as a BLOB, not as NULL.
        auto empty = db.fetchOne("SELECT typeof(payload) AS t FROM child WHERE id = 'empty'");
        EXPECT_EQ(empty->text("t"), "blob");
        EXPECT_EQ(count(db, "parent"), 1);
    });
    // One placeholder and no argument. SQLite itself would read an unbound parameter as NULL, so
    // the error has to come from the wrapper's own count.
    EXPECT_THROW(pool->read([](DatabaseConnection& db) { db.execute("SELECT ?", {}); }), DatabaseError);
}

TEST_F(DatabasePoolTest, AFailedWriteRollsBackAsAWhole) {
    // The first insert succeeds on its own. The count of 0 below shows that it was undone together
    // with the second.
    EXPECT_THROW(pool->write([](DatabaseConnection& db) {
        db.execute("INSERT INTO parent (id) VALUES ('a')");
        db.execute("INSERT INTO parent (id) VALUES ('a')"); // unique violation
    }),
                 DatabaseError);
    // An exception that has nothing to do with the database must roll back too, and reach the
    // caller with its own type.
    EXPECT_THROW(pool->write([](DatabaseConnection& db) {
        db.execute("INSERT INTO parent (id) VALUES ('b')");
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    pool->read([](DatabaseConnection& db) { EXPECT_EQ(count(db, "parent"), 0); });
    // The writer is usable again afterwards.
    pool->write([](DatabaseConnection& db) { db.execute("INSERT INTO parent (id) VALUES ('c')"); });
    pool->read([](DatabaseConnection& db) { EXPECT_EQ(count(db, "parent"), 1); });
}

TEST_F(DatabasePoolTest, AWriteInsideAWriteFailsInsteadOfWaitingForItself) {
    // The inner write throws through the outer callback, so the outer insert is rolled back as
    // well. If it waited for the writer instead, this thread would block itself for good.
    EXPECT_THROW(pool->write([&](DatabaseConnection& db) {
        db.execute("INSERT INTO parent (id) VALUES ('outer')");
        pool->write([](DatabaseConnection&) {});
    }),
                 DatabaseError);
    pool->read([](DatabaseConnection& db) { EXPECT_EQ(count(db, "parent"), 0); });
    // A read inside a write is allowed. The count is dropped: the test passes if the call neither
    // throws nor hangs.
    pool->write(
        [&](DatabaseConnection&) { pool->read([](DatabaseConnection& db) { count(db, "parent"); }); });
}

TEST_F(DatabasePoolTest, AReadSeesOneSnapshotWhileAWriteCommits) {
    pool->write([](DatabaseConnection& db) { db.execute("INSERT INTO parent (id) VALUES ('first')"); });
    // The two promises fix the order: first count, commit of 100 rows, second count. The second
    // count still gives 1, and only a new read gives 1 + 100 = 101.
    std::promise<void> readStarted, writeDone;
    auto writer = std::async(std::launch::async, [&] {
        readStarted.get_future().wait();
        pool->write([](DatabaseConnection& db) {
            for (int i = 0; i < 100; ++i)
                db.execute("INSERT INTO parent (id) VALUES (?)", {std::to_string(i)});
        });
        writeDone.set_value();
    });
    pool->read([&](DatabaseConnection& db) {
        EXPECT_EQ(count(db, "parent"), 1);
        // Signalled after the first count because a deferred SQLite transaction takes its snapshot
        // at its first SELECT, not at BEGIN.
        readStarted.set_value();
        writeDone.get_future().wait(); // the write commits while this read is open
        EXPECT_EQ(count(db, "parent"), 1);
    });
    writer.get();
    pool->read([](DatabaseConnection& db) { EXPECT_EQ(count(db, "parent"), 101); });
}

// Connections that share out one large read see one snapshot, whatever commits meanwhile: the
// pool's own writer and another pool on the file (as another process would) commit without a pause
// while the snapshots are taken, again and again. The pool's readers stay free for other reads.
TEST_F(DatabasePoolTest, ConnectionsOfOneReadSeeOneSnapshotWhileOthersCommit) {
    DatabasePool other(path.string(), DatabasePool::Configuration{});
    std::atomic<bool> writing{true};
    std::atomic<int> commits{0};
    // The prefix keeps the ids of the two writers apart (own0, other0), since id is the primary
    // key. The counter rises only after write has returned, so it counts finished commits.
    const auto writeAll = [&](DatabasePool& target, const std::string& prefix) {
        for (int i = 0; writing; ++i) {
            target.write([&](DatabaseConnection& db) {
                db.execute("INSERT INTO parent (id) VALUES (?)", {fmt::format("{}{}", prefix, i)});
            });
            ++commits;
        }
    };
    auto own = std::async(std::launch::async, [&] { writeAll(*pool, "own"); });
    auto others = std::async(std::launch::async, [&] { writeAll(other, "other"); });
    int differing = 0;
    for (int round = 0; round < 150; ++round) {
        pool->readOnOneSnapshot(4, [&](const std::vector<DatabaseConnection*>& connections) {
            ASSERT_EQ(connections.size(), 4u);
            std::set<std::int64_t> seen;
            for (DatabaseConnection* c : connections)
                seen.insert(count(*c, "parent"));
            // Holds the snapshot open until the counter has moved on by two, for example from 10
            // to 12, then counts again on the same connections.
            const int before = commits.load();
            while (commits.load() < before + 2 && writing)
                std::this_thread::yield();
            // Commits after the snapshot are not seen either, and the pool still reads.
            for (DatabaseConnection* c : connections)
                seen.insert(count(*c, "parent"));
            // Rows are only added, so a separate read may see more than the snapshot but not
            // fewer.
            pool->read([&](DatabaseConnection& db) { EXPECT_GE(count(db, "parent"), *seen.begin()); });
            // The set merges equal counts. A second value means that two connections, or the two
            // moments, disagreed.
            differing += seen.size() > 1 ? 1 : 0;
        });
    }
    // Clear the flag before the get calls: they wait for loops that end only on it. They also
    // rethrow whatever a writer threw.
    writing = false;
    own.get();
    others.get();
    EXPECT_EQ(differing, 0);
    // 150 rounds, each waiting for two more commits, account for 300, so the writers were busy
    // throughout.
    EXPECT_GT(commits.load(), 300);
}

TEST_F(DatabasePoolTest, ReadsRunConcurrentlyAndCannotWrite) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            pool->read([&](DatabaseConnection& db) {
                int now = ++inside;
                int seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, and the loop
                // ends once another thread has stored a value at least as large.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Stays inside the read for up to 50 x 2 ms, so that a second reader can join. If
                // reads ran one at a time, most would stay at 1 and the test would fail rather
                // than hang.
                for (int k = 0; k < 50 && most.load() < 2; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                count(db, "parent");
                --inside;
            });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_GE(most.load(), 2);
    EXPECT_THROW(
        pool->read([](DatabaseConnection& db) { db.execute("INSERT INTO parent (id) VALUES ('x')"); }),
        DatabaseError);
}

// A read under UnmappedReads leaves the file unmapped; reads of other threads, and of this one
// afterwards, map it again on the same connections.
TEST_F(DatabasePoolTest, UnmappedReadsDropTheMapOnTheirThreadOnly) {
    // Reports the map limit of whichever connection serves this read, so it shows the setting in
    // force for the calling thread.
    const auto mapped = [&] {
        return pool->read([](DatabaseConnection& db) {
            return std::get<std::int64_t>(*db.fetchValue("PRAGMA mmap_size"));
        });
    };
    ASSERT_EQ(mapped(), DatabasePool::kMmapSize);
    {
        const DatabasePool::UnmappedReads outer;
        EXPECT_EQ(mapped(), 0);
        {
            const DatabasePool::UnmappedReads inner;
            EXPECT_EQ(mapped(), 0);
        }
        EXPECT_EQ(mapped(), 0) << "the inner scope's end keeps the outer one";
        // Runs on a new thread while outer is still alive here, so the scope must not reach beyond
        // its own thread.
        EXPECT_EQ(std::async(std::launch::async, mapped).get(), DatabasePool::kMmapSize);
        // A read that fails still maps the connection again.
        EXPECT_ANY_THROW(
            pool->read([](DatabaseConnection& db) { db.executeScript("SELECT * FROM missing"); }));
    }
    // A connection left unmapped by the failed read above would show up here as 0.
    for (int i = 0; i < 4; ++i) // every connection the pool holds
        EXPECT_EQ(mapped(), DatabasePool::kMmapSize);
}

// The pages a read left mapped leave the process's memory; the connections stay mapped and read the
// same rows through a new map.
TEST_F(DatabasePoolTest, ReleasedMappedPagesLeaveTheProcessAndTheMapsComeBack) {
    // 0x5A is the letter Z. The sum below casts the payload to text, where length() stops at a
    // zero byte; with this filling each row counts its full 65536 characters.
    const std::vector<std::uint8_t> payload(64 * 1024, 0x5A);
    pool->write([&](DatabaseConnection& db) {
        db.execute("INSERT INTO parent (id) VALUES ('P')");
        for (int i = 0; i < 256; ++i) // 16 MB
            db.execute("INSERT INTO child (id, parent_id, payload) VALUES (?, 'P', ?)",
                       {std::to_string(i), payload});
    });
    // The resident size of the file's maps, in kB.
    const auto resident = [&] {
        std::ifstream maps("/proc/self/smaps");
        std::int64_t kB = 0;
        bool ofFile = false;
        for (std::string line; std::getline(maps, line);) {
            // A map starts with a header line, an address range followed by the path, and its
            // figures come on the lines after it. The dash is needed because names such as
            // AnonHugePages also begin with a hex digit. Comparing the end of the line leaves out
            // the maps of the -wal and -shm files.
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                line.find('-') != std::string::npos && line.find(' ') != std::string::npos)
                ofFile =
                    line.size() >= path.string().size() &&
                    line.compare(line.size() - path.string().size(), std::string::npos, path.string()) == 0;
            else if (ofFile && line.rfind("Rss:", 0) == 0)
                kB += std::stoll(line.substr(4));
        }
        return kB;
    };
    const auto sum = [](DatabaseConnection& db) {
        // Through the text the whole payload is read, not only its stored length.
        return std::get<std::int64_t>(*db.fetchValue("SELECT sum(length(CAST(payload AS TEXT))) FROM child"));
    };
    // SQLite refuses a checkpoint inside a transaction, so the plain write would not do here.
    pool->writeWithoutTransaction([&](DatabaseConnection& db) {
        db.fetchValue("PRAGMA wal_checkpoint(TRUNCATE)"); // the rows in the file, not in its log
        EXPECT_EQ(sum(db), 256 * 64 * 1024);
    });
    EXPECT_EQ(pool->read(sum), 256 * 64 * 1024);
    // The payloads come to 16384 kB, so half of that must be resident after the reads, and less
    // than 1024 kB once the pages are released.
    ASSERT_GT(resident(), 8 * 1024) << "the reads went through the maps";
    pool->releaseMappedPages();
    EXPECT_LT(resident(), 1024);
    EXPECT_EQ(pool->read(sum), 256 * 64 * 1024);
    pool->write([&](DatabaseConnection& db) {
        EXPECT_EQ(sum(db), 256 * 64 * 1024);
        EXPECT_EQ(std::get<std::int64_t>(*db.fetchValue("PRAGMA mmap_size")), DatabasePool::kMmapSize);
    });
    EXPECT_GT(resident(), 8 * 1024) << "the connections map the file again";
}

TEST(DatabasePoolFiles, AFileThatIsNotADatabaseIsRefusedAndLeftUnchanged) {
    VelmoraTest::TempDir dir;
    const auto path = dir / "notes.sqlite";
    // The bytes run 3, 10, 17 and so on, which does not match the text that opens every SQLite
    // file.
    std::vector<std::uint8_t> garbage(8192);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(i * 7 + 3);
    VelmoraTest::writeBytes(path, garbage);
    // A plain try block, because the message is examined too: it must give the reason and the
    // path.
    try {
        DatabasePool pool(path.string(), DatabasePool::Configuration{"library", true, 100, 2, {}});
        FAIL() << "opened a file that is not a database";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    // Opening must neither rewrite the file nor leave a log beside it.
    EXPECT_EQ(VelmoraTest::readBytes(path), garbage);
    EXPECT_FALSE(std::filesystem::exists(dir / "notes.sqlite-wal"));
}

// A home folder linked elsewhere is common: the data folder may lie below links. Only a link in
// place of the database file is refused, and it is left as it was.
TEST(DatabasePoolFiles, LinksAboveTheFileAreFollowedALinkAsTheFileIsRefused) {
    VelmoraTest::TempDir dir;
    std::filesystem::create_directories(dir / "real" / "data");
    std::filesystem::create_directory_symlink(dir / "real", dir / "home");
    const auto viaLink = dir / "home" / "data" / "library.sqlite";
    {
        // The inner scope closes this pool before the next one opens the same file through the
        // link.
        DatabasePool pool(viaLink.string(), DatabasePool::Configuration{});
        pool.write([](DatabaseConnection& db) { db.executeScript("CREATE TABLE t (x INTEGER)"); });
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "real" / "data" / "library.sqlite"));
    {
        DatabasePool again(viaLink.string(), DatabasePool::Configuration{});
        again.read([](DatabaseConnection& db) { EXPECT_EQ(count(db, "t"), 0); });
    }

    const auto target = dir / "elsewhere.sqlite";
    // SQLite takes an empty file for a new database, so the content gives no ground for refusal;
    // only the link does. The size of 0 at the end shows that nothing was written through it.
    VelmoraTest::writeBytes(target, {});
    std::filesystem::create_symlink(target, dir / "real" / "linked.sqlite");
    EXPECT_THROW(DatabasePool((dir / "home" / "linked.sqlite").string(), DatabasePool::Configuration{}),
                 DatabaseError);
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(DatabasePoolFiles, AReadOnlyFolderGivesAClearError) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    VelmoraTest::TempDir dir;
    const auto folder = dir / "locked";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0555);
    // Mode 0555 forbids creating files in the folder. The EXPECT checks do not leave the test when
    // they fail, so the permissions are restored either way.
    EXPECT_THROW(DatabasePool((folder / "x.sqlite").string(), DatabasePool::Configuration{}), DatabaseError);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    ::chmod(folder.c_str(), 0755);
}

} // namespace
