/*
 * Checks that the USB view model keeps its drive list, selection and per-drive results right while
 * sticks come and go and jobs run. A job raises its flag as soon as it is started and delivers its
 * outcome through the event loop, so the tests start it, run the loop until it ends, and then read
 * the state. Audits and renames work on plain folders, speed and health checks on a loop-mounted
 * volume, and formatting on a helper harness that shares its device tree and socket with the
 * fixture. The last test turns errors into user texts without a view model.
 */
#include "App/USB/USBViewModel.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "App/USB/BackgroundCall.h"
#include "App/USB/FormatSheet.h"
#include "KestruneSupport/FileOps.h"
#include "tests/App/USB/USBTestSupport.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/LoopMount.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using namespace VelmoraTest;
using namespace std::chrono_literals;

namespace {

// A 64-bit constant, so sizes computed from it are 64-bit too.
constexpr std::int64_t MiB = 1 << 20;

// Keeps the order of the listing, so comparisons check the order as well as the members.
std::vector<std::string> ids(const USBViewModel& vm) {
    std::vector<std::string> out;
    for (const auto& d : vm.drives())
        out.push_back(d.id);
    return out;
}

// The content need not be audio: a plainly named file written this way passes the audit without an
// issue.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not really audio";
}

// Gives the drive a state entry through a real job: an audit of its folder.
void audit(USBFixture& f, const std::string& id) {
    // `runLinter()` takes no id and works on the selected drive, so the selection moves first. It
    // stays on `id` afterwards, which the callers build on. A failed assertion here leaves just
    // this helper, not the calling test.
    f.vm->setSelectedDriveID(id);
    f.vm->runLinter();
    ASSERT_TRUE(waitForJobs(*f.vm, id));
    ASSERT_TRUE(f.vm->state(id).compatReport);
}

} // namespace

TEST(USBViewModel, NothingAttached) {
    USBFixture f;
    EXPECT_TRUE(f.vm->drives().empty());
    EXPECT_FALSE(f.vm->selectedDriveID());
    EXPECT_FALSE(f.vm->selectedDrive());
    EXPECT_EQ(f.vm->pluggedHiddenCount(), 0);
    EXPECT_FALSE(f.vm->isRunningSpeedTest() || f.vm->isLinting() || f.vm->isHealthChecking() ||
                 f.vm->isFormatting());
    EXPECT_FALSE(f.vm->speedResult() || f.vm->speedError() || f.vm->compatReport() || f.vm->compatError() ||
                 f.vm->healthResult() || f.vm->healthError() || f.vm->formatResult() || f.vm->formatError());
    // Jobs without a drive do nothing.
    f.vm->runLinter();
    f.vm->runSpeedTest();
    f.vm->runHealthCheck(HealthMode::sampling);
    // An id that was never plugged can still be asked for and reads as idle.
    EXPECT_EQ(f.vm->state("sdb").isLinting, false);
}

TEST(USBViewModel, SelectionFollowsUnplugging) {
    USBFixture f;
    f.plug(stick("sdb", 16, "ONE"), f.folder("sdb"));
    f.plug(stick("sdc", 32, "TWO"), f.folder("sdc"));
    f.plug(stick("sdd", 48, "THREE"), f.folder("sdd"));
    EXPECT_EQ(ids(*f.vm), (std::vector<std::string>{"sdb", "sdc", "sdd"}));
    // The first stick was selected without any call, and the two plugged later did not take the
    // selection over.
    EXPECT_EQ(f.vm->selectedDriveID(), "sdb");

    // The selection stays on a drive that is still there, wherever it now stands.
    audit(f, "sdb");
    // This leaves sdc selected, so the next unplug removes a drive that is not the selected one.
    audit(f, "sdc");
    f.unplug("sdb");
    EXPECT_EQ(f.vm->selectedDriveID(), "sdc");
    EXPECT_FALSE(f.vm->state("sdb").compatReport) << "a drive's state leaves with the drive";
    EXPECT_TRUE(f.vm->state("sdc").compatReport);

    // The selected drive goes: the first remaining one is selected, its old state dropped.
    f.unplug("sdc");
    EXPECT_EQ(f.vm->selectedDriveID(), "sdd");
    EXPECT_FALSE(f.vm->state("sdc").compatReport);
    f.unplug("sdd");
    EXPECT_FALSE(f.vm->selectedDriveID());

    // A drive that comes back starts without results.
    f.plug(stick("sdc", 32, "TWO"), f.folder("sdc"));
    EXPECT_EQ(f.vm->selectedDriveID(), "sdc");
    // The stick has the same name and label as before, so a result kept under "sdc" would show up
    // here.
    EXPECT_FALSE(f.vm->compatReport());
}

