#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Database/DatabaseValue.h"
#include "KestruneCore/Database/Row.h"
#include "KestruneCore/Database/Statement.h"
#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/Date.h"

namespace KestruneCore {

// Rows of the library tables. Fields are named after their columns and are written in
// declaration order; saveRecord (Record.h) stores them. Building a record never fails.
// Each record's `Column` is the one place that spells its table's column names: the records, the
// row decoders and the repositories' SQL all take them from there. (Migrations keep their own
// text: a shipped migration never changes.)

// The one date text of the library tables: "2024-03-05T14:07:09.123Z" (UTC, milliseconds).
std::string libraryDateText(KestruneSupport::Date date);
// Accepts only ISO 8601 with fractional seconds; text without them does not parse.
std::optional<KestruneSupport::Date> parseLibraryDate(std::string_view text);
// The 36-character identifier text in either case (what UUID::parse accepts), without the
// per-byte string conversions: large reads parse two identifiers per row.
std::optional<KestruneSupport::UUID> parseIdentifier(std::string_view text);
// The fallbacks of row decoding: the parsed value, else a fresh random id or the current time.
KestruneSupport::UUID identifierOrRandom(std::string_view text);
KestruneSupport::Date libraryDateOrNow(std::string_view text);
// The identifier texts of `ids`, as the arguments of an IN list.
StatementArguments identifierArguments(std::span<const KestruneSupport::UUID> ids);

struct SourceRecord {
    static constexpr const char* databaseTableName = "source";
    struct Column {
        static constexpr const char* id = "id";
        static constexpr const char* displayName = "display_name";
        static constexpr const char* bookmarkData = "bookmark_data";
        static constexpr const char* addedAt = "added_at";
        static constexpr const char* lastScanAt = "last_scan_at";
        static constexpr const char* kind = "kind";
    };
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
    struct Column {
        static constexpr const char* id = "id";
        static constexpr const char* sourceID = "source_id";
        static constexpr const char* absPath = "abs_path";
        static constexpr const char* fileSize = "file_size";
        static constexpr const char* mtime = "mtime";
        static constexpr const char* lastSeenAt = "last_seen_at";
        static constexpr const char* status = "status";
        // Written by file actions only; saving a record keeps them.
        static constexpr const char* movedDestination = "moved_destination";
        static constexpr const char* trashedAt = "trashed_at";
    };
    // The values of `status`.
    struct Status {
        static constexpr const char* present = "present";
        static constexpr const char* failed = "failed";
        static constexpr const char* movedReview = "moved_review";
        static constexpr const char* trashed = "trashed";
        static constexpr const char* copied = "copied";
    };
    static const std::vector<const char*>& columns();

    std::string id;
    std::string source_id;
    std::string abs_path;
    std::int64_t file_size = 0;
    std::string mtime;
    std::string last_seen_at;
    std::string status;

    TrackRecord() = default;
    TrackRecord(std::string id, const Track& track, KestruneSupport::Date lastSeenAt, std::string status);
    StatementArguments encode() const;
    static TrackRecord decode(const Row& row);

