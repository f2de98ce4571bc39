#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Models/Track.h"

// Records and schema read-backs for the database and library-store tests.
namespace VelmoraTest {

// A source of the given kind with a small bookmark.
KestruneCore::Source makeSource(KestruneCore::SourceKind kind = KestruneCore::SourceKind::source);

// A track with every stored field set (values vary with `seed`); the fields the store does not
// keep in its metadata row (spectrum points, tempo curve, fingerprint) are left empty.
KestruneCore::Track fullTrack(const KestruneCore::UUID& sourceID, const std::string& path, int seed = 0);

// A track with its identity only.
KestruneCore::Track bareTrack(const KestruneCore::UUID& sourceID, const std::string& path,
                              std::int64_t size = 100, double mtimeSeconds = 1700000000.123);

// The schema read back with sqlite3 itself: one line per table column, index and foreign key.
std::vector<std::string> schemaLines(const std::filesystem::path& database);

// Runs SQL on a separate plain sqlite3 connection (no pool), for setting up and inspecting files.
void runSQL(const std::filesystem::path& database, const std::string& sql);
// The first column of every row of a query, as text ("NULL" for NULL).
std::vector<std::string> querySQL(const std::filesystem::path& database, const std::string& sql);

} // namespace VelmoraTest
