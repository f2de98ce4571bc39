/*
 * Translates between domain objects, flat storage records and the values SQLite binds and returns.
 * On the way in, a record's constructor flattens the object and encode() lists the fields in the
 * order of columns(); arguments bind by position, so a column added to one list needs the same
 * place in the other. On the way out, decode() fills a record from a Row by column name.
 * FingerprintRecord::read and JoinedTrackReader skip the record and build domain values straight
 * from a Statement by column index. Helpers at the top turn dates, ids, JSON lists and spectra
 * into column values and back, and readers differ in whether bad text drops a row or gets a
 * substitute.
 */
#include "KestruneCore/Database/LibraryRecords.h"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneSupport/Json.h"

namespace KestruneCore {

std::string libraryDateText(KestruneSupport::Date date) {
    return KestruneSupport::formatISO8601Milliseconds(date);
}

// The shortest accepted text has 22 characters: 19 up to the seconds, the dot, one digit and a
// one-letter zone, as in "2024-01-02T03:04:05.6Z". The length is tested first so that the two
// index reads stay in range; the remaining syntax is left to the ISO 8601 parser.
std::optional<KestruneSupport::Date> parseLibraryDate(std::string_view text) {
    // "yyyy-MM-ddTHH:mm:ss.S…" then a zone designator: the fraction must be there.
    if (text.size() < 22 || text[10] != 'T' || text[19] != '.')
        return std::nullopt;
    return KestruneSupport::parseISO8601(text);
}

namespace {

// Digit values take up only the low four bits, so this fifth bit marks a bad character and
// survives being ORed with other table entries.
constexpr std::uint8_t kNotHex = 0x10;

// Fills the whole table with the marker first, then overwrites the 22 characters that are hex
// digits, so upper and lower case read alike and every other byte value is marked as bad.
constexpr std::array<std::uint8_t, 256> hexValues() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotHex);
    for (int c = 0; c < 10; ++c)
        values['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        values['A' + c] = static_cast<std::uint8_t>(10 + c);
        values['a' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return values;
}

} // namespace

// Every stored row's ids are parsed when a folder is listed: a table lookup per digit, no branch.
std::optional<KestruneSupport::UUID> parseIdentifier(std::string_view text) {
    // Built at compile time, so a call pays only for the lookups.
    static constexpr std::array<std::uint8_t, 256> kHex = hexValues();
    // Where each byte's two digits start, around the dashes at 8, 13, 18 and 23.
    static constexpr std::array<std::uint8_t, 16> kDigitsAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                               19, 21, 24, 26, 28, 30, 32, 34};
    // Past this test the text is exactly 36 characters long, which keeps the highest digit
    // position, 35, in range. The dashes are checked here because the loop below skips over them.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    KestruneSupport::UUID id;
    std::uint8_t invalid = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        // char may be signed, and a byte above 127 would then become a negative index; the cast
        // maps it to 128 to 255, where the table holds the marker.
        const std::uint8_t high = kHex[static_cast<unsigned char>(text[kDigitsAt[k]])];
        const std::uint8_t low = kHex[static_cast<unsigned char>(text[kDigitsAt[k] + 1])];
        // Errors are collected over all 32 digits and tested once after the loop, which is what
        // keeps the loop free of branches.
        invalid |= high | low;
        // "3f" gives 3 << 4 | 15 = 0x3F. A bad digit makes a meaningless byte here, but the test
        // after the loop then discards the whole id.
        id.bytes[k] = static_cast<std::uint8_t>((high << 4) | low);
    }
    if (invalid & kNotHex)
        return std::nullopt;
    return id;
}

// Lets a row with an unreadable id still produce an object. The substitute is new on each call, so
// reading such a row twice gives two different ids; code that must match ids against the database
// should use parseIdentifier and handle the failure.
KestruneSupport::UUID identifierOrRandom(std::string_view text) {
    if (auto id = parseIdentifier(text))
        return *id;
    return KestruneSupport::UUID::random();
}

KestruneSupport::Date libraryDateOrNow(std::string_view text) {
    if (auto date = parseLibraryDate(text))
        return *date;
    return KestruneSupport::Date::now();
}

// Gives one text argument per id, in the order given and with duplicates kept, so the statement
// needs exactly ids.size() placeholders for them. The text form is the one the records store in
// their id columns.
StatementArguments identifierArguments(std::span<const KestruneSupport::UUID> ids) {
    StatementArguments args;
    args.reserve(ids.size());
    for (const KestruneSupport::UUID& id : ids)
        args.emplace_back(id.uuidString());
    return args;
}

