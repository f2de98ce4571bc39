/*
 * Runs the migrator against a real SQLite file in a temporary directory. Each test registers
 * bodies on its own Migrator, runs them through the fixture's pool, and then checks two records:
 * the ran list kept in memory, and the database file as read back by path. Bodies add their id
 * before they touch the database, so ran shows attempts, while schema_migrations shows what was
 * kept.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Database/Migrator.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

// Members are built in declaration order: path needs dir, and pool needs path. Destruction runs
// backwards, so the pool goes before the directory that holds its file.
class MigratorTest : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::filesystem::path path = dir / "m.sqlite";
    DatabasePool pool{path.string(), DatabasePool::Configuration{}};
    std::vector<std::string> ran;

    // Copies id and sql into the closure because it runs later, inside migrate, when the arguments
    // may be gone.
    Migrator::Body table(const std::string& id, const std::string& sql) {
        return [this, id, sql](DatabaseConnection& db) {
            ran.push_back(id);
            db.executeScript(sql);
        };
    }
};

TEST_F(MigratorTest, AppliesPendingMigrationsOnceInOrder) {
    Migrator m;
    m.registerMigration("a", table("a", "CREATE TABLE a (id TEXT PRIMARY KEY)"));
    m.registerMigration("b", table("b", "CREATE TABLE b (id TEXT PRIMARY KEY)"));
    m.migrate(pool);
    m.migrate(pool);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    m.registerMigration("c", table("c", "CREATE TABLE c (id TEXT PRIMARY KEY)"));
    m.migrate(pool);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    // A used identifier is refused at registration, even though its migration has already been
    // applied.
    EXPECT_THROW(m.registerMigration("a", table("a", "")), std::invalid_argument);
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT identifier FROM schema_migrations ORDER BY identifier"),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MigratorTest, AFailedMigrationLeavesNothingAndStopsTheRun) {
    Migrator m;
    m.registerMigration("a", table("a", "CREATE TABLE a (id TEXT PRIMARY KEY)"));
    m.registerMigration("b", [this](DatabaseConnection& db) {
        ran.push_back("b");
        // These statements succeed first, so the failure below has both a new table and a changed
        // older table to undo.
        db.executeScript("CREATE TABLE b (id TEXT PRIMARY KEY); ALTER TABLE a ADD COLUMN extra TEXT");
        db.executeScript("CREATE TABLE a (id TEXT)"); // already exists
    });
    m.registerMigration("c", table("c", "CREATE TABLE c (id TEXT PRIMARY KEY)"));
    EXPECT_THROW(m.migrate(pool), DatabaseError);
    // "c" is missing because the run stops at "b", while "a" stays applied: a failure does not
    // undo earlier migrations.
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT identifier FROM schema_migrations"),
              std::vector<std::string>{"a"});
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT name FROM sqlite_master WHERE name IN ('b','c')").size(),
              0u);
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM pragma_table_info('a') WHERE name = 'extra'"),
              std::vector<std::string>{"0"});
    // Foreign keys are back on after the failure.
    pool.write([](DatabaseConnection& db) {
        EXPECT_EQ(std::get<std::int64_t>(*db.fetchValue("PRAGMA foreign_keys")), 1);
    });
}

TEST_F(MigratorTest, AForeignKeyViolationFailsTheMigration) {
    Migrator m;
    m.registerMigration("a", table("a", "CREATE TABLE p (id TEXT PRIMARY KEY);"
                                        "CREATE TABLE k (id TEXT PRIMARY KEY, p_id TEXT REFERENCES p)"));
    // No row in p has the id 'nowhere', so neither the inserted row nor the identifier "bad" may
    // remain.
    m.registerMigration("bad", table("bad", "INSERT INTO k (id, p_id) VALUES ('1', 'nowhere')"));
    EXPECT_THROW(m.migrate(pool), DatabaseError);
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM k"), std::vector<std::string>{"0"});
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT identifier FROM schema_migrations"),
              std::vector<std::string>{"a"});
}

TEST_F(MigratorTest, IdentifiersOfUnknownMigrationsAreIgnored) {
    Migrator m;
    m.registerMigration("a", table("a", "CREATE TABLE a (id TEXT PRIMARY KEY)"));
    m.migrate(pool);
    // Plants an identifier that this Migrator never registered. It must not block "b", and
    // appliedIdentifiers leaves it out.
    VelmoraTest::runSQL(path, "INSERT INTO schema_migrations VALUES ('z-from-the-future')");
    m.registerMigration("b", table("b", "CREATE TABLE b (id TEXT PRIMARY KEY)"));
    m.migrate(pool);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    pool.read([&](DatabaseConnection& db) {
        EXPECT_EQ(m.appliedIdentifiers(db), (std::vector<std::string>{"a", "b"}));
    });
}

} // namespace