TEST(USBViewModel, HidingAndRestoringByIdentity) {
    USBFixture f;
    // sdb and sdc are the same make, model and size: they hide together.
    f.plug(stick("sdb", 16, "A", "Twin Stick"), f.folder("sdb"));
    f.plug(stick("sdc", 32, "B", "Twin Stick"), f.folder("sdc"));
    f.plug(stick("sdd", 48, "C", "Other Stick"), f.folder("sdd"));
    audit(f, "sdd");
    f.vm->setSelectedDriveID("sdc");

    // One drive is passed in, but the hiding works on vendor, model and size, so sdb disappears
    // with it and the hidden count becomes 2.
    f.vm->hide(*f.vm->drive("sdc"));
    EXPECT_EQ(ids(*f.vm), std::vector<std::string>{"sdd"});
    EXPECT_EQ(f.vm->pluggedHiddenCount(), 2);
    EXPECT_EQ(f.vm->selectedDriveID(), "sdd");
    EXPECT_TRUE(f.vm->state("sdd").compatReport) << "hiding others keeps this drive's state";

    f.vm->hide(*f.vm->drive("sdd"));
    EXPECT_TRUE(f.vm->drives().empty());
    EXPECT_EQ(f.vm->pluggedHiddenCount(), 3);
    EXPECT_FALSE(f.vm->selectedDriveID());
    // Three plugged drives are hidden but two identities are stored, because the twins share one.
    EXPECT_EQ(f.hidden.hidden().size(), 2u);

    // Restored with nothing selected: the first visible drive is selected, without state.
    f.vm->restore(HiddenDriveIdentity::make("Generic", "Other Stick", 62'500'000LL * 512));
    EXPECT_EQ(ids(*f.vm), std::vector<std::string>{"sdd"});
    EXPECT_EQ(f.vm->selectedDriveID(), "sdd");
    // The report made before hiding is gone: hiding a drive drops its state, as unplugging does.
    EXPECT_FALSE(f.vm->state("sdd").compatReport);
    // Restored with a selection: the selection stays.
    f.vm->restore(HiddenDriveIdentity::make("Generic", "Twin Stick", 62'500'000LL * 512));
    EXPECT_EQ(ids(*f.vm), (std::vector<std::string>{"sdb", "sdc", "sdd"}));
    EXPECT_EQ(f.vm->selectedDriveID(), "sdd");
    EXPECT_EQ(f.vm->pluggedHiddenCount(), 0);
}

TEST(USBViewModel, AuditRunsOncePerDriveAndKeepsItsOutcome) {
    USBFixture f;
    touch(f.folder("sdb") / "Café.mp3");
    touch(f.folder("sdb") / "Fine.mp3");
    f.plug(stick("sdb", 16), f.folder("sdb"));
    int starts = 0;
    bool wasLinting = false;
    QObject::connect(f.vm, &USBViewModel::driveStatesChanged, [&] {
        // The signal fires for other state changes too, so only the step from idle to linting is
        // counted. A second audit started by the repeated call would make this 2.
        starts += f.vm->isLinting() && !wasLinting ? 1 : 0;
        wasLinting = f.vm->isLinting();
    });
    f.vm->runLinter();
    EXPECT_TRUE(f.vm->isLinting());
    f.vm->runLinter(); // already running on this drive: nothing
    ASSERT_TRUE(waitForJobs(*f.vm, "sdb"));
    EXPECT_EQ(starts, 1);
    const auto report = f.vm->compatReport();
    ASSERT_TRUE(report);
    // Both files are scanned, but the accented name is the one reported.
    EXPECT_EQ(report->scannedFileCount, 2);
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].fileURL.filename(), "Café.mp3");
    EXPECT_FALSE(f.vm->compatError());

    // Unmounted: the jobs that need a volume do nothing.
    f.unmount("sdb");
    f.vm->runLinter();
    f.vm->runHealthCheck(HealthMode::sampling);
    f.vm->runSpeedTest();
    EXPECT_FALSE(f.vm->isLinting() || f.vm->isHealthChecking() || f.vm->isRunningSpeedTest());
    EXPECT_TRUE(f.vm->compatReport()) << "an unmount keeps the drive and its results";
}