namespace {

// Short name for the nullable columns in the encode() lists: an empty optional becomes NULL, a
// filled one goes through the databaseValue overload for its type.
template <typename T> DatabaseValue opt(const std::optional<T>& v) {
    return databaseValue(v);
}

// Turns an optional enum into the text kept in its column, with no value staying no value. The
// unqualified toString is picked by overload for E, so a new enum type needs its own toString.
template <typename E> std::optional<std::string> rawText(const std::optional<E>& v) {
    if (!v)
        return std::nullopt;
    return toString(*v);
}

} // namespace

// An empty list gives no value, so the column becomes NULL and not an empty array.
// beatsFromJSONText turns that back into an empty list.
std::optional<std::string> beatsJSONText(const std::vector<double>& beats) {
    if (beats.empty())
        return std::nullopt;
    // JSON has no notation for NaN or infinity, so one such beat drops the whole list; leaving out
    // just that beat would shift the positions of those after it.
    for (double b : beats)
        if (!std::isfinite(b))
            return std::nullopt;
    try {
        return KestruneSupport::Json(beats).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each point takes 16 bytes: the frequency, then the magnitude, both as 64-bit doubles with the
// lowest byte first. No points gives no value, hence NULL. spectrumFromBlob depends on this
// layout, and blobs already stored would be misread if it changed.
std::optional<std::vector<std::uint8_t>> spectrumBlob(const std::vector<SpectrumPoint>& points) {
    if (points.empty())
        return std::nullopt;
    std::vector<std::uint8_t> blob;
    blob.reserve(points.size() * 16);
    const auto put = [&blob](double value) {
        // Shifting the bit pattern, not copying memory, makes the byte order the same on every
        // machine. 1.0 has the bits 0x3FF0000000000000 and is written as six zero bytes, then F0,
        // then 3F.
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i)
            blob.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    };
    for (const auto& p : points) {
        put(p.frequencyHz);
        put(p.magnitudeDB);
    }
    return blob;
}

// Reverses spectrumBlob. A length that is not a multiple of 16 gives no points at all, not the
// whole points before the break: 48 bytes yield three points, 40 bytes none. The test also keeps
// every read below inside the blob.
std::vector<SpectrumPoint> spectrumFromBlob(std::span<const std::uint8_t> blob) {
    std::vector<SpectrumPoint> points;
    if (blob.size() % 16 != 0)
        return points;
    const auto get = [&blob](std::size_t at) {
        std::uint64_t bits = 0;
        // The byte is widened to 64 bits before the shift, since shifts of up to 56 would go
        // beyond the width of an int.
        for (int i = 0; i < 8; ++i)
            bits |= std::uint64_t{blob[at + static_cast<std::size_t>(i)]} << (8 * i);
        return std::bit_cast<double>(bits);
    };
    points.reserve(blob.size() / 16);
    for (std::size_t at = 0; at < blob.size(); at += 16)
        points.push_back(SpectrumPoint{get(at), get(at + 8)});
    return points;
}

// As with beats, an empty list becomes NULL. Text that cannot be written as JSON costs the whole
// list of notes, but the caller can still store the rest of the track.
std::optional<std::string> qualityNotesJSONText(const std::vector<std::string>& notes) {
    if (notes.empty())
        return std::nullopt;
    try {
        return KestruneSupport::Json(notes).dump(); // throws on text that is not UTF-8
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Empty text is the counterpart of the value beatsJSONText leaves out, and it gives an empty list
// without calling the parser. The parser's outcome is not passed on, so callers cannot tell a
// damaged text from a track without beats.
std::vector<double> beatsFromJSONText(std::string_view text) {
    std::vector<double> beats;
    if (!text.empty())
        KestruneSupport::parseJSONNumberArray(text, beats);
    return beats;
}

// Works like beatsFromJSONText, with strings in place of numbers.
std::vector<std::string> qualityNotesFromJSONText(std::string_view text) {
    std::vector<std::string> notes;
    if (!text.empty())
        KestruneSupport::parseJSONStringArray(text, notes);
    return notes;
}

// MARK: source

const std::vector<const char*>& SourceRecord::columns() {
    // The list is built on the first call and shared from then on, so the returned reference stays
    // valid; the other records do the same. The order must match encode() below.
    static const std::vector<const char*> c = {Column::id,      Column::displayName, Column::bookmarkData,
                                               Column::addedAt, Column::lastScanAt,  Column::kind};
    return c;
}

// Ids, dates and the kind are turned into text here, so encode() only has to list the fields. A
// source that was never scanned keeps an empty last_scan_at, which is stored as NULL.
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
    r.id = row.requireText(Column::id);
    r.display_name = row.requireText(Column::displayName);
    r.bookmark_data = row.requireBlob(Column::bookmarkData);
    r.added_at = row.requireText(Column::addedAt);
    r.last_scan_at = row.text(Column::lastScanAt);
    r.kind = row.requireText(Column::kind);
    return r;
}

// Forgiving by design of its helpers: a malformed id or added date is replaced, so every decoded
// record yields a Source.
Source SourceRecord::toDomain() const {
    Source s;
    s.id = identifierOrRandom(id);
    s.displayName = display_name;
    s.bookmarkData = bookmark_data;
    s.addedAt = libraryDateOrNow(added_at);
    // No substitute is used here: an unreadable date leaves the source as not yet scanned, whereas
    // the current time would claim a scan that never took place.
    if (last_scan_at)
        s.lastScanAt = parseLibraryDate(*last_scan_at);
    // A kind that this code does not know is treated as an ordinary source.
    s.kind = sourceKindFromString(kind).value_or(SourceKind::source);
    return s;
}

// MARK: track

const std::vector<const char*>& TrackRecord::columns() {
    static const std::vector<const char*> c = {Column::id,       Column::sourceID, Column::absPath,
                                               Column::fileSize, Column::mtime,    Column::lastSeenAt,
                                               Column::status};
    return c;
}

// The id and status come from the caller and not from the track, so track.id plays no part in what
// is stored. Path, size and modification time are taken from the track's file fingerprint, the
// same three values readIdentity() puts back.
TrackRecord::TrackRecord(std::string id_, const Track& track, KestruneSupport::Date lastSeenAt,
                         std::string status_)
    : id(std::move(id_)), source_id(track.sourceID.uuidString()), abs_path(track.fingerprint.absolutePath),
      file_size(track.fingerprint.size), mtime(libraryDateText(track.fingerprint.mtime)),
      last_seen_at(libraryDateText(lastSeenAt)), status(std::move(status_)) {}

StatementArguments TrackRecord::encode() const {
    return {id, source_id, abs_path, file_size, mtime, last_seen_at, status};
}

// Every column goes through a require call, as a track row has no optional part.
TrackRecord TrackRecord::decode(const Row& row) {
    TrackRecord r;
    r.id = row.requireText(Column::id);
    r.source_id = row.requireText(Column::sourceID);
    r.abs_path = row.requireText(Column::absPath);
    r.file_size = row.requireInteger(Column::fileSize);
    r.mtime = row.requireText(Column::mtime);
    r.last_seen_at = row.requireText(Column::lastSeenAt);
    r.status = row.requireText(Column::status);
    return r;
}

// MARK: metadata

const std::vector<const char*>& MetadataRecord::columns() {
    // Four places must agree on a new column: this list, encode(), decode() and, if it is to reach
    // a Track, the positions and readMetadata() of JoinedTrackReader. encode() must keep this
    // exact order.
    static const std::vector<const char*> c = {Column::trackID,
                                               Column::analyzerVersion,
                                               Column::codec,
                                               Column::sampleRate,
                                               Column::channels,
                                               Column::bitDepth,
                                               Column::declaredBitrate,
                                               Column::durationSeconds,
                                               Column::title,
                                               Column::artist,
                                               Column::album,
                                               Column::year,
                                               Column::genre,
                                               Column::taggedBPM,
                                               Column::taggedKey,
                                               Column::extractedAt,
                                               Column::spectralCutoffHz,
                                               Column::spectralPeakDB,
                                               Column::spectralNoiseFloorDB,
                                               Column::spectralConfidence,
                                               Column::bpm,
                                               Column::bpmConfidence,
                                               Column::tempoStability,
                                               Column::tempoStddev,
                                               Column::keyRoot,
                                               Column::keyMode,
                                               Column::keyConfidence,
                                               Column::keyCorrelation,
                                               Column::keyTuningCents,
                                               Column::loudnessLUFS,
                                               Column::truePeakDBTP,
                                               Column::beatOneSeconds,
                                               Column::beatsJSON,
                                               Column::encoderString,
                                               Column::encoderVBRMethod,
                                               Column::encoderLowpassHz,
                                               Column::encoderABRTargetKbps,
                                               Column::encoderPreset,
                                               Column::aacProfile,
                                               Column::encoderTotalFrames,
                                               Column::encoderTotalBytes,
                                               Column::grade,
                                               Column::transcodeSuspected,
                                               Column::qualityNotesJSON,
                                               Column::failureReason,
                                               Column::spectralAnalyzerVersion,
                                               Column::bpmAnalyzerVersion,
                                               Column::keyAnalyzerVersion,
                                               Column::spectrumPoints};
    return c;
}

// Flattens the nested parts of a Track into one wide row. Optional values that the track lacks
// stay empty and end up as NULL, which readMetadata() later turns back into empty optionals.
MetadataRecord::MetadataRecord(std::string trackID, const Track& t, KestruneSupport::Date extractedAt) {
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
    // Root and mode are set together or not at all, and readMetadata() rebuilds a key only when
    // both are there.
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
    // Without encoder info all these columns stay NULL. With it, the VBR method is filled in even
    // when it is unknown, which lets readMetadata() see that there was an EncoderInfo although its
    // optional fields are empty.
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
    // Always written as 1 or 0, so a NULL in this column does not come from this constructor; the
    // reader takes NULL as false.
    transcode_suspected = t.transcodeSuspected ? 1 : 0;
    quality_notes_json = qualityNotesJSONText(t.qualityNotes);
    failure_reason = t.failureReason;
    // An analyzer's version is stored only along with a result of that analyzer. The cutoff alone
    // decides for the spectral group: a peak level or noise floor without a cutoff leaves the
    // version NULL.
    if (t.spectralCutoffHz)
        spectral_analyzer_version = AnalyzerVersions::spectral;
    // A track found to hold no steady beat was analysed for tempo too.
    if (t.bpm || t.tempoStability == TempoStability::beatless)
        bpm_analyzer_version = AnalyzerVersions::bpm;
    // The key itself decides here too; a confidence or correlation without a key leaves the
    // version NULL.
    if (t.key)
        key_analyzer_version = AnalyzerVersions::key;
    spectrum_points = spectrumBlob(t.spectrumPoints);
}

// Follows the order of columns() position by position. Two neighbours of the same type that trade
// places would still bind without an error and end up in each other's column. The spectrum, last
// in the list, is NULL when absent because a default DatabaseValue holds std::monostate.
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
            opt(key_analyzer_version),
            spectrum_points ? databaseValue(*spectrum_points) : DatabaseValue{}};
}

