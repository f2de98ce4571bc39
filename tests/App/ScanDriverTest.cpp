#include <gtest/gtest.h>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/ScanDriver.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

class ScanDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = f.makeReadyModel();
        f.picks = {f.folder("music").string()};
        model->promptAddFolder();
        ASSERT_EQ(model->sources().size(), 1u);
        source = model->sources()[0];
    }

    Track trackNamed(int i) {
        // The store lists only tracks whose file is still there.
        const std::string path = source.path + "/" + std::to_string(i) + ".mp3";
        if (!std::filesystem::exists(path))
            writeBytes(path, {0});
        Track t = makeTrack(source.id, path);
        t.codec = AudioCodec::mp3;
        t.declaredBitrateKbps = 320;
        t.grade = QualityGrade::good; // the scanner grades every finished file
        return t;
    }
    // A file's early row, sent before its analysis ends: not graded yet.
    Track earlyNamed(int i) {
        Track t = trackNamed(i);
        t.grade.reset();
        return t;
    }
    bool waitForPhase(ScanPhase::Kind kind) {
        return processEventsUntil([&] { return model->scanPhase().kind == kind; });
    }
    // Scans are started here, so that the test knows which one its events go to.
    void scan(const SourceItem& folder, bool force) {
        model->scan(folder, force);
        ++scans;
    }
    std::shared_ptr<ScanEventChannel> channel() { return f.channel(scans - 1); }
    void send(ScanEvent event) { channel()->send(std::move(event)); }
    void finish(int i) { send(ScanEvents::FileFinished{trackNamed(i)}); }
    void complete(int files) {
        ScanSummary summary;
        summary.totalFiles = files;
        summary.elapsedSeconds = 2;
        send(ScanEvents::Completed{summary});
        channel()->finish();
    }
    std::size_t storedCount() { return model->store().persistence()->tracks(source.id).size(); }
    const Track& listed(int i) {
        const std::string path = source.path + "/" + std::to_string(i) + ".mp3";
        for (const Track& t : model->tracks())
            if (t.fingerprint.absolutePath == path)
                return t;
        throw std::runtime_error("not listed: " + path);
    }
    bool waitForTracks(std::size_t n) {
        return processEventsUntil([&] { return model->tracks().size() >= n; });
    }

    LibraryFixture f;
    std::unique_ptr<LibraryViewModel> model;
    SourceItem source;
    std::size_t scans = 0;
};

} // namespace

TEST_F(ScanDriverTest, FinishedTracksAreWrittenInBatchesOfFiftyAndFlushedAtTheEnd) {
    scan(source, false);
    EXPECT_EQ(model->scanPhase(), ScanPhase::scanning(0, std::nullopt));
    EXPECT_EQ(model->activeScanKind(), SourceKind::source);
    send(ScanEvents::Discovered{120});
    for (int i = 0; i < 49; ++i)
        finish(i);
    ASSERT_TRUE(waitForTracks(49));
    EXPECT_EQ(storedCount(), 0u); // no batch is full yet
    finish(49);
    ASSERT_TRUE(waitForTracks(50));
    EXPECT_EQ(storedCount(), 50u);
    for (int i = 50; i < 120; ++i)
        finish(i);
    complete(120);
    ASSERT_TRUE(processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }));
    model->awaitCurrentScan();
    EXPECT_EQ(storedCount(), 120u);
    EXPECT_EQ(model->tracks().size(), 120u);
    EXPECT_FALSE(model->activeScanKind().has_value());
    EXPECT_EQ(model->pendingAnalysisCount(), 0);
    EXPECT_DOUBLE_EQ(model->filesPerSecond(), 60.0);
    EXPECT_EQ(model->scanPhase().summary.totalFiles, 120);
}

TEST_F(ScanDriverTest, CancelFlushesPendingWritesEvenWhenNoFurtherEventArrives) {
    scan(source, false);
    for (int i = 0; i < 30; ++i)
        finish(i);
    ASSERT_TRUE(waitForTracks(30));
    EXPECT_EQ(storedCount(), 0u);
    model->cancelScan();
    EXPECT_EQ(model->scanPhase().kind, ScanPhase::Kind::cancelled);
    EXPECT_FALSE(model->activeScanKind().has_value());
    model->awaitCurrentScan();
    EXPECT_EQ(storedCount(), 30u) << f.debugLogText();
    EXPECT_TRUE(channel()->isCancelled()); // the scanner is told to stop
    EXPECT_NE(f.debugLogText().find("scan loop: cancelled \u2014 flushed 30 processed, stopping"),
              std::string::npos);
    // Events of the cancelled scan no longer touch the list.
    EXPECT_EQ(model->tracks().size(), 30u);
}