TEST(USBViewModel, FixFlowRenamesOnTheStickOnly) {
    USBFixture f;
    const fs::path root = f.folder("sdb");
    touch(root / "..intro.mp3");
    touch(root / "Track .mp3");
    touch(root / "\tIntro \t");
    touch(root / "Café.mp3");
    f.plug(stick("sdb", 16), root);
    // The issues are made by hand, so each fix can be tried on a chosen file whether or not an
    // audit would propose it.
    const auto issue = [&](const std::string& name, SuggestedFix fix) {
        return CompatibilityIssue{KestruneSupport::UUID::random(),
                                  root / name,
                                  IssueKinds::NonAsciiFilename{},
                                  Severity::warning,
                                  fix,
                                  "detail"};
    };
    const auto apply = [&](const CompatibilityIssue& i, USBViewModel::PendingFix::FixTarget target) {
        f.vm->requestFix(i);
        // Taken as a copy because `applyFix()` clears the model's pending fix, as the check below
        // the call confirms.
        const auto pending = *f.vm->pendingFix();
        bool done = false;
        // Connected before the fix is applied, so the signal cannot be missed.
        auto c = QObject::connect(f.vm, &USBViewModel::fixApplied, [&] { done = true; });
        f.vm->applyFix(pending, target);
        EXPECT_FALSE(f.vm->pendingFix());
        processEventsUntil([&] { return done; });
        QObject::disconnect(c);
        // Applying a fix starts an audit. Waiting for it here lets the next fix begin on an idle
        // drive.
        ASSERT_TRUE(waitForJobs(*f.vm, "sdb"));
    };
    using Target = USBViewModel::PendingFix::FixTarget;

    // Cancel touches nothing and starts no audit.
    f.vm->requestFix(issue("Café.mp3", SuggestedFix::renameToASCII("Cafe.mp3")));
    const auto first = f.vm->pendingFix()->id;
    f.vm->requestFix(issue("Café.mp3", SuggestedFix::renameToASCII("Cafe.mp3")));
    EXPECT_FALSE(f.vm->pendingFix()->id == first) << "a second request is a new sheet";
    // The `ask` target acts as the cancel button: it closes the request without a rename or an
    // audit.
    f.vm->applyFix(*f.vm->pendingFix(), Target::ask);
    EXPECT_FALSE(f.vm->pendingFix());
    EXPECT_FALSE(f.vm->isLinting());
    EXPECT_TRUE(fs::exists(root / "Café.mp3"));

    // Both leading dots go, not just the first: "..intro.mp3" becomes "intro.mp3".
    apply(issue("..intro.mp3", SuggestedFix::of(SuggestedFix::Case::stripLeadingDot)), Target::usbOnly);
    EXPECT_TRUE(fs::exists(root / "intro.mp3"));
    EXPECT_TRUE(f.vm->compatReport()) << "the fix is followed by an audit";
    // The space sits before the extension, so the trimming has to work on the stem and put ".mp3"
    // back.
    apply(issue("Track .mp3", SuggestedFix::of(SuggestedFix::Case::trimTrailingWhitespace)), Target::usbOnly);
    EXPECT_TRUE(fs::exists(root / "Track.mp3"));
    // Despite the name of the case, whitespace at the front is removed as well: tab, "Intro",
    // space, tab becomes "Intro".
    apply(issue("\tIntro \t", SuggestedFix::of(SuggestedFix::Case::trimTrailingWhitespace)), Target::usbOnly);
    EXPECT_TRUE(fs::exists(root / "Intro"));
    // With this target the file is handed to the reveal callback, which the fixture records, and
    // the proposed new name is not used.
    apply(issue("Café.mp3", SuggestedFix::renameToASCII("Cafe.mp3")), Target::sourceLibrary);
    EXPECT_EQ(f.revealed, std::vector<fs::path>{root / "Café.mp3"});
    EXPECT_TRUE(fs::exists(root / "Café.mp3")) << "revealing never renames";
    // Reformatting is not a rename, so applying it must leave the file alone and must not count as
    // a failed fix.
    apply(issue("Café.mp3", SuggestedFix::of(SuggestedFix::Case::reformatToFAT32)), Target::usbOnly);
    EXPECT_TRUE(fs::exists(root / "Café.mp3"));
    EXPECT_FALSE(f.vm->stateForSelected().fixError);
}

