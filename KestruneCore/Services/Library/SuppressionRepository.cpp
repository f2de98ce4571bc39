/*
 * Stores dismissed duplicate groups as rows and reads their signatures back for one kind. The kind
 * is kept as text: add() writes what toString gives and signatures() binds the same text, so both
 * must agree on the spelling.
 */
#include "KestruneCore/Services/Library/SuppressionRepository.h"

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"

namespace KestruneCore {

using S = SuppressionRecord::Column;

// These words are stored in rows, so changing one would leave earlier rows unmatched by
// signatures().
std::string toString(SuppressionKind kind) {
    return kind == SuppressionKind::acoustic ? "acoustic" : "name_collision";
}

// The match is exact and case-sensitive; other text, the empty string included, gives nullopt.
std::optional<SuppressionKind> suppressionKindFromString(std::string_view raw) {
    if (raw == "acoustic")
        return SuppressionKind::acoustic;
    if (raw == "name_collision")
        return SuppressionKind::nameCollision;
    return std::nullopt;
}

void SuppressionRepository::add(SuppressionKind kind, const std::string& signature,
                                const std::vector<KestruneSupport::UUID>& trackIDs,
                                const std::optional<std::string>& reason) {
    const SuppressionRecord record(toString(kind), signature, trackIDs, reason, KestruneSupport::Date::now());
    dbPool_.write([&](DatabaseConnection& db) { insertRecord(db, record); });
}

std::set<std::string> SuppressionRepository::signatures(SuppressionKind kind) {
    // Built once, on the first call; the kind is bound anew each time.
    static const std::string sql = fmt::format("SELECT {} FROM {} WHERE {} = ?", S::signature,
                                               SuppressionRecord::databaseTableName, S::kind);
    return dbPool_.read([&](DatabaseConnection& db) {
        // A set, so a signature added twice comes back once.
        std::set<std::string> signatures;
        db.forEach(sql, {toString(kind)}, [&](const Statement& s) {
            // A row that yields no text here is skipped.
            if (auto text = s.strictText(0))
                signatures.insert(std::move(*text));
        });
        return signatures;
    });
}

void SuppressionRepository::remove(const std::string& signature) {
    static const std::string sql =
        fmt::format("DELETE FROM {} WHERE {} = ?", SuppressionRecord::databaseTableName, S::signature);
    dbPool_.write([&](DatabaseConnection& db) { db.execute(sql, {signature}); });
}

} // namespace KestruneCore
