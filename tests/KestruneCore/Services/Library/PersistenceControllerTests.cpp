#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/FileOps.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using KestruneSupport::UUID;

namespace {

class StoreTest : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::filesystem::path dbPath = dir / "lib" / "library.sqlite";
    std::unique_ptr<PersistenceController> store = std::make_unique<PersistenceController>(dbPath);
    Source source = VelmoraTest::makeSource();

    void SetUp() override { store->upsertSource(source); }

    // An existing (empty) audio file in the test folder.
    std::string file(const std::string& name) {
        auto p = dir / name;
        std::ofstream(p) << "x";
        return p.string();
    }
    std::vector<std::string> query(const std::string& sql) { return VelmoraTest::querySQL(dbPath, sql); }
};

TEST_F(StoreTest, ATrackWithEveryFieldSurvivesARoundTrip) {
    Track t = VelmoraTest::fullTrack(source.id, file("a.mp3"));
    Track failed = VelmoraTest::fullTrack(source.id, file("b.mp3"), 1);
    failed.failureReason = "Decoder said \"no\"";
    failed.key = MusicalKey(0, MusicalMode::major);
    store->upsertTracks({t, failed});
    auto back = store->tracks(std::vector<UUID>{source.id});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], t);
    EXPECT_EQ(back[1], failed);
    EXPECT_EQ(query("SELECT status FROM track ORDER BY abs_path"),
              (std::vector<std::string>{"present", "failed"}));
    // The folder's listing is the same but for the beat grids, which are read one at a time.
    ASSERT_FALSE(t.beats.empty());
    auto listed = store->tracks(source.id);
    ASSERT_EQ(listed.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(store->beatGrid(listed[i].id), back[i].beats);
        listed[i].beats = back[i].beats;
    }
    EXPECT_EQ(listed, back);
    EXPECT_TRUE(store->beatGrid(UUID::random()).empty());
    EXPECT_EQ(store->loadNameKeys(std::nullopt).at(t.id),
              *NameKeyNormalizer::key(t.tags.artist, t.tags.title));
}

// A track taken from the listing has no beat grid; saving it back (new tags, a rewritten file) must
// not lose the stored one. A new tempo is a new analysis, whose grid is its own.
TEST_F(StoreTest, SavingAListedTrackKeepsItsStoredBeatGrid) {
    Track t = VelmoraTest::fullTrack(source.id, file("a.mp3"));
    ASSERT_TRUE(t.bpm);
    ASSERT_FALSE(t.beats.empty());
    store->upsertTracks({t});
    Track listed = store->tracks(source.id).at(0);
    ASSERT_TRUE(listed.beats.empty());

    listed.tags.title = "Retitled";
    store->upsertTracks({listed});
    EXPECT_EQ(store->beatGrid(t.id), t.beats);
    listed.fingerprint.size += 10; // the tag write changed the file
    store->upsertTracks({listed});
    EXPECT_EQ(store->beatGrid(t.id), t.beats);
    EXPECT_EQ(store->tracks(std::vector<UUID>{source.id}).at(0).tags.title, "Retitled");

    listed.bpm = *t.bpm + 2;
    store->upsertTracks({listed});
    EXPECT_TRUE(store->beatGrid(t.id).empty());
}

// The display spectrum is stored (the chart showed it only until a restart or a rescan), exactly as
// analysed, and left out of listings as beat grids are: saving a listed track back keeps it while
// its spectral peak is the same, a new analysis brings its own.
TEST_F(StoreTest, TheDisplaySpectrumIsStoredAndKeptWhenAListedTrackIsSaved) {
    Track t = VelmoraTest::fullTrack(source.id, file("a.mp3"));
    ASSERT_TRUE(t.spectralPeakDB);
    for (int i = 0; i < 256; ++i)
        t.spectrumPoints.push_back(SpectrumPoint{i * 86.1328125, -3.0 - i * 0.37 + 1e-9 * i});
    store->upsertTracks({t});
    EXPECT_EQ(store->tracks(std::vector<UUID>{source.id}).at(0), t);
    EXPECT_EQ(store->spectrum(t.id), t.spectrumPoints);
    EXPECT_TRUE(store->spectrum(UUID::random()).empty());

    Track listed = store->tracks(source.id).at(0);
    EXPECT_TRUE(listed.spectrumPoints.empty()) << "listings leave the spectrum in the library";
    listed.tags.title = "Retitled";
    store->upsertTracks({listed});
    EXPECT_EQ(store->spectrum(t.id), t.spectrumPoints);

    listed.spectralPeakDB = *t.spectralPeakDB - 3;
    store->upsertTracks({listed});
    EXPECT_TRUE(store->spectrum(t.id).empty());

    // A stored value that is no whole number of points reads as none.
    EXPECT_TRUE(spectrumFromBlob(std::vector<std::uint8_t>(17, 0)).empty());
    EXPECT_FALSE(spectrumBlob({}).has_value());
}

TEST_F(StoreTest, TracksComeBackInByteOrderOfTheirPaths) {
    // Names alike in their first eight bytes and names that begin other names, as well.
    const std::vector<std::string> names = {"z.mp3",        "B.mp3",         "a.mp3",
                                            "\xC3\xA9.mp3", "a b.mp3",       "Track 10.mp3",
                                            "Track 1.mp3",  "Track 1.mp3.m", "Track 2.mp3"};
    std::vector<Track> tracks;
    for (const auto& n : names)
        tracks.push_back(VelmoraTest::bareTrack(source.id, file(n)));
    store->upsertTracks(tracks);
    std::vector<std::string> expected;
    for (const auto& n : names)
        expected.push_back((dir / n).string());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> bySource, bySources;
    for (const auto& t : store->tracks(source.id))
        bySource.push_back(t.fingerprint.absolutePath);
    for (const auto& t : store->tracks(std::vector<UUID>{source.id}))
        bySources.push_back(t.fingerprint.absolutePath);
    EXPECT_EQ(bySource, expected);
    EXPECT_EQ(bySources, expected);
    EXPECT_EQ(query("SELECT abs_path FROM track ORDER BY abs_path"), expected);
}