TEST_F(ScanDriverTest, EarlyRowsAreStoredAtOnceAndFileIdsFollowPaths) {
    scan(source, false);
    const Track early = earlyNamed(1);
    send(ScanEvents::FileFingerprinted{early});
    ASSERT_TRUE(waitForTracks(1));
    EXPECT_EQ(model->pendingAnalysisCount(), 1);
    // Stored on its own, before any batch fills, and not yet offered as a finished file.
    ASSERT_EQ(storedCount(), 1u);
    EXPECT_FALSE(model->store().persistence()->tracks(source.id).at(0).grade);
    EXPECT_TRUE(model->store().persistence()->cacheMap(source.id).empty());
    Track finished = trackNamed(1); // the scanner hands out a new id
    finished.grade = QualityGrade::excellent;
    send(ScanEvents::FileFinished{finished});
    complete(1);
    ASSERT_TRUE(waitForPhase(ScanPhase::Kind::completed));
    model->awaitCurrentScan();
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].id, early.id); // placed over the early row, keeping its id
    ASSERT_EQ(storedCount(), 1u);
    const Track stored = model->store().persistence()->tracks(source.id).at(0);
    EXPECT_EQ(stored.id, early.id);
    EXPECT_EQ(stored.grade, QualityGrade::excellent);
    const KestruneSupport::UUID storedID = stored.id;

    // A forced rescan lists the stored rows, gives the scanner no cache, and still keeps the stored
    // id of the unchanged path, through its early row and its finished one.
    scan(source, true);
    model->awaitListing();
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_TRUE(f.request(scans - 1).cache.empty());
    send(ScanEvents::FileFingerprinted{earlyNamed(1)});
    ASSERT_TRUE(processEventsUntil([&] { return !model->tracks()[0].grade; }));
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].id, storedID);
    send(ScanEvents::FileFinished{trackNamed(1)});
    complete(1);
    ASSERT_TRUE(waitForPhase(ScanPhase::Kind::completed));
    model->awaitCurrentScan();
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].id, storedID);
    EXPECT_EQ(model->store().persistence()->tracks(source.id).at(0).id, storedID);

    // A normal rescan hands the stored rows to the scanner as its cache and updates in place.
    scan(source, false);
    EXPECT_EQ(f.request(scans - 1).cache.size(), 1u);
    model->awaitListing();
    ASSERT_EQ(model->tracks().size(), 1u);
    send(ScanEvents::FileFinished{trackNamed(1)});
    complete(1);
    ASSERT_TRUE(waitForPhase(ScanPhase::Kind::completed));
    EXPECT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].id, storedID);
}

// A scan stopped between a file's early row and its final one (cancelled, or the program gone) must
// leave that file to be analysed again, whether it was new or analysed before.
TEST_F(ScanDriverTest, EarlyRowsOfACancelledScanAreAnalysedAgainByTheNext) {
    scan(source, false);
    finish(1);
    finish(2);
    complete(2);
    ASSERT_TRUE(waitForPhase(ScanPhase::Kind::completed));
    model->awaitCurrentScan();
    ASSERT_EQ(storedCount(), 2u);
    const KestruneSupport::UUID id2 = model->store().persistence()->tracks(source.id).at(1).id;

    // Forced rescan: file 2 is re-analysed, file 3 is new; both stop after their early rows.
    scan(source, true);
    send(ScanEvents::FileFingerprinted{earlyNamed(2)});
    send(ScanEvents::FileFingerprinted{earlyNamed(3)});
    ASSERT_TRUE(waitForTracks(3)); // the stored rows are listed; file 3 joins them
    EXPECT_EQ(storedCount(), 3u);
    model->cancelScan();
    model->awaitCurrentScan();

    scan(source, false);
    const auto cache = f.request(scans - 1).cache;
    ASSERT_EQ(cache.size(), 1u); // only file 1 was left finished
    EXPECT_EQ(cache.begin()->second.fingerprint.absolutePath, source.path + "/1.mp3");
    // The half-analysed files keep their ids: the reloaded list and the next scan agree on them.
    send(ScanEvents::FileFinished{trackNamed(2)});
    send(ScanEvents::FileFinished{trackNamed(3)});
    complete(2);
    ASSERT_TRUE(waitForPhase(ScanPhase::Kind::completed));
    model->awaitCurrentScan();
    EXPECT_EQ(model->tracks().size(), 3u);
    const auto stored = model->store().persistence()->tracks(source.id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].id, id2);
    for (const Track& t : stored)
        EXPECT_TRUE(t.grade) << t.fingerprint.absolutePath;
    EXPECT_EQ(model->store().persistence()->cacheMap(source.id).size(), 3u);
}

