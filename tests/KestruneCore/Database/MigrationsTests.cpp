/*
 * Checks that the library's migrations build one exact schema, whether they start from a new file
 * or continue from an older version, and that stored rows survive the way. Tests work on an SQLite
 * file in a temporary directory of their own: a Migrator filled by Migrations::registerIn runs
 * through a DatabasePool, then the file is read back by path and compared as text. The expected
 * schema and the identifier list are shared between tests, so a migration that alters the schema
 * means changing both, along with the literal counts. Cascading deletes and a failed, retried
 * migration are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Database/Migrations.h"
#include "KestruneCore/Database/Migrator.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

// The order matters: it is the order in which the migrations are applied, and entry n - 1 is the
// last one applied in a database that has n migrations. With n = 3 that is "v3-dedup". The
// thresholds in insertRowsAt rely on the same numbering.
const std::vector<std::string> kIdentifiers = {
    "v1",       "v2-full-analysis", "v3-dedup",      "v4-action-log",     "v5-loudness", "v6-beat-grid",
    "v7-beats", "v8-tag-write-log", "v9-rename-log", "v10-track-listing", "v11-spectrum"};

// Lists the schema in the order schemaLines reports it, because the vectors are compared element
// by element: tables by name, and within a table its columns in declared order, then foreign keys,
// then indexes by name. "track(NULL)" is a foreign key that names no parent column and so refers
// to the primary key. An index origin of c means CREATE INDEX, u a UNIQUE constraint and pk a
// primary key; pk=2 on a column marks the second part of a composite key.
std::vector<std::string> expectedSchema() {
    std::vector<std::string> s = {
        // action_log
        "action_log column id TEXT notnull=0 default=NULL pk=1",
        "action_log column action TEXT notnull=1 default=NULL pk=0",
        "action_log column track_id TEXT notnull=1 default=NULL pk=0",
        "action_log column original_path TEXT notnull=1 default=NULL pk=0",
        "action_log column destination TEXT notnull=0 default=NULL pk=0",
        "action_log column performed_at TEXT notnull=1 default=NULL pk=0",
        "action_log column batch_id TEXT notnull=1 default=NULL pk=0",
        "action_log index idx_action_log_batch unique=0 origin=c on batch_id",
        "action_log index idx_action_log_track unique=0 origin=c on track_id",
        "action_log index sqlite_autoindex_action_log_1 unique=1 origin=pk on id",
        // dedup_suppression
        "dedup_suppression column id TEXT notnull=0 default=NULL pk=1",
        "dedup_suppression column kind TEXT notnull=1 default=NULL pk=0",
        "dedup_suppression column signature TEXT notnull=1 default=NULL pk=0",
        "dedup_suppression column track_ids_json TEXT notnull=1 default=NULL pk=0",
        "dedup_suppression column reason TEXT notnull=0 default=NULL pk=0",
        "dedup_suppression column created_at TEXT notnull=1 default=NULL pk=0",
        "dedup_suppression index idx_dedup_signature unique=0 origin=c on kind,signature",
        "dedup_suppression index sqlite_autoindex_dedup_suppression_1 unique=1 origin=pk on id",
        // fingerprint
        "fingerprint column track_id TEXT notnull=0 default=NULL pk=1",
        "fingerprint column analyzer_version INTEGER notnull=1 default=NULL pk=0",
        "fingerprint column duration_seconds DOUBLE notnull=1 default=NULL pk=0",
        "fingerprint column sample_rate_hz INTEGER notnull=1 default=NULL pk=0",
        "fingerprint column hash_count INTEGER notnull=1 default=NULL pk=0",
        "fingerprint column hash_bucket INTEGER notnull=1 default=NULL pk=0",
        "fingerprint column hash_data BLOB notnull=1 default=NULL pk=0",
        "fingerprint column computed_at TEXT notnull=1 default=NULL pk=0",
        "fingerprint fk track_id -> track(NULL) update=NO ACTION delete=CASCADE",
        "fingerprint index idx_fingerprint_bucket unique=0 origin=c on hash_bucket",
        "fingerprint index sqlite_autoindex_fingerprint_1 unique=1 origin=pk on track_id",
    };
    // metadata
    const std::vector<std::pair<std::string, std::string>> metadata = {
        {"track_id", "TEXT"},
        {"analyzer_version", "INTEGER"},
        {"codec", "TEXT"},
        {"sample_rate", "INTEGER"},
        {"channels", "INTEGER"},
        {"bit_depth", "INTEGER"},
        {"declared_bitrate", "INTEGER"},
        {"duration_seconds", "DOUBLE"},
        {"title", "TEXT"},
        {"artist", "TEXT"},
        {"album", "TEXT"},
        {"year", "INTEGER"},
        {"genre", "TEXT"},
        {"tagged_bpm", "DOUBLE"},
        {"tagged_key", "TEXT"},
        {"extracted_at", "TEXT"},
        {"spectral_cutoff_hz", "INTEGER"},
        {"spectral_peak_db", "DOUBLE"},
        {"spectral_noise_floor_db", "DOUBLE"},
        {"spectral_confidence", "TEXT"},
        {"bpm", "DOUBLE"},
        {"bpm_confidence", "TEXT"},
        {"tempo_stability", "TEXT"},
        {"tempo_stddev", "DOUBLE"},
        {"key_root", "INTEGER"},
        {"key_mode", "TEXT"},
        {"key_confidence", "TEXT"},
        {"key_correlation", "DOUBLE"},
        {"key_tuning_cents", "DOUBLE"},
        {"encoder_string", "TEXT"},
        {"encoder_vbr_method", "INTEGER"},
        {"encoder_lowpass_hz", "INTEGER"},
        {"encoder_abr_target_kbps", "INTEGER"},
        {"encoder_preset", "TEXT"},
        {"aac_profile", "TEXT"},
        {"encoder_total_frames", "INTEGER"},
        {"encoder_total_bytes", "INTEGER"},
        {"grade", "TEXT"},
        {"transcode_suspected", "INTEGER"},
        {"quality_notes_json", "TEXT"},
        {"failure_reason", "TEXT"},
        {"spectral_analyzer_version", "INTEGER"},
        {"bpm_analyzer_version", "INTEGER"},
        {"key_analyzer_version", "INTEGER"},
        {"loudness_lufs", "DOUBLE"},
        {"true_peak_dbtp", "DOUBLE"},
        {"beat_one_seconds", "DOUBLE"},
        {"beats_json", "TEXT"},
        {"spectrum_points", "BLOB"},
    };
    // Expands the pairs into full lines: {"bpm", "DOUBLE"} becomes "metadata column bpm DOUBLE
    // notnull=0 default=NULL pk=0". The primary key track_id stays notnull=0, because SQLite does
    // not imply NOT NULL for a TEXT primary key.
    for (const auto& [name, type] : metadata) {
        const bool pk = name == "track_id";
        const bool notNull = name == "analyzer_version" || name == "extracted_at";
        s.push_back("metadata column " + name + " " + type + " notnull=" + (notNull ? "1" : "0") +
                    " default=NULL pk=" + (pk ? "1" : "0"));
    }
    // These tables sort after metadata, so they are kept apart and appended once its generated
    // lines are in place. schema_migrations is the migrator's own bookkeeping table, and it
    // appears here because schemaLines reports it like the others.
    const std::vector<std::string> rest = {
        "metadata fk track_id -> track(NULL) update=NO ACTION delete=CASCADE",
        "metadata index sqlite_autoindex_metadata_1 unique=1 origin=pk on track_id",
        "name_key column track_id TEXT notnull=0 default=NULL pk=1",
        "name_key column normalized TEXT notnull=1 default=NULL pk=0",
        "name_key fk track_id -> track(NULL) update=NO ACTION delete=CASCADE",
        "name_key index idx_name_key_normalized unique=0 origin=c on normalized",
        "name_key index sqlite_autoindex_name_key_1 unique=1 origin=pk on track_id",
        "rename_log column id TEXT notnull=0 default=NULL pk=1",
        "rename_log column track_id TEXT notnull=1 default=NULL pk=0",
        "rename_log column old_path TEXT notnull=1 default=NULL pk=0",
        "rename_log column new_path TEXT notnull=1 default=NULL pk=0",
        "rename_log column renamed_at DATETIME notnull=1 default=NULL pk=0",
        "rename_log column created_at DATETIME notnull=1 default=CURRENT_TIMESTAMP pk=0",
        "rename_log index idx_rename_log_renamed_at unique=0 origin=c on renamed_at",
        "rename_log index idx_rename_log_track_id unique=0 origin=c on track_id",
        "rename_log index sqlite_autoindex_rename_log_1 unique=1 origin=pk on id",
        "schema_migrations column identifier TEXT notnull=1 default=NULL pk=1",
        "schema_migrations index sqlite_autoindex_schema_migrations_1 unique=1 origin=pk on identifier",
        "setting column key TEXT notnull=0 default=NULL pk=1",
        "setting column value TEXT notnull=1 default=NULL pk=0",
        "setting index sqlite_autoindex_setting_1 unique=1 origin=pk on key",
        "source column id TEXT notnull=0 default=NULL pk=1",
        "source column display_name TEXT notnull=1 default=NULL pk=0",
        "source column bookmark_data BLOB notnull=1 default=NULL pk=0",
        "source column added_at TEXT notnull=1 default=NULL pk=0",
        "source column last_scan_at TEXT notnull=0 default=NULL pk=0",
        "source column kind TEXT notnull=1 default=NULL pk=0",
        "source index sqlite_autoindex_source_1 unique=1 origin=pk on id",
        "tag_write_log column id TEXT notnull=0 default=NULL pk=1",
        "tag_write_log column file_url TEXT notnull=1 default=NULL pk=0",
        "tag_write_log column written_at DATETIME notnull=1 default=NULL pk=0",
        "tag_write_log column changed_fields_json TEXT notnull=1 default=NULL pk=0",
        "tag_write_log column backup_path TEXT notnull=1 default=NULL pk=0",
        "tag_write_log column pre_audio_sha256 TEXT notnull=1 default=NULL pk=0",
        "tag_write_log column post_audio_sha256 TEXT notnull=1 default=NULL pk=0",
        "tag_write_log column created_at DATETIME notnull=1 default=CURRENT_TIMESTAMP pk=0",
        "tag_write_log index idx_tag_write_log_file_url unique=0 origin=c on file_url",
        "tag_write_log index idx_tag_write_log_written_at unique=0 origin=c on written_at",
        "tag_write_log index sqlite_autoindex_tag_write_log_1 unique=1 origin=pk on id",
        "track column id TEXT notnull=0 default=NULL pk=1",
        "track column source_id TEXT notnull=1 default=NULL pk=0",
        "track column abs_path TEXT notnull=1 default=NULL pk=0",
        "track column file_size INTEGER notnull=1 default=NULL pk=0",
        "track column mtime TEXT notnull=1 default=NULL pk=0",
        "track column last_seen_at TEXT notnull=1 default=NULL pk=0",
        "track column status TEXT notnull=1 default=NULL pk=0",
        "track column moved_destination TEXT notnull=0 default=NULL pk=0",
        "track column trashed_at TEXT notnull=0 default=NULL pk=0",
        "track fk source_id -> source(NULL) update=NO ACTION delete=CASCADE",
        "track index idx_track_path unique=0 origin=c on abs_path",
        "track index idx_track_source unique=0 origin=c on source_id",
        "track index sqlite_autoindex_track_1 unique=1 origin=pk on id",
        "track index sqlite_autoindex_track_2 unique=1 origin=u on abs_path,file_size,mtime",
        "track_listing column source_id TEXT notnull=1 default=NULL pk=1",
        "track_listing column track_id TEXT notnull=1 default=NULL pk=2",
        "track_listing fk track_id -> track(NULL) update=NO ACTION delete=CASCADE",
        "track_listing fk source_id -> source(NULL) update=NO ACTION delete=CASCADE",
        "track_listing index idx_track_listing_track unique=0 origin=c on track_id",
        "track_listing index sqlite_autoindex_track_listing_1 unique=1 origin=pk on source_id,track_id",
    };
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
}

// Opens the file, registers the full set of migrations and applies those not yet recorded, so it
// serves new, half-migrated and finished databases alike. The pool is local and is gone on return,
// before the caller reads the file by path. A failing migration surfaces as an exception from
// here.
void migrateAll(const std::filesystem::path& path) {
    DatabasePool pool(path.string(), DatabasePool::Configuration{});
    Migrator m;
    Migrations::registerIn(m);
    m.migrate(pool);
}

TEST(Migrations, ANewDatabaseHasExactlyTheLibrarySchema) {
    VelmoraTest::TempDir dir;
    const auto path = dir / "library.sqlite";
    migrateAll(path);
    auto lines = VelmoraTest::schemaLines(path);
    EXPECT_EQ(lines, expectedSchema());
    // Rows come back in insertion order, so this checks the order of application as well as the
    // set of names.
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT identifier FROM schema_migrations ORDER BY rowid"),
              kIdentifiers);
    // The pattern counts the named indexes and leaves out the sqlite_autoindex ones that SQLite
    // makes for primary keys and UNIQUE constraints. The expected schema has 12: two each on
    // action_log, rename_log, tag_write_log and track, and one each on dedup_suppression,
    // fingerprint, name_key and track_listing.
    EXPECT_EQ(VelmoraTest::querySQL(
                  path, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%'"),
              std::vector<std::string>{"12"});
    // A second open changes nothing.
    const auto before = VelmoraTest::querySQL(path, "SELECT sql FROM sqlite_master ORDER BY name");
    // Comparing the stored SQL text would reveal a table or index that was dropped and built
    // again, and the count of 11 below a migration that was recorded twice.
    migrateAll(path);
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT sql FROM sqlite_master ORDER BY name"), before);
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM schema_migrations"),
              std::vector<std::string>{"11"});
}

// Deleting a source removes its tracks, and deleting those removes their metadata, fingerprint and
// name key. The log and suppression tables declare no foreign key, so their rows stay, even where
// track_id names a track that is gone. SQLite by default enforces foreign keys only on connections
// that turn them on, so the test also depends on the pool doing that.
TEST(Migrations, CascadesFollowTheForeignKeysAndLogsOutliveTracks) {
    VelmoraTest::TempDir dir;
    const auto path = dir / "library.sqlite";
    migrateAll(path);
    DatabasePool pool(path.string(), DatabasePool::Configuration{});
    // Parents go in before children to satisfy the foreign keys. T and U share path and
    // modification time but have sizes 1 and 2, which the UNIQUE constraint over the three columns
    // allows; V repeats T's values exactly. The exception for V is caught inside the callback, so
    // the write carries on to the DELETE.
    pool.write([](DatabaseConnection& db) {
        db.executeScript(R"sql(
INSERT INTO source VALUES ('S', 'n', x'00', 'a', NULL, 'source');
INSERT INTO track (id, source_id, abs_path, file_size, mtime, last_seen_at, status) VALUES ('T', 'S', '/a', 1, 'm', 'l', 'present');
INSERT INTO track (id, source_id, abs_path, file_size, mtime, last_seen_at, status) VALUES ('U', 'S', '/a', 2, 'm', 'l', 'present');
INSERT INTO metadata (track_id, analyzer_version, extracted_at) VALUES ('T', 2, 'e');
INSERT INTO fingerprint VALUES ('T', 1, 1.0, 11025, 0, 0, x'', 'c');
INSERT INTO name_key VALUES ('T', 'a|b');
INSERT INTO action_log VALUES ('A', 'trash', 'T', '/a', NULL, 'p', 'B');
INSERT INTO dedup_suppression VALUES ('D', 'acoustic', 'sig', '[]', NULL, 'c');
INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, backup_path, pre_audio_sha256, post_audio_sha256) VALUES ('W', 'file:///a', '2024-01-01 00:00:00.000', '[]', 'file:///b', 'x', 'y');
INSERT INTO rename_log (id, track_id, old_path, new_path, renamed_at) VALUES ('R', 'T', 'file:///a', 'file:///c', '2024-01-01 00:00:00.000');
)sql");
        // Same path, size and modification time twice: refused.
        EXPECT_THROW(
            db.execute("INSERT INTO track (id, source_id, abs_path, file_size, mtime, last_seen_at, status) "
                       "VALUES ('V', 'S', '/a', 1, 'm', 'l', 'present')"),
            DatabaseError);
        // One statement has to reach two levels down: from source to track, and from track to the
        // tables that refer to it.
        db.execute("DELETE FROM source WHERE id = 'S'");
    });
    for (const char* table : {"track", "metadata", "fingerprint", "name_key"})
        EXPECT_EQ(VelmoraTest::querySQL(path, std::string("SELECT count(*) FROM ") + table),
                  std::vector<std::string>{"0"})
            << table;
    // The one row inserted in each of these must still be there, so the history of a track can be
    // read after the track itself is gone.
    for (const char* table : {"action_log", "dedup_suppression", "tag_write_log", "rename_log"})
        EXPECT_EQ(VelmoraTest::querySQL(path, std::string("SELECT count(*) FROM ") + table),
                  std::vector<std::string>{"1"})
            << table;
    // The INSERT left created_at out, so the column default CURRENT_TIMESTAMP filled it. That
    // gives 19 characters without a fraction, unlike the 23 characters of the renamed_at text
    // written by hand.
    auto created = VelmoraTest::querySQL(path, "SELECT created_at FROM rename_log");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].size(), 19u) << created[0]; // YYYY-MM-DD HH:MM:SS
}

// Rows that a database at the given version can hold, inserted before migrating forward.
void insertRowsAt(DatabaseConnection& db, std::size_t applied) {
    // "applied" counts migrations, and the blocks below add to these rows as soon as a table or
    // column exists. The inserts into track and metadata name their columns because later
    // migrations add more, and a value list without names would then have the wrong length.
    db.executeScript(R"sql(
INSERT INTO source VALUES ('S', 'Music', x'0102', '2024-03-05T14:07:09.123Z', NULL, 'source');
INSERT INTO track (id, source_id, abs_path, file_size, mtime, last_seen_at, status)
  VALUES ('T', 'S', '/m/a.mp3', 10, '2024-03-05T14:07:09.123Z', '2024-03-05T14:07:09.123Z', 'present');
INSERT INTO metadata (track_id, analyzer_version, title, extracted_at) VALUES ('T', 2, 'Song', 'e');
INSERT INTO setting VALUES ('k', 'v');
)sql");
    if (applied >= 2)
        db.executeScript("UPDATE metadata SET bpm = 128.5, grade = 'good'");
    // The blob is one HashRLE record: length 1 (01 00), then hash 0x00010001 (01 00 01 00). That
    // agrees with the hash_count of 1 and with the bucket of 1, the upper 16 bits of the hash.
    if (applied >= 3)
        db.executeScript("INSERT INTO fingerprint VALUES ('T', 1, 30.0, 11025, 1, 1, x'010001000100', 'c');"
                         "INSERT INTO name_key VALUES ('T', 'a|song');"
                         "INSERT INTO dedup_suppression VALUES ('D', 'acoustic', 'sig', '[]', NULL, 'c');"
                         "UPDATE track SET moved_destination = '/r'");
    if (applied >= 4)
        db.executeScript("INSERT INTO action_log VALUES ('A', 'trash', 'T', '/m/a.mp3', NULL, 'p', 'B')");
    // From here to version 7 a migration adds a metadata column, not a table, so the existing row
    // is updated. Without a WHERE clause this is exact, since metadata holds a single row.
    if (applied >= 5)
        db.executeScript("UPDATE metadata SET loudness_lufs = -9.5");
    if (applied >= 6)
        db.executeScript("UPDATE metadata SET beat_one_seconds = 0.25");
    if (applied >= 7)
        db.executeScript("UPDATE metadata SET beats_json = '[0.25]'");
    // This is the last step: databases with 9 or 10 migrations get the same rows as one with 8.
    if (applied >= 8)
        db.executeScript(
            "INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, backup_path, "
            "pre_audio_sha256, post_audio_sha256) VALUES ('W', 'f', 'w', '[]', 'b', 'x', 'y')");
}

TEST(Migrations, EveryIntermediateVersionMigratesForwardKeepingItsRows) {
    // Runs from 1 to 10 applied migrations. The full 11 are left out, since nothing would remain
    // to migrate.
    for (std::size_t applied = 1; applied < kIdentifiers.size(); ++applied) {
        SCOPED_TRACE(kIdentifiers[applied - 1]);
        VelmoraTest::TempDir dir;
        const auto path = dir / "library.sqlite";
        {
            // The inner scope closes the pool before the file is read by path and opened again by
            // migrateAll, as if the program had been restarted with newer code.
            DatabasePool pool(path.string(), DatabasePool::Configuration{});
            Migrator m;
            Migrations::registerIn(m);
            // The second argument names the last migration to apply, so the file stops at an older
            // version although the full set is registered.
            m.migrate(pool, kIdentifiers[applied - 1]);
            pool.write([&](DatabaseConnection& db) { insertRowsAt(db, applied); });
        }
        // Confirms the starting point: had the migrator run past its target, the checks below
        // would pass without testing any step forward.
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM schema_migrations"),
                  std::vector<std::string>{std::to_string(applied)});
        migrateAll(path);
        // An upgraded file must match a new one line for line, column order included.
        EXPECT_EQ(VelmoraTest::schemaLines(path), expectedSchema());
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT identifier FROM schema_migrations ORDER BY rowid"),
                  kIdentifiers);
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT abs_path FROM track"),
                  std::vector<std::string>{"/m/a.mp3"});
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT title FROM metadata"),
                  std::vector<std::string>{"Song"});
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT value FROM setting"), std::vector<std::string>{"v"});
        // Columns added on the way forward stay NULL for old rows; migrating does not compute
        // values for them. With applied = 4 the loudness column arrives during migrateAll and
        // reads "NULL", while with applied = 5 it already held -9.5 and must keep it.
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT loudness_lufs FROM metadata"),
                  std::vector<std::string>{applied >= 5 ? "-9.5" : "NULL"});
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT beats_json FROM metadata"),
                  std::vector<std::string>{applied >= 7 ? "[0.25]" : "NULL"});
        // The table comes with the third migration, so a file starting at 1 or 2 gets it empty,
        // and a later one must keep its single row. The two log counts below follow the same
        // pattern with 4 and 8.
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM fingerprint"),
                  std::vector<std::string>{applied >= 3 ? "1" : "0"});
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM action_log"),
                  std::vector<std::string>{applied >= 4 ? "1" : "0"});
        EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM tag_write_log"),
                  std::vector<std::string>{applied >= 8 ? "1" : "0"});
    }
}

TEST(Migrations, AFailingMigrationRollsBackAndIsRetriedOnTheNextOpen) {
    VelmoraTest::TempDir dir;
    const auto path = dir / "library.sqlite";
    {
        DatabasePool pool(path.string(), DatabasePool::Configuration{});
        Migrator m;
        Migrations::registerIn(m);
        // Stops just ahead of "v3-dedup", so that it is the next migration to run.
        m.migrate(pool, "v2-full-analysis");
    }
    // A table altered by hand makes "v3-dedup" fail half-way through.
    VelmoraTest::runSQL(path, "CREATE TABLE dedup_suppression (x TEXT)");
    // The leftover table takes a name that "v3-dedup" needs for its own, so that migration throws,
    // and the error must reach the caller instead of being swallowed.
    EXPECT_THROW(migrateAll(path), DatabaseError);
    // The failed migration must not be recorded, or the next open would skip it and leave its
    // tables out for good.
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT identifier FROM schema_migrations ORDER BY rowid"),
              (std::vector<std::string>{"v1", "v2-full-analysis"}));
    // fingerprint, name_key and the bucket index belong to the failed migration and must be rolled
    // back with it; otherwise the retry would collide with its own leftovers. action_log belongs
    // to "v4-action-log", so its absence shows that the migrator stopped at the failure and did
    // not go on.
    EXPECT_TRUE(VelmoraTest::querySQL(path,
                                      "SELECT name FROM sqlite_master WHERE name IN "
                                      "('fingerprint','name_key','action_log','idx_fingerprint_bucket')")
                    .empty());
    // The column that "v3-dedup" adds to the existing track table has to be undone as well, not
    // just the new tables. A second attempt to add it would fail with a duplicate column name.
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT count(*) FROM pragma_table_info('track') WHERE name = "
                                          "'moved_destination'"),
              std::vector<std::string>{"0"});
    // The blocking table was created before the failed attempt, so the rollback leaves it in place
    // and it has to be dropped by hand. After that an ordinary migrateAll picks up at "v3-dedup"
    // and must reach the same schema as a new database.
    VelmoraTest::runSQL(path, "DROP TABLE dedup_suppression");
    migrateAll(path);
    EXPECT_EQ(VelmoraTest::schemaLines(path), expectedSchema());
}

} // namespace