// A folder's listing reads the metadata table in its own order, whatever that is: rows of another
// folder in between, rows rewritten since, rows moved to the end. Each track still gets its own
// values, as the joined read gives them.
TEST_F(StoreTest, TheListingMatchesEveryTrackWithItsOwnMetadataInAnyTableOrder) {
    const Source other = VelmoraTest::makeSource();
    store->upsertSource(other);
    std::vector<Track> ours;
    for (int i = 0; i < 12; ++i) {
        ours.push_back(VelmoraTest::fullTrack(source.id, file(fmt::format("ours{:02}.mp3", i)), i));
        // One track at a time, another folder's between ours.
        store->upsertTracks({ours.back()});
        store->upsertTracks(
            {VelmoraTest::fullTrack(other.id, file(fmt::format("other{:02}.mp3", i)), 50 + i)});
    }
    auto expectOwnValues = [&](const std::string& when) {
        std::vector<Track> joined = store->tracks(std::vector<UUID>{source.id});
        const std::vector<Track> listed = store->storedTracks(source.id);
        ASSERT_EQ(listed.size(), ours.size()) << when;
        for (Track& t : joined)
            t.beats.clear();
        for (std::size_t i = 0; i < listed.size(); ++i)
            EXPECT_EQ(listed[i], joined[i]) << when << ": " << listed[i].fingerprint.absolutePath;
    };
    expectOwnValues("interleaved");
    // Rewritten in reverse order, with new values.
    for (int i = 11; i >= 0; i -= 3) {
        ours[static_cast<std::size_t>(i)].tags.title = fmt::format("Rewritten {}", i);
        store->upsertTracks({ours[static_cast<std::size_t>(i)]});
    }
    expectOwnValues("rewritten");
    VelmoraTest::runSQL(dbPath,
                        fmt::format("UPDATE metadata SET rowid = rowid + 1000 WHERE track_id IN ('{}', '{}')",
                                    ours[2].id.uuidString(), ours[5].id.uuidString()));
    VelmoraTest::runSQL(dbPath, "UPDATE metadata SET rowid = 5000 - rowid");
    expectOwnValues("moved");
    EXPECT_EQ(store->storedTracks(source.id)[2].tags.title, "Rewritten 2");
}

// The stored listing, which leaves the check to its caller, has the same rows plus the missing ones.
TEST_F(StoreTest, ALargeLibraryDropsExactlyTheMissingFiles) {
    std::vector<Track> tracks;
    std::vector<std::string> expected, stored;
    for (int i = 0; i < 9000; ++i) {
        const std::string name = fmt::format("big/{:05}.mp3", i);
        stored.push_back((dir / name).string());
        if (i % 7 == 3) {
            tracks.push_back(VelmoraTest::bareTrack(source.id, (dir / name).string()));
            continue;
        }
        std::filesystem::create_directories(dir / "big");
        tracks.push_back(VelmoraTest::bareTrack(source.id, file(name)));
        expected.push_back((dir / name).string());
    }
    store->upsertTracks(tracks);
    std::vector<std::string> paths, storedPaths;
    for (const auto& t : store->tracks(source.id))
        paths.push_back(t.fingerprint.absolutePath);
    EXPECT_EQ(paths, expected);
    const std::vector<Track> unchecked = store->storedTracks(source.id);
    for (const auto& t : unchecked)
        storedPaths.push_back(t.fingerprint.absolutePath);
    EXPECT_EQ(storedPaths, stored);
    const std::vector<bool> exists = KestruneSupport::filesExist(
        unchecked.size(), [&](std::size_t i) -> const std::string& { return storedPaths[i]; });
    for (std::size_t i = 0; i < exists.size(); ++i)
        EXPECT_EQ(exists[i], i % 7 != 3) << storedPaths[i];
}

// The duplicate finder reads its findings' tracks by id: the ids come in any order and in several
// statements, some have no row or no metadata, and the tables' rows lie in another order than the ids.
TEST_F(StoreTest, TracksByIDAreTheStoredTracksWithoutGridsInPathOrder) {
    const Source other = VelmoraTest::makeSource();
    store->upsertSource(other);
    std::vector<Track> ours, theirs;
    for (int i = 0; i < 1300; ++i) {
        ours.push_back(
            VelmoraTest::fullTrack(source.id, (dir / fmt::format("ours{:04}.mp3", i)).string(), i));
        theirs.push_back(
            VelmoraTest::fullTrack(other.id, (dir / fmt::format("theirs{:04}.mp3", i)).string(), 5000 + i));
    }
    // Written in reverse path order, another folder's between ours.
    for (int i = 1299; i >= 0; i -= 100) {
        std::vector<Track> batch;
        for (int k = i; k > i - 100; --k) {
            batch.push_back(ours[static_cast<std::size_t>(k)]);
            batch.push_back(theirs[static_cast<std::size_t>(k)]);
        }
        store->upsertTracks(batch);
    }
    VelmoraTest::runSQL(dbPath, "UPDATE metadata SET rowid = 100000 - rowid");
    VelmoraTest::runSQL(dbPath, fmt::format("DELETE FROM metadata WHERE track_id IN ('{}', '{}')",
                                            ours[7].id.uuidString(), ours[1200].id.uuidString()));

    std::vector<UUID> asked;
    std::vector<Track> expected;
    for (const Track& t : store->tracks(std::vector<UUID>{source.id})) {
        if (t.fingerprint.absolutePath.find("ours") == std::string::npos)
            continue;
        const int n = std::stoi(t.fingerprint.absolutePath.substr(t.fingerprint.absolutePath.size() - 8, 4));
        if (n % 3 != 1 && n != 7 && n != 1200)
            continue;
        Track withoutGrid = t;
        withoutGrid.beats.clear();
        expected.push_back(std::move(withoutGrid));
        asked.push_back(t.id);
    }
    ASSERT_GT(expected.size(), 400u);
    // Ids without a row, and an id asked twice, among them; the order of no table.
    for (int i = 0; i < 300; ++i)
        asked.push_back(UUID::random());
    asked.push_back(asked.front());
    std::reverse(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(asked.size() / 2));
    const std::vector<Track> back = store->tracksWithIDs(asked);
    ASSERT_EQ(back.size(), expected.size());
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_EQ(back[i], expected[i]) << expected[i].fingerprint.absolutePath;
    const auto bare =
        std::find_if(back.begin(), back.end(), [&](const Track& t) { return t.id == ours[7].id; });
    ASSERT_NE(bare, back.end());
    EXPECT_FALSE(bare->codec);
    EXPECT_TRUE(store->tracksWithIDs({}).empty());
}

