#include "KestruneCore/Database/LibraryRecords.h"

#include <cmath>

#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Support/Json.h"

namespace KestruneCore {

std::string libraryDateText(Date date) {
    return formatISO8601Milliseconds(date);
}

std::optional<Date> parseLibraryDate(std::string_view text) {
    // "yyyy-MM-ddTHH:mm:ss.S…" then a zone designator: the fraction must be there.
    if (text.size() < 22 || text[10] != 'T' || text[19] != '.')
        return std::nullopt;
    return parseISO8601(text);
}

std::optional<UUID> parseIdentifier(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            const char c = text[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                return std::nullopt;
            value = value * 16 + digit;
        }
        id.bytes[byte++] = static_cast<std::uint8_t>(value);
    }
    return id;
}

UUID identifierOrRandom(std::string_view text) {
    if (auto id = parseIdentifier(text))
        return *id;
    return UUID::random();
}

Date libraryDateOrNow(std::string_view text) {
    if (auto date = parseLibraryDate(text))
        return *date;
    return Date::now();
}

namespace {

template <typename T> DatabaseValue opt(const std::optional<T>& v) {
    return databaseValue(v);
}

template <typename E> std::optional<std::string> rawText(const std::optional<E>& v) {
    if (!v)
        return std::nullopt;
    return toString(*v);
}

} // namespace