    bool operator==(const TrackRecord&) const = default;
};

struct MetadataRecord {
    static constexpr const char* databaseTableName = "metadata";
    struct Column {
        static constexpr const char* trackID = "track_id";
        static constexpr const char* analyzerVersion = "analyzer_version";
        static constexpr const char* codec = "codec";
        static constexpr const char* sampleRate = "sample_rate";
        static constexpr const char* channels = "channels";
        static constexpr const char* bitDepth = "bit_depth";
        static constexpr const char* declaredBitrate = "declared_bitrate";
        static constexpr const char* durationSeconds = "duration_seconds";
        static constexpr const char* title = "title";
        static constexpr const char* artist = "artist";
        static constexpr const char* album = "album";
        static constexpr const char* year = "year";
        static constexpr const char* genre = "genre";
        static constexpr const char* taggedBPM = "tagged_bpm";
        static constexpr const char* taggedKey = "tagged_key";
        static constexpr const char* extractedAt = "extracted_at";
        static constexpr const char* spectralCutoffHz = "spectral_cutoff_hz";
        static constexpr const char* spectralPeakDB = "spectral_peak_db";
        static constexpr const char* spectralNoiseFloorDB = "spectral_noise_floor_db";
        static constexpr const char* spectralConfidence = "spectral_confidence";
        static constexpr const char* bpm = "bpm";
        static constexpr const char* bpmConfidence = "bpm_confidence";
        static constexpr const char* tempoStability = "tempo_stability";
        static constexpr const char* tempoStddev = "tempo_stddev";
        static constexpr const char* keyRoot = "key_root";
        static constexpr const char* keyMode = "key_mode";
        static constexpr const char* keyConfidence = "key_confidence";
        static constexpr const char* keyCorrelation = "key_correlation";
        static constexpr const char* keyTuningCents = "key_tuning_cents";
        static constexpr const char* loudnessLUFS = "loudness_lufs";
        static constexpr const char* truePeakDBTP = "true_peak_dbtp";
        static constexpr const char* beatOneSeconds = "beat_one_seconds";
        static constexpr const char* beatsJSON = "beats_json";
        static constexpr const char* encoderString = "encoder_string";
        static constexpr const char* encoderVBRMethod = "encoder_vbr_method";
        static constexpr const char* encoderLowpassHz = "encoder_lowpass_hz";
        static constexpr const char* encoderABRTargetKbps = "encoder_abr_target_kbps";
        static constexpr const char* encoderPreset = "encoder_preset";
        static constexpr const char* aacProfile = "aac_profile";
        static constexpr const char* encoderTotalFrames = "encoder_total_frames";
        static constexpr const char* encoderTotalBytes = "encoder_total_bytes";
        static constexpr const char* grade = "grade";
        static constexpr const char* transcodeSuspected = "transcode_suspected";
        static constexpr const char* qualityNotesJSON = "quality_notes_json";
        static constexpr const char* failureReason = "failure_reason";
        static constexpr const char* spectralAnalyzerVersion = "spectral_analyzer_version";
        static constexpr const char* bpmAnalyzerVersion = "bpm_analyzer_version";
        static constexpr const char* keyAnalyzerVersion = "key_analyzer_version";
        static constexpr const char* spectrumPoints = "spectrum_points";
    };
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
    std::optional<std::vector<std::uint8_t>> spectrum_points;

    MetadataRecord() = default;
    MetadataRecord(std::string trackID, const Track& track, KestruneSupport::Date extractedAt);
    StatementArguments encode() const;
    static MetadataRecord decode(const Row& row);

    bool operator==(const MetadataRecord&) const = default;
};

struct FingerprintRecord {
    static constexpr const char* databaseTableName = "fingerprint";
    struct Column {
        static constexpr const char* trackID = "track_id";
        static constexpr const char* analyzerVersion = "analyzer_version";
        static constexpr const char* durationSeconds = "duration_seconds";
        static constexpr const char* sampleRateHz = "sample_rate_hz";
        static constexpr const char* hashCount = "hash_count";
        static constexpr const char* hashBucket = "hash_bucket";
        static constexpr const char* hashData = "hash_data";
        static constexpr const char* computedAt = "computed_at";
    };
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
    FingerprintRecord(std::string trackID, const Fingerprint& fingerprint, KestruneSupport::Date computedAt);
    StatementArguments encode() const;
    static FingerprintRecord decode(const Row& row);
    // The track and its print straight from a statement's row of this table, without a Row: the
    // duplicate finder reads every print. nullopt for a row that cannot be one (an unusable track
    // id, hash data that is not a blob, a missing number).
    struct Stored {
        KestruneSupport::UUID trackID;
        Fingerprint fingerprint;
    };
    static std::optional<Stored> read(const Statement& row);

    bool operator==(const FingerprintRecord&) const = default;
};

// Which folders list a track: a file inside several added folders (a library folder that is also a
// duplicate-finder folder) is one track row listed by each of them.
struct TrackListingRecord {
    static constexpr const char* databaseTableName = "track_listing";
    struct Column {
        static constexpr const char* sourceID = "source_id";
        static constexpr const char* trackID = "track_id";
    };
};

struct NameKeyRecord {
    static constexpr const char* databaseTableName = "name_key";
    struct Column {
        static constexpr const char* trackID = "track_id";
        static constexpr const char* normalized = "normalized";
    };
    static const std::vector<const char*>& columns();

    std::string track_id;
    std::string normalized;

    NameKeyRecord() = default;
    NameKeyRecord(std::string trackID, std::string normalized);
    StatementArguments encode() const;
    static NameKeyRecord decode(const Row& row);