TEST_F(StoreTest, ABareTrackReadsBackWithItsIdentityOnly) {
    Track t = VelmoraTest::bareTrack(source.id, file("a.mp3"));
    store->upsertTracks({t});
    VelmoraTest::runSQL(dbPath, "DELETE FROM metadata");
    auto back = store->tracks(source.id);
    ASSERT_EQ(back.size(), 1u);
    Track expected = t;
    expected.fingerprint.mtime = KestruneSupport::Date::fromMilliseconds(t.fingerprint.mtime.milliseconds());
    EXPECT_EQ(back[0], expected);
    EXPECT_FALSE(back[0].encoderInfo);
    EXPECT_FALSE(back[0].transcodeSuspected);
}

TEST_F(StoreTest, TheCacheMapHitsForAnUnchangedFile) {
    const std::string path = file("c.flac");
    auto identity = FileFingerprint::read(path);
    ASSERT_TRUE(identity);
    Track t = VelmoraTest::fullTrack(source.id, path);
    t.fingerprint = *identity;
    store->upsertTracks({t});
    // A new store, as after a restart, and a fresh read of the file's identity.
    store = std::make_unique<PersistenceController>(dbPath);
    auto map = store->cacheMap(source.id);
    auto fresh = FileFingerprint::read(path);
    ASSERT_TRUE(fresh);
    auto hit = map.find(*fresh);
    ASSERT_NE(hit, map.end());
    EXPECT_EQ(hit->second, t);
}

// A scan stores a file's early row before its analysis ends; until the graded row replaces it, the
// cache must not offer it, or a stopped scan would freeze the file half-analysed.
TEST_F(StoreTest, TheCacheMapOffersOnlyGradedRowsButKnowsEveryId) {
    const std::string path = file("e.flac");
    auto identity = FileFingerprint::read(path);
    ASSERT_TRUE(identity);
    Track finished = VelmoraTest::fullTrack(source.id, path);
    finished.fingerprint = *identity;
    ASSERT_TRUE(finished.grade);
    Track early = finished;
    early.grade.reset();

    struct Step {
        const char* what;
        std::vector<Track> writes;
        bool hit;
    };
    const std::vector<Step> steps = {
        {"early row only", {early}, false},
        {"finished row over the early one", {finished}, true},
        {"a new early row over a finished one", {early}, false},
        {"a failed file is finished too",
         {[&] {
             Track failed = early;
             failed.failureReason = "unreadable";
             failed.grade = QualityGrade::failed;
             return failed;
         }()},
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        store->upsertTracks(step.writes);
        store = std::make_unique<PersistenceController>(dbPath);
        std::unordered_map<std::string, UUID> ids;
        auto map = store->cacheMap(source.id, &ids);
        EXPECT_EQ(map.contains(*identity), step.hit);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids.at(path), finished.id);
        EXPECT_EQ(store->tracks(source.id).size(), 1u);
    }
}

// A tempo found by an older tracker may be one it made up for audio without a steady beat: the cache
// leaves such a track out, so that the next scan analyses it again. A track found to hold no steady
// beat keeps that finding, and counts as analysed for tempo.
TEST_F(StoreTest, TheCacheMapLeavesOutTempiOfAnOlderTracker) {
    const std::string tempoPath = file("tempo.flac"), dronePath = file("drone.flac");
    Track tempo = VelmoraTest::fullTrack(source.id, tempoPath);
    tempo.fingerprint = *FileFingerprint::read(tempoPath);
    Track drone = VelmoraTest::fullTrack(source.id, dronePath, 1);
    drone.fingerprint = *FileFingerprint::read(dronePath);
    drone.bpm.reset();
    drone.bpmConfidence.reset();
    drone.tempoStddev.reset();
    drone.beatOneSeconds.reset();
    drone.beats.clear();
    drone.tempoStability = TempoStability::beatless;
    store->upsertTracks({tempo, drone});
    EXPECT_EQ(query("SELECT tempo_stability || ' ' || ifnull(bpm, 'none') || ' ' || bpm_analyzer_version "
                    "FROM metadata ORDER BY tempo_stability"),
              (std::vector<std::string>{"beatless none 2", "shifting 127.98 2"}));

    store = std::make_unique<PersistenceController>(dbPath);
    auto map = store->cacheMap(source.id);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(drone.fingerprint), drone);

    VelmoraTest::runSQL(dbPath, "UPDATE metadata SET bpm_analyzer_version = 1");
    std::unordered_map<std::string, UUID> ids;
    map = store->cacheMap(source.id, &ids);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(ids.size(), 2u); // still the same rows, to be written over
    EXPECT_EQ(store->tracks(source.id).size(), 2u);
}

TEST_F(StoreTest, UpsertReusesTheRowOfTheSameFileAndKeepsOthersApart) {
    const std::string path = file("a.mp3");
    Track first = VelmoraTest::fullTrack(source.id, path);
    store->upsertTracks({first});
    Track again = first.withID(UUID::random());
    again.bpm = 100;
    store->upsertTracks({again});
    auto back = store->tracks(source.id);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, first.id);
    EXPECT_EQ(back[0].bpm, 100);

    // A changed file gets a row of its own; the next read keeps the newer one only.
    Track changed = VelmoraTest::fullTrack(source.id, path, 5);
    store->upsertTracks({changed});
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"2"});
    back = store->tracks(source.id);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, changed.id);
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"1"});
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), std::vector<std::string>{"1"});
    EXPECT_EQ(query("SELECT count(*) FROM name_key"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, OfTwoRowsWithOnePathAndOneTimeTheFirstReturnedStays) {
    const std::string path = file("same.mp3");
    Track first = VelmoraTest::bareTrack(source.id, path, 1);
    Track second = VelmoraTest::bareTrack(source.id, path, 2);
    Track older = VelmoraTest::bareTrack(source.id, path, 3, 1600000000.0);
    store->upsertTracks({first, second, older});
    auto back = store->tracks(source.id);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, first.id);
    EXPECT_EQ(query("SELECT id FROM track"), std::vector<std::string>{first.id.uuidString()});
}

