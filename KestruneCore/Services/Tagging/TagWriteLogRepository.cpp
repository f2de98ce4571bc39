/*
 * Stores tag write receipts as rows of tag_write_log and turns rows back into receipts. Paths
 * travel as file URLs, dates as text and the changed fields as a JSON array. Reading checks each
 * row separately, so a damaged one is reported with a reason instead of failing the whole list.
 */
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"

#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "KestruneSupport/FileURL.h"
#include "KestruneSupport/Json.h"

namespace KestruneCore {

namespace {

using Converted = std::variant<TagWriteReceipt, TagWriteLogRepository::UnreadableRow>;

// Id, both locations and the time are required, and the first that fails decides the reason given.
// Field list and hashes are optional.
Converted toReceipt(const Row& row) {
    const std::string idText = row.text("id").value_or("");
    // Carries the id as raw text, since the row may be unreadable precisely because that text is
    // no UUID.
    const auto unreadable = [&](std::string reason) {
        return TagWriteLogRepository::UnreadableRow{idText, std::move(reason)};
    };
    TagWriteReceipt r;
    auto id = KestruneSupport::UUID::parse(idText);
    if (!id)
        return unreadable("the id is not a UUID");
    r.id = *id;
    const auto location = [&](const char* column) -> std::optional<std::filesystem::path> {
        auto text = row.text(column);
        return text ? KestruneSupport::pathFromFileURLString(*text) : std::nullopt;
    };
    auto file = location("file_url");
    if (!file)
        return unreadable(
            fmt::format("the file location \"{}\" is not a file URL", row.text("file_url").value_or("")));
    r.fileURL = *file;
    auto backup = location("backup_path");
    if (!backup)
        return unreadable(fmt::format("the backup location \"{}\" is not a file URL",
                                      row.text("backup_path").value_or("")));
    r.backupPath = *backup;
    auto when = row.text("written_at");
    // A NULL time and an unparsable one both end as no date; the reason then shows an empty string
    // or the text found.
    auto date = when ? KestruneSupport::parseToolkitDate(*when) : std::nullopt;
    if (!date)
        return unreadable(fmt::format("the time \"{}\" cannot be read", when.value_or("")));
    r.writtenAt = *date;
    // A damaged field list only loses the count shown after an undo; the receipt stays usable.
    if (!KestruneSupport::parseJSONStringArray(row.text("changed_fields_json").value_or(""), r.changedFields))
        r.changedFields.clear();
    // A missing hash becomes an empty string and does not make the row unreadable.
    r.preWriteAudioSHA256 = row.text("pre_audio_sha256").value_or("");
    r.postWriteAudioSHA256 = row.text("post_audio_sha256").value_or("");
    return r;
}

} // namespace

void TagWriteLogRepository::record(const TagWriteReceipt& receipt) {
    // Checked before the database is touched, so a rejected receipt leaves no row behind.
    if (!receipt.fileURL.is_absolute() || !receipt.backupPath.is_absolute())
        throw std::invalid_argument("a tag write receipt must name its file and backup by absolute paths");
    // Stays an empty list if the names cannot be encoded: losing the field names is preferred to
    // losing the receipt that makes an undo possible.
    std::string changed = "[]";
    try {
        changed = KestruneSupport::Json(receipt.changedFields).dump(); // throws on text that is not UTF-8
    } catch (const std::exception&) {
    }
    // Written before the file is touched: an undo after a power cut needs it.
    dbPool_.writeDurably([&](DatabaseConnection& db) {
        db.execute("INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, backup_path, "
                   "pre_audio_sha256, post_audio_sha256) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {receipt.id.uuidString(), KestruneSupport::fileURLString(receipt.fileURL),
                    KestruneSupport::formatToolkitDate(receipt.writtenAt), changed,
                    KestruneSupport::fileURLString(receipt.backupPath), receipt.preWriteAudioSHA256,
                    receipt.postWriteAudioSHA256});
    });
}

// None means either no such row or one that does not convert; only findAll tells the two apart and
// gives the reason.
std::optional<TagWriteReceipt> TagWriteLogRepository::findByID(const KestruneSupport::UUID& id) {
    auto row = dbPool_.read([&](DatabaseConnection& db) {
        return db.fetchOne("SELECT * FROM tag_write_log WHERE id = ?", {id.uuidString()});
    });
    if (!row)
        return std::nullopt;
    auto converted = toReceipt(*row);
    if (auto* receipt = std::get_if<TagWriteReceipt>(&converted))
        return *receipt;
    return std::nullopt;
}

TagWriteLogRepository::Entries TagWriteLogRepository::findAll() {
    auto rows = dbPool_.read([](DatabaseConnection& db) {
        // Newest first, an order both result lists keep. TagUndoManager takes the front receipt as
        // the last write, so the stored time text must sort chronologically.
        return db.fetchAll("SELECT * FROM tag_write_log ORDER BY written_at DESC");
    });
    Entries out;
    for (const Row& row : rows) {
        auto converted = toReceipt(row);
        if (auto* receipt = std::get_if<TagWriteReceipt>(&converted))
            out.receipts.push_back(std::move(*receipt));
        else
            out.unreadable.push_back(std::get<UnreadableRow>(std::move(converted)));
    }
    return out;
}

// An id that is not in the log matches no row, and the statement then changes nothing.
void TagWriteLogRepository::deleteReceipt(const KestruneSupport::UUID& id) {
    dbPool_.write([&](DatabaseConnection& db) {
        db.execute("DELETE FROM tag_write_log WHERE id = ?", {id.uuidString()});
    });
}

} // namespace KestruneCore