TEST(USBViewModel, UnsafeOrTakenRenameTargetsAreRefusedAndShown) {
    USBFixture f;
    const fs::path root = f.folder("sdb");
    touch(root / "Café.mp3");
    touch(root / "Cafe.mp3");
    // The folder `a` holds a file `b`, so the proposed name "a/b" points at something that exists
    // and must survive.
    touch(root / "a" / "b");
    f.plug(stick("sdb", 16), root);
    struct Case {
        std::string proposed;
        std::string reason;
    };
    // Each proposed name comes with the reason the user is shown. The explicit length of 3 keeps
    // the NUL inside "x\0y"; without it the string would end after "x" and be a valid name. The
    // name of 256 characters is one byte over the limit.
    const Case cases[] = {
        {"..", "\u201C..\u201D is not a file name"},
        {".", "\u201C.\u201D is not a file name"},
        {"a/b", "a file name cannot contain \u201C/\u201D or NUL"},
        {std::string("x\0y", 3), "a file name cannot contain \u201C/\u201D or NUL"},
        {"", "the new name is empty"},
        {std::string(256, 'x'), "the new name is longer than 255 bytes"},
        {"Cafe.mp3", "a file with that name is already there"},
    };
    // The cases share one folder, so each refusal must leave it exactly as it was for the next
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        f.vm->requestFix(CompatibilityIssue{KestruneSupport::UUID::random(), root / "Café.mp3",
                                            IssueKinds::NonAsciiFilename{}, Severity::warning,
                                            SuggestedFix::renameToASCII(c.proposed), "d"});
        bool done = false;
        auto conn = QObject::connect(f.vm, &USBViewModel::fixApplied, [&] { done = true; });
        f.vm->applyFix(*f.vm->pendingFix(), USBViewModel::PendingFix::FixTarget::usbOnly);
        ASSERT_TRUE(processEventsUntil([&] { return done; }));
        QObject::disconnect(conn);
        ASSERT_TRUE(waitForJobs(*f.vm, "sdb"));
        // Still shown after the audit that followed the fix.
        EXPECT_EQ(f.vm->stateForSelected().fixError,
                  "Couldn't rename 'Café.mp3' to '" + c.proposed + "': " + c.reason);
        EXPECT_TRUE(fs::exists(root / "Café.mp3"));
        EXPECT_TRUE(fs::exists(root / "Cafe.mp3"));
        EXPECT_TRUE(fs::exists(root / "a" / "b"));
        // The three entries are the two files and the folder `a`. A rename that went through under
        // an odd name, or a leftover, would show here.
        EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3);
    }
    // The user's next audit ends the message.
    f.vm->runLinter();
    ASSERT_TRUE(waitForJobs(*f.vm, "sdb"));
    EXPECT_FALSE(f.vm->stateForSelected().fixError);
}

// Speed test and health check need a real volume: an ext4 image on a loop device.
class USBViewModelOnVolume : public ::testing::Test {
protected:
    // The 8 MiB test file and the 1 MiB reserve are kept small so that they fit the 64 MiB image.
    static SpeedTester::Configuration speed() {
        SpeedTester::Configuration c;
        c.testFileSize = 8 * MiB;
        c.random4KIterations = 64;
        c.reserveBytes = MiB;
        return c;
    }
    // Thirty samples of 1 MiB, the 1 MiB reserve and the 2 MiB end add up to 33 MiB, within the 64
    // MiB image. The 256 KiB block divides both the sample (4 blocks) and the chunk (16 blocks).
    static HealthChecker::Configuration health() {
        HealthChecker::Configuration c;
        c.samples = 30;
        c.sampleSize = MiB;
        c.sampleReserve = MiB;
        c.unsampledEnd = 2 * MiB;
        c.chunkSize = 4 * MiB;
        c.fullReserve = 2 * MiB;
        c.blockSize = 256 * 1024;
        return c;
    }
    void SetUp() override {
        VELMORA_REQUIRE_VOLUME(volume);
        f = std::make_unique<USBFixture>(fs::path(), nullptr, speed(), health());
        // The stick's size is given in sectors: 64 MiB / 512 is 131,072. The fake drive thus
        // claims the same size as the image behind its mount point.
        f->plug(stick("sdb", 16, "DJSET", "Flash Disk", 64 * MiB / 512), volume.mountPoint());
    }
    // Declared before the fixture, so it is destroyed after it and the volume stays mounted while
    // the view model still exists.
    LoopMount volume{64 * MiB};
    std::unique_ptr<USBFixture> f;
};

TEST_F(USBViewModelOnVolume, SpeedTestAndHealthCheck) {
    USBViewModel& vm = *f->vm;
    vm.runSpeedTest();
    EXPECT_TRUE(vm.isRunningSpeedTest());
    vm.runLinter(); // another job on the same drive runs alongside
    EXPECT_TRUE(vm.isLinting());
    // Waits for both jobs, as the helper looks at all the job flags of the drive. The limit is
    // raised from 30 to 120 seconds because these jobs do real disk work.
    ASSERT_TRUE(waitForJobs(vm, "sdb", 120));
    // On failure the job's own error text is printed, which says why there is no result.
    ASSERT_TRUE(vm.speedResult()) << vm.speedError().value_or("");
    EXPECT_GT(vm.speedResult()->sequentialWriteMBs, 0);
    EXPECT_TRUE(vm.compatReport());

    vm.runHealthCheck(HealthMode::sampling);
    EXPECT_TRUE(vm.isHealthChecking());
    ASSERT_TRUE(waitForJobs(vm, "sdb", 120));
    ASSERT_TRUE(vm.healthResult()) << vm.healthError().value_or("");
    EXPECT_FALSE(vm.healthResult()->isLikelyCounterfeit);
    EXPECT_FALSE(vm.healthError());
    // The check must remove its working entry from the stick when it ends.
    EXPECT_FALSE(fs::exists(volume.mountPoint() / ".velmora-healthcheck"));
}

