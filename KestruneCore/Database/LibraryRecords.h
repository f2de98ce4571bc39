#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Database/DatabaseValue.h"
#include "KestruneCore/Database/Row.h"
#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Support/Date.h"

namespace KestruneCore {

// Rows of the library tables. Fields are named after their columns and are written in
// declaration order; saveRecord (Record.h) stores them. Building a record never fails.

// The one date text of the library tables: "2024-03-05T14:07:09.123Z" (UTC, milliseconds).
std::string libraryDateText(Date date);
// Accepts only ISO 8601 with fractional seconds; text without them does not parse.
std::optional<Date> parseLibraryDate(std::string_view text);
// The 36-character identifier text in either case (what UUID::parse accepts), without the
// per-byte string conversions: large reads parse two identifiers per row.
std::optional<UUID> parseIdentifier(std::string_view text);
// The fallbacks of row decoding: the parsed value, else a fresh random id or the current time.
UUID identifierOrRandom(std::string_view text);
Date libraryDateOrNow(std::string_view text);

struct SourceRecord {
    static constexpr const char* databaseTableName = "source";
    static const std::vector<const char*>& columns();

    std::string id;
    std::string display_name;
    std::vector<std::uint8_t> bookmark_data;
    std::string added_at;
    std::optional<std::string> last_scan_at;
    std::string kind;

    SourceRecord() = default;
    explicit SourceRecord(const Source& source);
    StatementArguments encode() const;
    // Throws RowDecodingError when a non-optional column is missing or NULL.
    static SourceRecord decode(const Row& row);
    // Unusable texts fall back: a fresh id, the current time, no scan date, kind `source`.
    Source toDomain() const;

    bool operator==(const SourceRecord&) const = default;
};

struct TrackRecord {
    static constexpr const char* databaseTableName = "track";
    static const std::vector<const char*>& columns();

    std::string id;
    std::string source_id;
    std::string abs_path;
    std::int64_t file_size = 0;
    std::string mtime;
    std::string last_seen_at;
    std::string status;

    TrackRecord() = default;
    TrackRecord(std::string id, const Track& track, Date lastSeenAt, std::string status);
    StatementArguments encode() const;
    static TrackRecord decode(const Row& row);

    bool operator==(const TrackRecord&) const = default;
};

struct MetadataRecord {
    static constexpr const char* databaseTableName = "metadata";
    static const std::vector<const char*>& columns();

    std::string track_id;
    std::int64_t analyzer_version = 0;
    std::optional<std::string> codec;
    std::optional<std::int64_t> sample_rate;
    std::optional<std::int64_t> channels;
    std::optional<std::int64_t> bit_depth;
    std::optional<std::int64_t> declared_bitrate;
    std::optional<double> duration_seconds;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::int64_t> year;
    std::optional<std::string> genre;
    std::optional<double> tagged_bpm;
    std::optional<std::string> tagged_key;
    std::string extracted_at;
    std::optional<std::int64_t> spectral_cutoff_hz;
    std::optional<double> spectral_peak_db;
    std::optional<double> spectral_noise_floor_db;
    std::optional<std::string> spectral_confidence;
    std::optional<double> bpm;
    std::optional<std::string> bpm_confidence;
    std::optional<std::string> tempo_stability;
    std::optional<double> tempo_stddev;
    std::optional<std::int64_t> key_root;
    std::optional<std::string> key_mode;
    std::optional<std::string> key_confidence;
    std::optional<double> key_correlation;
    std::optional<double> key_tuning_cents;
    std::optional<double> loudness_lufs;
    std::optional<double> true_peak_dbtp;
    std::optional<double> beat_one_seconds;
    std::optional<std::string> beats_json;
    std::optional<std::string> encoder_string;
    std::optional<std::int64_t> encoder_vbr_method;
    std::optional<std::int64_t> encoder_lowpass_hz;
    std::optional<std::int64_t> encoder_abr_target_kbps;
    std::optional<std::string> encoder_preset;
    std::optional<std::string> aac_profile;
    std::optional<std::int64_t> encoder_total_frames;
    std::optional<std::int64_t> encoder_total_bytes;
    std::optional<std::string> grade;
    std::optional<std::int64_t> transcode_suspected;
    std::optional<std::string> quality_notes_json;
    std::optional<std::string> failure_reason;
    std::optional<std::int64_t> spectral_analyzer_version;
    std::optional<std::int64_t> bpm_analyzer_version;
    std::optional<std::int64_t> key_analyzer_version;

    MetadataRecord() = default;
    MetadataRecord(std::string trackID, const Track& track, Date extractedAt);
    StatementArguments encode() const;
    static MetadataRecord decode(const Row& row);

    bool operator==(const MetadataRecord&) const = default;
};

struct FingerprintRecord {
    static constexpr const char* databaseTableName = "fingerprint";
    static const std::vector<const char*>& columns();

    std::string track_id;
    std::int64_t analyzer_version = 0;
    double duration_seconds = 0;
    std::int64_t sample_rate_hz = 0;
    std::int64_t hash_count = 0;
    std::int64_t hash_bucket = 0;
    std::vector<std::uint8_t> hash_data;
    std::string computed_at;

    FingerprintRecord() = default;
    FingerprintRecord(std::string trackID, const Fingerprint& fingerprint, Date computedAt);
    StatementArguments encode() const;
    static FingerprintRecord decode(const Row& row);

    bool operator==(const FingerprintRecord&) const = default;
};

struct NameKeyRecord {
    static constexpr const char* databaseTableName = "name_key";
    static const std::vector<const char*>& columns();

    std::string track_id;
    std::string normalized;

    NameKeyRecord() = default;
    NameKeyRecord(std::string trackID, std::string normalized);
    StatementArguments encode() const;
    static NameKeyRecord decode(const Row& row);

    bool operator==(const NameKeyRecord&) const = default;
};

// JSON texts of the two list columns; nullopt for an empty list or one that cannot be encoded
// (a non-finite number, text that is not UTF-8).
std::optional<std::string> beatsJSONText(const std::vector<double>& beats);
std::optional<std::string> qualityNotesJSONText(const std::vector<std::string>& notes);

} // namespace KestruneCore
