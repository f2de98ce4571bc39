#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "App/Library/LibraryViewModel.h"
#include "App/Shell/SettingsView.h"
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;
using namespace VelmoraTest;

TEST(FingerprintJob, WithoutADatabaseItLogsAndStops) {
    LibraryFixture f;
    f.databaseOpens = false;
    auto model = f.makeReadyModel();
    int progressCalls = 0;
    bool finished = false;
    model->computeFingerprintsForAllTracks(
        std::nullopt, [&](int, int) { ++progressCalls; },
        [&](const FingerprintBackfillSummary&) { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_NE(f.debugLogText().find("computeFingerprintsForAllTracks: no persistence, abort"),
              std::string::npos);
}

TEST(FingerprintJob, FingerprintsStoredTracksOfEveryFolderAndSkipsFailedOnes) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    const auto listed = f.folder("listed");
    const auto other = f.folder("other");
    f.picks = {listed.string(), other.string()};
    model->promptAddFolder();
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 2u);
    AudioSpec audioSpec;
    audioSpec.seconds = 6;
    audioSpec.signal = "anoisesrc=color=pink:sample_rate={rate}:amplitude=0.3";
    audioSpec.outputArgs = "-c:a pcm_s16le";
    Track a = makeTrack(model->sources()[0].id, makeAudio(listed / "a.wav", audioSpec).string());
    Track b = makeTrack(model->sources()[1].id, makeAudio(other / "b.wav", audioSpec).string());
    Track broken = makeTrack(model->sources()[1].id, makeAudio(other / "c.wav", audioSpec).string());
    broken.failureReason = "unreadable";
    model->store().persistence()->upsertTracks({a, b, broken});
    // Only the first folder is listed; the job still takes the other folder's tracks from the database.
    model->setTracks({a});

    std::vector<std::pair<int, int>> progress;
    bool finished = false;
    model->computeFingerprintsForAllTracks(
        std::nullopt, [&](int done, int total) { progress.emplace_back(done, total); },
        [&](const FingerprintBackfillSummary&) { finished = true; });
    ASSERT_TRUE(processEventsUntil([&] { return finished; }, 60));
    model->awaitFingerprintJobs();
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
    const auto stored = model->store().persistence()->loadFingerprintsForTrackIDs({a.id, b.id, broken.id});
    EXPECT_TRUE(stored.contains(a.id));
    EXPECT_TRUE(stored.contains(b.id));
    EXPECT_FALSE(stored.contains(broken.id));
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_TRUE(model->tracks()[0].audioFingerprint.has_value()); // the listed track follows in memory

    // A second run finds nothing left to do.
    progress.clear();
    finished = false;
    model->computeFingerprintsForAllTracks(
        std::nullopt, [&](int done, int total) { progress.emplace_back(done, total); },
        [&](const FingerprintBackfillSummary&) { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}}));
}

namespace {

// A library with one folder of its own, and six seconds of pink noise: a file that prints.
struct OneFolder {
    OneFolder() {
        f.picks = {folder.string()};
        model->promptAddFolder();
        noise.seconds = 6;
        noise.signal = "anoisesrc=color=pink:sample_rate={rate}:amplitude=0.3";
        noise.outputArgs = "-c:a pcm_s16le";
    }
    KestruneSupport::UUID source() const { return model->sources()[0].id; }

    LibraryFixture f;
    std::unique_ptr<LibraryViewModel> model = f.makeReadyModel();
    std::filesystem::path folder = f.folder("music");
    AudioSpec noise;
};

} // namespace

