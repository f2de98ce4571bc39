#pragma once

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "KestruneCore/Database/DatabaseConnection.h"

namespace KestruneCore {

// One SQLite file in write-ahead-log mode: one writer connection and up to `maximumReaderCount`
// reader connections. Writes run one at a time, each in one BEGIN IMMEDIATE transaction that
// commits when the body returns and rolls back when it throws. Reads run concurrently with each
// other and with a write; each read is one transaction and sees one snapshot of the file.
// Every connection enforces foreign keys. Calls block the calling thread.
class DatabasePool {
public:
    struct Configuration {
        std::string label = "database"; // shown in errors
        bool foreignKeysEnabled = true;
        int busyTimeoutMilliseconds = 10000;
        int maximumReaderCount = 4;
        // Runs on the writer connection right after opening, before the file is switched to
        // write-ahead logging: the place to refuse a file without having changed it.
        std::function<void(DatabaseConnection&)> prepareDatabase;
    };

    // How much of the file each connection maps.
    static constexpr std::int64_t kMmapSize = 268435456;

    // While one lives, reads on its thread do not map the file. A page read through the map stays
    // resident for as long as the connection lives, and the kernel maps the pages around each one
    // touched as well: a read of most of the file (the duplicate finder's prints), or of a small
    // table whose pages lie among those of a large one, would leave most of the file resident.
    class UnmappedReads {
    public:
        UnmappedReads() : previous_(unmappedReads_) { unmappedReads_ = true; }
        ~UnmappedReads() { unmappedReads_ = previous_; }
        UnmappedReads(const UnmappedReads&) = delete;
        UnmappedReads& operator=(const UnmappedReads&) = delete;

    private:
        bool previous_;
    };

    // Takes the pages of the file that the writer and the idle readers have mapped out of this
    // process's memory (they stay in the system's file cache) and maps the file again, to be filled
    // by later reads. A scan's writes leave much of a large file mapped in the window's process:
    // work that needs much memory for a while drops it first. Waits for a write under way.
    void releaseMappedPages();

    DatabasePool(std::string path, Configuration configuration);
    ~DatabasePool();
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;

    const std::string& path() const { return path_; }
    const Configuration& configuration() const { return configuration_; }

    template <typename Body> auto write(Body&& body) -> std::invoke_result_t<Body&, DatabaseConnection&> {
        return write(Commit::whenCheckpointed, body);
    }

    // A write whose commit has reached storage when this returns. Other commits reach it at the
    // next checkpoint and may be lost to a power cut before it: good enough for what a scan can
    // find again, not for a record that must outlive a change made right after it (a tag write's
    // receipt, written before the file is touched).
    template <typename Body>
    auto writeDurably(Body&& body) -> std::invoke_result_t<Body&, DatabaseConnection&> {
        return write(Commit::synced, body);
    }

    // The writer connection outside any transaction, for work that manages its own (migrations).
    template <typename Body>
    auto writeWithoutTransaction(Body&& body) -> std::invoke_result_t<Body&, DatabaseConnection&> {
        WriterLock lock(*this);
        return body(*writer_);
    }

    template <typename Body> auto read(Body&& body) -> std::invoke_result_t<Body&, DatabaseConnection&> {
        ReaderLease lease(*this);
        DatabaseConnection& db = lease.connection();
        const Unmapped unmapped(db, unmappedReads_);
        db.executeScript("BEGIN DEFERRED");
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&, DatabaseConnection&>>) {
                body(db);
                endRead(db);
            } else {
                auto result = body(db);
                endRead(db);
                return result;
            }
        } catch (...) {
            rollback(db);
            throw;
        }
    }

    // Runs body(connections): `count` connections of their own, opened for the call and closed after
    // it (the pool's readers stay free for other reads meanwhile), each in a read transaction and all
    // on one snapshot of the file, so that one large read can be shared out among threads (one
    // connection per thread at a time). Their transactions begin while this process's writes wait
    // and while the writer holds the file's write lock, so that no commit of this or another process
    // lands between them; a file this process cannot write has no write lock to take, and another
    // process's commit may then land between them. They never map the file: such a read covers most
    // of it.
    template <typename Body> void readOnOneSnapshot(std::size_t count, Body&& body) {
        std::vector<std::unique_ptr<DatabaseConnection>> connections = beginSnapshot(count);
        std::vector<DatabaseConnection*> lent;
        for (const auto& c : connections)
            lent.push_back(c.get());
        try {
            body(lent);
            for (DatabaseConnection* c : lent)
                endRead(*c);
        } catch (...) {
            for (DatabaseConnection* c : lent)
                rollback(*c);
            throw;
        }
    }

private:
    enum class Commit { whenCheckpointed, synced };

    template <typename Body>
    auto write(Commit commit, Body& body) -> std::invoke_result_t<Body&, DatabaseConnection&> {
        WriterLock lock(*this);
        const SyncedCommits synced(*writer_, commit == Commit::synced);
        beginWrite();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&, DatabaseConnection&>>) {
                body(*writer_);
                commitWrite();
            } else {
                auto result = body(*writer_);
                commitWrite();
                return result;
            }
        } catch (...) {
            rollback(*writer_);
            throw;
        }
    }

    // Raises the writer's commits to synced ones while it lives (when `active`).
    class SyncedCommits {
    public:
        SyncedCommits(DatabaseConnection& db, bool active);
        ~SyncedCommits();
        SyncedCommits(const SyncedCommits&) = delete;
        SyncedCommits& operator=(const SyncedCommits&) = delete;

    private:
        DatabaseConnection* db_;
    };

    std::vector<std::unique_ptr<DatabaseConnection>> beginSnapshot(std::size_t count);

    // Holds the writer; a write started from inside a write on the same thread would wait for
    // itself forever, so it fails instead.
    class WriterLock {
    public:
        explicit WriterLock(DatabasePool& pool);
        ~WriterLock();

    private:
        DatabasePool& pool_;
    };

    // Drops the connection's map for the read (when `active`) and maps the file again after it.
    class Unmapped {
    public:
        Unmapped(DatabaseConnection& db, bool active);
        ~Unmapped();
        Unmapped(const Unmapped&) = delete;
        Unmapped& operator=(const Unmapped&) = delete;

    private:
        DatabaseConnection* db_;
    };

    class ReaderLease {
    public:
        explicit ReaderLease(DatabasePool& pool);
        ~ReaderLease();
        DatabaseConnection& connection() { return *connection_; }

    private:
        DatabasePool& pool_;
        DatabaseConnection* connection_;
    };

    void configure(DatabaseConnection& db, bool writer);
    static void remap(DatabaseConnection& db);
    void beginWrite();
    void commitWrite();
    void endRead(DatabaseConnection& db);
    static void rollback(DatabaseConnection& db) noexcept;

    static thread_local bool unmappedReads_;

    std::string path_;
    Configuration configuration_;

    std::mutex writerMutex_;
    std::atomic<std::thread::id> writerThread_{};
    std::unique_ptr<DatabaseConnection> writer_;

    std::mutex readersMutex_;
    std::condition_variable readerAvailable_;
    std::vector<std::unique_ptr<DatabaseConnection>> readers_;
    std::vector<DatabaseConnection*> idleReaders_;
};

} // namespace KestruneCore
