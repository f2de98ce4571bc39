/*
 * Checks how ScanRecorder turns scan events into rows in the library store and into batches handed
 * to a sink. The fixture makes tracks backed by files on disk and builds recorders that share its
 * store and log and append every batch to handedOn. Events reach a recorder one at a time through
 * record(), from a channel through consume(), or from a channel through a Job on its own thread.
 * Finished tracks stay pending until a batch fills or the recording ends, so the moment at which a
 * test counts rows matters.
 */
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Scan/ScanRecorder.h"
#include "KestruneSupport/DebugLog.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/LibraryStoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace KestruneCore;
using namespace VelmoraTest;
namespace fs = std::filesystem;

namespace {

struct RecorderFixture : LibraryStoreFixture {
    // One inner vector per hand-off, so that batch sizes can be checked as well as totals. It must
    // outlive the recorders, because one that is dropped with tracks pending still calls the sink.
    std::vector<std::vector<Track>> handedOn;

    // A finished track of file i (the store lists only tracks whose file exists).
    Track track(int i) {
        // Calls with the same i name the same file, and the file is left untouched once it exists.
        // The tests count on this when they build a cache entry and an event for one file in
        // separate calls.
        const fs::path path = music() / (std::to_string(i) + ".mp3");
        if (!fs::exists(path))
            writeBytes(path, {0});
        Track t = bareTrack(source.id, path.string());
        t.codec = AudioCodec::mp3;
        t.grade = QualityGrade::good;
        return t;
    }
    // The row a file gets before its analysis is done: the missing grade is what marks it as
    // unfinished.
    Track early(int i) {
        Track t = track(i);
        t.grade.reset();
        return t;
    }

    ScanRecorder::BatchSink sink() {
        return [this](std::vector<Track> batch) { handedOn.push_back(std::move(batch)); };
    }
    // With the default empty plan no file counts as cached and no path has a known id.
    std::unique_ptr<ScanRecorder> recorder(const ScanRecorder::Plan& plan = {}) {
        return std::make_unique<ScanRecorder>(&store, log, plan, sink());
    }
    std::size_t stored() { return store.tracks(source.id).size(); }
    std::size_t handedOnCount() const {
        std::size_t n = 0;
        for (const auto& b : handedOn)
            n += b.size();
        return n;
    }
    // Any other kind of event makes std::get throw std::bad_variant_access, which fails the test
    // instead of comparing a wrong track.
    static const Track& trackOf(const ScanEvent& event) {
        if (auto* e = std::get_if<ScanEvents::FileFingerprinted>(&event))
            return e->track;
        return std::get<ScanEvents::FileFinished>(event).track;
    }
};

} // namespace

TEST_F(RecorderFixture, FinishedTracksGoInBatchesOfFiftyAndAnalysedOnesOnInBatchesOf250) {
    // The first 20 files come from the scan's cache: stored again, but not handed on.
    ScanRecorder::Plan plan;
    // Only the key has to match: a later event counts as cached when its track has an equal
    // fingerprint.
    for (int i = 0; i < 20; ++i)
        plan.cache.emplace(track(i).fingerprint, track(i));
    auto r = recorder(plan);
    // 49 tracks are one short of a full batch, so nothing may be stored yet; the fiftieth writes
    // all 50 together.
    for (int i = 0; i < 49; ++i)
        r->record(ScanEvents::FileFinished{track(i)});
    EXPECT_EQ(stored(), 0u);
    r->record(ScanEvents::FileFinished{track(49)});
    EXPECT_EQ(stored(), 50u);
    // Files 0 to 268 are 269 tracks, and without the 20 cached ones that leaves 249 to hand on,
    // one short of a batch.
    for (int i = 50; i < 269; ++i)
        r->record(ScanEvents::FileFinished{track(i)});
    EXPECT_TRUE(handedOn.empty());
    // The 250th uncached track triggers the hand-off. 270 tracks have now arrived, which is five
    // written batches of 50 with 20 still pending, hence 250 rows.
    r->record(ScanEvents::FileFinished{track(269)});
    ASSERT_EQ(handedOn.size(), 1u);
    EXPECT_EQ(handedOn[0].size(), 250u);
    EXPECT_EQ(handedOn[0].front().fingerprint.absolutePath, track(20).fingerprint.absolutePath);
    EXPECT_EQ(stored(), 250u);
    // These 30 join the 20 pending ones and fill the sixth batch, so 300 rows are stored; the 30
    // wait for Completed to be handed on.
    for (int i = 270; i < 300; ++i)
        r->record(ScanEvents::FileFinished{track(i)});
    // A failed file adds no row and no track to hand on, but it counts as processed: 300 + 1 =
    // 301.
    r->record(ScanEvents::FileFailed{music() / "gone.mp3", AnalyserError::fileUnreadable("gone.mp3")});
    r->record(ScanEvents::Completed{});
    EXPECT_EQ(stored(), 300u);
    ASSERT_EQ(handedOn.size(), 2u);
    EXPECT_EQ(handedOn[1].size(), 30u);
    EXPECT_EQ(r->processed(), 301);
}

