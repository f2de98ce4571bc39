#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Models/Track.h"

// Records and schema read-backs for the database and library-store tests.
namespace VelmoraTest {

// A source of the given kind with a small bookmark.
KestruneCore::Source makeSource(KestruneCore::SourceKind kind = KestruneCore::SourceKind::source);

// A track with every stored field set (values vary with `seed`); the fields the store does not
// keep in its metadata row (spectrum points, tempo curve, fingerprint) are left empty.
KestruneCore::Track fullTrack(const KestruneSupport::UUID& sourceID, const std::string& path, int seed = 0);

// A track with its identity only.
KestruneCore::Track bareTrack(const KestruneSupport::UUID& sourceID, const std::string& path,
                              std::int64_t size = 100, double mtimeSeconds = 1700000000.123);

// The schema read back with sqlite3 itself: one line per table column, index and foreign key.
std::vector<std::string> schemaLines(const std::filesystem::path& database);

// Runs SQL on a separate plain sqlite3 connection (no pool), for setting up and inspecting files.
void runSQL(const std::filesystem::path& database, const std::string& sql);
// The first column of every row of a query, as text ("NULL" for NULL).
std::vector<std::string> querySQL(const std::filesystem::path& database, const std::string& sql);

// Holds the database's write lock from a connection of its own, on a thread of its own, for `hold`
// from construction: a job that writes meanwhile waits inside the store, where the test can catch
// it. The constructor returns once the lock is held (throws when it cannot be taken); the destructor
// waits for its release.
class HeldWriteLock {
public:
    HeldWriteLock(const std::filesystem::path& database, std::chrono::milliseconds hold);
    ~HeldWriteLock();
    HeldWriteLock(const HeldWriteLock&) = delete;
    HeldWriteLock& operator=(const HeldWriteLock&) = delete;

private:
    std::atomic<bool> held_{false};
    std::thread thread_;
};

} // namespace VelmoraTest
