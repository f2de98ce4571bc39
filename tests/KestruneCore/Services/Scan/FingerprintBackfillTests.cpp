#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"
#include "KestruneCore/Services/Duplicates/FingerprintSimilarity.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Scan/ScanRecorder.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneSupport/DebugLog.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/LibraryStoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace KestruneCore;
using namespace VelmoraTest;
namespace fs = std::filesystem;

namespace {

struct BackfillFixture : LibraryStoreFixture {

    fs::path song(const std::string& name, double seconds = 75) {
        AudioSpec audioSpec;
        audioSpec.seconds = seconds;
        audioSpec.signal = "aevalsrc=0.3*sin(2*PI*(220+110*floor(mod(t\\,3)))*t)+0.1*random(0):s={rate}";
        audioSpec.outputArgs = "-c:a pcm_s16le";
        return makeAudio(music() / name, audioSpec);
    }

    // Scans the folder the way the window does, fingerprints on, and records it into the store.
    void scanFolder() {
        GradingSettings settings;
        settings.fingerprintEnabled = true;
        auto logger = std::make_shared<ScanLogger>("org.velmora.Velmora", dir / "scan-logs");
        auto scanner = Scanner::makeDefault(logger, settings, 2, ScanSwitches{false, false, false, true});
        const auto plan = ScanRecorder::plan(&store, source.id, false, log);
        ScanRecorder recorder(&store, log, plan);
        auto events = scanner->scan(music(), source.id, plan.cache, false);
        EXPECT_EQ(recorder.consume(*events, {}, {}).ending, ScanRecorder::Ending::completed);
    }

    // Runs the backfill over the folder and follows its channel to the end: the progress it sent,
    // and its one summary in lastSummary.
    std::vector<std::pair<int, int>> backfill() {
        auto job = FingerprintBackfill::start(store, log,
                                              FingerprintBackfill::tracksToPrint(store, {source.id}, log));
        std::vector<std::pair<int, int>> progress;
        int summaries = 0;
        while (auto event = job->channel()->next()) {
            if (event->kind == FingerprintBackfillEvent::Kind::progress) {
                EXPECT_EQ(summaries, 0) << "progress after the summary";
                progress.emplace_back(event->done, event->total);
            } else {
                ++summaries;
                lastSummary = event->summary;
            }
        }
        EXPECT_EQ(summaries, 1);
        return progress;
    }

    // What the last backfill() said at its end.
    FingerprintBackfill::Summary lastSummary;
};

} // namespace

// The duplicate finder compares prints from scans and from the backfill: both must be made alike.
TEST_F(BackfillFixture, TheScanAndTheBackfillPrintAFileAlike) {
    song("song.wav");
    scanFolder();
    const auto tracks = store.tracks(source.id);
    ASSERT_EQ(tracks.size(), 1u);
    const KestruneSupport::UUID id = tracks[0].id;
    const Fingerprint scanned = store.loadFingerprints(std::vector<KestruneSupport::UUID>{source.id}).at(id);
    EXPECT_TRUE(scanned.isCurrentVersion());
    EXPECT_GT(scanned.hashes.size(), 100u);
    EXPECT_TRUE(FingerprintBackfill::tracksToPrint(store, {source.id}, log).empty());

    // A print of the earlier configuration (the middle minute at 11,025 Hz) is never compared and is
    // made again.
    Track legacy = tracks[0];
    const auto middle = AudioDecoder().decodeMonoSegment(tracks[0].url(), 11025, 60);
    legacy.audioFingerprint = ChromaprintFingerprinter().fingerprint(middle.samples, 11025, 1);
    store.upsertTracks({legacy});
    const Fingerprint old = store.loadFingerprints(std::vector<KestruneSupport::UUID>{source.id}).at(id);
    EXPECT_FALSE(old.isCurrentVersion());
    const KestruneSupport::UUID copy = KestruneSupport::UUID::random();
    EXPECT_TRUE(
        DuplicateFinder::find({}, {{id, old}, {copy, scanned}}, {}, 0.85, {}, {}).acousticGroups.empty());

    EXPECT_EQ(backfill(), (std::vector<std::pair<int, int>>{{1, 1}}));
    const Fingerprint backfilled =
        store.loadFingerprints(std::vector<KestruneSupport::UUID>{source.id}).at(id);
    EXPECT_EQ(backfilled.hashes, scanned.hashes);
    EXPECT_EQ(backfilled, scanned);
    EXPECT_DOUBLE_EQ(FingerprintSimilarity::similarity(backfilled, scanned), 1.0);
    const auto findings = DuplicateFinder::find({}, {{id, backfilled}, {copy, scanned}}, {}, 0.85, {}, {});
    ASSERT_EQ(findings.acousticGroups.size(), 1u);
    EXPECT_DOUBLE_EQ(findings.acousticGroups[0].averageSimilarity, 1.0);

    // Nothing is left to do.
    EXPECT_TRUE(FingerprintBackfill::tracksToPrint(store, {source.id}, log).empty());
}

