// Library store throughput: upserting tracks in scan-sized batches against a raw sqlite3 insert
// of the same rows, reading them back, and opening a large library with its scan cache.
//
//   build/bench/library_store [track count]   (default 100000)
//   build/bench/library_store --open library.sqlite

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
using Clock = std::chrono::steady_clock;

namespace {

// Builds synthetic tracks in memory, writes them once through PersistenceController and once
// through hand-driven sqlite3 statements, and prints the two times and their ratio. main creates
// the tracks and files, times the store, hands the same vector to rawInsert for a second database,
// then reopens the store's database for the read timings. The write must come first, because the
// later blocks read what it left on disk. With --open, openExisting skips all of this and only
// times a library that is already there. Each timing pairs this wall clock with a start point
// taken just before the work.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process: on a busy shared machine it says more than wall time.
double cpuSeconds() {
    timespec ts{};
    // This clock adds up the CPU time of all threads in the process, so a figure can exceed the
    // wall time if work runs in parallel. Only the difference between two readings means anything
    // here.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Every field is fixed or derived from i, apart from the random id, so runs with the same count
// store rows of the same shape. The moduli set how often values repeat: i % 997 gives 997 artists
// and i % 5000 gives 5000 albums, while the title is different for each i.
Track makeTrack(const KestruneSupport::UUID& sourceID, const std::string& path, int i) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.sourceID = sourceID;
    // The size and time are made up and differ for each i; they do not describe the empty file
    // main creates, which shares only the path.
    t.fingerprint =
        FileFingerprint{path, 4000000 + i, KestruneSupport::Date::fromMilliseconds(1700000000000LL + i)};
    t.codec = i % 3 ? AudioCodec::mp3 : AudioCodec::flac;
    t.sampleRate = 44100;
    t.channels = 2;
    t.bitDepth = 16;
    t.declaredBitrateKbps = 320;
    // Durations run from 180 to 419 seconds, then repeat every 240 tracks.
    t.duration = 180.0 + i % 240;
    t.tags.title = fmt::format("Track number {} (Extended Mix)", i);
    t.tags.artist = fmt::format("Artist {} feat. Someone", i % 997);
    t.tags.album = fmt::format("Album {}", i % 5000);
    t.tags.year = 1990 + i % 35;
    t.tags.genre = "Techno";
    EncoderInfo e;
    e.encoderString = "LAME3.100";
    e.vbrMethod = VBRMethod::cbr;
    e.lowpassHz = 20500;
    t.encoderInfo = e;
    t.spectralCutoffHz = 20000;
    t.spectralPeakDB = -1.5;
    t.spectralNoiseFloorDB = -90;
    t.spectralConfidence = AnalysisConfidence::high;
    t.bpm = 120 + (i % 200) / 10.0;
    t.bpmConfidence = AnalysisConfidence::high;
    t.tempoStability = TempoStability::stable;
    t.tempoStddev = 0.2;
    t.key = MusicalKey(i % 12, i % 2 ? MusicalMode::minor : MusicalMode::major);
    t.keyConfidence = AnalysisConfidence::medium;
    t.keyCorrelation = 0.7;
    t.keyTuningCents = 1.5;
    t.loudnessLUFS = -9.1;
    t.truePeakDBTP = -0.4;
    t.beatOneSeconds = 0.12;
    // Sixteen beats half a second apart, from 0.12 to 7.62 seconds, whatever bpm says; they give
    // each row a beat list to encode and decode.
    for (int b = 0; b < 16; ++b)
        t.beats.push_back(0.12 + b * 0.5);
    t.grade = QualityGrade::excellent;
    t.qualityNotes = {"Full-band spectrum"};
    return t;
}

// Accepts the success codes of exec, prepare and bind (SQLITE_OK) as well as those of step
// (SQLITE_ROW, SQLITE_DONE), so one helper serves every call. Anything else ends the process,
// since a timing with failed rows would mean nothing.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Binds one row to a prepared statement by the type each variant holds. The values must be in the
// order of the column list given to insertSQL, because position is the only link between them.
void bindAll(sqlite3* db, sqlite3_stmt* stmt, const StatementArguments& args) {
    // A statement that has been stepped must be reset before it takes new values, otherwise
    // sqlite3 refuses the bind. Old bindings survive the reset, but each slot in args is
    // overwritten below.
    sqlite3_reset(stmt);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // sqlite3 numbers parameters from 1, so args[0] goes to slot 1.
        const int slot = static_cast<int>(i) + 1;
        const auto& v = args[i];
        int rc = SQLITE_OK;
        // SQLITE_STATIC in the text and blob cases means sqlite3 keeps the pointer without
        // copying. args must therefore stay alive and unchanged until the step has run, which
        // holds because rawInsert keeps its rows until the end.
        if (std::holds_alternative<std::monostate>(v))
            rc = sqlite3_bind_null(stmt, slot);
        else if (auto* n = std::get_if<std::int64_t>(&v))
            rc = sqlite3_bind_int64(stmt, slot, *n);
        else if (auto* d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt, slot, *d);
        else if (auto* s = std::get_if<std::string>(&v))
            rc = sqlite3_bind_text(stmt, slot, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
        else if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v))
            rc = sqlite3_bind_blob(stmt, slot, b->data(), static_cast<int>(b->size()), SQLITE_STATIC);
        check(rc, db, "bind");
    }
}