TEST_F(StoreTest, ABatchIsStoredWhollyOrNotAtAll) {
    Track ok = VelmoraTest::fullTrack(source.id, file("a.mp3"));
    Track orphan = VelmoraTest::fullTrack(UUID::random(), file("b.mp3")); // no such source
    EXPECT_THROW(store->upsertTracks({ok, orphan}), DatabaseError);
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"0"});
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), std::vector<std::string>{"0"});
    store->upsertTracks({});
}

TEST_F(StoreTest, ReadsSkipMissingFilesAndFilterStatusAsSpecified) {
    Track present = VelmoraTest::bareTrack(source.id, file("a.mp3"));
    Track gone = VelmoraTest::bareTrack(source.id, (dir / "missing.mp3").string());
    Track trashed = VelmoraTest::bareTrack(source.id, file("t.mp3"));
    store->upsertTracks({present, gone, trashed});
    store->applyActionOutcomes(ActionBatchResult{UUID::random(), {{trashed.id, "/t.mp3", std::nullopt}}},
                               FileAction::moveToTrash());
    auto bySource = store->tracks(source.id);
    // The missing file is left out, and so is the trashed one (whatever is still on disk at its path).
    ASSERT_EQ(bySource.size(), 1u);
    EXPECT_EQ(bySource[0].id, present.id);
    auto bySources = store->tracks(std::vector<UUID>{source.id});
    ASSERT_EQ(bySources.size(), 2u); // no existence check, no trashed rows
    EXPECT_EQ(bySources[0].id, present.id);
    EXPECT_EQ(bySources[1].id, gone.id);
    EXPECT_TRUE(store->tracks(std::vector<UUID>{}).empty());
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"3"});
}

TEST_F(StoreTest, StoredValuesDecodeWithTheirFallbacks) {
    Track t = VelmoraTest::bareTrack(source.id, file("a.mp3"));
    store->upsertTracks({t});
    struct Case {
        std::string set;
        std::function<void(const Track&)> check;
    };
    const std::vector<Case> cases = {
        {"key_root = 14, key_mode = 'minor'",
         [](const Track& r) { EXPECT_EQ(r.key, MusicalKey(2, MusicalMode::minor)); }},
        {"key_root = -1, key_mode = 'major'", [](const Track& r) { EXPECT_EQ(r.key->root(), 11); }},
        {"key_root = 3, key_mode = 'Minor'", [](const Track& r) { EXPECT_FALSE(r.key); }},
        {"beats_json = '[1.5, 2.0]'",
         [](const Track& r) {
             EXPECT_EQ(r.beats, (std::vector<double>{1.5, 2.0}));
         }},
        {"beats_json = '[1.5, \"x\"]'", [](const Track& r) { EXPECT_TRUE(r.beats.empty()); }},
        {"beats_json = ' [ 1e3 ,-2.5 ] '",
         [](const Track& r) {
             EXPECT_EQ(r.beats, (std::vector<double>{1000, -2.5}));
         }},
        {"beats_json = '[1,]'", [](const Track& r) { EXPECT_TRUE(r.beats.empty()); }},
        {"beats_json = '[1 2]'", [](const Track& r) { EXPECT_TRUE(r.beats.empty()); }},
        {"beats_json = '[]'", [](const Track& r) { EXPECT_TRUE(r.beats.empty()); }},
        {"beats_json = '{\"a\": 1}'", [](const Track& r) { EXPECT_TRUE(r.beats.empty()); }},
        {"quality_notes_json = 'not json'", [](const Track& r) { EXPECT_TRUE(r.qualityNotes.empty()); }},
        {"encoder_preset = 'V0', encoder_total_frames = 5",
         [](const Track& r) { EXPECT_FALSE(r.encoderInfo); }},
        {"encoder_vbr_method = 7",
         [](const Track& r) { EXPECT_EQ(r.encoderInfo->vbrMethod, VBRMethod::unknown); }},
        {"codec = 'MP3', grade = 'great', spectral_confidence = 'sure'",
         [](const Track& r) {
             EXPECT_FALSE(r.codec);
             EXPECT_FALSE(r.grade);
             EXPECT_FALSE(r.spectralConfidence);
         }},
        {"sample_rate = 'fast', duration_seconds = x'00'",
         [](const Track& r) {
             EXPECT_FALSE(r.sampleRate);
             EXPECT_FALSE(r.duration);
         }},
        {"transcode_suspected = 7", [](const Track& r) { EXPECT_TRUE(r.transcodeSuspected); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        VelmoraTest::runSQL(dbPath, "UPDATE metadata SET " + c.set);
        auto back = store->tracks(std::vector<UUID>{source.id});
        ASSERT_EQ(back.size(), 1u);
        c.check(back[0]);
        // The listing and the single reads decode the same way.
        auto listed = store->tracks(source.id);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(store->beatGrid(t.id), back[0].beats);
        listed[0].beats = back[0].beats;
        EXPECT_EQ(listed[0], back[0]);
        store->upsertTracks({t}); // reset every column
    }
    VelmoraTest::runSQL(dbPath, "UPDATE track SET mtime = '2024-03-05T14:07:09Z'");
    const KestruneSupport::Date before = KestruneSupport::Date::now();
    auto back = store->tracks(std::vector<UUID>{source.id});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_GE(back[0].fingerprint.mtime, before);
}

TEST_F(StoreTest, FingerprintsRoundTripThroughRunLengthStorage) {
    Track t = VelmoraTest::fullTrack(source.id, file("a.mp3"));
    std::vector<std::uint32_t> hashes(70000, 258u);
    hashes.push_back(4294967295u);
    hashes.push_back(1u);
    t.audioFingerprint =
        Fingerprint{hashes, 11025, 180.25, PersistenceController::fingerprintAnalyzerVersion};
    Track empty = VelmoraTest::fullTrack(source.id, file("b.mp3"));
    empty.audioFingerprint = Fingerprint{{}, 11025, 1, 1};
    store->upsertTracks({t, empty});
    EXPECT_EQ(query("SELECT length(hash_data) || ' ' || hash_count || ' ' || hash_bucket FROM fingerprint"),
              std::vector<std::string>{"24 70002 0"});
    auto all = store->loadFingerprints(std::nullopt);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(t.id), *t.audioFingerprint);
    EXPECT_EQ(store->loadFingerprints(std::vector<UUID>{}), all);
    EXPECT_EQ(store->loadFingerprints(std::vector<UUID>{source.id}), all);
    EXPECT_TRUE(store->loadFingerprints(std::vector<UUID>{UUID::random()}).empty());
    // A later upsert without a fingerprint leaves the stored one alone.
    Track withoutFingerprint = t;
    withoutFingerprint.audioFingerprint.reset();
    store->upsertTracks({withoutFingerprint});
    EXPECT_EQ(store->loadFingerprintsForTrackIDs({t.id}).at(t.id), *t.audioFingerprint);
}

TEST_F(StoreTest, FingerprintsByTrackIgnoreStatusAndBindInChunks) {
    Track a = VelmoraTest::bareTrack(source.id, file("a.mp3"));
    a.audioFingerprint = Fingerprint{{1, 2, 3}, 11025, 3, 1};
    store->upsertTracks({a});
    store->applyActionOutcomes(
        ActionBatchResult{UUID::random(), {{a.id, a.fingerprint.absolutePath, "/r/a.mp3"}}},
        FileAction::moveToReview(dir.path(), ConflictStrategy::appendCounter));
    EXPECT_TRUE(store->loadFingerprints(std::nullopt).empty());
    std::vector<UUID> ids(1200);
    for (auto& id : ids)
        id = UUID::random();
    ids.push_back(a.id); // the 1,201st identifier lands in the third statement
    auto map = store->loadFingerprintsForTrackIDs(ids);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(a.id), *a.audioFingerprint);
    EXPECT_TRUE(store->loadFingerprintsForTrackIDs({}).empty());
}