TEST_F(BackfillFixture, AFileCutShortGetsNoPrint) {
    const auto whole = song("whole.wav", 6);
    truncatedCopy(whole, music() / "cut.wav", 0.5);
    fs::remove(whole);
    Track cut = bareTrack(source.id, (music() / "cut.wav").string());
    Track failed = bareTrack(source.id, (music() / "failed.wav").string());
    writeBytes(failed.url(), {0});
    failed.failureReason = "unreadable";
    store.upsertTracks({cut, failed});

    const auto todo = FingerprintBackfill::tracksToPrint(store, {source.id}, log);
    ASSERT_EQ(todo.size(), 1u);
    EXPECT_EQ(todo[0].id, cut.id);
    EXPECT_EQ(backfill(), (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_TRUE(store.loadFingerprints(std::vector<KestruneSupport::UUID>{source.id}).empty());
    EXPECT_NE(logText().find("decode/fp FAILED | error=The audio could not be decoded to its end."),
              std::string::npos);
}

// The end of the job counts what became of each track, so that the window never reports a print
// that was not made or not kept: printed and stored, unreadable (a text file under an audio name, a
// file cut short), printed but refused by the library.
TEST_F(BackfillFixture, ItsSummaryCountsWhatBecameOfEachTrack) {
    const Track good = bareTrack(source.id, song("good.wav", 20).string());
    const Track other = bareTrack(source.id, song("other.wav", 20).string());
    const Track unsaved = bareTrack(source.id, song("unsaved.wav", 20).string());
    Track text = bareTrack(source.id, (music() / "notes.wav").string());
    writeBytes(text.url(), {'j', 'u', 's', 't', ' ', 'w', 'o', 'r', 'd', 's', '\n'});
    const auto whole = song("whole.wav", 6);
    truncatedCopy(whole, music() / "cut.wav", 0.5);
    fs::remove(whole);
    const Track cut = bareTrack(source.id, (music() / "cut.wav").string());
    store.upsertTracks({good, text, unsaved, cut, other});
    for (const char* when : {"INSERT", "UPDATE"})
        runSQL(dir / "library.sqlite",
               std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                   " ON fingerprint WHEN NEW.track_id IN (SELECT id FROM track WHERE abs_path LIKE "
                   "'%unsaved.wav') BEGIN SELECT RAISE(ABORT, 'refused'); END");

    EXPECT_EQ(backfill().size(), 5u);
    EXPECT_EQ(lastSummary.total, 5);
    EXPECT_EQ(lastSummary.printed, 2);
    EXPECT_EQ(lastSummary.unreadable, 2);
    EXPECT_EQ(lastSummary.notStored, 1);
    EXPECT_EQ(lastSummary.noPrint, 0);
    EXPECT_FALSE(lastSummary.stopped);
    EXPECT_FALSE(lastSummary.notStarted);
    EXPECT_EQ(store.loadFingerprints(std::vector<KestruneSupport::UUID>{source.id}).size(), 2u);
}

// A stop gives up the track in hand and ends before the next, and the run still says what it did;
// a cancel of the channel (the window gone) stops it the same way, and the channel ends at once.
TEST_F(BackfillFixture, AStopOrACancelEndsTheRunBeforeTheNextTrack) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "stop");
        const std::string tag = cancel ? "c" : "s";
        std::vector<Track> tracks;
        for (int i = 0; i < 4; ++i)
            tracks.push_back(bareTrack(source.id, song(tag + std::to_string(i) + ".wav", 30).string()));
        store.upsertTracks(tracks);
        auto job = FingerprintBackfill::start(store, log, tracks);
        auto first = job->channel()->next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, FingerprintBackfillEvent::Kind::progress);
        if (cancel)
            job->channel()->cancel();
        else
            job->stop();
        std::vector<FingerprintBackfillEvent> rest;
        while (auto event = job->channel()->next())
            rest.push_back(std::move(*event));
        job->wait();
        const auto stored =
            store.loadFingerprintsForTrackIDs({tracks[0].id, tracks[1].id, tracks[2].id, tracks[3].id});
        EXPECT_LT(stored.size(), tracks.size());
        if (cancel) {
            EXPECT_TRUE(rest.empty());
            continue;
        }
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back().kind, FingerprintBackfillEvent::Kind::finished);
        EXPECT_TRUE(rest.back().summary.stopped);
        EXPECT_EQ(rest.back().summary.total, 4);
        EXPECT_EQ(rest.back().summary.printed, static_cast<int>(stored.size()));
    }
}
