/*
 * Brings a SQLite database to the registered schema by running the migration bodies whose
 * identifiers its bookkeeping table does not hold yet. The public overloads of migrate all end in
 * the private one that takes a count: the pool versions first obtain the writer connection, and
 * the versions with a name turn it into a count. Registration order is execution order, and a
 * migration registered after a run waits for the next one.
 */
#include "KestruneCore/Database/Migrator.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "KestruneCore/Database/DatabasePool.h"

namespace KestruneCore {

void Migrator::registerMigration(std::string identifier, Body body) {
    // A second migration under the same identifier would be skipped as already recorded, so it is
    // refused before the list changes.
    for (const auto& m : migrations_)
        if (m.identifier == identifier)
            throw std::invalid_argument(
                fmt::format("The migration \"{}\" is already registered", identifier));
    migrations_.push_back({std::move(identifier), std::move(body)});
}

std::vector<std::string> Migrator::registeredIdentifiers() const {
    std::vector<std::string> ids;
    for (const auto& m : migrations_)
        ids.push_back(m.identifier);
    return ids;
}

namespace {

std::set<std::string> recordedIdentifiers(DatabaseConnection& db) {
    std::set<std::string> recorded;
    // A database that was never migrated has no bookkeeping table, and selecting from it would be
    // an error; the lookup turns that case into an empty set.
    auto exists = db.fetchValue("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                {std::string(Migrator::kBookkeepingTable)});
    if (!exists || std::get<std::int64_t>(*exists) == 0)
        return recorded;
    db.forEach(fmt::format("SELECT identifier FROM {}", Migrator::kBookkeepingTable), {},
               [&](const Statement& row) { recorded.insert(row.text(0)); });
    return recorded;
}

} // namespace

std::vector<std::string> Migrator::appliedIdentifiers(DatabaseConnection& db) const {
    auto recorded = recordedIdentifiers(db);
    std::vector<std::string> applied;
    // Walks the registrations rather than the set, which sorts by text and would put
    // "v10-track-listing" before "v2".
    for (const auto& m : migrations_)
        if (recorded.count(m.identifier))
            applied.push_back(m.identifier);
    return applied;
}

std::vector<std::string> Migrator::unknownIdentifiers(DatabaseConnection& db) const {
    std::vector<std::string> unknown;
    for (const auto& identifier : recordedIdentifiers(db))
        if (std::none_of(migrations_.begin(), migrations_.end(),
                         [&](const Migration& m) { return m.identifier == identifier; }))
            unknown.push_back(identifier);
    return unknown;
}

void Migrator::migrate(DatabasePool& pool) const {
    // Each migration opens its own transaction, and SQLite refuses a BEGIN inside another one.
    pool.writeWithoutTransaction([this](DatabaseConnection& db) { migrate(db); });
}

void Migrator::migrate(DatabasePool& pool, const std::string& upTo) const {
    pool.writeWithoutTransaction([&](DatabaseConnection& db) { migrate(db, upTo); });
}

void Migrator::migrate(DatabaseConnection& db) const {
    migrate(db, migrations_.size());
}

void Migrator::migrate(DatabaseConnection& db, const std::string& upTo) const {
    // The count includes the named migration: a match at index 2 gives 3, which covers indexes 0
    // to 2. An unregistered name throws before the database is touched.
    for (std::size_t i = 0; i < migrations_.size(); ++i)
        if (migrations_[i].identifier == upTo)
            return migrate(db, i + 1);
    throw std::invalid_argument(fmt::format("No migration \"{}\" is registered", upTo));
}

void Migrator::migrate(DatabaseConnection& db, std::size_t count) const {
    db.executeScript(fmt::format("CREATE TABLE IF NOT EXISTS {} (identifier TEXT NOT NULL PRIMARY KEY)",
                                 kBookkeepingTable));
    const auto recorded = recordedIdentifiers(db);
    const std::string insertSQL = fmt::format("INSERT INTO {} (identifier) VALUES (?)", kBookkeepingTable);

    // Errors are swallowed so that, in the catch block below, they cannot replace the exception
    // being rethrown.
    auto foreignKeysOn = [&db] {
        try {
            db.executeScript("PRAGMA foreign_keys = ON");
        } catch (...) {
        }
    };

    for (std::size_t i = 0; i < count; ++i) {
        const Migration& m = migrations_[i];
        if (recorded.count(m.identifier))
            continue;
        // With enforcement on, a body that drops a referenced table to rebuild it would delete the
        // table's rows first and set off cascades.
        db.executeScript("PRAGMA foreign_keys = OFF");
        try {
            db.executeScript("BEGIN IMMEDIATE");
            // Another process opening the same new library may have applied it while this one
            // waited for the write lock; only the transaction's own view says for sure.
            if (recordedIdentifiers(db).count(m.identifier)) {
                db.executeScript("COMMIT");
                foreignKeysOn();
                continue;
            }
            m.body(db);
            // Recorded in the body's own transaction, so schema change and identifier are
            // committed or rolled back together.
            db.execute(insertSQL, {m.identifier});
            if (auto violation = db.fetchOne("PRAGMA foreign_key_check")) {
                throw DatabaseError(787,
                                    fmt::format("Migration \"{}\" leaves a foreign-key violation in table {}",
                                                m.identifier, violation->text("table").value_or("?")));
            }
            db.executeScript("COMMIT");
        } catch (...) {
            // A failed BEGIN opens no transaction, and SQLite ends one by itself after some
            // errors; ROLLBACK would then fail.
            if (db.isInTransaction()) {
                try {
                    db.executeScript("ROLLBACK");
                } catch (...) {
                }
            }
            foreignKeysOn();
            throw;
        }
        foreignKeysOn();
    }
}

} // namespace KestruneCore