// Every way a recording can end writes what is pending and hands the rest on.
TEST_F(RecorderFixture, PendingWorkIsFlushedOnEveryWayOut) {
    struct Case {
        std::string name;
        std::optional<ScanEvent> last; // sent after the 30 tracks, before the stream finishes
        // When false, the channel stays open after the last track, so consume() can end only
        // through the stop token or an exception.
        bool finishStream = true;
        bool stopAfterTracks = false;
        bool sinkThrows = false;
        ScanRecorder::Ending ending;
    };
    const std::vector<Case> cases = {
        {"completed", ScanEvent(ScanEvents::Completed{}), true, false, false,
         ScanRecorder::Ending::completed},
        {"cancelled", ScanEvent(ScanEvents::Cancelled{}), true, false, false,
         ScanRecorder::Ending::cancelled},
        {"stream ends early", std::nullopt, true, false, false, ScanRecorder::Ending::streamEnded},
        {"stopped", std::nullopt, false, true, false, ScanRecorder::Ending::stopped},
        {"error", std::nullopt, false, false, true, ScanRecorder::Ending::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store and one list, so both are emptied to keep each count at this
        // case's own 30.
        store.deleteAllTracks(source.id);
        handedOn.clear();
        ScanEventChannel events;
        // 30 is below both batch sizes, 50 and 250, so whatever is stored or handed on below must
        // come from the flush at the end.
        for (int i = 0; i < 30; ++i)
            events.send(ScanEvents::FileFinished{track(i)});
        if (c.last)
            events.send(*c.last);
        if (c.finishStream)
            events.finish();

        std::stop_source stop;
        std::size_t seen = 0;
        // Events arrive in runs whose length is not fixed, so seen adds up sizes. The stop is
        // requested only once all 30 tracks have been passed on.
        auto onUpdates = [&](std::vector<ScanEvent> run) {
            seen += run.size();
            if (c.sinkThrows)
                throw std::runtime_error("the window went away");
            if (c.stopAfterTracks && seen >= 30)
                stop.request_stop();
        };
        // r is still alive when the rows are counted below, so the flush has to be the work of
        // consume() and not of the destructor.
        auto r = recorder();
        if (c.sinkThrows) {
            EXPECT_THROW(r->consume(events, stop.get_token(), onUpdates), std::runtime_error);
        } else {
            const ScanRecorder::Outcome outcome = r->consume(events, stop.get_token(), onUpdates);
            EXPECT_EQ(outcome.ending, c.ending);
            EXPECT_EQ(outcome.processed, 30);
            // The closing event is passed on like the others, giving 31, but it is no file and
            // leaves processed at 30.
            EXPECT_EQ(seen, c.last ? 31u : 30u);
        }
        EXPECT_EQ(stored(), 30u);
        EXPECT_EQ(handedOnCount(), 30u);
        EXPECT_TRUE(events.isCancelled()); // a scanner still feeding the stream is told to stop
    }
    EXPECT_NE(logText().find("scan loop: cancelled \u2014 flushed 30 processed, stopping"),
              std::string::npos);

    // Driven event by event and dropped without a flush.
    store.deleteAllTracks(source.id);
    handedOn.clear();
    {
        // The inner block ends r's life before the second count: 0 rows while it is pending, 30
        // once the destructor has written them and handed them on.
        auto r = recorder();
        for (int i = 0; i < 30; ++i)
            r->record(ScanEvents::FileFinished{track(i)});
        EXPECT_EQ(stored(), 0u);
    }
    EXPECT_EQ(stored(), 30u);
    EXPECT_EQ(handedOnCount(), 30u);
}

TEST_F(RecorderFixture, IdsFollowPathsAlsoOnAForcedRescan) {
    // File 1 finished before, file 2 only got its early row.
    const Track one = track(1);
    const Track two = early(2);
    store.upsertTracks({one, two});

    // The third argument forces the rescan. It empties the cache but keeps the ids, so the two
    // stored paths are still known.
    const auto plan = ScanRecorder::plan(&store, source.id, true, log);
    EXPECT_TRUE(plan.cache.empty()); // a forced rescan reuses no analysis
    ASSERT_EQ(plan.knownIDsByPath.size(), 2u);
    auto r = recorder(plan);
    // Files 1 and 2 must take their stored ids. File 3 has none, so the id from its early event
    // has to be remembered for its finished one.
    for (int i : {1, 2, 3}) {
        const ScanEvent placedEarly = r->record(ScanEvents::FileFingerprinted{early(i)});
        const ScanEvent placedFinished = r->record(ScanEvents::FileFinished{track(i)}); // a new id again
        EXPECT_EQ(trackOf(placedEarly).id, trackOf(placedFinished).id) << i;
    }
    r->record(ScanEvents::Completed{});
    const auto rows = store.tracks(source.id);
    // Six events leave three rows, because both events of a path are stored under one id.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, one.id);
    EXPECT_EQ(rows[1].id, two.id);
    // File 2 had no grade at the start; its finished event has completed the row, so it counts in
    // the cache map too.
    EXPECT_EQ(store.cacheMap(source.id).size(), 3u);

    // Without a store the plan is empty; an unreadable store is logged and gives an empty plan.
    EXPECT_TRUE(ScanRecorder::plan(nullptr, source.id, false, log).knownIDsByPath.empty());
    // Foreign keys are switched off so that their checks cannot block the drop. With the table
    // gone, reading the rows fails.
    runSQL(dir / "library.sqlite", "PRAGMA foreign_keys=OFF; DROP TABLE metadata;");
    EXPECT_TRUE(ScanRecorder::plan(&store, source.id, false, log).knownIDsByPath.empty());
    EXPECT_NE(logText().find("[persistence] cacheMap failed: "), std::string::npos);
}

TEST_F(RecorderFixture, EarlyRowsAreStoredAtOnceAndStayCacheMissesUntilFinished) {
    const Track cached = track(1);
    store.upsertTracks({cached});
    auto r = recorder(ScanRecorder::plan(&store, source.id, false, log));

    // A new file's early row, even one that arrives graded, is stored without its grade.
    Track graded = track(2);
    r->record(ScanEvents::FileFingerprinted{graded});
    // A cached file's early row is its complete row already.
    r->record(ScanEvents::FileFingerprinted{cached});
    // Two events are far from a batch of 50, yet both rows are there: early rows do not wait.
    EXPECT_EQ(stored(), 2u);
    const auto cache = store.cacheMap(source.id);
    // File 2's row has no grade, so the cache map leaves it out, while its id stays known by path
    // for the next scan.
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.begin()->second.id, cached.id);

    // Stopped here, the next scan analyses file 2 again and keeps its id.
    r.reset();
    const auto next = ScanRecorder::plan(&store, source.id, false, log);
    EXPECT_EQ(next.cache.size(), 1u);
    EXPECT_EQ(next.knownIDsByPath.at(graded.fingerprint.absolutePath), graded.id);
    EXPECT_TRUE(handedOn.empty());
}

