#include "KestruneCore/Database/DatabasePool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace KestruneCore {

DatabasePool::DatabasePool(std::string path, Configuration configuration)
    : path_(std::move(path)), configuration_(std::move(configuration)) {
    if (configuration_.maximumReaderCount < 1)
        configuration_.maximumReaderCount = 1;
    writer_ = std::make_unique<DatabaseConnection>(path_, DatabaseConnection::Mode::readWriteCreate,
                                                   configuration_.busyTimeoutMilliseconds);
    try {
        configure(*writer_, true);
    } catch (const DatabaseError& e) {
        // A file that is not a database (or is damaged) says so here, before anything is written.
        throw DatabaseError(e.code(),
                            fmt::format("Cannot open {} at {}: {}", configuration_.label, path_, e.what()),
                            e.sql(), e.systemErrno());
    }
}

DatabasePool::~DatabasePool() = default;

thread_local bool DatabasePool::unmappedReads_ = false;

DatabasePool::Unmapped::Unmapped(DatabaseConnection& db, bool active) : db_(active ? &db : nullptr) {
    if (db_)
        db_->fetchValue("PRAGMA mmap_size = 0");
}

DatabasePool::Unmapped::~Unmapped() {
    if (!db_)
        return;
    try {
        db_->fetchValue(fmt::format("PRAGMA mmap_size = {}", kMmapSize));
    } catch (...) { // the connection keeps working unmapped
    }
}

