#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KestruneCore/Database/DatabaseConnection.h"

namespace KestruneCore {

class DatabasePool;

// Applies named schema migrations in registration order, each at most once per file. The
// identifiers of applied migrations are kept in a bookkeeping table of the same database.
// Each pending migration runs in its own BEGIN IMMEDIATE transaction with foreign-key enforcement
// switched off (the pragma has no effect inside a transaction), and commits only when a
// foreign-key check over the whole database finds no violation. A failed migration leaves
// nothing behind, stops the run, and is tried again on the next run.
class Migrator {
public:
    using Body = std::function<void(DatabaseConnection&)>;

    static constexpr const char* kBookkeepingTable = "schema_migrations";

    // Throws std::invalid_argument for an identifier that is already registered.
    void registerMigration(std::string identifier, Body body);

    // Applies every pending migration to the pool's writer connection.
    void migrate(DatabasePool& pool) const;
    void migrate(DatabaseConnection& db) const;
    // Applies the pending migrations up to and including `upTo` (a registered identifier).
    void migrate(DatabasePool& pool, const std::string& upTo) const;
    void migrate(DatabaseConnection& db, const std::string& upTo) const;

    std::vector<std::string> registeredIdentifiers() const;
    // The recorded identifiers of registered migrations, in registration order.
    std::vector<std::string> appliedIdentifiers(DatabaseConnection& db) const;
    // Recorded identifiers that no registered migration has: the file was migrated by a newer
    // build, whose tables this one does not know how to keep consistent.
    std::vector<std::string> unknownIdentifiers(DatabaseConnection& db) const;

private:
    void migrate(DatabaseConnection& db, std::size_t count) const;

    struct Migration {
        std::string identifier;
        Body body;
    };
    std::vector<Migration> migrations_;
};

} // namespace KestruneCore