// Only the track id, the analyzer version and the extraction time are required; the rest may be
// NULL and then stays an empty optional. Enum names, JSON texts and the spectrum blob are kept as
// stored and not checked here.
MetadataRecord MetadataRecord::decode(const Row& row) {
    MetadataRecord r;
    r.track_id = row.requireText(Column::trackID);
    r.analyzer_version = row.requireInteger(Column::analyzerVersion);
    r.codec = row.text(Column::codec);
    r.sample_rate = row.integer(Column::sampleRate);
    r.channels = row.integer(Column::channels);
    r.bit_depth = row.integer(Column::bitDepth);
    r.declared_bitrate = row.integer(Column::declaredBitrate);
    r.duration_seconds = row.real(Column::durationSeconds);
    r.title = row.text(Column::title);
    r.artist = row.text(Column::artist);
    r.album = row.text(Column::album);
    r.year = row.integer(Column::year);
    r.genre = row.text(Column::genre);
    r.tagged_bpm = row.real(Column::taggedBPM);
    r.tagged_key = row.text(Column::taggedKey);
    r.extracted_at = row.requireText(Column::extractedAt);
    r.spectral_cutoff_hz = row.integer(Column::spectralCutoffHz);
    r.spectral_peak_db = row.real(Column::spectralPeakDB);
    r.spectral_noise_floor_db = row.real(Column::spectralNoiseFloorDB);
    r.spectral_confidence = row.text(Column::spectralConfidence);
    r.bpm = row.real(Column::bpm);
    r.bpm_confidence = row.text(Column::bpmConfidence);
    r.tempo_stability = row.text(Column::tempoStability);
    r.tempo_stddev = row.real(Column::tempoStddev);
    r.key_root = row.integer(Column::keyRoot);
    r.key_mode = row.text(Column::keyMode);
    r.key_confidence = row.text(Column::keyConfidence);
    r.key_correlation = row.real(Column::keyCorrelation);
    r.key_tuning_cents = row.real(Column::keyTuningCents);
    r.loudness_lufs = row.real(Column::loudnessLUFS);
    r.true_peak_dbtp = row.real(Column::truePeakDBTP);
    r.beat_one_seconds = row.real(Column::beatOneSeconds);
    r.beats_json = row.text(Column::beatsJSON);
    r.encoder_string = row.text(Column::encoderString);
    r.encoder_vbr_method = row.integer(Column::encoderVBRMethod);
    r.encoder_lowpass_hz = row.integer(Column::encoderLowpassHz);
    r.encoder_abr_target_kbps = row.integer(Column::encoderABRTargetKbps);
    r.encoder_preset = row.text(Column::encoderPreset);
    r.aac_profile = row.text(Column::aacProfile);
    r.encoder_total_frames = row.integer(Column::encoderTotalFrames);
    r.encoder_total_bytes = row.integer(Column::encoderTotalBytes);
    r.grade = row.text(Column::grade);
    r.transcode_suspected = row.integer(Column::transcodeSuspected);
    r.quality_notes_json = row.text(Column::qualityNotesJSON);
    r.failure_reason = row.text(Column::failureReason);
    r.spectral_analyzer_version = row.integer(Column::spectralAnalyzerVersion);
    r.bpm_analyzer_version = row.integer(Column::bpmAnalyzerVersion);
    r.key_analyzer_version = row.integer(Column::keyAnalyzerVersion);
    r.spectrum_points = row.blob(Column::spectrumPoints);
    return r;
}

