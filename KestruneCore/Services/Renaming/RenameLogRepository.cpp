/*
 * Stores rename receipts as rows and turns rows back into receipts. Writing formats ids, paths and
 * times as text; both reads pass their rows through convert(), which calls toReceipt() on each one
 * and sets aside those that do not parse. So the formatters used in record() and the parsers used
 * in toReceipt() must stay matching pairs. Writes and reads each run inside a callback that the
 * pool hands a connection, and conversion starts after the read has returned its rows.
 */
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"

#include <variant>

#include "KestruneCore/Database/Row.h"
#include "KestruneSupport/FileURL.h"

namespace KestruneCore {

namespace {

// The receipt a row stands for, or why it stands for none.
std::variant<RenameReceipt, std::string> toReceipt(const Row& row) {
    const auto text = [&](const char* column) { return row.text(column); };
    const auto id = text("id"), trackID = text("track_id"), oldPath = text("old_path"),
               newPath = text("new_path"), renamedAt = text("renamed_at");
    // All five columns must be present before any is parsed, since the code below dereferences
    // each optional without asking again.
    if (!id || !trackID || !oldPath || !newPath || !renamedAt)
        return std::string("a column is empty or not text");
    RenameReceipt r;
    // The first column that fails decides the reason, and the stored text is appended so that the
    // log shows what was found.
    if (auto u = KestruneSupport::UUID::parse(*id))
        r.id = *u;
    else
        return "id is not a UUID: " + *id;
    if (auto u = KestruneSupport::UUID::parse(*trackID))
        r.trackID = *u;
    else
        return "track_id is not a UUID: " + *trackID;
    if (auto p = KestruneSupport::pathFromFileURLString(*oldPath))
        r.oldPath = *p;
    else
        return "old_path is not a file URL: " + *oldPath;
    if (auto p = KestruneSupport::pathFromFileURLString(*newPath))
        r.newPath = *p;
    else
        return "new_path is not a file URL: " + *newPath;
    if (auto d = KestruneSupport::parseToolkitDate(*renamedAt))
        r.renamedAt = *d;
    else
        return "renamed_at is not a date: " + *renamedAt;
    return r;
}

// Keeps the order of the rows, so a sorted query gives sorted receipts. Reasons are appended to
// what `skipped` already holds; with a null pointer bad rows are dropped silently.
std::vector<RenameReceipt> convert(const std::vector<Row>& rows,
                                   std::vector<RenameLogRepository::SkippedRow>* skipped) {
    std::vector<RenameReceipt> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        auto converted = toReceipt(row);
        if (auto* r = std::get_if<RenameReceipt>(&converted))
            out.push_back(std::move(*r));
        else if (skipped)
            skipped->push_back({row.text("id").value_or(""), std::get<std::string>(converted)});
    }
    return out;
}

} // namespace

void RenameLogRepository::record(const RenameReceipt& receipt) {
    dbPool_.write([&](DatabaseConnection& db) {
        db.execute(
            "INSERT INTO rename_log (id, track_id, old_path, new_path, renamed_at) VALUES (?, ?, ?, ?, ?)",
            {receipt.id.uuidString(), receipt.trackID.uuidString(),
             KestruneSupport::fileURLString(receipt.oldPath), KestruneSupport::fileURLString(receipt.newPath),
             KestruneSupport::formatToolkitDate(receipt.renamedAt)});
    });
}

std::optional<RenameReceipt> RenameLogRepository::findByID(const KestruneSupport::UUID& id,
                                                           std::vector<SkippedRow>* skipped) {
    auto rows = dbPool_.read([&](DatabaseConnection& db) {
        return db.fetchAll("SELECT * FROM rename_log WHERE id = ?", {id.uuidString()});
    });
    // A row that does not parse gives nullopt just like an absent one; only `skipped` tells the
    // two apart.
    auto receipts = convert(rows, skipped);
    if (receipts.empty())
        return std::nullopt;
    return receipts.front();
}

std::vector<RenameReceipt> RenameLogRepository::findAll(std::vector<SkippedRow>* skipped) {
    auto rows = dbPool_.read([](DatabaseConnection& db) {
        // The database sorts the stored text, before any row is parsed.
        return db.fetchAll("SELECT * FROM rename_log ORDER BY renamed_at DESC");
    });
    return convert(rows, skipped);
}

void RenameLogRepository::remove(const KestruneSupport::UUID& id) {
    dbPool_.write([&](DatabaseConnection& db) {
        db.execute("DELETE FROM rename_log WHERE id = ?", {id.uuidString()});
    });
}

} // namespace KestruneCore