TEST_F(StoreTest, SourcesAreSavedListedAndDeletedWithTheirTracks) {
    Source other = VelmoraTest::makeSource(SourceKind::reviewDestination);
    other.lastScanAt = KestruneSupport::Date::fromMilliseconds(1709647640500);
    store->upsertSource(other);
    source.displayName = "Renamed";
    store->upsertSource(source);
    auto listed = store->listSources();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE((listed[0] == source && listed[1] == other) || (listed[0] == other && listed[1] == source));
    store->upsertTracks({VelmoraTest::fullTrack(source.id, file("a.mp3"))});
    store->deleteSource(source.id);
    store->deleteSource(UUID::random());
    EXPECT_EQ(store->listSources(), std::vector<Source>{other});
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"0"});
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), std::vector<std::string>{"0"});
}

TEST_F(StoreTest, PathUpdatesAndDeletions) {
    Track t = VelmoraTest::bareTrack(source.id, file("a.mp3"));
    store->upsertTracks({t});
    store->updateTrackAbsolutePath(t.id, "/new/a.mp3");
    EXPECT_EQ(query("SELECT abs_path FROM track"), std::vector<std::string>{"/new/a.mp3"});
    const UUID unknown = UUID::random();
    try {
        store->updateTrackAbsolutePath(unknown, "/x");
        FAIL();
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(std::string(e.what()), "No track row with id " + unknown.uuidString());
    }
    store->deleteAllTracks(UUID::random());
    store->deleteAllTracks(source.id);
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"0"});
}

TEST_F(StoreTest, SuppressionsStoreEveryAdditionAndRemoveBySignature) {
    const UUID a = UUID::random(), b = UUID::random();
    store->addSuppression(PersistenceController::SuppressionKind::acoustic, "sig", {a, b}, "same song");
    store->addSuppression(PersistenceController::SuppressionKind::acoustic, "sig", {}, std::nullopt);
    store->addSuppression(PersistenceController::SuppressionKind::nameCollision, "sig", {a}, std::nullopt);
    store->addSuppression(PersistenceController::SuppressionKind::nameCollision, "other", {a}, std::nullopt);
    EXPECT_EQ(store->loadSuppressions(PersistenceController::SuppressionKind::acoustic),
              std::set<std::string>{"sig"});
    EXPECT_EQ(query("SELECT track_ids_json FROM dedup_suppression WHERE reason = 'same song'"),
              std::vector<std::string>{"[\"" + a.uuidString() + "\",\"" + b.uuidString() + "\"]"});
    EXPECT_EQ(query("SELECT count(*) FROM dedup_suppression WHERE track_ids_json = '[]' AND reason IS NULL"),
              std::vector<std::string>{"1"});
    store->removeSuppression("sig");
    store->removeSuppression("never");
    EXPECT_TRUE(store->loadSuppressions(PersistenceController::SuppressionKind::acoustic).empty());
    EXPECT_EQ(store->loadSuppressions(PersistenceController::SuppressionKind::nameCollision),
              std::set<std::string>{"other"});
    EXPECT_EQ(toString(PersistenceController::SuppressionKind::nameCollision), "name_collision");
    EXPECT_FALSE(suppressionKindFromString("Acoustic"));
}