TEST_F(USBViewModelOnVolume, CancelledHealthCheck) {
    USBViewModel& vm = *f->vm;
    vm.runHealthCheck(HealthMode::full);
    // Called before the event loop has run again, so the request to cancel must hold even for a
    // check that has barely begun. The outcome is recorded as the error "Cancelled", not as a
    // missing result.
    vm.cancelHealthCheck();
    ASSERT_TRUE(waitForJobs(vm, "sdb", 120));
    EXPECT_FALSE(vm.isHealthChecking());
    EXPECT_FALSE(vm.healthResult());
    EXPECT_EQ(vm.healthError(), "Cancelled");
}

TEST_F(USBViewModelOnVolume, HealthCheckOfAnUnpluggedDriveEndsInANewEntry) {
    USBViewModel& vm = *f->vm;
    vm.runHealthCheck(HealthMode::full);
    // Just the fake tree loses the stick; the loop volume stays mounted. The check therefore ends
    // by being cancelled, not by an I/O error.
    f->unplug("sdb");
    EXPECT_FALSE(vm.selectedDriveID());
    // The check learns of the unplugging, ends, and records how under the id.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            // An outcome is required as well as an idle flag. The unplug already dropped the old
            // entry, so a wait for the flag alone, as in `waitForJobs()`, could return before the
            // check has ended.
            const DriveState s = vm.state("sdb");
            return !s.isHealthChecking && (s.healthError || s.healthResult);
        },
        120));
    EXPECT_EQ(vm.state("sdb").healthError, "Cancelled");
}

// The format road through the helper's library on a real socket.
class USBViewModelFormatting : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testProgramUnusable(); !why.empty())
            GTEST_SKIP() << why;
        h = std::make_unique<HelperHarness>();
        // The fixture uses the harness's own tree and socket, so a stick plugged here is also the
        // one the helper sees. The harness is declared first and so outlives the fixture.
        f = std::make_unique<USBFixture>(h->socketPath, &h->tree);
    }
    // The disks the helper was asked to format, in order.
    std::vector<std::string> formatRequests() const {
        std::vector<std::string> out;
        // "format: " is 8 characters long, so the name runs from there to the next space. In a
        // line starting "format: sdb " the space is at 11, and 11 - 8 gives the 3 letters of
        // "sdb". The log is not cleared, so the list grows over a whole test.
        for (const auto& line : h->log.linesStartingWith({"format: sd"}))
            out.push_back(line.substr(8, line.find(' ', 8) - 8));
        return out;
    }
    // Runs the sheet from preset to result with the typed confirmation.
    void formatThroughSheet(FormatSheet& sheet, const std::string& typed) {
        // Two clicks lead to the confirmation, and the third starts the format once the typed text
        // has enabled the button. The `done` step is reached after a failure too, so callers check
        // the title or the recorded outcome.
        sheet.actionButton().click();
        sheet.actionButton().click();
        sheet.confirmationField().setText(QString::fromStdString(typed));
        ASSERT_TRUE(sheet.actionButton().isEnabled());
        sheet.actionButton().click();
        ASSERT_TRUE(processEventsUntil([&] { return sheet.step() == FormatSheet::Step::done; }, 60));
    }
    std::unique_ptr<HelperHarness> h;
    std::unique_ptr<USBFixture> f;
};

