#include "KestruneCore/Services/Library/FingerprintRepository.h"

#include <algorithm>
#include <future>
#include <span>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Services/Library/TrackRepository.h"

using KestruneSupport::UUID;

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

void FingerprintRepository::readStoredRuns(const std::vector<UUID>& forSourceIDs, std::size_t slices,
                                           const std::function<void(const StoredRunsSlices&)>& reader) {
    using T = TrackRecord::Column;
    StoredRunsSlices read;
    if (forSourceIDs.empty()) {
        reader(read);
        return;
    }
    // The listing and the tracks it leaves out are read at once, each in its own order, and matched
    // here: a look-up of each listed track by its id would read the track table's pages at random
    // and take several times as long.
    using L = TrackListingRecord::Column;
    const std::string listingSQL =
        fmt::format("SELECT {} FROM {} WHERE {} IN ({})", L::trackID, TrackListingRecord::databaseTableName,
                    L::sourceID, RecordSQL::placeholders(forSourceIDs.size()));
    const std::string leftOutSQL =
        fmt::format("SELECT t.{} FROM {} t WHERE NOT {}", T::id, TrackRecord::databaseTableName,
                    TrackRepository::listedCondition());
    // Each bound by a query of its own: SQLite finds a lone min() or max() at the edge of the table,
    // but scans the whole table for both at once.
    const std::string spanSQL =
        fmt::format("SELECT (SELECT min(rowid) FROM {0}), (SELECT max(rowid) FROM {0})",
                    FingerprintRecord::databaseTableName);
    const auto ids = [](DatabaseConnection& db, const std::string& sql, const StatementArguments& arguments) {
        std::vector<UUID> out;
        db.forEach(sql, arguments, [&](const Statement& s) {
            if (auto id = parseIdentifier(s.strictTextView(0)))
                out.push_back(*id);
        });
        return out;
    };
    dbPool_.readOnOneSnapshot(slices, [&](const std::vector<DatabaseConnection*>& connections) {
        DatabaseConnection& first = *connections.front();
        auto leftOut = std::async(connections.size() > 1 ? std::launch::async : std::launch::deferred,
                                  [&] { return ids(*connections.back(), leftOutSQL, {}); });
        const std::vector<UUID> listing = ids(first, listingSQL, identifierArguments(forSourceIDs));
        read.listed_.insert(listing.begin(), listing.end());
        for (const UUID& id : leftOut.get())
            read.listed_.erase(id);
        read.connections_ = connections;
        read.ranges_.resize(connections.size());
        const auto span = first.fetchOne(spanSQL);
        const auto bound = [&](int column) -> std::optional<std::int64_t> {
            if (!span || span->count() <= column)
                return std::nullopt;
            const auto* v = std::get_if<std::int64_t>(&span->value(column));
            return v ? std::optional<std::int64_t>(*v) : std::nullopt;
        };
        const auto low = bound(0), high = bound(1);
        if (low && high && !read.listed_.empty()) {
            // Ranges of row ids dealt out in turn, several to each slice: prints of one folder lie
            // together in the table, and a slice of one range each could hold most of them.
            constexpr std::size_t kRangesPerSlice = 8;
            const std::size_t ranges = connections.size() * kRangesPerSlice;
            const auto rows = static_cast<std::uint64_t>(*high - *low) + 1;
            const auto width = static_cast<std::int64_t>((rows + ranges - 1) / ranges);
            for (std::size_t r = 0; r < ranges; ++r) {
                const std::int64_t begin = *low + static_cast<std::int64_t>(r) * width;
                if (begin > *high)
                    break;
                read.ranges_[r % connections.size()].emplace_back(begin, begin + width);
            }
        }
        reader(read);
    });
}

void FingerprintRepository::StoredRunsSlices::pass(std::size_t slice,
                                                   const std::function<void(const StoredRuns&)>& body) const {
    using F = FingerprintRecord::Column;
    if (slice >= connections_.size())
        return;
    // In row-id order, the table's own: the blobs' pages are read one after the other.
    static const std::string sql = fmt::format("SELECT {}, {}, {}, {} FROM {} WHERE rowid >= ? AND rowid < ?",
                                               F::trackID, F::analyzerVersion, F::durationSeconds,
                                               F::hashData, FingerprintRecord::databaseTableName);
    Statement& s = connections_[slice]->cachedStatement(sql);
    // A body that throws (a cancelled refresh) leaves the statement reset all the same.
    struct Reset {
        Statement& s;
        ~Reset() { s.reset(); }
    } reset{s};
    for (const auto& [begin, end] : ranges_[slice]) {
        s.bind({begin, end});
        while (s.step()) {
            const auto trackID = parseIdentifier(s.strictTextView(0));
            // A track not listed is passed over before its print is read.
            if (!trackID || !listed_.contains(*trackID))
                continue;
            const auto version = s.strictInteger(1);
            const auto duration = s.strictReal(2);
            const auto runs = s.strictBlob(3);
            if (version && duration && runs)
                body(StoredRuns{*trackID, *version, *duration, *runs});
        }
    }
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
                                 const Fingerprint& fingerprint, KestruneSupport::Date computedAt) {
    saveRecord(db, FingerprintRecord(trackID, fingerprint, computedAt));
}

} // namespace KestruneCore
