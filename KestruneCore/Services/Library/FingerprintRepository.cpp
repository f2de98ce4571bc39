#include "KestruneCore/Services/Library/FingerprintRepository.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Services/Library/TrackRepository.h"

namespace KestruneCore {

namespace {

// Identifiers bound per statement, well below SQLite's limit on arguments.
constexpr std::size_t kTrackIDsPerStatement = 500;

void collect(const Statement& row, std::unordered_map<UUID, Fingerprint>& into) {
    if (auto stored = FingerprintRecord::read(row))
        into[stored->trackID] = std::move(stored->fingerprint);
}

} // namespace

std::unordered_map<UUID, Fingerprint>
FingerprintRepository::load(const std::optional<std::vector<UUID>>& forSourceIDs) {
    using F = FingerprintRecord::Column;
    using T = TrackRecord::Column;
    const std::string from =
        fmt::format("FROM {} f\nJOIN {} t ON t.{} = f.{}", FingerprintRecord::databaseTableName,
                    TrackRecord::databaseTableName, T::id, F::trackID);
    return dbPool_.read([&](DatabaseConnection& db) {
        std::unordered_map<UUID, Fingerprint> map;
        auto body = [&map](const Statement& s) { collect(s, map); };
        if (forSourceIDs && !forSourceIDs->empty()) {
            db.forEach(fmt::format("SELECT f.*\n{}\nWHERE {}\nAND {}", from,
                                   TrackRepository::listedBy(forSourceIDs->size()),
                                   TrackRepository::listedCondition()),
                       identifierArguments(*forSourceIDs), body);
        } else {
            db.forEach(fmt::format("SELECT f.*\n{}\nWHERE {}", from, TrackRepository::listedCondition()), {},
                       body);
        }
        return map;
    });
}

void FingerprintRepository::readStoredRuns(const std::vector<UUID>& forSourceIDs,
                                           const std::function<void(const StoredRunsPass&)>& reader) {
    using F = FingerprintRecord::Column;
    using T = TrackRecord::Column;
    if (forSourceIDs.empty()) {
        reader([](const auto&) {});
        return;
    }
    const std::string sql =
        fmt::format("SELECT f.{}, f.{}, f.{}, f.{}\nFROM {} f\nJOIN {} t ON t.{} = f.{}\nWHERE {}\nAND {}",
                    F::trackID, F::analyzerVersion, F::durationSeconds, F::hashData,
                    FingerprintRecord::databaseTableName, TrackRecord::databaseTableName, T::id, F::trackID,
                    TrackRepository::listedBy(forSourceIDs.size()), TrackRepository::listedCondition());
    const StatementArguments arguments = identifierArguments(forSourceIDs);
    // Unmapped: mapped, every page read would stay resident after the read, and the prints are most
    // of the file.
    const DatabasePool::UnmappedReads unmapped;
    dbPool_.read([&](DatabaseConnection& db) {
        reader([&](const std::function<void(const StoredRuns&)>& body) {
            db.forEach(sql, arguments, [&](const Statement& s) {
                auto trackID = parseIdentifier(s.strictTextView(0));
                auto version = s.strictInteger(1);
                auto duration = s.strictReal(2);
                auto runs = s.strictBlob(3);
                if (trackID && version && duration && runs)
                    body(StoredRuns{*trackID, *version, *duration, *runs});
            });
        });
    });
}

std::unordered_map<UUID, Fingerprint>
FingerprintRepository::loadForTrackIDs(const std::vector<UUID>& trackIDs) {
    if (trackIDs.empty())
        return {};
    return dbPool_.read([&](DatabaseConnection& db) {
        std::unordered_map<UUID, Fingerprint> map;
        const std::span<const UUID> all(trackIDs);
        for (std::size_t begin = 0; begin < all.size(); begin += kTrackIDsPerStatement) {
            const auto chunk = all.subspan(begin, std::min(kTrackIDsPerStatement, all.size() - begin));
            db.forEach(fmt::format("SELECT * FROM {}\nWHERE {} IN ({})", FingerprintRecord::databaseTableName,
                                   FingerprintRecord::Column::trackID, RecordSQL::placeholders(chunk.size())),
                       identifierArguments(chunk), [&map](const Statement& s) { collect(s, map); });
        }
        return map;
    });
}

void FingerprintRepository::save(DatabaseConnection& db, const std::string& trackID,
                                 const Fingerprint& fingerprint, Date computedAt) {
    saveRecord(db, FingerprintRecord(trackID, fingerprint, computedAt));
}

} // namespace KestruneCore