TEST_F(USBViewModelFormatting, GuardRefusalAndHelperReplies) {
    USBViewModel& vm = *f->vm;
    f->plug(stick("sdb", 16, "DJSET", "Flash Disk", 125'000'000)); // 64 GB
    // This pin holds the name and the identity but no serial number.
    const USBViewModel::PinnedDrive pinned{"sdb", vm.drive("sdb")->hideIdentity()};
    bool finished = false;
    QObject::connect(&vm, &USBViewModel::formatFinished, [&] { finished = true; });

    // The legacy preset refuses a 64 GB drive before the helper is asked.
    vm.runFormat(FormatPreset::pioneerLegacyCDJ1000(), "DJSET", pinned);
    ASSERT_TRUE(processEventsUntil([&] { return finished; }));
    EXPECT_FALSE(vm.formatResult());
    ASSERT_TRUE(vm.formatError());
    EXPECT_FALSE(vm.isFormatting());
    EXPECT_TRUE(formatRequests().empty());

    // The helper's own refusal: a reply with its error, kept whole.
    finished = false;
    // `finished` is reset before each run, as it would otherwise still be true from the previous
    // one and end the wait at once.
    vm.runFormat(FormatPreset::pioneerModern(), "DJSET", pinned);
    EXPECT_TRUE(vm.isFormatting());
    vm.runFormat(FormatPreset::pioneerModern(), "DJSET", pinned); // already formatting: nothing
    ASSERT_TRUE(processEventsUntil([&] { return finished; }, 60));
    EXPECT_EQ(formatRequests(), std::vector<std::string>{"sdb"});
    ASSERT_TRUE(vm.formatResult());
    EXPECT_FALSE(vm.formatResult()->success);
    // A reply that reports failure is stored as a result, and its text is also shown as the error,
    // with a fixed wording if the reply has none.
    EXPECT_EQ(vm.formatError(), vm.formatResult()->error.value_or("Unknown format error"));

    // Not approved: the client's own error, in its own words without its domain and code.
    f->registrar.setState("disabled");
    finished = false;
    vm.runFormat(FormatPreset::pioneerModern(), "DJSET", pinned);
    ASSERT_TRUE(processEventsUntil([&] { return finished; }, 60));
    EXPECT_FALSE(vm.formatResult());
    ASSERT_TRUE(vm.formatError());
    EXPECT_TRUE(vm.formatError()->starts_with("Approve the format helper")) << *vm.formatError();
    EXPECT_EQ(formatRequests().size(), 1u);
}

// Two sticks with the same label: the sheet formats the one it was opened for, or none.
TEST_F(USBViewModelFormatting, PinnedDriveOrNothing) {
    USBViewModel& vm = *f->vm;
    f->plug(stick("sdb", 16, "DJSET", "Stick One"));
    f->plug(stick("sdc", 32, "DJSET", "Stick Two"));

    {
        SCOPED_TRACE("the selection moves while the sheet is open");
        vm.setSelectedDriveID("sdb");
        // The sheet pins the selected drive when it is made, so the change of selection on the
        // next line must not redirect it.
        FormatSheet sheet(vm);
        vm.setSelectedDriveID("sdc");
        // The label is "DJSET", so the confirmation ignores case.
        formatThroughSheet(sheet, "djset");
        EXPECT_EQ(formatRequests(), std::vector<std::string>{"sdb"});
        // The helper answers with an error here as well, so the point is which drive was asked for
        // and which entry holds the outcome: sdb, not the selected sdc.
        EXPECT_EQ(sheet.stepTitle(), "Failed");
        EXPECT_TRUE(vm.state("sdb").formatResult);
        EXPECT_FALSE(vm.state("sdc").formatResult);
    }
    {
        SCOPED_TRACE("the pinned stick is hidden");
        vm.setSelectedDriveID("sdb");
        FormatSheet sheet(vm);
        // Hiding moves the selection to sdc, a stick with the same label. The typed confirmation
        // fits both, so the pin alone keeps sdc from being formatted.
        vm.hide(*vm.drive("sdb"));
        EXPECT_EQ(vm.selectedDriveID(), "sdc");
        formatThroughSheet(sheet, "DJSET");
        EXPECT_EQ(formatRequests().size(), 1u) << "nothing more reached the helper";
        // The refusal is filed under the pinned id even though that drive is no longer listed.
        EXPECT_EQ(vm.state("sdb").formatError, "The drive is no longer connected. Nothing was formatted.");
        EXPECT_FALSE(vm.state("sdc").formatResult || vm.state("sdc").formatError);
        // Makes sdb visible again for the next block, which selects it.
        vm.restore(HiddenDriveIdentity::make("Generic", "Stick One", 62'500'000LL * 512));
    }
    {
        SCOPED_TRACE("the pinned stick is unplugged");
        vm.setSelectedDriveID("sdb");
        FormatSheet sheet(vm);
        f->unplug("sdb");
        formatThroughSheet(sheet, "DJSET");
        // Still the single request from the first block.
        EXPECT_EQ(formatRequests().size(), 1u);
        EXPECT_EQ(sheet.stepTitle(), "Failed");
    }
}

TEST_F(USBViewModelFormatting, DriveUnmountingDuringItsFormatStaysListed) {
    USBViewModel& vm = *f->vm;
    f->plug(stick("sdb", 16), f->folder("sdb"));
    // Runs while the helper handles the request, so the mount goes away in the middle of the
    // format. It changes the tree and posts the event itself, because `unmount()` on the fixture
    // would also run the event loop from inside the callback.
    h->authority.during = [&] {
        h->tree.unmount("sdb1");
        f->layer->postMountChange();
    };
    FormatSheet sheet(vm);
    formatThroughSheet(sheet, "DJSET");
    // Requires the drive to be listed and without a mount point; a drive that dropped out of the
    // list would fail the wait.
    ASSERT_TRUE(processEventsUntil([&] { return vm.drive("sdb") && !vm.drive("sdb")->mountURL; }));
    EXPECT_EQ(vm.selectedDriveID(), "sdb");
    EXPECT_TRUE(vm.formatResult());
    EXPECT_EQ(sheet.stepTitle(), "Failed");
    EXPECT_EQ(formatRequests(), std::vector<std::string>{"sdb"});
}