std::optional<std::string> beatsJSONText(const std::vector<double>& beats) {
    if (beats.empty())
        return std::nullopt;
    for (double b : beats)
        if (!std::isfinite(b))
            return std::nullopt;
    try {
        return Json(beats).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> qualityNotesJSONText(const std::vector<std::string>& notes) {
    if (notes.empty())
        return std::nullopt;
    try {
        return Json(notes).dump(); // throws on text that is not UTF-8
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// MARK: source

const std::vector<const char*>& SourceRecord::columns() {
    static const std::vector<const char*> c = {"id",       "display_name", "bookmark_data",
                                               "added_at", "last_scan_at", "kind"};
    return c;
}

SourceRecord::SourceRecord(const Source& s)
    : id(s.id.uuidString()), display_name(s.displayName), bookmark_data(s.bookmarkData),
      added_at(libraryDateText(s.addedAt)),
      last_scan_at(s.lastScanAt ? std::optional<std::string>(libraryDateText(*s.lastScanAt)) : std::nullopt),
      kind(toString(s.kind)) {}

StatementArguments SourceRecord::encode() const {
    return {id, display_name, bookmark_data, added_at, opt(last_scan_at), kind};
}

SourceRecord SourceRecord::decode(const Row& row) {
    SourceRecord r;
    r.id = row.requireText("id");
    r.display_name = row.requireText("display_name");
    r.bookmark_data = row.requireBlob("bookmark_data");
    r.added_at = row.requireText("added_at");
    r.last_scan_at = row.text("last_scan_at");
    r.kind = row.requireText("kind");
    return r;
}

Source SourceRecord::toDomain() const {
    Source s;
    s.id = identifierOrRandom(id);
    s.displayName = display_name;
    s.bookmarkData = bookmark_data;
    s.addedAt = libraryDateOrNow(added_at);
    if (last_scan_at)
        s.lastScanAt = parseLibraryDate(*last_scan_at);
    s.kind = sourceKindFromString(kind).value_or(SourceKind::source);
    return s;
}

// MARK: track

const std::vector<const char*>& TrackRecord::columns() {
    static const std::vector<const char*> c = {"id",    "source_id",    "abs_path", "file_size",
                                               "mtime", "last_seen_at", "status"};
    return c;
}

TrackRecord::TrackRecord(std::string id_, const Track& track, Date lastSeenAt, std::string status_)
    : id(std::move(id_)), source_id(track.sourceID.uuidString()), abs_path(track.fingerprint.absolutePath),
      file_size(track.fingerprint.size), mtime(libraryDateText(track.fingerprint.mtime)),
      last_seen_at(libraryDateText(lastSeenAt)), status(std::move(status_)) {}

StatementArguments TrackRecord::encode() const {
    return {id, source_id, abs_path, file_size, mtime, last_seen_at, status};
}

TrackRecord TrackRecord::decode(const Row& row) {
    TrackRecord r;
    r.id = row.requireText("id");
    r.source_id = row.requireText("source_id");
    r.abs_path = row.requireText("abs_path");
    r.file_size = row.requireInteger("file_size");
    r.mtime = row.requireText("mtime");
    r.last_seen_at = row.requireText("last_seen_at");
    r.status = row.requireText("status");
    return r;
}

// MARK: metadata

const std::vector<const char*>& MetadataRecord::columns() {
    static const std::vector<const char*> c = {"track_id",
                                               "analyzer_version",
                                               "codec",
                                               "sample_rate",
                                               "channels",
                                               "bit_depth",
                                               "declared_bitrate",
                                               "duration_seconds",
                                               "title",
                                               "artist",
                                               "album",
                                               "year",
                                               "genre",
                                               "tagged_bpm",
                                               "tagged_key",
                                               "extracted_at",
                                               "spectral_cutoff_hz",
                                               "spectral_peak_db",
                                               "spectral_noise_floor_db",
                                               "spectral_confidence",
                                               "bpm",
                                               "bpm_confidence",
                                               "tempo_stability",
                                               "tempo_stddev",
                                               "key_root",
                                               "key_mode",
                                               "key_confidence",
                                               "key_correlation",
                                               "key_tuning_cents",
                                               "loudness_lufs",
                                               "true_peak_dbtp",
                                               "beat_one_seconds",
                                               "beats_json",
                                               "encoder_string",
                                               "encoder_vbr_method",
                                               "encoder_lowpass_hz",
                                               "encoder_abr_target_kbps",
                                               "encoder_preset",
                                               "aac_profile",
                                               "encoder_total_frames",
                                               "encoder_total_bytes",
                                               "grade",
                                               "transcode_suspected",
                                               "quality_notes_json",
                                               "failure_reason",
                                               "spectral_analyzer_version",
                                               "bpm_analyzer_version",
                                               "key_analyzer_version"};
    return c;
}

MetadataRecord::MetadataRecord(std::string trackID, const Track& t, Date extractedAt) {
    track_id = std::move(trackID);
    analyzer_version = AnalyzerVersions::metadata;
    codec = rawText(t.codec);
    sample_rate = t.sampleRate;
    channels = t.channels;
    bit_depth = t.bitDepth;
    declared_bitrate = t.declaredBitrateKbps;
    duration_seconds = t.duration;
    title = t.tags.title;
    artist = t.tags.artist;
    album = t.tags.album;
    year = t.tags.year;
    genre = t.tags.genre;
    tagged_bpm = t.tags.taggedBPM;
    tagged_key = t.tags.taggedKey;
    extracted_at = libraryDateText(extractedAt);
    spectral_cutoff_hz = t.spectralCutoffHz;
    spectral_peak_db = t.spectralPeakDB;
    spectral_noise_floor_db = t.spectralNoiseFloorDB;
    spectral_confidence = rawText(t.spectralConfidence);
    bpm = t.bpm;
    bpm_confidence = rawText(t.bpmConfidence);
    tempo_stability = rawText(t.tempoStability);
    tempo_stddev = t.tempoStddev;
    if (t.key) {
        key_root = t.key->root();
        key_mode = toString(t.key->mode());
    }
    key_confidence = rawText(t.keyConfidence);
    key_correlation = t.keyCorrelation;
    key_tuning_cents = t.keyTuningCents;
    loudness_lufs = t.loudnessLUFS;
    true_peak_dbtp = t.truePeakDBTP;
    beat_one_seconds = t.beatOneSeconds;
    beats_json = beatsJSONText(t.beats);
    if (const auto& e = t.encoderInfo) {
        encoder_string = e->encoderString;
        encoder_vbr_method = rawValue(e->vbrMethod);
        encoder_lowpass_hz = e->lowpassHz;
        encoder_abr_target_kbps = e->abrTargetKbps;
        encoder_preset = e->presetName;
        aac_profile = rawText(e->aacProfile);
        encoder_total_frames = e->totalFrames;
        encoder_total_bytes = e->totalBytes;
    }
    grade = rawText(t.grade);
    transcode_suspected = t.transcodeSuspected ? 1 : 0;
    quality_notes_json = qualityNotesJSONText(t.qualityNotes);
    failure_reason = t.failureReason;
    if (t.spectralCutoffHz)
        spectral_analyzer_version = AnalyzerVersions::spectral;
    if (t.bpm)
        bpm_analyzer_version = AnalyzerVersions::bpm;
    if (t.key)
        key_analyzer_version = AnalyzerVersions::key;
}

StatementArguments MetadataRecord::encode() const {
    return {track_id,
            analyzer_version,
            opt(codec),
            opt(sample_rate),
            opt(channels),
            opt(bit_depth),
            opt(declared_bitrate),
            opt(duration_seconds),
            opt(title),
            opt(artist),
            opt(album),
            opt(year),
            opt(genre),
            opt(tagged_bpm),
            opt(tagged_key),
            extracted_at,
            opt(spectral_cutoff_hz),
            opt(spectral_peak_db),
            opt(spectral_noise_floor_db),
            opt(spectral_confidence),
            opt(bpm),
            opt(bpm_confidence),
            opt(tempo_stability),
            opt(tempo_stddev),
            opt(key_root),
            opt(key_mode),
            opt(key_confidence),
            opt(key_correlation),
            opt(key_tuning_cents),
            opt(loudness_lufs),
            opt(true_peak_dbtp),
            opt(beat_one_seconds),
            opt(beats_json),
            opt(encoder_string),
            opt(encoder_vbr_method),
            opt(encoder_lowpass_hz),
            opt(encoder_abr_target_kbps),
            opt(encoder_preset),
            opt(aac_profile),
            opt(encoder_total_frames),
            opt(encoder_total_bytes),
            opt(grade),
            opt(transcode_suspected),
            opt(quality_notes_json),
            opt(failure_reason),
            opt(spectral_analyzer_version),
            opt(bpm_analyzer_version),
            opt(key_analyzer_version)};
}

MetadataRecord MetadataRecord::decode(const Row& row) {
    MetadataRecord r;
    r.track_id = row.requireText("track_id");
    r.analyzer_version = row.requireInteger("analyzer_version");
    r.codec = row.text("codec");
    r.sample_rate = row.integer("sample_rate");
    r.channels = row.integer("channels");
    r.bit_depth = row.integer("bit_depth");
    r.declared_bitrate = row.integer("declared_bitrate");
    r.duration_seconds = row.real("duration_seconds");
    r.title = row.text("title");
    r.artist = row.text("artist");
    r.album = row.text("album");
    r.year = row.integer("year");
    r.genre = row.text("genre");
    r.tagged_bpm = row.real("tagged_bpm");
    r.tagged_key = row.text("tagged_key");
    r.extracted_at = row.requireText("extracted_at");
    r.spectral_cutoff_hz = row.integer("spectral_cutoff_hz");
    r.spectral_peak_db = row.real("spectral_peak_db");
    r.spectral_noise_floor_db = row.real("spectral_noise_floor_db");
    r.spectral_confidence = row.text("spectral_confidence");
    r.bpm = row.real("bpm");
    r.bpm_confidence = row.text("bpm_confidence");
    r.tempo_stability = row.text("tempo_stability");
    r.tempo_stddev = row.real("tempo_stddev");
    r.key_root = row.integer("key_root");
    r.key_mode = row.text("key_mode");
    r.key_confidence = row.text("key_confidence");
    r.key_correlation = row.real("key_correlation");
    r.key_tuning_cents = row.real("key_tuning_cents");
    r.loudness_lufs = row.real("loudness_lufs");
    r.true_peak_dbtp = row.real("true_peak_dbtp");
    r.beat_one_seconds = row.real("beat_one_seconds");
    r.beats_json = row.text("beats_json");
    r.encoder_string = row.text("encoder_string");
    r.encoder_vbr_method = row.integer("encoder_vbr_method");
    r.encoder_lowpass_hz = row.integer("encoder_lowpass_hz");
    r.encoder_abr_target_kbps = row.integer("encoder_abr_target_kbps");
    r.encoder_preset = row.text("encoder_preset");
    r.aac_profile = row.text("aac_profile");
    r.encoder_total_frames = row.integer("encoder_total_frames");
    r.encoder_total_bytes = row.integer("encoder_total_bytes");
    r.grade = row.text("grade");
    r.transcode_suspected = row.integer("transcode_suspected");
    r.quality_notes_json = row.text("quality_notes_json");
    r.failure_reason = row.text("failure_reason");
    r.spectral_analyzer_version = row.integer("spectral_analyzer_version");
    r.bpm_analyzer_version = row.integer("bpm_analyzer_version");
    r.key_analyzer_version = row.integer("key_analyzer_version");
    return r;
}

// MARK: fingerprint

const std::vector<const char*>& FingerprintRecord::columns() {
    static const std::vector<const char*> c = {"track_id",       "analyzer_version", "duration_seconds",
                                               "sample_rate_hz", "hash_count",       "hash_bucket",
                                               "hash_data",      "computed_at"};
    return c;
}

FingerprintRecord::FingerprintRecord(std::string trackID, const Fingerprint& f, Date computedAt)
    : track_id(std::move(trackID)), analyzer_version(f.analyzerVersion), duration_seconds(f.durationSeconds),
      sample_rate_hz(f.sampleRateHz), hash_count(static_cast<std::int64_t>(f.hashes.size())),
      hash_bucket(static_cast<std::int64_t>(f.bucketKey())), hash_data(HashRLE::encode(f.hashes)),
      computed_at(libraryDateText(computedAt)) {}

StatementArguments FingerprintRecord::encode() const {
    return {track_id,   analyzer_version, duration_seconds, sample_rate_hz,
            hash_count, hash_bucket,      hash_data,        computed_at};
}

FingerprintRecord FingerprintRecord::decode(const Row& row) {
    FingerprintRecord r;
    r.track_id = row.requireText("track_id");
    r.analyzer_version = row.requireInteger("analyzer_version");
    r.duration_seconds = row.requireReal("duration_seconds");
    r.sample_rate_hz = row.requireInteger("sample_rate_hz");
    r.hash_count = row.requireInteger("hash_count");
    r.hash_bucket = row.requireInteger("hash_bucket");
    r.hash_data = row.requireBlob("hash_data");
    r.computed_at = row.requireText("computed_at");
    return r;
}

// MARK: name key

const std::vector<const char*>& NameKeyRecord::columns() {
    static const std::vector<const char*> c = {"track_id", "normalized"};
    return c;
}

NameKeyRecord::NameKeyRecord(std::string trackID, std::string normalized_)
    : track_id(std::move(trackID)), normalized(std::move(normalized_)) {}

StatementArguments NameKeyRecord::encode() const {
    return {track_id, normalized};
}

NameKeyRecord NameKeyRecord::decode(const Row& row) {
    NameKeyRecord r;
    r.track_id = row.requireText("track_id");
    r.normalized = row.requireText("normalized");
    return r;
}

} // namespace KestruneCore