// MARK: fingerprint

const std::vector<const char*>& FingerprintRecord::columns() {
    static const std::vector<const char*> c = {
        Column::trackID,   Column::analyzerVersion, Column::durationSeconds, Column::sampleRateHz,
        Column::hashCount, Column::hashBucket,      Column::hashData,        Column::computedAt};
    return c;
}

// hash_count is the number of hashes before packing, so it says nothing about the size of
// hash_data: 1000 equal hashes give a count of 1000 and a blob of 6 bytes. The bucket is worked
// out here from the fingerprint, so a record whose hashes are altered later would need a new count
// and bucket as well.
FingerprintRecord::FingerprintRecord(std::string trackID, const Fingerprint& f,
                                     KestruneSupport::Date computedAt)
    : track_id(std::move(trackID)), analyzer_version(f.analyzerVersion), duration_seconds(f.durationSeconds),
      sample_rate_hz(f.sampleRateHz), hash_count(static_cast<std::int64_t>(f.hashes.size())),
      hash_bucket(static_cast<std::int64_t>(f.bucketKey())), hash_data(HashRLE::encode(f.hashes)),
      computed_at(libraryDateText(computedAt)) {}

StatementArguments FingerprintRecord::encode() const {
    return {track_id,   analyzer_version, duration_seconds, sample_rate_hz,
            hash_count, hash_bucket,      hash_data,        computed_at};
}