// For table "t" with columns a and b this gives "INSERT INTO t (a, b) VALUES (?, ?)". The names go
// in unquoted, so they must be plain SQL identifiers.
std::string insertSQL(const char* table, const std::vector<const char*>& columns) {
    std::string names, marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += fmt::format("{}{}", i ? ", " : "", columns[i]);
        marks += i ? ", ?" : "?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks);
}

// Plain prepared INSERTs of the same three rows per track, in the same batches, on a file with
// the same schema and the same journal settings. Rows are built before the clock starts.
double rawInsert(const std::filesystem::path& path, const Source& source, const std::vector<Track>& tracks,
                 std::size_t batch, double& cpu) {
    {
        // Opening the store creates the schema, and the source row goes in before any track that
        // carries its id. The inner scope closes this connection before the raw one opens.
        PersistenceController schemaOnly(path);
        schemaOnly.upsertSource(source);
    }
    struct Rows {
        StatementArguments track, metadata, nameKey;
    };
    std::vector<Rows> rows;
    rows.reserve(tracks.size());
    const KestruneSupport::Date now = KestruneSupport::Date::now();
    for (const Track& t : tracks) {
        const std::string id = t.id.uuidString();
        // The key is dereferenced without a test, so artist and title must yield one; makeTrack
        // fills both for each track.
        rows.push_back({TrackRecord(id, t, now, TrackRecord::Status::present).encode(),
                        MetadataRecord(id, t, now).encode(),
                        NameKeyRecord(id, *NameKeyNormalizer::key(t.tags.artist, t.tags.title)).encode()});
    }
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    // synchronous and foreign_keys belong to the connection, not the file, so they are set again
    // here. It has to happen before the first BEGIN, as foreign_keys cannot be changed inside a
    // transaction.
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON",
                       nullptr, nullptr, nullptr),
          db, "pragmas");
    sqlite3_stmt *trackStmt = nullptr, *metadataStmt = nullptr, *nameKeyStmt = nullptr;
    // Each statement is prepared once, outside the timed part, and reused for all rows.
    check(sqlite3_prepare_v2(db, insertSQL(TrackRecord::databaseTableName, TrackRecord::columns()).c_str(),
                             -1, &trackStmt, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             insertSQL(MetadataRecord::databaseTableName, MetadataRecord::columns()).c_str(),
                             -1, &metadataStmt, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             insertSQL(NameKeyRecord::databaseTableName, NameKeyRecord::columns()).c_str(),
                             -1, &nameKeyStmt, nullptr),
          db, "prepare");
    // cpu holds the starting reading until the loop is done and is then turned into the
    // difference.
    cpu = cpuSeconds();
    auto start = Clock::now();
    // One transaction per batch, as the commit is a large part of the cost. With 120 rows and a
    // batch of 50 the transactions cover 0-49, 50-99 and 100-119; std::min keeps the last one
    // inside the vector.
    for (std::size_t begin = 0; begin < rows.size(); begin += batch) {
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
        for (std::size_t i = begin; i < std::min(begin + batch, rows.size()); ++i) {
            // The track row goes in first, so that rows carrying its id find it when foreign keys
            // are enforced.
            bindAll(db, trackStmt, rows[i].track);
            check(sqlite3_step(trackStmt), db, "track");
            bindAll(db, metadataStmt, rows[i].metadata);
            check(sqlite3_step(metadataStmt), db, "metadata");
            bindAll(db, nameKeyStmt, rows[i].nameKey);
            check(sqlite3_step(nameKeyStmt), db, "name_key");
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    double seconds = secondsSince(start);
    cpu = cpuSeconds() - cpu;
    // Statements are finalized before the close, because sqlite3_close refuses a connection that
    // still has some. Both fall outside the measured time, as does closing the store in main.
    sqlite3_finalize(trackStmt);
    sqlite3_finalize(metadataStmt);
    sqlite3_finalize(nameKeyStmt);
    sqlite3_close(db);
    return seconds;
}

} // namespace