TEST_F(StoreTest, ActionOutcomesSetStatusAndAppendToTheLog) {
    Track t = VelmoraTest::bareTrack(source.id, file("a.mp3"));
    store->upsertTracks({t});
    const UUID batch = UUID::random();
    ActionBatchResult moved{
        batch,
        {{t.id, "/m/a.mp3", "/review/a.mp3"},
         {UUID::random(), "/m/b.mp3", std::nullopt, ActionOutcome::Kind::failed, "denied"}}};
    store->applyActionOutcomes(moved, FileAction::moveToReview("/review", ConflictStrategy::skip));
    EXPECT_EQ(
        query("SELECT status || '|' || moved_destination || '|' || ifnull(trashed_at, 'NULL') FROM track"),
        std::vector<std::string>{"moved_review|/review/a.mp3|NULL"});
    store->applyActionOutcomes(ActionBatchResult{UUID::random(), {{t.id, "/review/a.mp3", "/trash/a.mp3"}}},
                               FileAction::moveToTrash());
    auto trashed =
        query("SELECT status || '|' || ifnull(moved_destination, 'NULL') || '|' || trashed_at FROM track");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0].substr(0, 13), "trashed|NULL|");
    EXPECT_TRUE(parseLibraryDate(trashed[0].substr(13)));
    store->applyActionOutcomes(ActionBatchResult{UUID::random(), {{t.id, "/m/a.mp3", "/copy/a.mp3"}}},
                               FileAction::copyToFolder("/copy", ConflictStrategy::skip));
    EXPECT_EQ(
        query(
            "SELECT status || '|' || ifnull(moved_destination, 'NULL') || '|' || ifnull(trashed_at, 'NULL') "
            "FROM track"),
        std::vector<std::string>{"copied|NULL|NULL"});
    EXPECT_EQ(query("SELECT action || '|' || ifnull(destination, 'NULL') FROM action_log ORDER BY rowid"),
              (std::vector<std::string>{"move-review|/review/a.mp3", "trash|/trash/a.mp3",
                                        "copy-folder|/copy/a.mp3"}));
    EXPECT_EQ(query("SELECT batch_id FROM action_log ORDER BY rowid LIMIT 1"),
              std::vector<std::string>{batch.uuidString()});
    // Re-saving the track replaces the status but keeps the action's columns.
    store->applyActionOutcomes(moved, FileAction::moveToReview("/review", ConflictStrategy::skip));
    store->upsertTracks({t});
    EXPECT_EQ(query("SELECT status || '|' || moved_destination FROM track"),
              std::vector<std::string>{"present|/review/a.mp3"});
    // Nothing succeeded: nothing changes.
    store->applyActionOutcomes(
        ActionBatchResult{UUID::random(),
                          {{t.id, "/m/a.mp3", std::nullopt, ActionOutcome::Kind::skipped, {}}}},
        FileAction::moveToTrash());
    EXPECT_EQ(query("SELECT count(*) FROM action_log"), std::vector<std::string>{"4"});
}

// The stored prints, shared out among slices read on threads of their own: every print of a track
// the folder lists lies in one slice, none of another folder's or of a trashed track, and every pass
// hands over the same prints in the same order, while this store and another on the file write new
// prints and trash listed tracks.
TEST_F(StoreTest, StoredPrintsInSlicesHandEachListedPrintOverOnceInOneOrderWhileOthersWrite) {
    Source elsewhere = VelmoraTest::makeSource();
    store->upsertSource(elsewhere);
    const auto printed = [](Track t, std::uint32_t seed) {
        t.audioFingerprint = Fingerprint{{seed, seed + 1, seed + 2}, 11025, 3, 1};
        return t;
    };
    std::set<UUID> listed;
    std::vector<Track> trashed;
    for (int i = 0; i < 160; ++i) {
        const bool here = i % 4 != 3;
        Track t =
            printed(VelmoraTest::bareTrack(here ? source.id : elsewhere.id, fmt::format("/m/{}.mp3", i)),
                    static_cast<std::uint32_t>(i));
        if (here && i % 10 == 0)
            trashed.push_back(t);
        else if (here)
            listed.insert(t.id);
        store->upsertTracks({t});
    }
    store->upsertTracks({VelmoraTest::bareTrack(source.id, "/m/no print.mp3")});
    for (const Track& t : trashed)
        store->applyActionOutcomes(
            ActionBatchResult{UUID::random(), {{t.id, t.fingerprint.absolutePath, std::nullopt}}},
            FileAction::moveToTrash());

    PersistenceController second(dbPath);
    std::atomic<bool> writing{true};
    std::atomic<int> writes{0};
    const auto write = [&](PersistenceController& target, int w) {
        for (int i = 0; writing; ++i) {
            const Track t =
                printed(VelmoraTest::bareTrack(source.id, fmt::format("/new/{}-{}.mp3", w, i)), 7);
            target.upsertTracks({t});
            const UUID gone = *std::next(listed.begin(), (w * 37 + i) % static_cast<int>(listed.size()));
            target.applyActionOutcomes(ActionBatchResult{UUID::random(), {{gone, "/m/x.mp3", std::nullopt}}},
                                       FileAction::moveToTrash());
            ++writes;
        }
    };
    std::future<void> own, other;
    std::size_t listedTracks = 0;
    std::vector<std::vector<std::vector<UUID>>> passes; // by pass, by slice
    store->readStoredPrints({source.id}, 3, [&](const FingerprintRepository::StoredRunsSlices& read) {
        listedTracks = read.listedTracks();
        EXPECT_EQ(read.sliceCount(), 3u);
        // The writes begin once the read has its snapshot, and go on during its passes.
        own = std::async(std::launch::async, [&] { write(*store, 0); });
        other = std::async(std::launch::async, [&] { write(second, 1); });
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::vector<UUID>> bySlice(3);
            std::vector<std::thread> threads;
            for (std::size_t slice = 0; slice < 3; ++slice)
                threads.emplace_back([&, slice] {
                    read.pass(slice, [&](const FingerprintRepository::StoredRuns& p) {
                        bySlice[slice].push_back(p.trackID);
                    });
                });
            for (auto& t : threads)
                t.join();
            passes.push_back(std::move(bySlice));
            const int before = writes.load();
            while (writes.load() < before + 2)
                std::this_thread::yield();
        }
    });
    writing = false;
    own.get();
    other.get();

    EXPECT_EQ(listedTracks, listed.size() + 1); // with the track without a print
    std::multiset<UUID> handed;
    for (const auto& slice : passes[0]) {
        EXPECT_FALSE(slice.empty());
        handed.insert(slice.begin(), slice.end());
    }
    EXPECT_EQ(handed, std::multiset<UUID>(listed.begin(), listed.end()));
    EXPECT_EQ(passes[1], passes[0]);
    EXPECT_EQ(passes[2], passes[0]);
    // The writes went on meanwhile; the next read sees them, and counts the listed tracks as the
    // store does.
    store->readStoredPrints({source.id}, 2, [&](const FingerprintRepository::StoredRunsSlices& read) {
        EXPECT_EQ(read.listedTracks(), store->countListedTracks({source.id}));
        std::size_t handedNow = 0;
        for (std::size_t slice = 0; slice < 2; ++slice)
            read.pass(slice, [&](const FingerprintRepository::StoredRuns&) { ++handedNow; });
        EXPECT_EQ(handedNow + 1, read.listedTracks());
    });
}

