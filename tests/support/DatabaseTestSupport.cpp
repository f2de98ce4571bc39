/*
 * Builds sample records for store tests and looks into the database files through sqlite3
 * directly. The SQL functions open a short-lived connection for their own work, so they see what
 * is committed in the file and not what another connection still holds in a transaction. The
 * schema reader turns SQLite's catalogue into plain text lines that a test can compare as a list.
 * The lock holder occupies the write lock from a second thread so that a test can watch another
 * writer wait.
 */
#include "DatabaseTestSupport.h"

#include <sqlite3.h>

#include <stdexcept>

#include <fmt/format.h>

namespace VelmoraTest {

using namespace KestruneCore;

Source makeSource(SourceKind kind) {
    Source s;
    s.id = KestruneSupport::UUID::random();
    s.displayName = "Techno";
    // The zero byte comes first and the others are not plain text, so code that handled the
    // bookmark as a C string would lose all of it.
    s.bookmarkData = {0x00, 0x01, 0xFE, 0xFF, 0x7F};
    s.addedAt = KestruneSupport::Date::fromMilliseconds(1709647629123);
    s.kind = kind;
    return s;
}

// The id is random on each call, so two tracks made with the same seed and path still differ by
// id. The seed moves the file size, modification time, duration and title: seed 2 gives size 1002,
// duration 217.25 and "Song 2".
Track fullTrack(const KestruneSupport::UUID& sourceID, const std::string& path, int seed) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.sourceID = sourceID;
    t.fingerprint =
        FileFingerprint{path, 1000 + seed, KestruneSupport::Date::fromMilliseconds(1709647629123 + seed)};
    t.codec = AudioCodec::mp3;
    t.sampleRate = 44100;
    t.channels = 2;
    t.bitDepth = 16;
    t.declaredBitrateKbps = 320;
    t.duration = 215.25 + seed;
    t.tags.title = fmt::format("Song {}", seed);
    t.tags.artist = "Beyonc\u00e9 feat. Jay-Z";
    t.tags.album = "Album \u2014 \"quoted\"";
    t.tags.year = 2003;
    t.tags.genre = "R&B";
    t.tags.taggedBPM = 99.5;
    t.tags.taggedKey = "Am";
    EncoderInfo e;
    e.encoderString = "LAME3.100";
    e.vbrMethod = VBRMethod::vbrMTRH;
    e.lowpassHz = 19500;
    e.abrTargetKbps = 256;
    e.presetName = "V0";
    e.aacProfile = AACProfile::heV2;
    e.totalFrames = 8000;
    e.totalBytes = 5123456;
    t.encoderInfo = e;
    t.spectralCutoffHz = 19800;
    t.spectralPeakDB = -3.25;
    t.spectralNoiseFloorDB = -92.5;
    t.spectralConfidence = AnalysisConfidence::high;
    t.bpm = 127.98;
    t.bpmConfidence = AnalysisConfidence::medium;
    t.tempoStability = TempoStability::shifting;
    t.tempoStddev = 0.42;
    t.key = MusicalKey(9, MusicalMode::minor);
    t.keyConfidence = AnalysisConfidence::low;
    t.keyCorrelation = 0.8125;
    t.keyTuningCents = -12.5;
    t.loudnessLUFS = -8.7;
    t.truePeakDBTP = 0.3;
    t.beatOneSeconds = 0.118;
    // These values show a loss of precision: 1.0560000000000001 needs 17 significant digits, and
    // 1e-9 would become 0 if written with six decimals.
    t.beats = {0.118, 0.587, 1.0560000000000001, 1e-9, 123456.789};
    t.grade = QualityGrade::good;
    t.transcodeSuspected = true;
    // Quotes, a backslash and accented letters must come back unchanged, which fails if the list
    // is stored as text without proper escaping.
    t.qualityNotes = {"Cut-off at 19.8 kHz", "\u00e9t\u00e9 \"quoted\" \\ note"};
    t.failureReason = std::nullopt;
    return t;
}

Track bareTrack(const KestruneSupport::UUID& sourceID, const std::string& path, std::int64_t size,
                double mtimeSeconds) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.sourceID = sourceID;
    t.fingerprint = FileFingerprint{path, size, KestruneSupport::Date{mtimeSeconds}};
    return t;
}