// Opening an existing library: `library_store --open path/to/library.sqlite`.
int openExisting(const char* path) {
    // Each round opens a new store, so later rounds show the cost once the system has the file's
    // pages cached.
    for (int round = 0; round < 3; ++round) {
        const double cpu = cpuSeconds();
        auto start = Clock::now();
        PersistenceController store(path);
        std::vector<std::unordered_map<FileFingerprint, Track>> maps;
        std::size_t entries = 0;
        for (const Source& source : store.listSources())
            entries += maps.emplace_back(store.cacheMap(source.id)).size();
        // The scanner keeps the map; freeing it is not part of opening.
        fmt::print("open + cacheMap:         {:8.3f} s  cpu {:.3f} s  ({} entries)\n", secondsSince(start),
                   cpuSeconds() - cpu, entries);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--open")
        return openExisting(argv[2]);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    // Both writers get this size, so they commit equally often: 100000 tracks make 2000
    // transactions each.
    constexpr std::size_t batch = 50;
    // The process id keeps runs at the same time out of each other's folders.
    const auto work =
        KestruneSupport::privateTemporaryDirectory() / fmt::format("library-store-bench-{}", ::getpid());
    const auto music = work / "music";
    std::filesystem::create_directories(music);

    // The store returns only tracks whose files exist, so every track gets an (empty) file.
    const Source source{KestruneSupport::UUID::random(), "Music",      {1, 2, 3},
                        KestruneSupport::Date::now(),    std::nullopt, SourceKind::source};
    std::vector<Track> tracks;
    tracks.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Zero padding makes path order match index order up to 999999, so 42 becomes 000042.mp3.
        const auto path = music / fmt::format("{:06}.mp3", i);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        tracks.push_back(makeTrack(source.id, path.string(), i));
    }

    const auto storePath = work / "store" / "library.sqlite";
    double storeSeconds = 0, storeCPU = 0;
    double rawCPU = 0;
    {
        PersistenceController store(storePath);
        store.upsertSource(source);
        // The tracks are copied into their batches before the clock starts, so the copying is not
        // charged to the store.
        std::vector<std::vector<Track>> chunks;
        for (std::size_t begin = 0; begin < tracks.size(); begin += batch)
            chunks.emplace_back(tracks.begin() + static_cast<std::ptrdiff_t>(begin),
                                tracks.begin() +
                                    static_cast<std::ptrdiff_t>(std::min(begin + batch, tracks.size())));
        storeCPU = cpuSeconds();
        auto start = Clock::now();
        for (const auto& chunk : chunks)
            store.upsertTracks(chunk);
        storeSeconds = secondsSince(start);
        storeCPU = cpuSeconds() - storeCPU;
    }
    const double rawSeconds = rawInsert(work / "raw" / "library.sqlite", source, tracks, batch, rawCPU);

    fmt::print("tracks: {}, batches of {}\n", count, batch);
    fmt::print("store upsertTracks:      {:8.3f} s  {:9.0f} tracks/s   cpu {:7.3f} s\n", storeSeconds,
               count / storeSeconds, storeCPU);
    fmt::print("raw sqlite3 insert:      {:8.3f} s  {:9.0f} tracks/s   cpu {:7.3f} s\n", rawSeconds,
               count / rawSeconds, rawCPU);
    fmt::print("store / raw ratio:       {:8.2f} wall, {:.2f} cpu  (goal <= 2)\n", storeSeconds / rawSeconds,
               storeCPU / rawCPU);

    {
        // The store is opened before the clock starts, so these two figures cover reading only.
        PersistenceController store(storePath);
        auto start = Clock::now();
        auto bySource = store.tracks(std::vector<KestruneSupport::UUID>{source.id});
        fmt::print("tracks(forSourceIDs:):   {:8.3f} s  ({} tracks)\n", secondsSince(start), bySource.size());
        start = Clock::now();
        auto map = store.cacheMap(source.id);
        fmt::print("cacheMap(forSourceID:):  {:8.3f} s  ({} entries)\n", secondsSince(start), map.size());
    }
    {
        // The same joined read with plain sqlite3 calls, every column fetched and nothing decoded.
        sqlite3* db = nullptr;
        sqlite3_open_v2(storePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        auto start = Clock::now();
        check(sqlite3_prepare_v2(db,
                                 "SELECT t.*, m.* FROM track t LEFT JOIN metadata m ON m.track_id = t.id "
                                 "WHERE t.source_id = ? ORDER BY t.abs_path",
                                 -1, &stmt, nullptr),
              db, "prepare");
        // This string has to outlive the stepping, as it is bound with SQLITE_STATIC.
        const std::string sourceText = source.id.uuidString();
        sqlite3_bind_text(stmt, 1, sourceText.c_str(), -1, SQLITE_STATIC);
        std::size_t rows = 0, bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            // The type is tested first because asking for the byte length of a number would make
            // sqlite3 convert it to text, adding work to the baseline.
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                if (sqlite3_column_type(stmt, c) == SQLITE_TEXT)
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        fmt::print("raw sqlite3 joined read: {:8.3f} s  ({} rows, {} text bytes)\n", secondsSince(start),
                   rows, bytes);
    }
    {
        // Here the clock starts before the constructor, unlike the read block above, so the total
        // includes opening; openSeconds shows that share.
        const double cpu = cpuSeconds();
        auto start = Clock::now();
        PersistenceController store(storePath);
        const double openSeconds = secondsSince(start);
        auto map = store.cacheMap(source.id);
        const double total = secondsSince(start);
        fmt::print(
            "open + cacheMap:         {:8.3f} s  cpu {:.3f} s  (open {:.3f} s; {} entries; goal < 0.5 s)\n",
            total, cpuSeconds() - cpu, openSeconds, map.size());
    }
    // Only the variable's presence counts, so even an empty value keeps the folder.
    if (std::getenv("LIBRARY_STORE_BENCH_KEEP")) {
        fmt::print("kept {}\n", work.string());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    return 0;
}
