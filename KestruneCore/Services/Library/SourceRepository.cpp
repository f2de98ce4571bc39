/*
 * Converts sources to and from SourceRecord rows, with one pool call per operation; removal also
 * has TrackRepository settle the track listings.
 */
#include "KestruneCore/Services/Library/SourceRepository.h"

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Services/Library/TrackRepository.h"

namespace KestruneCore {

void SourceRepository::upsert(const Source& source) {
    SourceRecord record(source);
    dbPool_.write([&](DatabaseConnection& db) { saveRecord(db, record); });
}

std::vector<Source> SourceRepository::list() {
    // Being static, the text is formatted once, on the first call, and the lambda can use it
    // without a capture.
    static const std::string sql = fmt::format("SELECT * FROM {}", SourceRecord::databaseTableName);
    return dbPool_.read([](DatabaseConnection& db) {
        std::vector<Source> sources;
        for (const Row& row : db.fetchAll(sql))
            sources.push_back(SourceRecord::decode(row).toDomain());
        return sources;
    });
}

void SourceRepository::remove(const KestruneSupport::UUID& id) {
    static const std::string sql =
        fmt::format("DELETE FROM {} WHERE {} = ?", SourceRecord::databaseTableName, SourceRecord::Column::id);
    dbPool_.write([&](DatabaseConnection& db) {
        // Must precede the delete: tracks that another source also lists are handed over here, or
        // they would go with this source's row.
        TrackRepository::unlist(db, id);
        db.execute(sql, {id.uuidString()});
    });
}

} // namespace KestruneCore