// Leaves hash_data packed; read() is the way to get usable hashes.
FingerprintRecord FingerprintRecord::decode(const Row& row) {
    FingerprintRecord r;
    r.track_id = row.requireText(Column::trackID);
    r.analyzer_version = row.requireInteger(Column::analyzerVersion);
    r.duration_seconds = row.requireReal(Column::durationSeconds);
    r.sample_rate_hz = row.requireInteger(Column::sampleRateHz);
    r.hash_count = row.requireInteger(Column::hashCount);
    r.hash_bucket = row.requireInteger(Column::hashBucket);
    r.hash_data = row.requireBlob(Column::hashData);
    r.computed_at = row.requireText(Column::computedAt);
    return r;
}

// Builds a Fingerprint directly from the current row, without a FingerprintRecord in between. A
// row with an unreadable id or lacking a needed value gives nullopt, so the caller can skip it and
// go on. The stored count, bucket and time are not consulted: the hashes come from the blob alone.
std::optional<FingerprintRecord::Stored> FingerprintRecord::read(const Statement& row) {
    const ColumnLayout& layout = row.layout();
    // A column that the statement does not select gets the index -1, which the strict readers have
    // to take as no value.
    auto at = [&layout](const char* name) { return layout.index(name).value_or(-1); };
    // No random substitute here, unlike in readIdentity(): a fingerprint under an invented id
    // would belong to no track.
    auto trackID = parseIdentifier(row.strictTextView(at(Column::trackID)));
    if (!trackID)
        return std::nullopt;
    auto data = row.strictBlob(at(Column::hashData));
    auto rate = row.strictInteger(at(Column::sampleRateHz));
    auto duration = row.strictReal(at(Column::durationSeconds));
    auto version = row.strictInteger(at(Column::analyzerVersion));
    if (!data || !rate || !duration || !version)
        return std::nullopt;
    // The hashes are unpacked only after all the checks have passed, so a rejected row costs no
    // large allocation.
    Stored stored{*trackID, {}};
    stored.fingerprint.hashes = HashRLE::decode(*data);
    stored.fingerprint.sampleRateHz = *rate;
    stored.fingerprint.durationSeconds = *duration;
    stored.fingerprint.analyzerVersion = *version;
    return stored;
}

// MARK: name key

const std::vector<const char*>& NameKeyRecord::columns() {
    static const std::vector<const char*> c = {Column::trackID, Column::normalized};
    return c;
}

// Both strings are taken by value and moved in, so a caller that passes temporaries pays for no
// copy. The normalized text is stored as given; nothing is normalized here.
NameKeyRecord::NameKeyRecord(std::string trackID, std::string normalized_)
    : track_id(std::move(trackID)), normalized(std::move(normalized_)) {}

StatementArguments NameKeyRecord::encode() const {
    return {track_id, normalized};
}

NameKeyRecord NameKeyRecord::decode(const Row& row) {
    NameKeyRecord r;
    r.track_id = row.requireText(Column::trackID);
    r.normalized = row.requireText(Column::normalized);
    return r;
}