// A Force Rescan cancelled half-way must list every track of the folder: the rows it reached with
// what it found, the others with their stored values; a row still being analysed gives no verdict.
TEST_F(ScanDriverTest, CancelledForceRescanListsEveryTrackWithItsStoredValues) {
    model->preferences().setSelectedDeviceProfileIDs({"preset.legacy-cd"});
    scan(source, false);
    for (int i = 0; i < 6; ++i)
        finish(i);
    complete(6);
    ASSERT_TRUE(waitForPhase(ScanPhase::Kind::completed));
    model->awaitCurrentScan();
    ASSERT_EQ(storedCount(), 6u);

    scan(source, true);
    model->awaitListing();
    ASSERT_EQ(model->tracks().size(), 6u);
    Track changed = trackNamed(0);
    changed.grade = QualityGrade::excellent;
    send(ScanEvents::FileFinished{changed});
    send(ScanEvents::FileFingerprinted{earlyNamed(1)});
    ASSERT_TRUE(
        processEventsUntil([&] { return !listed(1).grade && listed(0).grade == QualityGrade::excellent; }));
    const KestruneSupport::UUID early = listed(1).id;
    EXPECT_FALSE(listed(1).grade);
    EXPECT_FALSE(model->compatibilityByTrackID().contains(early));
    model->cancelScan();
    model->awaitCurrentScan();

    ASSERT_EQ(model->tracks().size(), 6u);
    EXPECT_EQ(listed(0).grade, QualityGrade::excellent);
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(listed(i).grade, QualityGrade::good) << i;
        EXPECT_TRUE(model->compatibilityByTrackID().contains(listed(i).id)) << i;
    }
    EXPECT_FALSE(model->compatibilityByTrackID().contains(early));
    // The next launch lists the same folder from the store.
    model->loadCachedTracks(source.id);
    model->awaitListing();
    EXPECT_EQ(model->tracks().size(), 6u);
}

TEST_F(ScanDriverTest, DuplicateFinderScanLeavesTheTrackListAlone) {
    model->setTracks({trackNamed(100)});
    SourceItem dupes = source;
    dupes.kind = SourceKind::duplicateSource;
    scan(dupes, false);
    EXPECT_EQ(model->activeScanKind(), SourceKind::duplicateSource);
    finish(1);
    finish(2);
    complete(2);
    ASSERT_TRUE(processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }));
    model->awaitCurrentScan();
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].fingerprint.absolutePath, source.path + "/100.mp3");
    EXPECT_EQ(storedCount(), 2u);
}

TEST_F(ScanDriverTest, RemovingTheScannedFolderStopsTheScanBeforeItsRowsGo) {
    scan(source, false);
    for (int i = 0; i < 10; ++i)
        finish(i);
    ASSERT_TRUE(waitForTracks(10));
    model->removeSource(source.id);
    // Stopped, and the strip no longer speaks of the removed folder nor lists its tracks.
    EXPECT_TRUE(channel()->isCancelled());
    EXPECT_EQ(model->scanPhase().kind, ScanPhase::Kind::idle);
    EXPECT_TRUE(model->tracks().empty());
    EXPECT_TRUE(model->store().persistence()->tracks(source.id).empty());
}

TEST_F(ScanDriverTest, SecondScanCancelsTheFirst) {
    scan(source, false);
    finish(1);
    ASSERT_TRUE(waitForTracks(1));
    scan(source, false);
    channel();
    EXPECT_EQ(f.scansStarted(), 2u);
    EXPECT_TRUE(f.channel(0)->isCancelled());
    EXPECT_EQ(model->scanPhase(), ScanPhase::scanning(0, std::nullopt));
    model->cancelScan();
    model->awaitCurrentScan();
    EXPECT_NE(f.debugLogText().find("cancelScan: user requested cancel"), std::string::npos);
    // The first scan's finished track was flushed by its own cancel flush.
    EXPECT_EQ(storedCount(), 1u);
}

// Scan and Force Rescan pressed again while the selected folder is being scanned leave that scan
// running; once it has ended they start a new one.
TEST(LibraryViewModelScan, ScanningTheFolderBeingScannedAgainDoesNotRestartIt) {
    VelmoraTest::LibraryFixture f;
    auto model = f.makeReadyModel();
    f.picks = {f.folder("music").string()};
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 1u);
    model->setSelectedSourceID(model->sources()[0].id);
    model->scanSelectedSource(false);
    ASSERT_TRUE(model->isScanning());
    const auto first = f.channel(0);
    for (bool force : {false, true})
        model->scanSelectedSource(force);
    // A scan started again would have its scanner started by now.
    processEventsUntil([] { return false; }, 0.2);
    EXPECT_EQ(f.scansStarted(), 1u);
    EXPECT_FALSE(first->isCancelled());

    first->send(KestruneCore::ScanEvents::Completed{});
    first->finish();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return !model->isScanning(); }));
    model->scanSelectedSource(true);
    f.channel(1);
    EXPECT_EQ(f.scansStarted(), 2u);
    model->cancelScan();
    model->awaitCurrentScan();
}
