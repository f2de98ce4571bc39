/*
 * Drives bulk tag writing from preparation through review to the finished write, on audio files in
 * a library folder set up by the fixture, and checks both what the sheets say and what ends up on
 * disk. The flow tests go through BulkTagFlow; those that must stop at an exact file build
 * TagsBulkProgressViewModel themselves, with a precheck or a TagWriter that can be held. Phases,
 * counts and summaries arrive through the Qt event loop, so the test bodies pump it with
 * processEventsUntil before they look at a result. Two more tests cover the review list's names
 * and the library tab's button.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

#include "App/Library/LibraryTab.h"
#include "App/Tagging/BulkTagFlow.h"
#include "App/Tagging/SafetyPresetPicker.h"
#include "App/Tagging/TagsBulkFilters.h"
#include "App/Tagging/TagsBulkProgressSheet.h"
#include "App/Tagging/TagsBulkProgressViewModel.h"
#include "App/Tagging/TagsBulkReviewListModel.h"
#include "App/Tagging/TagsBulkReviewModal.h"
#include "App/Shell/MainWindow.h"
#include "tests/App/LibraryFilesFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using VelmoraTest::processEventsUntil;

namespace {

// Fixture with a visible parent window and a flow over the fixture's library. The flow refers to
// both, so it is declared last and TearDown destroys it while the window and the files are still
// there.
struct BulkTags : ::testing::Test {
    VelmoraTest::LibraryFilesFixture files;
    QWidget window;
    std::unique_ptr<BulkTagFlow> flow;

    void SetUp() override {
        window.resize(1200, 800);
        window.show();
        flow = std::make_unique<BulkTagFlow>(appContextOf(*files.model, files.environment.get()), &window);
        // The unique_ptr owns the flow. With the window left as its QObject parent there would be
        // a second owner, which would delete the flow if the window went first.
        flow->setParent(nullptr);
    }
    void TearDown() override { flow.reset(); }

    // Takes the flow to its review over the tracks the model lists at that moment, so files must
    // be added or listed before the call. The returned sheet belongs to the flow.
    TagsBulkReviewModal& openReview() {
        flow->prepareBulkReview(files.model->tracks());
        EXPECT_TRUE(processEventsUntil([&] { return flow->phase() == BulkTagFlow::Phase::review; }));
        return *flow->reviewSheet();
    }
    // Runs the write to its end: the click moves the phase to writing before it returns, while the
    // summary comes later through the event loop. The sheet handed back therefore shows final
    // figures. The limit is longer than the default because real files are written.
    TagsBulkProgressSheet& write(TagsBulkReviewModal& review) {
        review.writeButton().click();
        EXPECT_EQ(flow->phase(), BulkTagFlow::Phase::writing);
        EXPECT_TRUE(processEventsUntil([&] { return flow->progressModel()->summary().has_value(); }, 30));
        return *flow->progressSheet();
    }
    // Asks the tag service about the file itself, so expectations do not rest on what the library
    // model holds for the track.
    ReadTags read(const fs::path& file) { return files.environment->service()->read(file); }
    // The change lines of one review row, in the form "BPM: 100.0 → 124.0". An em dash stands on
    // the left where the file has no value yet, and " (skipped)" follows a value the preset keeps.
    QStringList rowLines(TagsBulkReviewModal& review, int row) {
        return review.model()
            .data(review.model().index(row), TagsBulkReviewListModel::ChangeLinesRole)
            .toStringList();
    }
};

// Walks the whole flow once with five files: three MP3, one FLAC and one WAV. The WAV drops out
// before the review and the FLAC is unticked in it, so three files are written.
TEST_F(BulkTags, ReviewThenWriteFillsTheFiles) {
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    files.addTracks("flac", {"d.flac"});
    // A copy of the first track with an id and path of its own stands for the WAV file. One zero
    // byte is content enough, since the test expects nothing of it but to be skipped.
    auto wav = tracks.front();
    wav.id = KestruneSupport::UUID::random();
    wav.fingerprint.absolutePath = (files.music() / "e.wav").string();
    VelmoraTest::writeBytes(wav.url(), {0});
    auto listed = files.model->tracks();
    listed.push_back(wav);
    files.list(listed);
    // b holds a tempo of its own already.
    files.environment->service()->write(TagWriteRequest{.bpm = 100.0}, tracks[1].url(),
                                        toPolicySet(SafetyPreset::aggressive));

    // Called directly rather than through openReview(), because the preparing phase and its sheet
    // must be seen before the event loop runs and moves the flow on.
    flow->prepareBulkReview(files.model->tracks());
    ASSERT_EQ(flow->phase(), BulkTagFlow::Phase::preparing);
    // The reading label counts the WAV too: 3 + 1 + 1 = 5. It is left out by the time the review
    // opens, which then counts 4.
    bool saysReading = false;
    for (auto* label : flow->sheet()->findChildren<QLabel*>())
        saysReading = saysReading || label->text() == "Reading tags from 5 files\u2026";
    EXPECT_TRUE(saysReading);
    ASSERT_TRUE(processEventsUntil([&] { return flow->phase() == BulkTagFlow::Phase::review; }));
    auto& review = *flow->reviewSheet();
    EXPECT_TRUE(review.isVisible());
    EXPECT_EQ(review.windowModality(), Qt::WindowModal);
    // The WAV file has no tag writer: it is not offered, and the review says so.
    EXPECT_EQ(review.summaryLabel().text(), "Showing 4 of 4 tracks \u00B7 4 selected");
    // An assertion, not an expectation, as the next line dereferences the pointer.
    ASSERT_NE(review.skippedNoticeLabel(), nullptr);
    EXPECT_EQ(review.skippedNoticeLabel()->text(), "1 file skipped: tags of WAV files are not written");
    EXPECT_EQ(review.writeButton().text(), "Write 4");
    // Row 0 is a.mp3, which has none of these values yet, so its lines start from a dash. BPM is
    // shown with one decimal and LUFS with two.
    const QStringList a = rowLines(review, 0);
    EXPECT_TRUE(a.contains("BPM: \u2014 \u2192 124.0")) << a.join("\n").toStdString();
    EXPECT_TRUE(a.contains("Camelot: \u2014 \u2192 8A")) << a.join("\n").toStdString();
    EXPECT_TRUE(a.contains("LUFS: \u2014 \u2192 -9.50")) << a.join("\n").toStdString();
    // Every change that will be written is shown, the transcode flag's too.
    EXPECT_TRUE(a.contains("Transcode: \u2014 \u2192 No")) << a.join("\n").toStdString();
    // Row 1 is b.mp3 with the tempo of 100 written above. The recommended preset replaces it, so
    // the line carries no "(skipped)".
    EXPECT_TRUE(rowLines(review, 1).contains("BPM: 100.0 \u2192 124.0"));

    // Conservative never overwrites: b's tempo is shown as kept.
    review.presetPicker().segment(SafetyPreset::conservative).click();
    EXPECT_TRUE(rowLines(review, 1).contains("BPM: 100.0 \u2192 124.0 (skipped)"));
    // The segments exclude one another: choosing one must clear the one chosen before.
    EXPECT_TRUE(review.presetPicker().segment(SafetyPreset::conservative).isChecked());
    EXPECT_FALSE(review.presetPicker().segment(SafetyPreset::recommended).isChecked());
    // Back to recommended before the filter is tried: under this preset b's tempo is an overwrite,
    // which is what makes the filter hide its row.
    review.presetPicker().segment(SafetyPreset::recommended).click();
    // "Fill empty only" hides the row that would overwrite.
    review.filters().fillOnly().click();
    // Of the 4 rows b's is hidden, which leaves 3 shown. The total stays at 4, but the hidden row
    // leaves the selected count although its tick was not touched.
    EXPECT_EQ(review.summaryLabel().text(), "Showing 3 of 4 tracks \u00B7 3 selected");
    // The second click turns the filter off, so that row numbers run over the four tracks again
    // and index 3 is d.flac.
    review.filters().fillOnly().click();
    // Unticking a row takes it out of the count; a hidden ticked row is not written either.
    review.model().setData(review.model().index(3), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(review.writeButton().text(), "Write 3");
    // With nothing ticked there is nothing to write, so the button must be disabled rather than
    // start an empty batch.
    review.deselectAllButton().click();
    EXPECT_FALSE(review.writeButton().isEnabled());
    // Selecting everything ticks the FLAC again, so it has to be unticked once more before the
    // write.
    review.selectAllButton().click();
    review.model().setData(review.model().index(3), Qt::Unchecked, Qt::CheckStateRole);

    auto& progress = write(review);
    EXPECT_EQ(progress.titleLabel().text(), "Done");
    // The figures follow the order of the summary: written, failed, cancelled, total. The total is
    // 3, not 4, because the unticked FLAC is no part of the batch.
    EXPECT_EQ(progress.statText(0), "3");
    EXPECT_EQ(progress.statText(1), "0");
    EXPECT_EQ(progress.statText(2), "0");
    EXPECT_EQ(progress.statText(3), "3");
    // This covers b as well, whose tempo of 100 must now have been replaced by 124.
    for (const auto& t : tracks) {
        const auto tags = read(t.url());
        EXPECT_EQ(tags.bpm, 124.0) << t.url();
        EXPECT_EQ(tags.camelotKey, "8A") << t.url();
        EXPECT_EQ(tags.qualityGrade, "A") << t.url();
    }
    // The unticked file must come out of the batch without a tempo.
    EXPECT_FALSE(read(files.music() / "d.flac").bpm);
    progress.doneButton().click();
    // Closing the finished sheet ends the flow but keeps the log. It then holds four receipts: one
    // for the tempo written to b during setup and three for the batch.
    EXPECT_EQ(flow->phase(), BulkTagFlow::Phase::none);
    // Undo is offered for what was written.
    EXPECT_EQ(files.environment->log()->findAll().receipts.size(), 4u);
}

// Two files of each of four formats make the 8 in the notice, which names a format once however
// many files it has. The single MP3 remains to be reviewed.
TEST_F(BulkTags, FormatsWhoseTagsAreNotWrittenAreCountedInTheReview) {
    files.addTracks("mp3", {"a.mp3"});
    for (const char* kind : {"ogg", "opus", "wav", "aiff"})
        files.addTracks(kind, {std::string("x.") + kind, std::string("y.") + kind});
    auto& review = openReview();
    EXPECT_EQ(review.summaryLabel().text(), "Showing 1 of 1 tracks \u00B7 1 selected");
    ASSERT_NE(review.skippedNoticeLabel(), nullptr);
    EXPECT_EQ(review.skippedNoticeLabel()->text(),
              "8 files skipped: tags of Ogg, Opus, WAV and AIFF files are not written");
    EXPECT_TRUE(review.skippedNoticeLabel()->isVisible());
}

// Gives three of four files a different reason to fail between review and write: a is deleted, b
// is altered, and c sits on a volume that turns read-only. The fourth shows that the batch goes on
// after failures.
TEST_F(BulkTags, FilesThatChangedVanishedOrBecameUnwritableAfterTheReviewFailOneByOne) {
    const fs::path locked = files.library.dir.path() / "Locked";
    // A mount of its own lets c become unwritable without touching the other files. Where none can
    // be made, the test is skipped with the reason.
    VelmoraTest::ScopedTmpfs mount(locked, "size=4m");
    if (!mount.unavailable().empty())
        GTEST_SKIP() << mount.unavailable();
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
    // c lives on a volume that turns read-only after the review.
    fs::copy_file(tracks[2].url(), locked / "c.mp3");
    fs::remove(tracks[2].url());
    // The track's url() follows its fingerprint, so this points the track at the copy. Reading the
    // fingerprint afresh also keeps c from counting as changed after the review; it has to fail at
    // saving instead.
    tracks[2].fingerprint = *FileFingerprint::read(locked / "c.mp3");
    files.list(tracks);

    // The review must be open before the files are disturbed, because the reasons expected below
    // depend on a difference between what was reviewed and what is there at the write.
    auto& review = openReview();
    const auto before = VelmoraTest::readBytes(tracks[1].url());
    fs::remove(tracks[0].url());
    // b changes on disk after its tags were read.
    auto changed = before;
    // One extra byte changes the file's length too, so the difference does not hang on the
    // modification time alone.
    changed.push_back(0);
    VelmoraTest::writeBytes(tracks[1].url(), changed);
    ASSERT_TRUE(mount.remountReadOnly());

    auto& progress = write(review);
    // Failures come in the order of the tracks, so entries 0, 1 and 2 belong to a, b and c.
    const auto& failures = flow->progressModel()->failures();
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0].url, tracks[0].url());
    EXPECT_NE(failures[0].reason.find("no longer on disk"), std::string::npos) << failures[0].reason;
    EXPECT_EQ(failures[1].url, tracks[1].url());
    EXPECT_NE(failures[1].reason.find("changed after the review"), std::string::npos) << failures[1].reason;
    EXPECT_EQ(failures[2].url, tracks[2].url());
    // In plain words: neither the error's case nor the file's path.
    EXPECT_EQ(failures[2].reason, "The new tags could not be saved. Check that the disk is connected, has "
                                  "room and may be written to.");
    // An entry of the list is the bare file name, a line break and the reason.
    EXPECT_EQ(progress.failureList().item(2)->text().toStdString(), "c.mp3\n" + failures[2].reason);
    // The refused file must still hold the later change byte for byte: the write may not replace
    // content the review did not show.
    EXPECT_EQ(VelmoraTest::readBytes(tracks[1].url()), changed);
    // d comes after the three failures and is written all the same.
    EXPECT_EQ(read(tracks[3].url()).bpm, 124.0);
    EXPECT_EQ(progress.statText(0), "1");
    EXPECT_EQ(progress.statText(1), "3");
    EXPECT_EQ(progress.failureList().count(), 3);
}

// Fills a small volume after the first of three files is written, then expects the other two to
// fail with their bytes untouched.
TEST_F(BulkTags, AFullDiskMidBatchFailsTheRestAndLeavesThemAsTheyWere) {
    const fs::path small = files.library.dir.path() / "Small";
    // A volume this small is filled quickly and without taking room from the disk the rest of the
    // tests use.
    VelmoraTest::ScopedTmpfs mount(small, "size=512k");
    if (!mount.unavailable().empty())
        GTEST_SKIP() << mount.unavailable();
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    // Moves each track to the small volume. The original is removed before the fingerprint is
    // replaced, because url() follows the fingerprint: in the other order the remove would delete
    // the copy.
    for (auto& t : tracks) {
        fs::copy_file(t.url(), small / t.url().filename());
        fs::remove(t.url());
        t.fingerprint = *FileFingerprint::read(small / t.url().filename());
    }
    std::vector<std::vector<std::uint8_t>> originals;
    for (const auto& t : tracks)
        originals.push_back(VelmoraTest::readBytes(t.url()));
    // The disk fills up once the first file is written. The next file is asked about while the
    // first is still being placed (when its old content still takes room): the filler waits for it.
    int asked = 0;
    // Asked about a file before it is written; returning nothing lets the write go ahead. Here it
    // serves as a hook that runs at a known point of the batch and refuses no file.
    auto precheck = [&](const fs::path&) -> std::optional<std::string> {
        if (++asked == 2) {
            // The deadline keeps the batch from hanging should the first file never change, in
            // which case the expectations below report it.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The first file counts as placed once its bytes differ from the original ones.
            while (VelmoraTest::readBytes(tracks[0].url()) == originals[0] &&
                   std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::ofstream filler(small / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            // Writes 4096-byte blocks until one no longer fits: the stream then turns false and
            // ends the loop, so the body has nothing to do.
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
                ;
        }
        return std::nullopt;
    };
    std::vector<BulkTagWriteItem> requests;
    for (const auto& t : tracks)
        requests.emplace_back(t.url(), TagWriteRequest{.bpm = 124.0, .camelotKey = "8A"});
    // Built directly, because the test has to pass its own precheck. It is declared after the
    // values that precheck captures by reference, and so is destroyed before them.
    TagsBulkProgressViewModel vm(BulkTagWriteCoordinator(*files.environment->service(), *files.library.log),
                                 requests, toPolicySet(SafetyPreset::recommended), precheck);
    vm.start();
    ASSERT_TRUE(processEventsUntil([&] { return vm.summary().has_value(); }, 30));
    // 1 written and 2 failed account for the three requests: a full disk fails the later files one
    // at a time and still ends in a summary.
    EXPECT_EQ(vm.summary()->accepted, 1);
    EXPECT_EQ(vm.summary()->failed, 2);
    for (std::size_t i = 1; i < tracks.size(); ++i)
        EXPECT_EQ(VelmoraTest::readBytes(tracks[i].url()), originals[i]) << tracks[i].url();
    // Nor may a failed write leave a working file of its own beside the tracks.
    for (const auto& entry : fs::directory_iterator(small))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".velmora-")) << entry.path();
}

// Holds the write of one chosen file until the test lets it go, then writes it for real.
class LatchWriter : public TagWriter {
public:
    explicit LatchWriter(std::unique_ptr<TagWriter> inner) : inner_(std::move(inner)) {}
    std::set<std::string> supportedExtensions() const override { return inner_->supportedExtensions(); }
    ReadTags read(const fs::path& url) const override { return inner_->read(url); }
    std::string audioHash(const fs::path& url) const override { return inner_->audioHash(url); }
    AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile& file) const override {
        return inner_->audioSpan(file);
    }
    // Counts the calls and stops the one numbered holdCall before anything is written. The lock
    // ends with the inner block, so held() and release() are not blocked while the real write
    // runs.
    TagWriteReceipt write(const TagWriteRequest& request, const fs::path& url, const ReadTags& existing,
                          const TagFieldPolicySet& policy, const ReceiptHooks& receipts = {}) const override {
        {
            std::unique_lock lock(mutex_);
            if (++calls_ == holdCall) {
                held_ = true;
                changed_.notify_all();
                // The predicate makes a release that comes before the wait count as well, and
                // sends the thread back to sleep on a spurious wake-up.
                changed_.wait(lock, [&] { return released_; });
            }
        }
        return inner_->write(request, url, existing, policy, receipts);
    }
    // Polled by the test from its event loop to learn that the chosen file has been reached.
    bool held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Opens the latch for good. The flag is set under the mutex, so the writing thread cannot miss
    // it between checking the predicate and going to sleep.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Which call to hold, counted from 1. At 0 no call is held, as the counter is raised before it
    // is compared. Set it before the writing starts.
    int holdCall = 0;

private:
    std::unique_ptr<TagWriter> inner_;
    // The TagWriter interface makes write() const, so the state it changes here has to be mutable.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int calls_ = 0;
    mutable bool held_ = false;
    bool released_ = false;
};

TEST_F(BulkTags, CancelWhileTheSecondOfFiveIsWrittenFinishesItAndCancelsTheRest) {
    auto tracks = files.addTracks("mp3", {"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3"});
    // The environment's backup store, not owned here.
    const std::shared_ptr<TagBackupStore> backups(std::shared_ptr<TagBackupStore>{},
                                                  files.environment->backupStore());
    // The latch wraps a real MP3 writer with the environment's backup store, so a released file is
    // written as usual.
    auto writer = std::make_shared<LatchWriter>(VelmoraTest::makeWriter("mp3", backups));
    writer->holdCall = 2;
    // This service has the latch as its one writer but shares the environment's log, which keeps
    // its receipts visible through files.environment.
    TagWritingService service({writer}, files.environment->log(), *files.library.log);
    std::vector<BulkTagWriteItem> requests;
    for (const auto& t : tracks)
        requests.emplace_back(t.url(), TagWriteRequest::fromTrack(t));
    TagsBulkProgressViewModel vm(BulkTagWriteCoordinator(service, *files.library.log), requests,
                                 toPolicySet(SafetyPreset::recommended));
    TagsBulkProgressSheet sheet(vm, QString(), &window);
    // Presenting the sheet is what starts the write; the test does not call start() on the model.
    sheet.present();
    ASSERT_TRUE(processEventsUntil([&] { return writer->held(); }));
    // The latch closes on the writing thread, while the count reaches the model through the event
    // loop. The second file can be held before the first is counted, so both are waited for.
    ASSERT_TRUE(processEventsUntil([&] { return vm.processed() == 1; }));
    EXPECT_EQ(sheet.countLabel().text(), "1 of 5");
    EXPECT_EQ(sheet.titleLabel().text(), "Writing tags\u2026");
    // Cancelling does not break into the file in hand. The button is disabled at once, so the
    // request cannot be made twice.
    sheet.cancelButton().click();
    EXPECT_EQ(sheet.cancelButton().text(), "Cancelling\u2026");
    EXPECT_FALSE(sheet.cancelButton().isEnabled());
    // Released after the click, so that the cancellation is already known when the writer could go
    // on to the third file.
    writer->release();
    ASSERT_TRUE(processEventsUntil([&] { return vm.summary().has_value(); }));
    // Written, failed, cancelled, total: the first file and the held one make 2, the remaining
    // three are cancelled, and 2 + 0 + 3 = 5.
    EXPECT_EQ(*vm.summary(), (BulkTagWriteSummary{2, 0, 3, 5}));
    EXPECT_TRUE(vm.isCancelling());
    EXPECT_EQ(sheet.titleLabel().text(), "Done");
    EXPECT_EQ(sheet.statText(2), "3");
    EXPECT_EQ(read(tracks[1].url()).bpm, 124.0);
    EXPECT_FALSE(read(tracks[2].url()).bpm);
    // Showing it again starts nothing.
    sheet.hide();
    sheet.present();
    // The condition is never met, so this just runs the event loop for a moment, giving a second
    // run time to show itself if one had been started.
    processEventsUntil([] { return false; }, 0.1);
    EXPECT_EQ(vm.summary()->total, 5);
    sheet.dismiss();
}

// Quit pressed during a bulk write (Ctrl+Q over its sheet) closes the window; the program's end then
// stops the write between files: the file in hand is finished and its receipt recorded, the files
// after it are left as they were, and the end waits only for that file.
TEST_F(BulkTags, QuitDuringAWriteStopsItBetweenFiles) {
    auto tracks = files.addTracks("mp3", {"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3"});
    const std::shared_ptr<TagBackupStore> backups(std::shared_ptr<TagBackupStore>{},
                                                  files.environment->backupStore());
    auto writer = std::make_shared<LatchWriter>(VelmoraTest::makeWriter("mp3", backups));
    writer->holdCall = 2;
    TagWritingService service({writer}, files.environment->log(), *files.library.log);
    std::vector<BulkTagWriteItem> requests;
    for (const auto& t : tracks)
        requests.emplace_back(t.url(), TagWriteRequest::fromTrack(t));
    // Counted beforehand, so that the check at the end concerns this batch alone.
    const std::size_t receiptsBefore = files.environment->log()->findAll().receipts.size();
    // Kept on the heap so that the test can choose the moment the model is destroyed, which is the
    // step under test.
    auto vm =
        std::make_unique<TagsBulkProgressViewModel>(BulkTagWriteCoordinator(service, *files.library.log),
                                                    requests, toPolicySet(SafetyPreset::recommended));
    auto* sheet = new TagsBulkProgressSheet(*vm, QString(), &window);
    sheet->present();
    ASSERT_TRUE(processEventsUntil([&] { return writer->held(); }));
    // The shortcut is found by its key among the sheet's children, and its signal is emitted
    // directly so that the test does not depend on keyboard focus.
    QShortcut* quit = nullptr;
    for (auto* shortcut : sheet->findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(QKeySequence::Quit))
            quit = shortcut;
    ASSERT_NE(quit, nullptr);
    emit quit->activated();
    EXPECT_FALSE(window.isVisible());

    // The program's end: the sheet goes with the window, then the write's model.
    delete sheet;
    // Destroying the model blocks this thread until the held file is finished, so the release has
    // to come from another one. The delay makes it likely that the destructor is already waiting
    // by then.
    std::thread fileInHand([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writer->release();
    });
    const auto start = std::chrono::steady_clock::now();
    vm.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Joined before the expectations, since the thread uses the writer by reference.
    fileInHand.join();
    // The wait should be the 200 ms of the hold plus one small write; the limit leaves room for a
    // slow machine.
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(read(tracks[1].url()).bpm, 124.0);
    // Index 2 is 3.mp3, the first file after the one in hand.
    for (std::size_t i = 2; i < tracks.size(); ++i)
        EXPECT_FALSE(read(tracks[i].url()).bpm) << tracks[i].url();
    // Two more receipts: one for the file written before the hold and one for the file that was
    // held.
    EXPECT_EQ(files.environment->log()->findAll().receipts.size(), receiptsBefore + 2);
}

TEST(BulkTagsWithoutUndo, SheetsSayWhenTheWritesOfThisLaunchCannotBeUndone) {
    VelmoraTest::LibraryFilesFixture files(false);
    ASSERT_EQ(files.environment->state(), TagWritingEnvironment::State::noUndoThisLaunch);
    QWidget window;
    // Declared after the window, so the flow is destroyed first and leaves its parent before the
    // window would delete its children.
    BulkTagFlow flow(appContextOf(*files.model, files.environment.get()), &window);
    files.addTracks("mp3", {"a.mp3"});
    flow.prepareBulkReview(files.model->tracks());
    ASSERT_TRUE(processEventsUntil([&] { return flow.phase() == BulkTagFlow::Phase::review; }));
    ASSERT_NE(flow.reviewSheet()->undoNoticeLabel(), nullptr);
    EXPECT_NE(flow.reviewSheet()->undoNoticeLabel()->text().indexOf("cannot be undone"), -1);
    flow.reviewSheet()->writeButton().click();
    ASSERT_TRUE(processEventsUntil([&] { return flow.progressModel()->summary().has_value(); }, 30));
    // Asks whether the label is shown within its sheet, whatever the state of the windows above
    // it; the parent window is not shown in this test.
    EXPECT_TRUE(flow.progressSheet()->undoLabel().isVisibleTo(flow.progressSheet()));
    EXPECT_NE(flow.progressSheet()->undoLabel().text().indexOf("cannot be undone"), -1);
}

// The button writes MP3, M4A and FLAC files alike: its label names no one tag format.
// A file whose name is not UTF-8 or holds a line break is listed under a name on one line, as the
// library's table shows it.
TEST(TagsBulkReviewList, NamesOfAnyBytesShowOnOneLine) {
    std::vector<TagsBulkReview::Item> items;
    // The paths need not exist, as just the names are used. A lone E9 byte followed by a dot is
    // not valid UTF-8.
    for (const char* path : {"/m/two\nlines.mp3", "/m/caf\xE9.mp3"}) {
        const Track t = VelmoraTest::makeTrack(KestruneSupport::UUID::random(), path);
        items.push_back(
            TagsBulkReview::Item::forTrack(t, t.displayName(), ReadTags{}, SafetyPreset::recommended));
    }
    TagsBulkReviewListModel list(
        std::make_unique<TagsBulkReview>(std::move(items), SafetyPreset::recommended));
    // Gathered in a set, so the check does not depend on the order of the rows. The line break
    // must come out as U+240A and the stray byte as U+FFFD.
    std::set<QString> names;
    for (int row = 0; row < list.rowCount(); ++row)
        names.insert(list.data(list.index(row), Qt::DisplayRole).toString());
    EXPECT_EQ(names, (std::set<QString>{QString::fromUtf8("two\u240Alines.mp3"),
                                        QString::fromUtf8("caf\uFFFD.mp3")}));
}

TEST(BulkTagsDisabled, TheButtonNamesTheFilesNotOneTagFormat) {
    VelmoraTest::LibraryFilesFixture files(false);
    LibraryTab tab(appContextOf(*files.model), *files.model);
    EXPECT_EQ(tab.writeTagsButton().text(), QString::fromUtf8("Write tags to files\u2026"));
}

TEST(BulkTagsDisabled, WithNoDatabaseAtAllTheButtonSaysWhyAndOpensNothing) {
    VelmoraTest::LibraryFilesFixture files(false);
    TagWritingEnvironment::Options options;
    // Both places for a database throw, which leaves the environment no log to write to and makes
    // it come up disabled.
    options.databaseURL = []() -> fs::path { throw std::runtime_error("no data folder"); };
    options.fallbackFolder = []() -> fs::path { throw std::runtime_error("no private folder"); };
    options.backupRoot = [] { return fs::path("/nonexistent"); };
    options.debugLog = files.library.log.get();
    TagWritingEnvironment off(options);
    ASSERT_EQ(off.state(), TagWritingEnvironment::State::disabled);
    LibraryTab tab(appContextOf(*files.model), *files.model);
    // The environment is declared before the tab, so it outlives the tab that is given it.
    tab.setTagWritingEnvironment(off);
    files.addTracks("mp3", {"a.mp3"});
    // The button stays usable until it is pressed. The press then gives the reason in the status
    // bar, disables the button and leaves the flow in phase none, with no sheet opened.
    ASSERT_TRUE(tab.writeTagsButton().isEnabled());
    tab.writeTagsButton().click();
    EXPECT_FALSE(tab.writeTagsButton().isEnabled());
    EXPECT_NE(tab.statusBar().text().indexOf("Tag writing is off"), -1)
        << tab.statusBar().text().toStdString();
    EXPECT_EQ(tab.bulkTagFlow().phase(), BulkTagFlow::Phase::none);
}

} // namespace