// MARK: suppression

const std::vector<const char*>& SuppressionRecord::columns() {
    static const std::vector<const char*> c = {Column::id,           Column::kind,   Column::signature,
                                               Column::trackIDsJSON, Column::reason, Column::createdAt};
    return c;
}

// Each record gets a new random id, so two made from the same kind and signature are still
// distinct by id. The track ids are written as one JSON array of texts in the order given, without
// sorting or removing duplicates; the signature is taken as it comes and not derived from them.
SuppressionRecord::SuppressionRecord(std::string kind_, std::string signature_,
                                     const std::vector<KestruneSupport::UUID>& trackIDs,
                                     std::optional<std::string> reason_, KestruneSupport::Date createdAt)
    : id(KestruneSupport::UUID::random().uuidString()), kind(std::move(kind_)),
      signature(std::move(signature_)), reason(std::move(reason_)), created_at(libraryDateText(createdAt)) {
    // The ids are turned into text first because the JSON helper is given strings.
    std::vector<std::string> texts;
    texts.reserve(trackIDs.size());
    for (const KestruneSupport::UUID& trackID : trackIDs)
        texts.push_back(trackID.uuidString());
    track_ids_json = KestruneSupport::compactJSONArray(texts);
}

// Only the reason can be NULL. The list of track ids is bound as text even when it names no track.
StatementArguments SuppressionRecord::encode() const {
    return {id, kind, signature, track_ids_json, opt(reason), created_at};
}

// MARK: action log

const std::vector<const char*>& ActionLogRecord::columns() {
    static const std::vector<const char*> c = {Column::id,           Column::action,      Column::trackID,
                                               Column::originalPath, Column::destination, Column::performedAt,
                                               Column::batchID};
    return c;
}

// The destination is the only column that can be NULL; every other field has to be set before the
// record is encoded, as nothing is filled in here.
StatementArguments ActionLogRecord::encode() const {
    return {id, action, track_id, original_path, opt(destination), performed_at, batch_id};
}

// MARK: joined track rows

struct JoinedTrackReader::Positions {
    // Column indexes of one statement layout, looked up by name once so that reading a row needs
    // no name search. A new column needs a field here, a lookup in the constructor and a read in
    // readMetadata() or readIdentity(): a field whose lookup is forgotten holds an indeterminate
    // index.
    int id, sourceID, absPath, fileSize, mtime, codec, sampleRate, channels, bitDepth, declaredBitrate,
        duration, title, artist, album, year, genre, taggedBPM, taggedKey, encoderString, encoderVBRMethod,
        encoderLowpass, encoderABRTarget, encoderPreset, aacProfile, encoderTotalFrames, encoderTotalBytes,
        spectralCutoff, spectralPeak, spectralNoiseFloor, spectralConfidence, bpm, bpmConfidence,
        tempoStability, tempoStddev, keyRoot, keyMode, keyConfidence, keyCorrelation, keyTuningCents,
        loudness, truePeak, beatOne, beats, grade, transcodeSuspected, qualityNotes, failureReason, spectrum;

    explicit Positions(const ColumnLayout& l) {
        // As in FingerprintRecord::read, -1 stands for a column the statement did not select, so
        // queries may leave out columns.
        auto at = [&l](const char* name) { return l.index(name).value_or(-1); };
        using T = TrackRecord::Column;
        using M = MetadataRecord::Column;
        // The id is looked up under the track's own column name, and the metadata row's track id
        // is not used. Names are resolved without a table, so the joined query must return each
        // under the name used here.
        id = at(T::id);
        sourceID = at(T::sourceID);
        absPath = at(T::absPath);
        fileSize = at(T::fileSize);
        mtime = at(T::mtime);
        // From here on the columns belong to the metadata row.
        codec = at(M::codec);
        sampleRate = at(M::sampleRate);
        channels = at(M::channels);
        bitDepth = at(M::bitDepth);
        declaredBitrate = at(M::declaredBitrate);
        duration = at(M::durationSeconds);
        title = at(M::title);
        artist = at(M::artist);
        album = at(M::album);
        year = at(M::year);
        genre = at(M::genre);
        taggedBPM = at(M::taggedBPM);
        taggedKey = at(M::taggedKey);
        encoderString = at(M::encoderString);
        encoderVBRMethod = at(M::encoderVBRMethod);
        encoderLowpass = at(M::encoderLowpassHz);
        encoderABRTarget = at(M::encoderABRTargetKbps);
        encoderPreset = at(M::encoderPreset);
        aacProfile = at(M::aacProfile);
        encoderTotalFrames = at(M::encoderTotalFrames);
        encoderTotalBytes = at(M::encoderTotalBytes);
        spectralCutoff = at(M::spectralCutoffHz);
        spectralPeak = at(M::spectralPeakDB);
        spectralNoiseFloor = at(M::spectralNoiseFloorDB);
        spectralConfidence = at(M::spectralConfidence);
        bpm = at(M::bpm);
        bpmConfidence = at(M::bpmConfidence);
        tempoStability = at(M::tempoStability);
        tempoStddev = at(M::tempoStddev);
        keyRoot = at(M::keyRoot);
        keyMode = at(M::keyMode);
        keyConfidence = at(M::keyConfidence);
        keyCorrelation = at(M::keyCorrelation);
        keyTuningCents = at(M::keyTuningCents);
        loudness = at(M::loudnessLUFS);
        truePeak = at(M::truePeakDBTP);
        beatOne = at(M::beatOneSeconds);
        beats = at(M::beatsJSON);
        grade = at(M::grade);
        transcodeSuspected = at(M::transcodeSuspected);
        qualityNotes = at(M::qualityNotesJSON);
        failureReason = at(M::failureReason);
        spectrum = at(M::spectrumPoints);
    }
};

