/*
 * Checks the stored log of tag-write receipts against a real SQLite database in a temporary
 * folder: round trips and ordering, rows that cannot be parsed, two connection pools writing at
 * once, and whether a receipt is on storage when record returns. Receipts come from receiptAt and
 * go through TagWriteLogRepository, while raw SQL is used to plant or inspect what the repository
 * itself would not write or show. The durability test puts a counting layer between SQLite and the
 * system's file layer, so it must be registered before the database is opened and outlive every
 * connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

// Each call draws a new random id, so receipts with the same time and path still differ, and a
// test finds one again by the id it kept. The default path holds a space, which has to survive
// being stored as a file URL.
TagWriteReceipt receiptAt(long long ms, std::filesystem::path file = "/Music/a b.flac") {
    return TagWriteReceipt{KestruneSupport::UUID::random(),
                           std::move(file),
                           KestruneSupport::Date::fromMilliseconds(ms),
                           {"bpm", "camelotKey"},
                           "/data/TagBackups/x.bak",
                           std::string(64, 'a'),
                           std::string(64, 'a')};
}

// The members are built in this order because each needs the one above it, and destroyed in
// reverse, so the database is closed before the folder object goes.
class TagWriteLog : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::filesystem::path db = dir / "library.sqlite";
    PersistenceController store{db};
    TagWriteLogRepository log{store.dbPool()};
};

TEST_F(TagWriteLog, ReceiptsComeBackNewestFirstAndGoOneByOne) {
    EXPECT_TRUE(log.findAll().receipts.empty());
    EXPECT_FALSE(log.findByID(KestruneSupport::UUID::random()));

    // Umlaut, space and '#' have to survive the trip through a file URL; an unescaped '#' would
    // start a fragment and cut the path short.
    const auto a = receiptAt(1709647629001, "/M\xC3\xBCsik/a b#1.mp3");
    auto b = receiptAt(1709647629003);
    b.changedFields = {};
    const auto c = receiptAt(1709647629002);
    // Recorded as ...001, ...003, ...002 and expected back as 003, 002, 001, so neither insertion
    // order nor its reverse passes for sorting by time.
    for (const auto& r : {a, b, c})
        log.record(r);
    const auto all = log.findAll();
    EXPECT_EQ(all.receipts, (std::vector<TagWriteReceipt>{b, c, a}));
    EXPECT_TRUE(all.unreadable.empty());
    EXPECT_EQ(log.findByID(a.id), a);
    // Read past the repository: no changed fields must be stored as an empty JSON list, not as
    // NULL or empty text.
    EXPECT_EQ(VelmoraTest::querySQL(db, "SELECT changed_fields_json FROM tag_write_log WHERE id = '" +
                                            b.id.uuidString() + "'"),
              std::vector<std::string>{"[]"});

    auto relative = receiptAt(1);
    relative.fileURL = "music/a.flac";
    EXPECT_THROW(log.record(relative), std::invalid_argument); // an undo could not find it

    log.deleteReceipt(b.id);
    log.deleteReceipt(KestruneSupport::UUID::random()); // no row: no error
    EXPECT_EQ(log.findAll().receipts, (std::vector<TagWriteReceipt>{c, a}));
}

TEST_F(TagWriteLog, RowsThatAreNoReceiptsAreReportedNotInvented) {
    // This time is 14:07:09 UTC on 2024-03-05, one second before the earliest dated row inserted
    // below, so the good receipt comes last.
    const auto good = receiptAt(1709647629000);
    log.record(good);
    // Plain SQL gets around the checks in record. The values are pasted between single quotes, so
    // none of them may contain one.
    const auto insert = [&](const std::string& id, const std::string& url, const std::string& when,
                            const std::string& fields) {
        VelmoraTest::runSQL(db, "INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, "
                                "backup_path, pre_audio_sha256, post_audio_sha256) VALUES ('" +
                                    id + "', '" + url + "', '" + when + "', '" + fields +
                                    "', 'file:///b.bak', 'x', 'x')");
    };
    const std::string okID = KestruneSupport::UUID::random().uuidString();
    insert("not-a-uuid", "file:///a.mp3", "2024-03-05 14:07:10.000", "[]");
    insert(KestruneSupport::UUID::random().uuidString(), "/plain/path.mp3", "2024-03-05 14:07:11.000", "[]");
    insert(KestruneSupport::UUID::random().uuidString(), "file:///a.mp3", "yesterday", "[]");
    insert(okID, "file:///a.mp3", "2024-03-05 14:07:12.000", "not json");

    const auto all = log.findAll();
    ASSERT_EQ(all.receipts.size(), 2u);
    EXPECT_EQ(all.receipts[0].id.uuidString(), okID);
    EXPECT_TRUE(all.receipts[0].changedFields.empty()); // a damaged list only loses the count
    EXPECT_EQ(all.receipts[1], good);
    std::vector<std::string> reasons;
    for (const auto& row : all.unreadable)
        reasons.push_back(row.reason);
    // Ordered as stored: the text "yesterday" sorts after every date.
    EXPECT_EQ(reasons, (std::vector<std::string>{"the time \"yesterday\" cannot be read",
                                                 "the file location \"/plain/path.mp3\" is not a file URL",
                                                 "the id is not a UUID"}));
}

// The bases lie far apart and each thread writes 150 receipts, so times do not overlap and ids are
// random: 300 rows must be found. An exception leaving either thread, such as one for a locked
// database, would end the whole test program.
TEST(TagWriteLogPools, TwoPoolsLoggingAtOnceLoseNoRow) {
    VelmoraTest::TempDir dir;
    const auto db = dir / "library.sqlite";
    PersistenceController first(db);
    PersistenceController second(db);
    constexpr int perPool = 150;
    // Each thread has its own repository over its own pool, so the two meet only in the database
    // file.
    const auto writeMany = [](PersistenceController& store, long long base) {
        TagWriteLogRepository log(store.dbPool());
        for (int i = 0; i < perPool; ++i)
            log.record(receiptAt(base + i));
    };
    std::thread a(writeMany, std::ref(first), 1000000);
    std::thread b(writeMany, std::ref(second), 2000000);
    a.join();
    b.join();
    EXPECT_EQ(TagWriteLogRepository(first.dbPool()).findAll().receipts.size(), 2u * perPool);
}

// The system's file layer with a count of the syncs of write-ahead logs: what has reached storage
// is what a power cut cannot take. Default while it lives; connections must close before it goes.
class CountedLogSyncs {
public:
    // Starts from a copy of the default layer, so only opening is replaced and the rest keeps the
    // system's functions. Registering it as the default brings in connections that name no layer
    // themselves.
    CountedLogSyncs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "counted-log-syncs";
        // SQLite allocates this many bytes for each open file: our header first, then room for the
        // real layer's own file object.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~CountedLogSyncs() { sqlite3_vfs_unregister(&vfs_); }
    // SQLite holds the address of vfs_, and vfs_ points back to this object, so a copy would not
    // be the registered layer.
    CountedLogSyncs(const CountedLogSyncs&) = delete;
    CountedLogSyncs& operator=(const CountedLogSyncs&) = delete;

    int syncs() const { return syncs_; }

private:
    // Header placed before the real file object. base must stay the first member, since SQLite's
    // pointer to it is cast back to File; no constructor runs on this memory, so open fills in the
    // fields.
    struct File {
        sqlite3_file base;
        CountedLogSyncs* owner;
        bool log;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File& file(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        auto* self = static_cast<CountedLogSyncs*>(vfs->pAppData);
        File& counted = file(f);
        // SQLite calls xClose on a file whose pMethods is set, even after a failed open, so it
        // stays null until the real file is open.
        counted.base.pMethods = nullptr;
        // The real layer gets its own sqlite3_vfs, because pAppData in our copy has been replaced.
        int rc = self->real_->xOpen(self->real_, name, counted.real(), flags, outFlags);
        if (rc != SQLITE_OK || !counted.real()->pMethods)
            return rc;
        counted.owner = self;
        // SQLite passes this flag only for the write-ahead log, which keeps syncs of the main
        // database out of the count.
        counted.log = (flags & SQLITE_OPEN_WAL) != 0;
        self->wrap(*counted.real()->pMethods);
        counted.base.pMethods = &self->methods_;
        return rc;
    }

    // Every call goes to the real file; only a log's syncs are counted on the way.
    void wrap(const sqlite3_io_methods& real) {
        // One table serves all files, filled at the first successful open; a nonzero iVersion
        // marks it as filled. Sharing works because each function looks up the real methods
        // through the file it is given.
        if (methods_.iVersion)
            return;
        // Copying also takes over iVersion, by which SQLite decides whether the shared-memory and
        // fetch functions may be called.
        methods_ = real;
        methods_.xClose = [](sqlite3_file* f) { return file(f).real()->pMethods->xClose(file(f).real()); };
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
            return file(f).real()->pMethods->xRead(file(f).real(), b, n, at);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
            return file(f).real()->pMethods->xWrite(file(f).real(), b, n, at);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return file(f).real()->pMethods->xTruncate(file(f).real(), n);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            // Counted before the real sync runs, so a sync that fails is counted too.
            if (file(f).log)
                ++file(f).owner->syncs_;
            return file(f).real()->pMethods->xSync(file(f).real(), flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return file(f).real()->pMethods->xFileSize(file(f).real(), n);
        };
        methods_.xLock = [](sqlite3_file* f, int l) {
            return file(f).real()->pMethods->xLock(file(f).real(), l);
        };
        methods_.xUnlock = [](sqlite3_file* f, int l) {
            return file(f).real()->pMethods->xUnlock(file(f).real(), l);
        };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return file(f).real()->pMethods->xCheckReservedLock(file(f).real(), out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return file(f).real()->pMethods->xFileControl(file(f).real(), op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) {
            return file(f).real()->pMethods->xSectorSize(file(f).real());
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return file(f).real()->pMethods->xDeviceCharacteristics(file(f).real());
        };
        methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return file(f).real()->pMethods->xShmMap(file(f).real(), page, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return file(f).real()->pMethods->xShmLock(file(f).real(), offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) { file(f).real()->pMethods->xShmBarrier(file(f).real()); };
        methods_.xShmUnmap = [](sqlite3_file* f, int del) {
            return file(f).real()->pMethods->xShmUnmap(file(f).real(), del);
        };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return file(f).real()->pMethods->xFetch(file(f).real(), at, n, out);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return file(f).real()->pMethods->xUnfetch(file(f).real(), at, p);
        };
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    // Atomic because connections on different threads may sync at the same time.
    std::atomic<int> syncs_{0};
};

TEST(TagWriteLogDurability, AReceiptHasReachedStorageWhenRecordReturns) {
    // Declared first so that it is the default before the store opens its files and is destroyed
    // after the store has closed them.
    CountedLogSyncs counted;
    VelmoraTest::TempDir dir;
    PersistenceController store(dir / "library.sqlite");
    TagWriteLogRepository log(store.dbPool());
    // A first receipt gets the syncs of creating the database and its log out of the way, so the
    // count taken next is a fair baseline.
    log.record(receiptAt(1709647629000));

    const int before = counted.syncs();
    const auto receipt = receiptAt(1709647629001);
    log.record(receipt);
    EXPECT_GT(counted.syncs(), before) << "the write-ahead log was synced at the receipt's commit";
    EXPECT_EQ(log.findByID(receipt.id), receipt);

    // Other writes keep syncing at checkpoints only.
    const int afterReceipt = counted.syncs();
    // Equality is strict: a log sync by the delete, at its commit or through a checkpoint, would
    // fail here.
    log.deleteReceipt(receipt.id);
    EXPECT_EQ(counted.syncs(), afterReceipt);
}

} // namespace