    bool operator==(const NameKeyRecord&) const = default;
};

// A duplicate group the user dismissed, by its signature.
struct SuppressionRecord {
    static constexpr const char* databaseTableName = "dedup_suppression";
    struct Column {
        static constexpr const char* id = "id";
        static constexpr const char* kind = "kind";
        static constexpr const char* signature = "signature";
        static constexpr const char* trackIDsJSON = "track_ids_json";
        static constexpr const char* reason = "reason";
        static constexpr const char* createdAt = "created_at";
    };
    static const std::vector<const char*>& columns();

    std::string id;
    std::string kind;
    std::string signature;
    std::string track_ids_json;
    std::optional<std::string> reason;
    std::string created_at;

    SuppressionRecord() = default;
    // A new row with a fresh id.
    SuppressionRecord(std::string kind, std::string signature,
                      const std::vector<KestruneSupport::UUID>& trackIDs, std::optional<std::string> reason,
                      KestruneSupport::Date createdAt);
    StatementArguments encode() const;

    bool operator==(const SuppressionRecord&) const = default;
};

// One file of a file action (move to review, copy, trash), in the action log.
struct ActionLogRecord {
    static constexpr const char* databaseTableName = "action_log";
    struct Column {
        static constexpr const char* id = "id";
        static constexpr const char* action = "action";
        static constexpr const char* trackID = "track_id";
        static constexpr const char* originalPath = "original_path";
        static constexpr const char* destination = "destination";
        static constexpr const char* performedAt = "performed_at";
        static constexpr const char* batchID = "batch_id";
    };
    // The values of `action`.
    struct Action {
        static constexpr const char* moveReview = "move-review";
        static constexpr const char* copyFolder = "copy-folder";
        static constexpr const char* trash = "trash";
    };
    static const std::vector<const char*>& columns();

    std::string id;
    std::string action;
    std::string track_id;
    std::string original_path;
    std::optional<std::string> destination;
    std::string performed_at;
    std::string batch_id;

    StatementArguments encode() const;

    bool operator==(const ActionLogRecord&) const = default;
};

// JSON texts of the two list columns; nullopt for an empty list or one that cannot be encoded
// (a non-finite number, text that is not UTF-8).
std::optional<std::string> beatsJSONText(const std::vector<double>& beats);
std::optional<std::string> qualityNotesJSONText(const std::vector<std::string>& notes);
// The lists back from those texts; an empty list for no text or text that is not such a list.
std::vector<double> beatsFromJSONText(std::string_view text);
std::vector<std::string> qualityNotesFromJSONText(std::string_view text);

// The display spectrum as stored: each point's frequency and level, little-endian IEEE doubles,
// so that a track reads back exactly as it was analysed. nullopt for no points; an empty list for
// no blob or one whose length is no whole number of points.
std::optional<std::vector<std::uint8_t>> spectrumBlob(const std::vector<SpectrumPoint>& points);
std::vector<SpectrumPoint> spectrumFromBlob(std::span<const std::uint8_t> blob);

// Tracks from the rows of `track` joined with `metadata` (all columns of both, the track's first),
// read straight from the statement: a large library is read without building a Row per track.
// Values of another storage class than their column's read as absent; unusable texts fall back
// as in the records (a fresh id, the current time, no value).
class JoinedTrackReader {
public:
    // Resolves the column positions once, from the statement's layout.
    explicit JoinedTrackReader(const ColumnLayout& layout);
    ~JoinedTrackReader();
    JoinedTrackReader(JoinedTrackReader&&) noexcept;
    JoinedTrackReader& operator=(JoinedTrackReader&&) noexcept;

    // Fills `track` from the current row; false for a row whose file identity cannot be rebuilt (a
    // path that is not text, a size that is not an integer).
    bool read(const Statement& row, Track& track) const;

    // The two halves of read(), for reads that take the two tables one after the other: the track
    // row's ids and file identity (nullopt as above), and the analysis of its metadata row.
    struct Identity {
        KestruneSupport::UUID id;
        KestruneSupport::UUID sourceID;
        FileFingerprint fingerprint;
    };
    std::optional<Identity> readIdentity(const Statement& row) const;
    void readMetadata(const Statement& row, Track& track) const;
    // The metadata columns readMetadata uses, the track id first: a read selects these, not the
    // table's bookkeeping (versions, times).
    static const std::vector<const char*>& metadataColumnsRead();

private:
    struct Positions;
    std::unique_ptr<const Positions> positions_;
};

} // namespace KestruneCore