// "Compute fingerprints now" is one job at a time: disabled while it runs, its progress and end shown.
TEST(FingerprintJob, SettingsButtonShowsProgressAndItsEnd) {
    OneFolder library;
    auto& model = library.model;
    model->store().persistence()->upsertTracks(
        {makeTrack(library.source(), makeAudio(library.folder / "a.wav", library.noise).string())});
    SettingsView view(*model);
    auto* button = view.findChild<QPushButton*>("computeFingerprintsNow");
    auto* status = view.findChild<QLabel*>("computeFingerprintsStatus");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(status, nullptr);
    button->click();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(status->text().isEmpty());
    ASSERT_TRUE(processEventsUntil([&] { return button->isEnabled(); }, 60));
    EXPECT_EQ(status->text(), "Done: 1 of 1 track fingerprinted.");
    model->awaitFingerprintJobs();
    // Nothing left: the next run ends at once and says so.
    button->click();
    ASSERT_TRUE(processEventsUntil([&] { return button->isEnabled(); }, 10));
    EXPECT_EQ(status->text(), "Every track already has a fingerprint.");
}

// The end of the job in plain words: what was printed of what it took on, and why the rest was not.
TEST(FingerprintJob, ItsEndSaysWhatBecameOfTheTracks) {
    using Summary = FingerprintBackfillSummary;
    struct Case {
        Summary summary;
        const char* text;
    };
    const auto summary = [](int total, int printed, int unreadable, int noPrint, int notStored,
                            bool stopped = false) {
        return Summary{total, printed, unreadable, noPrint, notStored, stopped, std::nullopt};
    };
    const std::vector<Case> cases = {
        {summary(5, 3, 2, 0, 0), "Done: 3 of 5 tracks fingerprinted; 2 could not be read."},
        {summary(1, 1, 0, 0, 0), "Done: 1 of 1 track fingerprinted."},
        {summary(4, 4, 0, 0, 0), "Done: 4 of 4 tracks fingerprinted."},
        {summary(1, 0, 1, 0, 0), "Done: 0 of 1 track fingerprinted; 1 could not be read."},
        {summary(6, 2, 1, 1, 2),
         "Done: 2 of 6 tracks fingerprinted; 1 could not be read, 1 gave no fingerprint (silent or too "
         "short), 2 could not be saved in the library."},
        {summary(10, 2, 0, 0, 0, true), "Stopped: 2 of 10 tracks fingerprinted."},
        {summary(0, 0, 0, 0, 0), "Every track already has a fingerprint."},
        {Summary{0, 0, 0, 0, 0, false, "the library is unavailable"},
         "Fingerprints could not be computed: the library is unavailable."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsView::fingerprintJobOutcome(c.summary).toStdString(), c.text);
}

// Files that fail are not counted as fingerprinted: a text file under an audio name among real ones.
TEST(FingerprintJob, SettingsButtonCountsFilesThatCouldNotBeRead) {
    OneFolder library;
    auto& model = library.model;
    writeBytes(library.folder / "notes.mp3", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    model->store().persistence()->upsertTracks(
        {makeTrack(library.source(), makeAudio(library.folder / "a.wav", library.noise).string()),
         makeTrack(library.source(), (library.folder / "notes.mp3").string())});
    SettingsView view(*model);
    auto* button = view.findChild<QPushButton*>("computeFingerprintsNow");
    auto* status = view.findChild<QLabel*>("computeFingerprintsStatus");
    ASSERT_NE(button, nullptr);
    view.resize(580, 720);
    view.show();
    button->click();
    ASSERT_TRUE(processEventsUntil([&] { return button->isEnabled(); }, 60));
    EXPECT_EQ(status->text(), "Done: 1 of 2 tracks fingerprinted; 1 could not be read.");
    // The longest end wraps inside the window.
    status->setText(SettingsView::fingerprintJobOutcome({6, 2, 1, 1, 2, false, std::nullopt}));
    // A busy machine lays the form out late: judged once the layout has come to rest.
    processEventsUntil([&] { return clippedLabels(view).empty(); }, 5);
    EXPECT_EQ(clippedLabels(view), std::vector<std::string>{});
    EXPECT_LE(view.width(), 580);
    model->awaitFingerprintJobs();
}