TEST_F(RecorderFixture, AFailedWriteIsLoggedAndTheScanGoesOn) {
    auto r = recorder();
    // From here each write to the store fails, and the three events or groups below reach the
    // three places where the recorder writes.
    runSQL(dir / "library.sqlite", "PRAGMA foreign_keys=OFF; DROP TABLE metadata;");
    r->record(ScanEvents::FileFingerprinted{early(0)});
    for (int i = 0; i < 50; ++i)
        r->record(ScanEvents::FileFinished{track(i)});
    // The fiftieth track set off the batch write; this one more leaves something pending, so that
    // Completed has a final write to attempt.
    r->record(ScanEvents::FileFinished{track(50)});
    r->record(ScanEvents::Completed{});
    const std::string text = logText();
    EXPECT_NE(text.find("[persistence] upsertTracks(fingerprinted) failed: "), std::string::npos);
    EXPECT_NE(text.find("[persistence] upsertTracks(batch) failed: "), std::string::npos);
    EXPECT_NE(text.find("[persistence] upsertTracks(final) failed: "), std::string::npos);
    EXPECT_EQ(handedOnCount(), 51u); // the hand-off does not depend on the store
}

TEST_F(RecorderFixture, AJobRecordsOnItsOwnThreadAndEndsAfterItsWrites) {
    auto events = std::make_shared<ScanEventChannel>();
    std::vector<ScanEvent> updates;
    // Guards updates and offCaller, which the job's thread changes while the test waits. The
    // outcome, storedAtEnd and begunOffCaller are read only after wait() has returned.
    std::mutex mutex;
    std::condition_variable updated;
    std::optional<ScanRecorder::Outcome> outcome;
    std::size_t storedAtEnd = 0;
    const auto caller = std::this_thread::get_id();
    bool offCaller = true;
    bool begunOffCaller = false;
    {
        ScanRecorder::Job job(
            log,
            [&](std::stop_token) {
                // What the job starts from (the folder's rows, the scanner) is made on its own thread.
                begunOffCaller = std::this_thread::get_id() != caller;
                return ScanRecorder::Job::Start{recorder(ScanRecorder::plan(&store, source.id, false, log)),
                                                events, nullptr};
            },
            [&](std::vector<ScanEvent> run) {
                {
                    std::lock_guard lock(mutex);
                    // Stays true only if every run arrived on a thread other than the test's.
                    offCaller = offCaller && std::this_thread::get_id() != caller;
                    for (auto& e : run)
                        updates.push_back(std::move(e));
                }
                updated.notify_all();
            },
            [&](const ScanRecorder::Outcome& o) {
                outcome = o;
                // Counted inside the end callback, so it shows that the rows were written before
                // the end was told.
                storedAtEnd = stored();
            });
        for (int i = 0; i < 10; ++i)
            events->send(ScanEvents::FileFinished{track(i)});
        // Stopping while the job waits for more ends it with everything written.
        {
            std::unique_lock lock(mutex);
            // Without this wait the stop could overtake the tracks and the count of 10 would
            // depend on timing. The channel is not finished, so stop() is what ends the job.
            updated.wait(lock, [&] { return updates.size() == 10; });
        }
        job.stop();
        job.wait();
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->ending, ScanRecorder::Ending::stopped);
    EXPECT_EQ(storedAtEnd, 10u);
    EXPECT_TRUE(offCaller);
    EXPECT_TRUE(begunOffCaller);
    EXPECT_TRUE(events->isCancelled());
}

