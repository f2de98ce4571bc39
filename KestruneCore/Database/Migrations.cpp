/*
 * Builds the library's SQLite schema as eleven named steps, v1 to v11, which registerIn hands to a
 * Migrator; the steps themselves run later, each on the connection passed to it. Later steps build
 * on the tables of earlier ones: v2 widens the metadata table that v1 creates, v3 refers to track,
 * and v10 fills its new table from existing track rows. A schema change therefore goes in as a
 * further step at the end. Steps share no state but the database.
 */
#include "KestruneCore/Database/Migrations.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Database/Migrator.h"

namespace KestruneCore {

namespace {

// Added columns are nullable and have no default; the order is the physical column order.
void addColumns(DatabaseConnection& db, const char* table,
                const std::vector<std::pair<const char*, const char*>>& columns) {
    // One statement per column, because ALTER TABLE in SQLite adds a single column at a time.
    // Table, column and type cannot be bound as parameters, so they are pasted into the text and
    // must stay fixed literals: {"beats_json", "TEXT"} on metadata runs "ALTER TABLE metadata ADD
    // COLUMN beats_json TEXT".
    for (const auto& [name, type] : columns)
        db.executeScript(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, name, type));
}

// With foreign keys enforced, deletes cascade down two levels: removing a source removes its
// tracks, and each removed track takes its metadata row along. The UNIQUE rule covers path, size
// and mtime together, so one path may hold two rows, say with sizes 100 and 120, when a file has
// changed.
void v1(DatabaseConnection& db) {
    db.executeScript(R"sql(
CREATE TABLE source (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  bookmark_data BLOB NOT NULL,
  added_at TEXT NOT NULL,
  last_scan_at TEXT,
  kind TEXT NOT NULL
);
CREATE TABLE track (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES source ON DELETE CASCADE,
  abs_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  mtime TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  status TEXT NOT NULL,
  UNIQUE (abs_path, file_size, mtime)
);
CREATE INDEX idx_track_source ON track (source_id);
CREATE INDEX idx_track_path ON track (abs_path);
CREATE TABLE metadata (
  track_id TEXT PRIMARY KEY REFERENCES track ON DELETE CASCADE,
  analyzer_version INTEGER NOT NULL,
  codec TEXT,
  sample_rate INTEGER,
  channels INTEGER,
  bit_depth INTEGER,
  declared_bitrate INTEGER,
  duration_seconds DOUBLE,
  title TEXT,
  artist TEXT,
  album TEXT,
  year INTEGER,
  genre TEXT,
  tagged_bpm DOUBLE,
  tagged_key TEXT,
  extracted_at TEXT NOT NULL
);
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql");
}

// Rows written before this step read NULL in the new columns, the same as a value that was not
// found. Columns added later, such as loudness_lufs, land after key_analyzer_version, while
// MetadataRecord declares them before encoder_string; reads must therefore go by column name, not
// by position.
void v2FullAnalysis(DatabaseConnection& db) {
    addColumns(db, "metadata",
               {{"spectral_cutoff_hz", "INTEGER"},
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
                {"key_analyzer_version", "INTEGER"}});
}

// Fingerprints and name keys are keyed by track, at most one of each, and go when the track goes.
// A suppression holds its track ids as JSON text with no foreign key, so it outlasts those tracks.
// Its index on kind and signature is for lookup and does not stop duplicates.
void v3Dedup(DatabaseConnection& db) {
    db.executeScript(R"sql(
CREATE TABLE fingerprint (
  track_id TEXT PRIMARY KEY REFERENCES track ON DELETE CASCADE,
  analyzer_version INTEGER NOT NULL,
  duration_seconds DOUBLE NOT NULL,
  sample_rate_hz INTEGER NOT NULL,
  hash_count INTEGER NOT NULL,
  hash_bucket INTEGER NOT NULL,
  hash_data BLOB NOT NULL,
  computed_at TEXT NOT NULL
);
CREATE INDEX idx_fingerprint_bucket ON fingerprint (hash_bucket);
CREATE TABLE name_key (
  track_id TEXT PRIMARY KEY REFERENCES track ON DELETE CASCADE,
  normalized TEXT NOT NULL
);
CREATE INDEX idx_name_key_normalized ON name_key (normalized);
CREATE TABLE dedup_suppression (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  signature TEXT NOT NULL,
  track_ids_json TEXT NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_dedup_signature ON dedup_suppression (kind, signature);
)sql");
    // Both stay NULL on existing tracks.
    addColumns(db, "track", {{"moved_destination", "TEXT"}, {"trashed_at", "TEXT"}});
}

// track_id has no REFERENCES clause, so log entries remain after their track row is deleted.
void v4ActionLog(DatabaseConnection& db) {
    db.executeScript(R"sql(
CREATE TABLE action_log (
  id TEXT PRIMARY KEY,
  action TEXT NOT NULL,
  track_id TEXT NOT NULL,
  original_path TEXT NOT NULL,
  destination TEXT,
  performed_at TEXT NOT NULL,
  batch_id TEXT NOT NULL
);
CREATE INDEX idx_action_log_batch ON action_log (batch_id);
CREATE INDEX idx_action_log_track ON action_log (track_id);
)sql");
}

// Entries are tied to a file by its URL, not to a track row. The created_at default comes from
// SQLite as "2024-03-05 14:07:09" in UTC, which is not the form libraryDateText writes.
void v8TagWriteLog(DatabaseConnection& db) {
    db.executeScript(R"sql(
CREATE TABLE tag_write_log (
  id TEXT PRIMARY KEY,
  file_url TEXT NOT NULL,
  written_at DATETIME NOT NULL,
  changed_fields_json TEXT NOT NULL,
  backup_path TEXT NOT NULL,
  pre_audio_sha256 TEXT NOT NULL,
  post_audio_sha256 TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_tag_write_log_written_at ON tag_write_log (written_at);
CREATE INDEX idx_tag_write_log_file_url ON tag_write_log (file_url);
)sql");
}

// As in the action log, track_id is a plain value, so a rename stays recorded once its track is
// gone.
void v9RenameLog(DatabaseConnection& db) {
    db.executeScript(R"sql(
CREATE TABLE rename_log (
  id TEXT PRIMARY KEY,
  track_id TEXT NOT NULL,
  old_path TEXT NOT NULL,
  new_path TEXT NOT NULL,
  renamed_at DATETIME NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_rename_log_renamed_at ON rename_log (renamed_at);
CREATE INDEX idx_rename_log_track_id ON rename_log (track_id);
)sql");
}

// Every existing track is listed by the folder that holds its row.
void v10TrackListing(DatabaseConnection& db) {
    // The copy yields one listing per track, since a track row names a single source: three tracks
    // in one folder and two in another give five rows. The primary key starts with source_id, so
    // finding the folders of a track needs the separate index. Deleting the folder named in
    // track.source_id cascades through the track row and also drops that track's listings under
    // other folders.
    db.executeScript(R"sql(
CREATE TABLE track_listing (
  source_id TEXT NOT NULL REFERENCES source ON DELETE CASCADE,
  track_id TEXT NOT NULL REFERENCES track ON DELETE CASCADE,
  PRIMARY KEY (source_id, track_id)
);
CREATE INDEX idx_track_listing_track ON track_listing (track_id);
INSERT INTO track_listing (source_id, track_id) SELECT source_id, id FROM track;
)sql");
}

} // namespace

// The order of these calls matches what the steps need, with each table created before a step that
// alters or reads it.
void Migrations::registerIn(Migrator& migrator) {
    migrator.registerMigration("v1", v1);
    migrator.registerMigration("v2-full-analysis", v2FullAnalysis);
    migrator.registerMigration("v3-dedup", v3Dedup);
    migrator.registerMigration("v4-action-log", v4ActionLog);
    migrator.registerMigration("v5-loudness", [](DatabaseConnection& db) {
        addColumns(db, "metadata", {{"loudness_lufs", "DOUBLE"}, {"true_peak_dbtp", "DOUBLE"}});
    });
    migrator.registerMigration("v6-beat-grid", [](DatabaseConnection& db) {
        addColumns(db, "metadata", {{"beat_one_seconds", "DOUBLE"}});
    });
    migrator.registerMigration("v7-beats", [](DatabaseConnection& db) {
        // NULL stands both for a track without beat analysis and for an empty beat list, as
        // beatsJSONText gives no text for the latter.
        addColumns(db, "metadata", {{"beats_json", "TEXT"}});
    });
    migrator.registerMigration("v8-tag-write-log", v8TagWriteLog);
    migrator.registerMigration("v9-rename-log", v9RenameLog);
    migrator.registerMigration("v10-track-listing", v10TrackListing);
    // The display spectrum was kept in memory only: after a restart or a rescan the chart was gone.
    migrator.registerMigration("v11-spectrum", [](DatabaseConnection& db) {
        // Tracks analysed earlier hold NULL here, which reads back as an empty spectrum until they
        // are stored again with points.
        addColumns(db, "metadata", {{"spectrum_points", "BLOB"}});
    });
}

} // namespace KestruneCore