namespace {

// No raw value is empty, so an absent value and an empty text both read as no value.
template <typename E, typename F> std::optional<E> strictEnum(const Statement& s, int i, F fromString) {
    const std::string_view text = s.strictTextView(i);
    if (text.empty())
        return std::nullopt;
    // The converter's answer is passed through, so where it returns an empty optional for a name
    // it does not know, the field reads as having no value.
    return fromString(text);
}

} // namespace

// Only the indexes are kept, not the layout. A reader therefore fits only statements whose columns
// come in the same order as in the layout it was built from; with another statement it would read
// the wrong columns.
JoinedTrackReader::JoinedTrackReader(const ColumnLayout& layout)
    : positions_(std::make_unique<const Positions>(layout)) {}
// Defaulted here and not inside the class because unique_ptr must see the complete Positions to
// delete it, and that type is defined only in this file. The move operations below stand here for
// the same reason.
JoinedTrackReader::~JoinedTrackReader() = default;
// A moved-from reader has no positions, and reading with it would dereference a null pointer; it
// may only be destroyed or assigned to.
JoinedTrackReader::JoinedTrackReader(JoinedTrackReader&&) noexcept = default;
JoinedTrackReader& JoinedTrackReader::operator=(JoinedTrackReader&&) noexcept = default;

// The identity is read in full before t is touched, so a false result leaves t as it was. Pass a
// fresh Track: the key, the encoder info and the spectrum are assigned only when the row has them,
// so a reused one would keep those of the row before.
bool JoinedTrackReader::read(const Statement& s, Track& t) const {
    auto identity = readIdentity(s);
    if (!identity)
        return false;
    t.id = identity->id;
    t.sourceID = identity->sourceID;
    t.fingerprint = std::move(identity->fingerprint);
    readMetadata(s, t);
    return true;
}

// Only a missing size or path rejects the row. An unreadable id is replaced by a random one and an
// unreadable modification time by the current time, so a caller that compares times sees such a
// file as changed.
std::optional<JoinedTrackReader::Identity> JoinedTrackReader::readIdentity(const Statement& s) const {
    const Positions& c = *positions_;
    auto size = s.strictInteger(c.fileSize);
    auto path = s.strictText(c.absPath);
    if (!size || !path)
        return std::nullopt;
    return Identity{identifierOrRandom(s.strictTextView(c.id)),
                    identifierOrRandom(s.strictTextView(c.sourceID)),
                    FileFingerprint{std::move(*path), *size, libraryDateOrNow(s.strictTextView(c.mtime))}};
}

// Names the metadata columns a joined query should select for readMetadata(): all but the analyzer
// versions and the extraction time, which have no place in a Track. The track id column stays in
// the list.
const std::vector<const char*>& JoinedTrackReader::metadataColumnsRead() {
    using M = MetadataRecord::Column;
    // The lambda runs once, on the first call, and later calls share its result. Deriving the list
    // from MetadataRecord::columns() means a new column is included without a change here.
    static const std::vector<const char*> columns = [] {
        std::vector<const char*> out;
        for (const char* column : MetadataRecord::columns()) {
            // Through a string_view the comparisons look at the text; between plain char pointers
            // they would compare addresses.
            const std::string_view name(column);
            if (name != M::analyzerVersion && name != M::extractedAt && name != M::spectralAnalyzerVersion &&
                name != M::bpmAnalyzerVersion && name != M::keyAnalyzerVersion)
                out.push_back(column);
        }
        return out;
    }();
    return columns;
}

