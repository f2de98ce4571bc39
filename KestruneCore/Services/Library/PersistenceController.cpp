#include "KestruneCore/Services/Library/PersistenceController.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <sqlite3.h>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Migrations.h"
#include "KestruneCore/Database/Migrator.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"
#include "KestruneCore/Support/DataFolder.h"
#include "KestruneCore/Support/Json.h"

namespace KestruneCore {

namespace {

constexpr const char* kExcludeMovedOrTrashed =
    "(t.status IS NULL OR t.status NOT IN ('moved_review','trashed'))";

std::string placeholders(std::size_t count) {
    std::string s;
    s.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        s += i ? ",?" : "?";
    return s;
}

StatementArguments idArguments(const std::vector<UUID>& ids, std::size_t begin = 0,
                               std::size_t end = static_cast<std::size_t>(-1)) {
    StatementArguments args;
    end = std::min(end, ids.size());
    args.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        args.emplace_back(ids[i].uuidString());
    return args;
}

// Refuses a file that already holds tables but was never migrated by us: it belongs to another
// program, and adding our tables to it would damage it.
void refuseForeignDatabase(DatabaseConnection& db) {
    auto ours = db.fetchValue("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                              {std::string(Migrator::kBookkeepingTable)});
    if (ours && std::get<std::int64_t>(*ours) > 0)
        return;
    auto others =
        db.fetchValue("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (others && std::get<std::int64_t>(*others) > 0)
        throw DatabaseError(SQLITE_NOTADB,
                            "The file is a database of another program, not a library database; "
                            "it was left unchanged");
}

// Column positions of the joined track-and-metadata row, resolved once per statement.
struct TrackColumns {
    int id, sourceID, absPath, fileSize, mtime, codec, sampleRate, channels, bitDepth, declaredBitrate,
        duration, title, artist, album, year, genre, taggedBPM, taggedKey, encoderString, encoderVBRMethod,
        encoderLowpass, encoderABRTarget, encoderPreset, aacProfile, encoderTotalFrames, encoderTotalBytes,
        spectralCutoff, spectralPeak, spectralNoiseFloor, spectralConfidence, bpm, bpmConfidence,
        tempoStability, tempoStddev, keyRoot, keyMode, keyConfidence, keyCorrelation, keyTuningCents,
        loudness, truePeak, beatOne, beats, grade, transcodeSuspected, qualityNotes, failureReason;

    explicit TrackColumns(const ColumnLayout& l) {
        auto at = [&l](const char* name) { return l.index(name).value_or(-1); };
        id = at("id");
        sourceID = at("source_id");
        absPath = at("abs_path");
        fileSize = at("file_size");
        mtime = at("mtime");
        codec = at("codec");
        sampleRate = at("sample_rate");
        channels = at("channels");
        bitDepth = at("bit_depth");
        declaredBitrate = at("declared_bitrate");
        duration = at("duration_seconds");
        title = at("title");
        artist = at("artist");
        album = at("album");
        year = at("year");
        genre = at("genre");
        taggedBPM = at("tagged_bpm");
        taggedKey = at("tagged_key");
        encoderString = at("encoder_string");
        encoderVBRMethod = at("encoder_vbr_method");
        encoderLowpass = at("encoder_lowpass_hz");
        encoderABRTarget = at("encoder_abr_target_kbps");
        encoderPreset = at("encoder_preset");
        aacProfile = at("aac_profile");
        encoderTotalFrames = at("encoder_total_frames");
        encoderTotalBytes = at("encoder_total_bytes");
        spectralCutoff = at("spectral_cutoff_hz");
        spectralPeak = at("spectral_peak_db");
        spectralNoiseFloor = at("spectral_noise_floor_db");
        spectralConfidence = at("spectral_confidence");
        bpm = at("bpm");
        bpmConfidence = at("bpm_confidence");
        tempoStability = at("tempo_stability");
        tempoStddev = at("tempo_stddev");
        keyRoot = at("key_root");
        keyMode = at("key_mode");
        keyConfidence = at("key_confidence");
        keyCorrelation = at("key_correlation");
        keyTuningCents = at("key_tuning_cents");
        loudness = at("loudness_lufs");
        truePeak = at("true_peak_dbtp");
        beatOne = at("beat_one_seconds");
        beats = at("beats_json");
        grade = at("grade");
        transcodeSuspected = at("transcode_suspected");
        qualityNotes = at("quality_notes_json");
        failureReason = at("failure_reason");
    }
};

// Values of another storage class than the column's own read as absent: a text in an integer
// column says nothing about the number.
std::optional<std::string> optText(const Statement& s, int i) {
    if (i < 0 || s.storageClass(i) != SQLITE_TEXT)
        return std::nullopt;
    return s.text(i);
}
std::string_view textView(const Statement& s, int i) {
    if (i < 0 || s.storageClass(i) != SQLITE_TEXT)
        return {};
    return s.textView(i);
}
std::optional<std::int64_t> optInt(const Statement& s, int i) {
    if (i < 0 || s.storageClass(i) != SQLITE_INTEGER)
        return std::nullopt;
    return s.int64(i);
}
std::optional<double> optReal(const Statement& s, int i) {
    if (i < 0)
        return std::nullopt;
    int c = s.storageClass(i);
    if (c != SQLITE_FLOAT && c != SQLITE_INTEGER)
        return std::nullopt;
    return s.real(i);
}
template <typename E, typename F> std::optional<E> optEnum(const Statement& s, int i, F fromString) {
    if (i < 0 || s.storageClass(i) != SQLITE_TEXT)
        return std::nullopt;
    return fromString(s.textView(i));
}

// Most stored lists are plain "[1.5,2.0]" arrays; those are read without building a JSON tree.
bool decodeNumberArrayFast(std::string_view text, std::vector<double>& out) {
    auto skip = [&text] {
        while (!text.empty() &&
               (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
            text.remove_prefix(1);
    };
    skip();
    if (text.empty() || text.front() != '[')
        return false;
    text.remove_prefix(1);
    skip();
    if (!text.empty() && text.front() == ']') {
        text.remove_prefix(1);
        skip();
        return text.empty();
    }
    for (;;) {
        skip();
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end == text.data() || !std::isfinite(v))
            return false;
        out.push_back(v);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        skip();
        if (text.empty())
            return false;
        const char c = text.front();
        text.remove_prefix(1);
        if (c == ']') {
            skip();
            return text.empty();
        }
        if (c != ',')
            return false;
    }
}

std::vector<double> decodeBeats(std::string_view text) {
    std::vector<double> beats;
    if (text.empty())
        return beats;
    if (decodeNumberArrayFast(text, beats))
        return beats;
    beats.clear();
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_array())
        return beats;
    beats.reserve(j.size());
    for (const auto& v : j) {
        if (!v.is_number())
            return {};
        beats.push_back(v.get<double>());
    }
    return beats;
}

// Notes in plain ASCII without escapes are read directly; anything else goes through the JSON parser.
bool decodePlainStringArray(std::string_view text, std::vector<std::string>& out) {
    for (char c : text)
        if (c == '\\' || static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20)
            return false;
    auto skip = [&text] {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
    };
    skip();
    if (text.empty() || text.front() != '[')
        return false;
    text.remove_prefix(1);
    skip();
    if (!text.empty() && text.front() == ']') {
        text.remove_prefix(1);
        skip();
        return text.empty();
    }
    for (;;) {
        skip();
        if (text.empty() || text.front() != '"')
            return false;
        text.remove_prefix(1);
        const auto quote = text.find('"');
        if (quote == std::string_view::npos)
            return false;
        out.emplace_back(text.substr(0, quote));
        text.remove_prefix(quote + 1);
        skip();
        if (text.empty())
            return false;
        const char c = text.front();
        text.remove_prefix(1);
        if (c == ']') {
            skip();
            return text.empty();
        }
        if (c != ',')
            return false;
    }
}

std::vector<std::string> decodeNotes(std::string_view text) {
    std::vector<std::string> notes;
    if (text.empty())
        return notes;
    if (decodePlainStringArray(text, notes))
        return notes;
    notes.clear();
    if (!parseJSONStringArray(std::string(text), notes))
        return {};
    return notes;
}

// Fills t in place; false for a row whose file identity cannot be rebuilt (a size that is not an
// integer).
bool makeTrack(const Statement& s, const TrackColumns& c, Track& t) {
    auto size = optInt(s, c.fileSize);
    auto path = optText(s, c.absPath);
    if (!size || !path)
        return false;
    t.id = identifierOrRandom(textView(s, c.id));
    t.sourceID = identifierOrRandom(textView(s, c.sourceID));
    t.fingerprint.absolutePath = std::move(*path);
    t.fingerprint.size = *size;
    t.fingerprint.mtime = libraryDateOrNow(textView(s, c.mtime));
    t.codec = optEnum<AudioCodec>(s, c.codec, audioCodecFromString);
    t.sampleRate = optInt(s, c.sampleRate);
    t.channels = optInt(s, c.channels);
    t.bitDepth = optInt(s, c.bitDepth);
    t.declaredBitrateKbps = optInt(s, c.declaredBitrate);
    t.duration = optReal(s, c.duration);
    t.tags.title = optText(s, c.title);
    t.tags.artist = optText(s, c.artist);
    t.tags.album = optText(s, c.album);
    t.tags.year = optInt(s, c.year);
    t.tags.genre = optText(s, c.genre);
    t.tags.taggedBPM = optReal(s, c.taggedBPM);
    t.tags.taggedKey = optText(s, c.taggedKey);

    auto encoderString = optText(s, c.encoderString);
    auto vbr = optInt(s, c.encoderVBRMethod);
    auto aac = optText(s, c.aacProfile);
    auto lowpass = optInt(s, c.encoderLowpass);
    if (encoderString || vbr || aac || lowpass) {
        EncoderInfo e;
        e.encoderString = std::move(encoderString);
        e.vbrMethod = vbr ? vbrMethodFromRawValue(*vbr).value_or(VBRMethod::unknown) : VBRMethod::unknown;
        e.lowpassHz = lowpass;
        e.abrTargetKbps = optInt(s, c.encoderABRTarget);
        e.presetName = optText(s, c.encoderPreset);
        e.aacProfile = aac ? aacProfileFromString(*aac) : std::nullopt;
        e.totalFrames = optInt(s, c.encoderTotalFrames);
        e.totalBytes = optInt(s, c.encoderTotalBytes);
        t.encoderInfo = std::move(e);
    }

    t.spectralCutoffHz = optInt(s, c.spectralCutoff);
    t.spectralPeakDB = optReal(s, c.spectralPeak);
    t.spectralNoiseFloorDB = optReal(s, c.spectralNoiseFloor);
    t.spectralConfidence = optEnum<AnalysisConfidence>(s, c.spectralConfidence, analysisConfidenceFromString);
    t.bpm = optReal(s, c.bpm);
    t.bpmConfidence = optEnum<AnalysisConfidence>(s, c.bpmConfidence, analysisConfidenceFromString);
    t.tempoStability = optEnum<TempoStability>(s, c.tempoStability, tempoStabilityFromString);
    t.tempoStddev = optReal(s, c.tempoStddev);
    auto root = optInt(s, c.keyRoot);
    auto mode = optEnum<MusicalMode>(s, c.keyMode, musicalModeFromString);
    if (root && mode) {
        std::int64_t r = *root % 12;
        if (r < 0)
            r += 12;
        t.key = MusicalKey(r, *mode);
    }
    t.keyConfidence = optEnum<AnalysisConfidence>(s, c.keyConfidence, analysisConfidenceFromString);
    t.keyCorrelation = optReal(s, c.keyCorrelation);
    t.keyTuningCents = optReal(s, c.keyTuningCents);
    t.loudnessLUFS = optReal(s, c.loudness);
    t.truePeakDBTP = optReal(s, c.truePeak);
    t.beatOneSeconds = optReal(s, c.beatOne);
    t.beats = decodeBeats(textView(s, c.beats));
    t.grade = optEnum<QualityGrade>(s, c.grade, qualityGradeFromString);
    t.transcodeSuspected = optInt(s, c.transcodeSuspected).value_or(0) != 0;
    t.qualityNotes = decodeNotes(textView(s, c.qualityNotes));
    t.failureReason = optText(s, c.failureReason);
    return true;
}

// The rows come without ORDER BY and are put in path order here: sorting whole joined rows in
// SQLite costs a temporary B-tree of every column. Byte order equals SQLite's BINARY collation;
// the stable sort keeps the index order for equal paths. Tracks are decoded in place and sorted
// by index, so each is moved only once more, into its final place.
struct FetchedTracks {
    std::vector<Track> rows;
    std::vector<std::size_t> order; // indices into rows, by path
};

FetchedTracks fetchTracksByPath(DatabaseConnection& db, std::string_view sql,
                                const StatementArguments& args) {
    FetchedTracks fetched;
    std::optional<TrackColumns> columns;
    db.forEach(sql, args, [&](const Statement& s) {
        if (!columns)
            columns.emplace(s.layout());
        fetched.rows.emplace_back();
        if (!makeTrack(s, *columns, fetched.rows.back()))
            fetched.rows.pop_back();
    });
    const auto& rows = fetched.rows;
    fetched.order.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        fetched.order[i] = i;
    std::stable_sort(fetched.order.begin(), fetched.order.end(), [&rows](std::size_t a, std::size_t b) {
        return rows[a].fingerprint.absolutePath < rows[b].fingerprint.absolutePath;
    });
    return fetched;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Existence of the files of rows[indices[k]], checked by a few threads for large libraries: on a
// slow or cold disk the checks wait for the file system, not for the processor.
std::vector<bool> filesExist(const std::vector<Track>& rows, const std::vector<std::size_t>& indices) {
    std::vector<char> exists(indices.size(), 0);
    auto check = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            exists[k] = fileExists(rows[indices[k]].fingerprint.absolutePath) ? 1 : 0;
    };
    constexpr std::size_t perThread = 4096;
    const std::size_t threads = std::min<std::size_t>(4, (indices.size() + perThread - 1) / perThread);
    if (threads <= 1) {
        check(0, indices.size());
    } else {
        std::vector<std::thread> workers;
        const std::size_t step = (indices.size() + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(check, t * step, std::min(indices.size(), (t + 1) * step));
        check(0, std::min(indices.size(), step));
        for (auto& w : workers)
            w.join();
    }
    return std::vector<bool>(exists.begin(), exists.end());
}

void readFingerprintRows(const Statement& s, std::unordered_map<UUID, Fingerprint>& out) {
    auto trackID = parseIdentifier(textView(s, *s.columnIndex("track_id")));
    if (!trackID)
        return;
    int dataColumn = *s.columnIndex("hash_data");
    auto rate = optInt(s, *s.columnIndex("sample_rate_hz"));
    auto duration = optReal(s, *s.columnIndex("duration_seconds"));
    auto version = optInt(s, *s.columnIndex("analyzer_version"));
    if (s.storageClass(dataColumn) != SQLITE_BLOB || !rate || !duration || !version)
        return;
    Fingerprint f;
    f.hashes = HashRLE::decode(s.blobView(dataColumn));
    f.sampleRateHz = *rate;
    f.durationSeconds = *duration;
    f.analyzerVersion = *version;
    out[*trackID] = std::move(f);
}

// The tracks of one source, one per path, whose files exist: the rows and, in path order, the
// indices of the rows to return. Superseded rows are deleted on the way.
FetchedTracks readSource(DatabasePool& pool, const UUID& forSourceID) {
    FetchedTracks fetched = pool.read([&](DatabaseConnection& db) {
        return fetchTracksByPath(db,
                                 "SELECT t.*,\nm.*\nFROM track t\nLEFT JOIN metadata m ON m.track_id = t.id\n"
                                 "WHERE t.source_id = ?",
                                 {forSourceID.uuidString()});
    });
    std::vector<Track>& rows = fetched.rows;
    const std::vector<std::size_t> order = fetched.order;

    // One track per path: the latest modification time wins, the first met on a tie. Equal paths
    // are neighbours in path order. Paths are bytes on Linux, so two spellings of one name are two
    // files and compare unequal.
    std::vector<bool> keep(rows.size(), false);
    for (std::size_t k = 0; k < order.size();) {
        std::size_t best = order[k];
        std::size_t next = k + 1;
        for (; next < order.size() &&
               rows[order[next]].fingerprint.absolutePath == rows[best].fingerprint.absolutePath;
             ++next)
            if (rows[order[next]].fingerprint.mtime > rows[best].fingerprint.mtime)
                best = order[next];
        keep[best] = true;
        k = next;
    }

    std::vector<UUID> superseded;
    for (std::size_t i : order)
        if (!keep[i])
            superseded.push_back(rows[i].id);
    if (!superseded.empty()) {
        pool.write([&](DatabaseConnection& db) {
            for (std::size_t begin = 0; begin < superseded.size(); begin += 200) {
                std::size_t end = std::min(begin + 200, superseded.size());
                db.execute(fmt::format("DELETE FROM track WHERE id IN ({})", placeholders(end - begin)),
                           idArguments(superseded, begin, end));
            }
        });
    }

    std::vector<std::size_t> kept;
    kept.reserve(rows.size() - superseded.size());
    for (std::size_t i : order)
        if (keep[i])
            kept.push_back(i);
    const std::vector<bool> exists = filesExist(rows, kept);
    fetched.order.clear();
    for (std::size_t k = 0; k < kept.size(); ++k)
        if (exists[k])
            fetched.order.push_back(kept[k]);
    return fetched;
}

} // namespace

std::string toString(PersistenceController::SuppressionKind kind) {
    return kind == PersistenceController::SuppressionKind::acoustic ? "acoustic" : "name_collision";
}

std::optional<PersistenceController::SuppressionKind> suppressionKindFromString(std::string_view raw) {
    if (raw == "acoustic")
        return PersistenceController::SuppressionKind::acoustic;
    if (raw == "name_collision")
        return PersistenceController::SuppressionKind::nameCollision;
    return std::nullopt;
}

std::filesystem::path PersistenceController::defaultDatabaseURL(const std::string& bundleID) {
    return applicationSupportDirectory(bundleID) / "library.sqlite";
}

PersistenceController::PersistenceController(std::filesystem::path databaseURL)
    : databaseURL_(std::move(databaseURL)) {
    std::error_code ec;
    if (databaseURL_.has_parent_path())
        std::filesystem::create_directories(databaseURL_.parent_path(), ec);
    if (ec)
        throw DatabaseError(SQLITE_CANTOPEN,
                            fmt::format("Cannot create the folder of the library database {}: {}",
                                        databaseURL_.parent_path().string(), ec.message()));
    DatabasePool::Configuration configuration;
    configuration.label = "Kestrune.db";
    configuration.prepareDatabase = refuseForeignDatabase;
    dbPool_ = std::make_unique<DatabasePool>(databaseURL_.string(), std::move(configuration));
    Migrator migrator;
    Migrations::registerIn(migrator);
    migrator.migrate(*dbPool_);
}

// MARK: sources

void PersistenceController::upsertSource(const Source& source) {
    SourceRecord record(source);
    dbPool_->write([&](DatabaseConnection& db) { saveRecord(db, record); });
}

std::vector<Source> PersistenceController::listSources() {
    return dbPool_->read([](DatabaseConnection& db) {
        std::vector<Source> sources;
        for (const Row& row : db.fetchAll("SELECT * FROM source"))
            sources.push_back(SourceRecord::decode(row).toDomain());
        return sources;
    });
}

void PersistenceController::deleteSource(const UUID& id) {
    dbPool_->write(
        [&](DatabaseConnection& db) { db.execute("DELETE FROM source WHERE id = ?", {id.uuidString()}); });
}

// MARK: tracks

void PersistenceController::upsertTracks(const std::vector<Track>& tracks) {
    if (tracks.empty())
        return;
    dbPool_->write([&](DatabaseConnection& db) {
        const Date now = Date::now();
        for (const Track& track : tracks) {
            std::string rowID;
            auto existing =
                db.fetchValue("SELECT id FROM track\nWHERE abs_path = ? AND file_size = ? AND mtime = ?",
                              {track.fingerprint.absolutePath, track.fingerprint.size,
                               libraryDateText(track.fingerprint.mtime)});
            if (existing && std::holds_alternative<std::string>(*existing))
                rowID = std::get<std::string>(*existing);
            else
                rowID = track.id.uuidString();
            saveRecord(db, TrackRecord(rowID, track, now, track.failureReason ? "failed" : "present"));
            saveRecord(db, MetadataRecord(rowID, track, now));
            if (track.audioFingerprint && !track.audioFingerprint->isEmpty())
                saveRecord(db, FingerprintRecord(rowID, *track.audioFingerprint, now));
            if (auto key = NameKeyNormalizer::key(track.tags.artist, track.tags.title))
                saveRecord(db, NameKeyRecord(rowID, std::move(*key)));
        }
    });
}

std::vector<Track> PersistenceController::tracks(const UUID& forSourceID) {
    FetchedTracks fetched = readSource(*dbPool_, forSourceID);
    std::vector<Track> result;
    result.reserve(fetched.order.size());
    for (std::size_t i : fetched.order)
        result.push_back(std::move(fetched.rows[i]));
    return result;
}

std::vector<Track> PersistenceController::tracks(const std::vector<UUID>& forSourceIDs) {
    if (forSourceIDs.empty())
        return {};
    const std::string sql =
        fmt::format("SELECT t.*, m.*\nFROM track t\nLEFT JOIN metadata m ON m.track_id = t.id\n"
                    "WHERE t.source_id IN ({})\nAND {}",
                    placeholders(forSourceIDs.size()), kExcludeMovedOrTrashed);
    FetchedTracks fetched = dbPool_->read(
        [&](DatabaseConnection& db) { return fetchTracksByPath(db, sql, idArguments(forSourceIDs)); });
    std::vector<Track> result;
    result.reserve(fetched.order.size());
    for (std::size_t i : fetched.order)
        result.push_back(std::move(fetched.rows[i]));
    return result;
}

// The same read as tracks(forSourceID:), moved straight into the map: a track is about 1 kB, and a
// large library should not pass through one more list on its way.
std::unordered_map<FileFingerprint, Track>
PersistenceController::cacheMap(const UUID& forSourceID,
                                std::unordered_map<std::string, UUID>* storedIDsByPath) {
    FetchedTracks fetched = readSource(*dbPool_, forSourceID);
    std::unordered_map<FileFingerprint, Track> map;
    map.reserve(fetched.order.size());
    if (storedIDsByPath)
        storedIDsByPath->reserve(storedIDsByPath->size() + fetched.order.size());
    for (std::size_t i : fetched.order) {
        Track& t = fetched.rows[i];
        if (storedIDsByPath)
            storedIDsByPath->insert_or_assign(t.fingerprint.absolutePath, t.id);
        // Every finished track is graded (a failed one as failed); only the early row of a file whose
        // analysis never ended lacks a grade, and taking it from the cache would freeze it half-done.
        if (!t.grade)
            continue;
        map.insert_or_assign(t.fingerprint, std::move(t));
    }
    return map;
}

void PersistenceController::deleteAllTracks(const UUID& forSourceID) {
    dbPool_->write([&](DatabaseConnection& db) {
        db.execute("DELETE FROM track WHERE source_id = ?", {forSourceID.uuidString()});
    });
}

void PersistenceController::updateTrackAbsolutePath(const UUID& id, const std::string& newPath) {
    dbPool_->write([&](DatabaseConnection& db) {
        if (db.execute("UPDATE track SET abs_path = ? WHERE id = ?", {newPath, id.uuidString()}) == 0)
            throw PersistenceError(1, "No track row with id " + id.uuidString());
    });
}

// MARK: fingerprints and name keys

std::unordered_map<UUID, Fingerprint>
PersistenceController::loadFingerprints(const std::optional<std::vector<UUID>>& forSourceIDs) {
    return dbPool_->read([&](DatabaseConnection& db) {
        std::unordered_map<UUID, Fingerprint> map;
        auto body = [&](const Statement& s) { readFingerprintRows(s, map); };
        if (forSourceIDs && !forSourceIDs->empty()) {
            db.forEach(
                fmt::format("SELECT f.*, t.source_id\nFROM fingerprint f\nJOIN track t ON t.id = f.track_id\n"
                            "WHERE t.source_id IN ({})\nAND {}",
                            placeholders(forSourceIDs->size()), kExcludeMovedOrTrashed),
                idArguments(*forSourceIDs), body);
        } else {
            db.forEach(
                fmt::format("SELECT f.*\nFROM fingerprint f\nJOIN track t ON t.id = f.track_id\nWHERE {}",
                            kExcludeMovedOrTrashed),
                {}, body);
        }
        return map;
    });
}

std::unordered_map<UUID, Fingerprint>
PersistenceController::loadFingerprintsForTrackIDs(const std::vector<UUID>& trackIDs) {
    if (trackIDs.empty())
        return {};
    return dbPool_->read([&](DatabaseConnection& db) {
        std::unordered_map<UUID, Fingerprint> map;
        for (std::size_t begin = 0; begin < trackIDs.size(); begin += 500) {
            std::size_t end = std::min(begin + 500, trackIDs.size());
            db.forEach(
                fmt::format("SELECT * FROM fingerprint\nWHERE track_id IN ({})", placeholders(end - begin)),
                idArguments(trackIDs, begin, end), [&](const Statement& s) { readFingerprintRows(s, map); });
        }
        return map;
    });
}

std::unordered_map<UUID, std::string>
PersistenceController::loadNameKeys(const std::optional<std::vector<UUID>>& forSourceIDs) {
    return dbPool_->read([&](DatabaseConnection& db) {
        std::unordered_map<UUID, std::string> map;
        auto body = [&](const Statement& s) {
            auto id = parseIdentifier(textView(s, *s.columnIndex("track_id")));
            auto normalized = optText(s, *s.columnIndex("normalized"));
            if (id && normalized)
                map[*id] = std::move(*normalized);
        };
        if (forSourceIDs && !forSourceIDs->empty()) {
            db.forEach(
                fmt::format("SELECT n.*, t.source_id\nFROM name_key n\nJOIN track t ON t.id = n.track_id\n"
                            "WHERE t.source_id IN ({})\nAND {}",
                            placeholders(forSourceIDs->size()), kExcludeMovedOrTrashed),
                idArguments(*forSourceIDs), body);
        } else {
            db.forEach(fmt::format("SELECT n.*\nFROM name_key n\nJOIN track t ON t.id = n.track_id\nWHERE {}",
                                   kExcludeMovedOrTrashed),
                       {}, body);
        }
        return map;
    });
}

// MARK: suppressions

void PersistenceController::addSuppression(SuppressionKind kind, const std::string& signature,
                                           const std::vector<UUID>& trackIDs,
                                           const std::optional<std::string>& reason) {
    std::vector<std::string> texts;
    texts.reserve(trackIDs.size());
    for (const UUID& id : trackIDs)
        texts.push_back(id.uuidString());
    std::string json = "[]";
    try {
        json = Json(texts).dump();
    } catch (const std::exception&) {
    }
    dbPool_->write([&](DatabaseConnection& db) {
        db.execute("INSERT INTO dedup_suppression (id, kind, signature, track_ids_json, reason, created_at)\n"
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {UUID::random().uuidString(), toString(kind), signature, json, databaseValue(reason),
                    libraryDateText(Date::now())});
    });
}

std::set<std::string> PersistenceController::loadSuppressions(SuppressionKind kind) {
    return dbPool_->read([&](DatabaseConnection& db) {
        std::set<std::string> signatures;
        db.forEach("SELECT signature FROM dedup_suppression WHERE kind = ?", {toString(kind)},
                   [&](const Statement& s) {
                       if (auto text = optText(s, 0))
                           signatures.insert(std::move(*text));
                   });
        return signatures;
    });
}

void PersistenceController::removeSuppression(const std::string& signature) {
    dbPool_->write([&](DatabaseConnection& db) {
        db.execute("DELETE FROM dedup_suppression WHERE signature = ?", {signature});
    });
}

// MARK: file actions

void PersistenceController::applyActionOutcomes(const ActionBatchResult& result, const FileAction& action) {
    const std::vector<ActionOutcome> successes = result.successes();
    dbPool_->write([&](DatabaseConnection& db) {
        const std::string batchID = result.batchID.uuidString();
        const std::string now = libraryDateText(Date::now());
        const char* status = "trashed";
        const char* logName = "trash";
        switch (action.kind()) {
        case FileAction::Case::moveToReview:
            status = "moved_review";
            logName = "move-review";
            break;
        case FileAction::Case::copyToFolder:
            status = "copied";
            logName = "copy-folder";
            break;
        case FileAction::Case::moveToTrash:
            break;
        }
        for (const ActionOutcome& outcome : successes) {
            const std::string trackID = outcome.trackID.uuidString();
            DatabaseValue destination = action.kind() == FileAction::Case::moveToReview
                                            ? databaseValue(outcome.newPath)
                                            : databaseNull();
            DatabaseValue trashedAt =
                action.kind() == FileAction::Case::moveToTrash ? DatabaseValue(now) : databaseNull();
            db.execute("UPDATE track\nSET status = ?, moved_destination = ?, trashed_at = ?\nWHERE id = ?",
                       {std::string(status), destination, trashedAt, trackID});
            db.execute(
                "INSERT INTO action_log (id, action, track_id, original_path, destination, performed_at, "
                "batch_id)\nVALUES (?, ?, ?, ?, ?, ?, ?)",
                {UUID::random().uuidString(), std::string(logName), trackID, outcome.originalPath,
                 databaseValue(outcome.newPath), now, batchID});
        }
    });
}

} // namespace KestruneCore