namespace {

// Switching the journal mode needs the file to itself, and SQLite reports a busy file here at once
// instead of waiting (another process may be reading the new file's schema at that moment). It
// waits like every other statement: up to the busy timeout.
std::optional<DatabaseValue> switchToWAL(DatabaseConnection& db, int busyTimeoutMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds);
    for (;;) {
        try {
            return db.fetchValue("PRAGMA journal_mode = WAL");
        } catch (const DatabaseError& e) {
            if (e.primaryCode() != SQLITE_BUSY && e.primaryCode() != SQLITE_LOCKED)
                throw;
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

void DatabasePool::configure(DatabaseConnection& db, bool writer) {
    if (writer) {
        // Reading the schema first makes a file that is not a database fail without being touched.
        db.fetchValue("SELECT count(*) FROM sqlite_master");
        if (configuration_.prepareDatabase)
            configuration_.prepareDatabase(db);
        auto mode = switchToWAL(db, configuration_.busyTimeoutMilliseconds);
        const std::string* text = mode ? std::get_if<std::string>(&*mode) : nullptr;
        if (!text || *text != "wal")
            throw DatabaseError(SQLITE_READONLY, "The database cannot be written: the file or its folder is "
                                                 "read-only, so write-ahead logging cannot be switched on");
        // In WAL mode NORMAL keeps the file consistent after a crash; only the last commits can be
        // lost on power failure.
        db.executeScript("PRAGMA synchronous = NORMAL");
    }
    // Reading through a memory map saves a copy per page; large reads (a whole library) gain most.
    db.executeScript(fmt::format("PRAGMA mmap_size = {}", kMmapSize));
    db.executeScript(configuration_.foreignKeysEnabled ? "PRAGMA foreign_keys = ON"
                                                       : "PRAGMA foreign_keys = OFF");
}

void DatabasePool::remap(DatabaseConnection& db) {
    // SQLite unmaps the file when the size changes and maps it again at the next read.
    db.fetchValue("PRAGMA mmap_size = 0");
    db.fetchValue(fmt::format("PRAGMA mmap_size = {}", kMmapSize));
}

void DatabasePool::releaseMappedPages() {
    {
        WriterLock lock(*this);
        remap(*writer_);
    }
    // A reader lent out keeps its map: the read under way may be using it.
    std::lock_guard lock(readersMutex_);
    for (DatabaseConnection* reader : idleReaders_)
        remap(*reader);
}

std::vector<std::unique_ptr<DatabaseConnection>> DatabasePool::beginSnapshot(std::size_t count) {
    std::vector<std::unique_ptr<DatabaseConnection>> connections;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        auto c = std::make_unique<DatabaseConnection>(path_, DatabaseConnection::Mode::readOnly,
                                                      configuration_.busyTimeoutMilliseconds);
        configure(*c, false);
        c->executeScript("PRAGMA mmap_size = 0");
        connections.push_back(std::move(c));
    }
    WriterLock lock(*this);
    // The write lock keeps other processes' commits out while the snapshots are taken; a file opened
    // read-only has none to take.
    bool fileLocked = false;
    try {
        writer_->executeScript("BEGIN IMMEDIATE");
        fileLocked = true;
    } catch (const DatabaseError& e) {
        if (e.primaryCode() != SQLITE_READONLY)
            throw;
    }
    try {
        for (auto& c : connections) {
            c->executeScript("BEGIN DEFERRED");
            // A transaction takes its snapshot at its first read, not at BEGIN.
            c->fetchValue("SELECT count(*) FROM sqlite_master");
        }
    } catch (...) {
        for (auto& c : connections)
            rollback(*c);
        if (fileLocked)
            rollback(*writer_);
        throw;
    }
    if (fileLocked)
        rollback(*writer_);
    return connections;
}

void DatabasePool::beginWrite() {
    writer_->executeScript("BEGIN IMMEDIATE");
}

void DatabasePool::commitWrite() {
    writer_->executeScript("COMMIT");
}

// In write-ahead-log mode FULL syncs the log at every commit, NORMAL only at checkpoints. The level
// cannot change inside a transaction, so it is raised around the one write that needs it.
DatabasePool::SyncedCommits::SyncedCommits(DatabaseConnection& db, bool active)
    : db_(active ? &db : nullptr) {
    if (db_)
        db_->executeScript("PRAGMA synchronous = FULL");
}

DatabasePool::SyncedCommits::~SyncedCommits() {
    if (!db_)
        return;
    try {
        db_->executeScript("PRAGMA synchronous = NORMAL");
    } catch (const DatabaseError&) {
        // The level only changes a flag of the connection. Should that fail, later commits stay
        // synced: slower, never less safe.
    }
}

void DatabasePool::endRead(DatabaseConnection& db) {
    db.executeScript("COMMIT");
}

void DatabasePool::rollback(DatabaseConnection& db) noexcept {
    if (!db.isInTransaction())
        return;
    try {
        db.executeScript("ROLLBACK");
    } catch (...) {
    }
}

DatabasePool::WriterLock::WriterLock(DatabasePool& pool) : pool_(pool) {
    if (pool_.writerThread_.load() == std::this_thread::get_id())
        throw DatabaseError(SQLITE_MISUSE, fmt::format("A write to {} was started inside another write",
                                                       pool_.configuration_.label));
    pool_.writerMutex_.lock();
    pool_.writerThread_.store(std::this_thread::get_id());
}

DatabasePool::WriterLock::~WriterLock() {
    pool_.writerThread_.store(std::thread::id{});
    pool_.writerMutex_.unlock();
}

DatabasePool::ReaderLease::ReaderLease(DatabasePool& pool) : pool_(pool), connection_(nullptr) {
    std::unique_lock lock(pool_.readersMutex_);
    for (;;) {
        if (!pool_.idleReaders_.empty()) {
            connection_ = pool_.idleReaders_.back();
            pool_.idleReaders_.pop_back();
            return;
        }
        if (static_cast<int>(pool_.readers_.size()) < pool_.configuration_.maximumReaderCount) {
            // The reader is opened read-only so that a read body can never write.
            auto reader =
                std::make_unique<DatabaseConnection>(pool_.path_, DatabaseConnection::Mode::readOnly,
                                                     pool_.configuration_.busyTimeoutMilliseconds);
            pool_.configure(*reader, false);
            connection_ = reader.get();
            pool_.readers_.push_back(std::move(reader));
            return;
        }
        pool_.readerAvailable_.wait(lock);
    }
}

DatabasePool::ReaderLease::~ReaderLease() {
    {
        std::lock_guard lock(pool_.readersMutex_);
        pool_.idleReaders_.push_back(connection_);
    }
    pool_.readerAvailable_.notify_one();
}

} // namespace KestruneCore