// Fills everything but the identity. Values that are absent or that the strict readers reject
// become empty optionals and do not fail the row, so a track with no metadata yet can still be
// listed.
void JoinedTrackReader::readMetadata(const Statement& s, Track& t) const {
    const Positions& c = *positions_;
    t.codec = strictEnum<AudioCodec>(s, c.codec, audioCodecFromString);
    t.sampleRate = s.strictInteger(c.sampleRate);
    t.channels = s.strictInteger(c.channels);
    t.bitDepth = s.strictInteger(c.bitDepth);
    t.declaredBitrateKbps = s.strictInteger(c.declaredBitrate);
    t.duration = s.strictReal(c.duration);
    t.tags.title = s.strictText(c.title);
    t.tags.artist = s.strictText(c.artist);
    t.tags.album = s.strictText(c.album);
    t.tags.year = s.strictInteger(c.year);
    t.tags.genre = s.strictText(c.genre);
    t.tags.taggedBPM = s.strictReal(c.taggedBPM);
    t.tags.taggedKey = s.strictText(c.taggedKey);

    // These four are read ahead because they decide whether the track has encoder info at all. A
    // row with only an ABR target, a preset or totals gets none.
    auto encoderString = s.strictText(c.encoderString);
    auto vbr = s.strictInteger(c.encoderVBRMethod);
    auto aac = s.strictText(c.aacProfile);
    auto lowpass = s.strictInteger(c.encoderLowpass);
    if (encoderString || vbr || aac || lowpass) {
        EncoderInfo e;
        e.encoderString = std::move(encoderString);
        // A missing method and a number without a matching enumerator both become unknown, so the
        // other encoder fields are still kept.
        e.vbrMethod = vbr ? vbrMethodFromRawValue(*vbr).value_or(VBRMethod::unknown) : VBRMethod::unknown;
        e.lowpassHz = lowpass;
        e.abrTargetKbps = s.strictInteger(c.encoderABRTarget);
        e.presetName = s.strictText(c.encoderPreset);
        e.aacProfile = aac ? aacProfileFromString(*aac) : std::nullopt;
        e.totalFrames = s.strictInteger(c.encoderTotalFrames);
        e.totalBytes = s.strictInteger(c.encoderTotalBytes);
        t.encoderInfo = std::move(e);
    }

    t.spectralCutoffHz = s.strictInteger(c.spectralCutoff);
    t.spectralPeakDB = s.strictReal(c.spectralPeak);
    t.spectralNoiseFloorDB = s.strictReal(c.spectralNoiseFloor);
    t.spectralConfidence =
        strictEnum<AnalysisConfidence>(s, c.spectralConfidence, analysisConfidenceFromString);
    // The spectrum is replaced only if the column holds a blob; one of a wrong length gives an
    // empty list.
    if (auto blob = s.strictBlob(c.spectrum))
        t.spectrumPoints = spectrumFromBlob(*blob);
    t.bpm = s.strictReal(c.bpm);
    t.bpmConfidence = strictEnum<AnalysisConfidence>(s, c.bpmConfidence, analysisConfidenceFromString);
    t.tempoStability = strictEnum<TempoStability>(s, c.tempoStability, tempoStabilityFromString);
    t.tempoStddev = s.strictReal(c.tempoStddev);
    auto root = s.strictInteger(c.keyRoot);
    auto mode = strictEnum<MusicalMode>(s, c.keyMode, musicalModeFromString);
    // Half a key is no key: a root without a readable mode, or the reverse, leaves t.key unset.
    if (root && mode) {
        // Brings any stored integer into 0 to 11. 14 becomes 2; -1 % 12 is -1 in C++, since the
        // remainder takes the sign of the left operand, and adding 12 makes it 11.
        std::int64_t r = *root % 12;
        if (r < 0)
            r += 12;
        t.key = MusicalKey(r, *mode);
    }
    t.keyConfidence = strictEnum<AnalysisConfidence>(s, c.keyConfidence, analysisConfidenceFromString);
    t.keyCorrelation = s.strictReal(c.keyCorrelation);
    t.keyTuningCents = s.strictReal(c.keyTuningCents);
    t.loudnessLUFS = s.strictReal(c.loudness);
    t.truePeakDBTP = s.strictReal(c.truePeak);
    t.beatOneSeconds = s.strictReal(c.beatOne);
    // Unlike the key or the spectrum, the beats are always assigned, so a NULL column clears the
    // list.
    t.beats = beatsFromJSONText(s.strictTextView(c.beats));
    t.grade = strictEnum<QualityGrade>(s, c.grade, qualityGradeFromString);
    // NULL counts as not suspected, and any number other than zero as suspected.
    t.transcodeSuspected = s.strictInteger(c.transcodeSuspected).value_or(0) != 0;
    t.qualityNotes = qualityNotesFromJSONText(s.strictTextView(c.qualityNotes));
    t.failureReason = s.strictText(c.failureReason);
}

} // namespace KestruneCore