// A stick swapped for another of the same kind under the same kernel name while the sheet is
// open is not the drive the user confirmed: nothing reaches the helper.
TEST_F(USBViewModelFormatting, SwappedStickOfTheSameKindIsRefused) {
    USBViewModel& vm = *f->vm;
    FakeDisk first = stick("sdb", 16);
    // The serials differ in their last three digits, and everything else about the two sticks is
    // equal.
    first.udev["ID_SERIAL_SHORT"] = "4C530001230712110333";
    FakeDisk second = first;
    second.udev["ID_SERIAL_SHORT"] = "4C530001230712110999";
    f->plug(first);
    vm.setSelectedDriveID("sdb");
    FormatSheet sheet(vm);
    EXPECT_EQ(sheet.pinnedDrive()->hardwareSerial, "4C530001230712110333");
    f->unplug("sdb");
    f->plug(second);
    // Proves that name and identity cannot tell the sticks apart, so the refusal below must come
    // from the serial number.
    ASSERT_EQ(vm.drive("sdb")->hideIdentity(), sheet.pinnedDrive()->identity);
    formatThroughSheet(sheet, "DJSET");
    EXPECT_TRUE(formatRequests().empty());
    EXPECT_EQ(vm.state("sdb").formatError, "The drive is no longer connected. Nothing was formatted.");
    EXPECT_EQ(sheet.stepTitle(), "Failed");
}

// A sheet that asks to format a drive whose format is still running says so at once, and the
// running format goes on to its own outcome.
TEST_F(USBViewModelFormatting, SheetOverARunningFormatSaysItDidNotStart) {
    USBViewModel& vm = *f->vm;
    f->plug(stick("sdb", 16));
    // Atomic because the callback waits on it in another thread while this one runs the event loop
    // and sets it later.
    std::atomic<bool> release{false};
    h->authority.during = [&] {
        while (!release)
            std::this_thread::sleep_for(10ms);
    };
    int finished = 0;
    QObject::connect(&vm, &USBViewModel::formatFinished, [&] { ++finished; });
    vm.runFormat(FormatPreset::pioneerModern(), "DJSET", USBViewModel::PinnedDrive::of(*vm.drive("sdb")));
    ASSERT_TRUE(vm.isFormatting());

    FormatSheet sheet(vm);
    // Reaches its last step while the first format is still held, so the sheet cannot be waiting
    // for that one to finish.
    formatThroughSheet(sheet, "DJSET");
    EXPECT_EQ(sheet.stepTitle(), "Not started");
    EXPECT_TRUE(vm.isFormatting());
    // The refused request must not emit `formatFinished`, which listeners would take for the end
    // of the running format.
    EXPECT_EQ(finished, 0);

    release = true;
    ASSERT_TRUE(processEventsUntil([&] { return finished == 1; }, 60));
    EXPECT_EQ(formatRequests(), std::vector<std::string>{"sdb"});
    // The sheet was open when the first format finished and must not adopt that outcome as its
    // own.
    EXPECT_EQ(sheet.stepTitle(), "Not started");
}

// Closing never waits for a format: the window's model goes at once while the helper still
// works, and the helper carries the request to its end on its own.
TEST_F(USBViewModelFormatting, ClosingDoesNotWaitForTheFormat) {
    f->plug(stick("sdb", 16));
    std::atomic<bool> release{false};
    h->authority.during = [&] {
        while (!release)
            std::this_thread::sleep_for(10ms);
    };
    // A second model on the same services, so it can be destroyed at a chosen moment while the
    // fixture keeps its own.
    auto vm = std::make_unique<USBViewModel>(f->environment());
    // A new model has to find the stick by itself; without this wait the drive lookup on the next
    // line could be empty.
    ASSERT_TRUE(processEventsUntil([&] { return vm->drive("sdb").has_value(); }));
    vm->runFormat(FormatPreset::pioneerModern(), "DJSET", USBViewModel::PinnedDrive::of(*vm->drive("sdb")));
    // The helper is asking for authorisation (the authority holds it there).
    ASSERT_TRUE(processEventsUntil([&] { return h->log.has("shouldAcceptNewConnection"); }));
    // Lets the helper go on later, so that a model that waits for it ends too, only late.
    std::thread releaser([&] {
        // The 6 seconds lie well above the 2 second limit below. A model that waits for the helper
        // would take about that long and fail the check, but the test would still end.
        std::this_thread::sleep_for(6s);
        release = true;
    });
    const auto closing = std::chrono::steady_clock::now();
    vm.reset();
    // Taken before the join, which itself lasts until the 6 seconds are over.
    const auto took = std::chrono::steady_clock::now() - closing;
    releaser.join();
    EXPECT_LT(took, 2s);
    // The helper logs this when it has finished and finds nobody to take its reply, which shows
    // that the request was not abandoned.
    ASSERT_TRUE(processEventsUntil([&] { return h->log.has("reply not delivered"); }, 30));
    EXPECT_EQ(formatRequests(), std::vector<std::string>{"sdb"});
}