namespace {

struct Connection {
    sqlite3* db = nullptr;
    explicit Connection(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
        // Another connection may hold a lock at this moment; SQLite then retries for up to five
        // seconds before it reports the database as busy.
        sqlite3_busy_timeout(db, 5000);
    }
    ~Connection() { sqlite3_close_v2(db); }
};

} // namespace

void runSQL(const std::filesystem::path& database, const std::string& sql) {
    Connection c(database);
    char* error = nullptr;
    if (sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied first because sqlite3_free releases the buffer SQLite allocated
        // for it.
        std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message + " in " + sql);
    }
}

std::vector<std::string> querySQL(const std::filesystem::path& database, const std::string& sql) {
    Connection c(database);
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare leaves stmt null, so there is nothing to finalize before throwing.
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string(sqlite3_errmsg(c.db)) + " in " + sql);
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // SQLite returns a null pointer for NULL, and its text buffer lasts only until the next
        // step, so each value is copied into a string here.
        const auto* text = sqlite3_column_text(stmt, 0);
        out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
}

// Tables come in name order, and for each one its columns, then its foreign keys, then its
// indexes, so equal schemas can be compared line by line.
std::vector<std::string> schemaLines(const std::filesystem::path& database) {
    std::vector<std::string> lines;
    for (const auto& table :
         querySQL(database, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        Connection c(database);
        // Runs one query and adds one line per row; the formatter gets the statement while it
        // stands on that row.
        auto each = [&](const std::string& sql, auto&& format) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(c.db, sql.c_str(), -1, &stmt, nullptr);
            while (sqlite3_step(stmt) == SQLITE_ROW)
                lines.push_back(format(stmt));
            sqlite3_finalize(stmt);
        };
        auto text = [](sqlite3_stmt* s, int i) {
            const auto* t = sqlite3_column_text(s, i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
        };
        each(fmt::format("PRAGMA table_info(\"{}\")", table), [&](sqlite3_stmt* s) {
            return fmt::format("{} column {} {} notnull={} default={} pk={}", table, text(s, 1), text(s, 2),
                               text(s, 3), text(s, 4), text(s, 5));
        });
        each(fmt::format("PRAGMA foreign_key_list(\"{}\")", table), [&](sqlite3_stmt* s) {
            return fmt::format("{} fk {} -> {}({}) update={} delete={}", table, text(s, 3), text(s, 2),
                               text(s, 4), text(s, 5), text(s, 6));
        });
        // The join yields one row per indexed column and the grouping folds them into one: an
        // index over a and b ends in "on a,b". Indexes SQLite makes itself for UNIQUE or PRIMARY
        // KEY constraints are listed too, told apart by their origin.
        each(fmt::format("SELECT il.name, il.\"unique\", il.origin, group_concat(ii.name, ',') "
                         "FROM pragma_index_list('{}') il JOIN pragma_index_info(il.name) ii "
                         "GROUP BY il.name ORDER BY il.name",
                         table),
             [&](sqlite3_stmt* s) {
                 return fmt::format("{} index {} unique={} origin={} on {}", table, text(s, 0), text(s, 1),
                                    text(s, 2), text(s, 3));
             });
    }
    return lines;
}

HeldWriteLock::HeldWriteLock(const std::filesystem::path& database, std::chrono::milliseconds hold) {
    std::atomic<bool> locked{false};
    thread_ = std::thread([this, &locked, database, hold] {
        try {
            Connection c(database);
            // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would put that off until
            // the first write, and nothing is written here.
            locked = sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            held_ = true;
            if (!locked)
                return;
            std::this_thread::sleep_for(hold);
            sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
        } catch (const std::exception&) {
            // Without this the constructor would spin forever when the connection cannot be
            // opened.
            held_ = true;
        }
    });
    // held_ says that the attempt is over, not that it succeeded; `locked` tells the two apart.
    while (!held_)
        std::this_thread::yield();
    if (!locked) {
        // The destructor does not run for an object whose constructor throws, and destroying a
        // thread that was not joined ends the program.
        thread_.join();
        throw std::runtime_error("could not take the write lock of " + database.string());
    }
}

HeldWriteLock::~HeldWriteLock() {
    thread_.join();
}

} // namespace VelmoraTest