TEST_F(StoreTest, TwoStoresOnOneFileShareItThroughSQLiteLocking) {
    PersistenceController second(dbPath);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            PersistenceController& target = w == 0 ? *store : second;
            for (int i = 0; i < 20; ++i)
                target.upsertTracks({VelmoraTest::bareTrack(source.id, fmt::format("/m/{}-{}.mp3", w, i))});
        });
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(store->tracks(std::vector<UUID>{source.id}).size(), 40u);
    EXPECT_EQ(second.tracks(std::vector<UUID>{source.id}).size(), 40u);
}

TEST(PersistenceControllerFiles, ForeignAndCorruptFilesAreRefusedUntouched) {
    VelmoraTest::TempDir dir;
    const auto foreign = dir / "foreign.sqlite";
    VelmoraTest::runSQL(foreign, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                 "INSERT INTO notes (body) VALUES ('keep me')");
    const auto foreignBytes = VelmoraTest::readBytes(foreign);
    try {
        PersistenceController store(foreign);
        FAIL() << "opened another program's database";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("another program"), std::string::npos) << e.what();
    }
    EXPECT_EQ(VelmoraTest::readBytes(foreign), foreignBytes);

    const auto corrupt = dir / "corrupt.sqlite";
    std::vector<std::uint8_t> bytes(4096, 0x5A);
    VelmoraTest::writeBytes(corrupt, bytes);
    EXPECT_THROW(PersistenceController{corrupt}, DatabaseError);
    EXPECT_EQ(VelmoraTest::readBytes(corrupt), bytes);
}

// A library migrated by a newer build holds tables this one cannot keep consistent: it is refused
// as it is, and opens again once that build is back.
TEST(PersistenceControllerFiles, ALibraryOfANewerVersionIsRefusedUntouched) {
    VelmoraTest::TempDir dir;
    const auto database = dir / "library.sqlite";
    { PersistenceController created(database); }
    VelmoraTest::runSQL(database, "CREATE TABLE playlist (id TEXT PRIMARY KEY);"
                                  "INSERT INTO schema_migrations (identifier) VALUES ('v99-playlists')");
    const auto bytes = VelmoraTest::readBytes(database);
    try {
        PersistenceController store(database);
        FAIL() << "opened a library of a newer version";
    } catch (const NewerLibraryError& e) {
        EXPECT_NE(std::string(e.what()).find("v99-playlists"), std::string::npos) << e.what();
    }
    EXPECT_EQ(VelmoraTest::readBytes(database), bytes);

    VelmoraTest::runSQL(database, "DELETE FROM schema_migrations WHERE identifier = 'v99-playlists'");
    EXPECT_NO_THROW(PersistenceController{database});
}

TEST(PersistenceControllerFiles, AReadOnlyFolderGivesAClearError) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    VelmoraTest::TempDir dir;
    const auto folder = dir / "ro";
    std::filesystem::create_directory(folder);
    { PersistenceController store(folder / "library.sqlite"); }
    const auto before = VelmoraTest::readBytes(folder / "library.sqlite");
    std::filesystem::remove(folder / "library.sqlite-wal");
    std::filesystem::remove(folder / "library.sqlite-shm");
    ::chmod(folder.c_str(), 0555);
    try {
        PersistenceController store(folder / "library.sqlite");
        ADD_FAILURE() << "opened a database in a read-only folder";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(PersistenceController(folder / "sub" / "library.sqlite"), DatabaseError);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(VelmoraTest::readBytes(folder / "library.sqlite"), before);
}

} // namespace

// A library folder added again as a duplicate-finder folder (and removed from there again) keeps
// every track: one row per file, listed by both folders, analysed once. Only rows no other folder
// lists go with a removed folder; a trashed file leaves both lists.
TEST_F(StoreTest, OverlappingFoldersShareTheirTracksAndNeverTakeThemOver) {
    Source finder = VelmoraTest::makeSource();
    finder.kind = SourceKind::duplicateSource;
    store->upsertSource(finder);
    std::vector<Track> analysed;
    for (int i = 0; i < 3; ++i)
        analysed.push_back(VelmoraTest::fullTrack(source.id, file(fmt::format("t{}.mp3", i)), i));
    store->upsertTracks(analysed);
    const std::string folder = dir.path().string();

    // The finder's scan finds the library's analysis for every file, and saves what it found
    // (under ids of its own, as a new scan makes them).
    std::unordered_map<std::string, UUID> known;
    const auto cache = store->cacheMap(finder.id, &known, folder);
    ASSERT_EQ(cache.size(), 3u);
    EXPECT_TRUE(store->cacheMap(finder.id).empty()); // without the folder: nothing listed there yet
    std::vector<Track> rescanned;
    for (const Track& t : analysed) {
        EXPECT_EQ(known.at(t.fingerprint.absolutePath), t.id);
        Track copy = cache.at(t.fingerprint);
        copy.sourceID = finder.id;
        copy.id = UUID::random();
        rescanned.push_back(copy);
    }
    store->upsertTracks(rescanned);
    const auto idsOf = [](const std::vector<Track>& tracks) {
        std::set<UUID> ids;
        for (const Track& t : tracks)
            ids.insert(t.id);
        return ids;
    };
    const std::set<UUID> libraryIDs = idsOf(analysed);
    EXPECT_EQ(idsOf(store->tracks(source.id)), libraryIDs);
    EXPECT_EQ(idsOf(store->tracks(finder.id)), libraryIDs);
    for (const Track& t : store->tracks(finder.id))
        EXPECT_EQ(t.sourceID, finder.id);
    EXPECT_EQ(store->countListedTracks({finder.id}), 3u);

    // Removing the finder's folder, then a restart: the library's rows, analysis included, are intact.
    store->deleteSource(finder.id);
    store = std::make_unique<PersistenceController>(dbPath);
    auto listed = store->tracks(source.id);
    ASSERT_EQ(listed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        listed[i].beats = analysed[i].beats;
        EXPECT_EQ(listed[i], analysed[i]);
    }

    // The other way round: the folder that saved the rows goes, the one that lists them too keeps them.
    store->upsertSource(finder);
    store->upsertTracks(rescanned);
    store->deleteSource(source.id);
    EXPECT_EQ(idsOf(store->tracks(finder.id)), libraryIDs);
    EXPECT_EQ(query("SELECT DISTINCT source_id FROM track"),
              std::vector<std::string>{finder.id.uuidString()});
    store->deleteSource(finder.id);
    EXPECT_EQ(query("SELECT count(*) FROM track"), std::vector<std::string>{"0"});
}