// What a drive's card says when a job fails: what happened and what to do, never the error's type,
// domain, code or case; those go to the debug log.
TEST(USBErrorTexts, EachFailureReadsPlainlyAndItsDetailIsLogged) {
    struct Case {
        std::exception_ptr error;
        std::string text;
        std::string logged; // a part of the debug log's line; empty: nothing logged
    };
    // Some errors keep their own text, others are reworded by kind. A needed size of 1,283,457,024
    // bytes is shown as 1.28 GB, while the log keeps the exact numbers. EIO and ENOSPC share a
    // sentence but name different causes. When the helper could not be reached, the text just says
    // to try again; after a timeout or a broken connection it also says to check the drive,
    // because the format may have taken place.
    const Case cases[] = {
        {std::make_exception_ptr(SpeedTester::Error::insufficientFreeSpace(1'283'457'024, 1'283'457'023)),
         "The drive has too little free space for the speed test, which needs 1.28 GB free. Free some space "
         "on the drive, then run the test again.",
         "insufficientFreeSpace(needed: 1283457024, available: 1283457023)"},
        {std::make_exception_ptr(SpeedTester::Error::ioFailure("partial write: 4096 of 1048576")),
         "The speed test could not write or read its test file on the drive. Check that the drive is still "
         "connected and can be written to, then run the test again.",
         "partial write: 4096 of 1048576"},
        {std::make_exception_ptr(HealthChecker::Error(2, "Cannot read free space")), "Cannot read free space",
         "HealthChecker 2"},
        {std::make_exception_ptr(KestruneSupport::FileOpError(
             "Cannot write \"/media/stick/.velmora-health-1\": Input/output error", EIO,
             "/media/stick/.velmora-health-1")),
         "The drive could not be read or written: the disk reported a read or write error. Check that it is "
         "still connected, then try again.",
         "/media/stick/.velmora-health-1"},
        {std::make_exception_ptr(KestruneSupport::FileOpError(
             "Cannot write \"/media/stick/x\": No space left on device", ENOSPC, "/media/stick/x")),
         "The drive could not be read or written: the disk is full. Check that it is still connected, then "
         "try "
         "again.",
         "No space left on device"},
        {std::make_exception_ptr(FormatHelperError(4, "Decoded helper reply failed")),
         "The format helper's answer could not be read, so it is not known whether the drive was formatted. "
         "Check the drive in your file manager before using it.",
         "FormatHelper 4: Decoded helper reply failed"},
        {std::make_exception_ptr(FormatHelperError(5, "Stopped waiting for the format helper.")),
         "Stopped waiting for the format helper.", "FormatHelper 5"},
        {std::make_exception_ptr(HelperTransportError(HelperTransportError::Kind::connectFailed,
                                                      "Cannot connect to the format helper at /run/x.sock: "
                                                      "Connection refused")),
         "The format helper could not be reached. Open Format Drive\u2026 again to check that it is "
         "approved, "
         "then try again.",
         "Connection refused"},
        {std::make_exception_ptr(HelperTransportError(HelperTransportError::Kind::timedOut, "Timed out.")),
         "The format helper did not answer in time. Check the drive in your file manager before using it, "
         "then "
         "try again.",
         "Timed out."},
        {std::make_exception_ptr(HelperTransportError(HelperTransportError::Kind::closed, "closed early")),
         "The connection to the format helper broke off. Check the drive in your file manager before using "
         "it, "
         "then try again.",
         "closed early"},
        {std::make_exception_ptr(std::runtime_error("std::filesystem::directory_iterator: bad")),
         "Something went wrong with the drive; the details are in the debug log.", "directory_iterator"},
        {std::make_exception_ptr(HealthChecker::Cancelled()), "Cancelled", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describeError(c.error), c.text);
        if (c.logged.empty())
            continue;
        // Opened afresh for each case, since the log grows as the loop runs. It is read right
        // after `describeError()` returns, so the detail must have reached the file by then.
        std::ifstream logFile(KestruneSupport::DebugLog::shared().fileURL());
        const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
        EXPECT_NE(log.find(c.logged), std::string::npos) << "not in the debug log";
    }
}