// A job stopped while it is still beginning (a long read of the folder's rows) cancels the stream it
// then gets, so that its scanner stops at once, and records nothing; one whose beginning throws ends
// as failed. Either way its end is told.
TEST_F(RecorderFixture, AJobStoppedOrFailingWhileBeginningEndsWithoutRecording) {
    for (const bool throws : {false, true}) {
        auto events = std::make_shared<ScanEventChannel>();
        // A track is already waiting in the channel, so zero updates and zero rows below mean that
        // it was left unread.
        events->send(ScanEvents::FileFinished{track(1)});
        std::mutex mutex;
        std::condition_variable changed;
        // A handshake: begun tells the test that the job is inside its start function, released
        // lets that function go on.
        bool begun = false, released = false;
        std::optional<ScanRecorder::Outcome> outcome;
        std::size_t updates = 0;
        {
            ScanRecorder::Job job(
                log,
                [&](std::stop_token) {
                    std::unique_lock lock(mutex);
                    begun = true;
                    changed.notify_all();
                    // Waiting gives up the mutex, so the test can see begun, call stop() and set
                    // released while the job is held here.
                    changed.wait(lock, [&] { return released; });
                    if (throws)
                        throw std::runtime_error("no scanner");
                    return ScanRecorder::Job::Start{recorder(), events, nullptr};
                },
                [&](std::vector<ScanEvent> run) { updates += run.size(); },
                [&](const ScanRecorder::Outcome& o) { outcome = o; });
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return begun; });
            }
            // The stop comes before released is set, so it falls in the beginning on every run and
            // not by luck of timing.
            job.stop();
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
            job.wait();
        }
        ASSERT_TRUE(outcome) << throws;
        EXPECT_EQ(outcome->ending, throws ? ScanRecorder::Ending::failed : ScanRecorder::Ending::stopped);
        EXPECT_EQ(updates, 0u);
        EXPECT_EQ(stored(), 0u);
        // The job can cancel only a channel it was given; when the start function throws, the
        // channel is not handed over and stays as it was.
        EXPECT_EQ(events->isCancelled(), !throws);
    }
    EXPECT_NE(logText().find("scan could not start"), std::string::npos);
}
