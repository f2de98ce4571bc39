#include "KestruneCore/Services/Library/PersistenceController.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "KestruneCore/Database/Migrations.h"
#include "KestruneCore/Database/Migrator.h"
#include "KestruneSupport/DataFolder.h"

namespace KestruneCore {

namespace {

// Refuses a file that already holds tables but was never migrated by us: it belongs to another
// program, and adding our tables to it would damage it.
void refuseForeignDatabase(DatabaseConnection& db) {
    // One statement reads both counts from one snapshot: another process creating a new library at
    // the same moment must not look like a foreign database between two reads.
    auto foreignTables = db.fetchValue(
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?) THEN 0 "
        "ELSE (SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\') END",
        {std::string(Migrator::kBookkeepingTable)});
    if (foreignTables && std::get<std::int64_t>(*foreignTables) > 0)
        throw ForeignDatabaseError(SQLITE_NOTADB,
                                   "The file is a database of another program, not a library database; "
                                   "it was left unchanged");
}

void refuseNewerLibrary(DatabaseConnection& db, const Migrator& migrator) {
    const auto unknown = migrator.unknownIdentifiers(db);
    if (!unknown.empty())
        throw NewerLibraryError(SQLITE_CANTOPEN,
                                fmt::format("The library was migrated by a newer build (unknown migrations: "
                                            "{}); it was left unchanged",
                                            fmt::join(unknown, ", ")));
}

std::unique_ptr<DatabasePool> openMigrated(const std::filesystem::path& databaseURL) {
    std::error_code ec;
    if (databaseURL.has_parent_path())
        std::filesystem::create_directories(databaseURL.parent_path(), ec);
    if (ec)
        throw DatabaseError(SQLITE_CANTOPEN,
                            fmt::format("Cannot create the folder of the library database {}: {}",
                                        databaseURL.parent_path().string(), ec.message()),
                            {}, ec.value());
    Migrator migrator;
    Migrations::registerIn(migrator);
    DatabasePool::Configuration configuration;
    configuration.label = "Kestrune.db";
    // The pool words a refusal in its own error; the caller still gets the refusal itself.
    std::exception_ptr refusal;
    configuration.prepareDatabase = [&refusal, &migrator](DatabaseConnection& db) {
        try {
            refuseForeignDatabase(db);
            refuseNewerLibrary(db, migrator);
        } catch (const ForeignDatabaseError&) {
            refusal = std::current_exception();
            throw;
        } catch (const NewerLibraryError&) {
            refusal = std::current_exception();
            throw;
        }
    };
    std::unique_ptr<DatabasePool> pool;
    try {
        pool = std::make_unique<DatabasePool>(databaseURL.string(), std::move(configuration));
    } catch (const DatabaseError&) {
        if (refusal)
            std::rethrow_exception(refusal);
        throw;
    }
    migrator.migrate(*pool);
    return pool;
}

} // namespace

std::filesystem::path PersistenceController::defaultDatabaseURL(const std::string& bundleID) {
    return KestruneSupport::applicationSupportDirectory(bundleID) / "library.sqlite";
}

bool PersistenceController::isReadOnly() {
    try {
        // Deleting nothing still takes the write lock, which a read-only file refuses.
        dbPool_->write([](DatabaseConnection& db) {
            db.executeScript(fmt::format("DELETE FROM {} WHERE 0", Migrator::kBookkeepingTable));
        });
    } catch (const DatabaseError& e) {
        if (e.primaryCode() == SQLITE_READONLY)
            return true;
        throw;
    }
    return false;
}

std::vector<std::string> PersistenceController::quickCheck() {
    return dbPool_->read([](DatabaseConnection& db) {
        std::vector<std::string> findings;
        for (const Row& row : db.fetchAll("PRAGMA quick_check")) {
            const DatabaseValue& value = row.value(0);
            const std::string text =
                std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "";
            if (text != "ok")
                findings.push_back(text);
        }
        return findings;
    });
}

PersistenceController::PersistenceController(std::filesystem::path databaseURL)
    : databaseURL_(std::move(databaseURL)), dbPool_(openMigrated(databaseURL_)), sources_(*dbPool_),
      tracks_(*dbPool_), fingerprints_(*dbPool_), suppressions_(*dbPool_), fileActions_(*dbPool_) {}

} // namespace KestruneCore