TEST_F(StoreTest, ATrashedOrMovedFileLeavesTheListsOfEveryFolder) {
    Source finder = VelmoraTest::makeSource();
    finder.kind = SourceKind::duplicateSource;
    store->upsertSource(finder);
    Track kept = VelmoraTest::fullTrack(source.id, file("kept.mp3"));
    Track trashed = VelmoraTest::fullTrack(source.id, file("trashed.mp3"), 1);
    Track moved = VelmoraTest::fullTrack(source.id, file("moved.mp3"), 2);
    store->upsertTracks({kept, trashed, moved});
    for (Track t : {kept, trashed, moved}) {
        t.sourceID = finder.id;
        store->upsertTracks({t});
    }
    // The files stay where they are here: the lists must follow the record, not the disk.
    store->applyActionOutcomes(
        {UUID::random(),
         {{trashed.id, trashed.fingerprint.absolutePath, std::nullopt, ActionOutcome::Kind::success, {}}}},
        FileAction::moveToTrash());
    store->applyActionOutcomes({UUID::random(),
                                {{moved.id,
                                  moved.fingerprint.absolutePath,
                                  (dir / "review" / "moved.mp3").string(),
                                  ActionOutcome::Kind::success,
                                  {}}}},
                               FileAction::moveToReview(dir / "review", ConflictStrategy::skip));
    for (const UUID& folder : {source.id, finder.id}) {
        ASSERT_EQ(store->tracks(folder).size(), 1u);
        EXPECT_EQ(store->tracks(folder)[0].id, kept.id);
        EXPECT_EQ(store->storedTracks(folder).size(), 1u);
        EXPECT_EQ(store->tracks(std::vector<UUID>{folder}).size(), 1u);
    }
}

// A folder's own rows and the rows it lists that another folder saved come together, in the order
// they were written, whichever way they are read: more shared rows than one statement looks up,
// written between the folder's own, each with its own values and the reading folder as its folder;
// of two rows of one file at one time the first written wins, whichever folder saved it.
TEST_F(StoreTest, AFolderListsRowsOthersSavedAmongItsOwnInTheOrderTheyWereWritten) {
    Source finder = VelmoraTest::makeSource();
    finder.kind = SourceKind::duplicateSource;
    store->upsertSource(finder);
    std::filesystem::create_directories(dir / "lib");
    std::filesystem::create_directories(dir / "own");
    std::vector<Track> written, sharedCopies;
    std::set<std::string> finderPaths, libraryPaths;
    for (int i = 0; i < 1100; ++i) {
        written.push_back(VelmoraTest::fullTrack(source.id, file(fmt::format("lib/{:04}.mp3", i)), i));
        libraryPaths.insert(written.back().fingerprint.absolutePath);
        if (i % 2 == 0) {
            sharedCopies.push_back(written.back().withID(UUID::random()));
            sharedCopies.back().sourceID = finder.id;
            finderPaths.insert(written.back().fingerprint.absolutePath);
        }
        if (i % 5 == 0) {
            written.push_back(VelmoraTest::fullTrack(finder.id, file(fmt::format("own/{:04}.mp3", i)), i));
            finderPaths.insert(written.back().fingerprint.absolutePath);
        }
    }
    store->upsertTracks(written);
    store->upsertTracks(sharedCopies);
    // One file at one time, different sizes: the library's row, listed by the finder, is written
    // before the finder's own.
    const std::string tie = file("tie.mp3");
    Track first = VelmoraTest::fullTrack(source.id, tie, 1);
    Track listedCopy = first.withID(UUID::random());
    listedCopy.sourceID = finder.id;
    Track second = VelmoraTest::fullTrack(finder.id, tie, 2);
    second.fingerprint.mtime = first.fingerprint.mtime;
    store->upsertTracks({first});
    store->upsertTracks({listedCopy});
    store->upsertTracks({second});
    finderPaths.insert(tie);
    libraryPaths.insert(tie);

    // The joined read, which keeps both rows of the tie, as the values to expect.
    std::vector<Track> joined = store->tracks(std::vector<UUID>{finder.id});
    const std::vector<Track> listed = store->storedTracks(finder.id);
    ASSERT_EQ(listed.size(), finderPaths.size());
    ASSERT_EQ(joined.size(), finderPaths.size() + 1);
    std::erase_if(joined, [&](const Track& t) { return t.id == second.id; });
    EXPECT_TRUE(std::equal(
        listed.begin(), listed.end(), finderPaths.begin(), finderPaths.end(),
        [](const Track& t, const std::string& path) { return t.fingerprint.absolutePath == path; }));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        joined[i].beats.clear();
        joined[i].sourceID = finder.id;
        EXPECT_EQ(listed[i], joined[i]) << listed[i].fingerprint.absolutePath;
    }
    const auto tieRow = std::find_if(listed.begin(), listed.end(),
                                     [&](const Track& t) { return t.fingerprint.absolutePath == tie; });
    ASSERT_NE(tieRow, listed.end());
    EXPECT_EQ(tieRow->id, first.id);
    EXPECT_EQ(store->tracks(source.id).size(), libraryPaths.size());

    // A scan of the finder's folder over the library's: what the finder lists and every finished row
    // inside the folder.
    std::unordered_map<std::string, UUID> known;
    const auto cache = store->cacheMap(finder.id, &known, (dir / "lib").string());
    EXPECT_EQ(cache.size(), 1100u + 220u + 1u);
    EXPECT_EQ(known.size(), cache.size());
    for (const auto& [fingerprint, track] : cache)
        EXPECT_EQ(track.sourceID, finder.id) << fingerprint.absolutePath;
}
