/*
 * Drives the USB widgets as a user would and checks the texts, enabled states and signals that
 * come out. The cards are fed directly through setInputs, while the tab, format sheet and approval
 * sheet run on a USBFixture, whose plug and unplug calls and scripted registrar stand in for
 * drives and the service manager. Work that finishes later is awaited with processEventsUntil, and
 * lookups go by object name and visibility, so those names are part of what is tested. Tests
 * without a fixture call ensureQtApplication first, because a QWidget cannot exist before the
 * QApplication. The helper outcome test also runs a socket server on its own thread, which answers
 * one request with a prepared result.
 */
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QMouseEvent>
#include <QToolButton>
#include <gtest/gtest.h>

#include "App/Shared/EmptyStateView.h"
#include "App/USB/BackgroundCall.h"
#include "App/USB/FixTargetSheet.h"
#include "App/USB/FormatSheet.h"
#include "App/USB/HelperApprovalOffer.h"
#include "App/USB/HelperApprovalSheet.h"
#include "App/USB/HiddenDrivesPreferences.h"
#include "App/USB/USBCompatibilityCard.h"
#include "App/USB/USBHealthCard.h"
#include "App/USB/USBIdentityCard.h"
#include "App/USB/USBPerformanceCard.h"
#include "App/USB/USBSidebarView.h"
#include "App/USB/USBTab.h"
#include "KestruneCore/Services/USB/HelperTransport.h"
#include "KestruneCore/Services/USB/Jobs/SpeedTester.h"
#include "KestruneSupport/FileOps.h"
#include "tests/App/USB/USBTestSupport.h"
#include "tests/support/HelperHarness.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// The texts a widget shows now, in layout order.
std::vector<std::string> shownTexts(const QWidget& root) {
    // Widgets added to a shown parent are shown by a queued call.
    QCoreApplication::processEvents();
    std::vector<std::string> out;
    // isVisibleTo asks whether the label would show if root were shown, so this also works for
    // sheets that a test builds without calling show(). Labels hidden by the current state, or
    // with empty text, are left out.
    for (const QLabel* l : root.findChildren<QLabel*>())
        if (l->isVisibleTo(&root) && !l->text().isEmpty())
            out.push_back(l->text().toStdString());
    return out;
}

// Matches one label's entire text, not a part of it. A line therefore has to be a label of its own
// to be found, and a negative check passes as soon as the label holds anything more than the given
// text.
bool shows(const QWidget& root, const std::string& text) {
    const auto texts = shownTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Returns the first visible button with that object name, or null when it is absent or hidden. A
// disabled button is still returned, so null means "not offered" and isEnabled() answers the
// separate question of whether it can be used. Tests that click the result directly rely on the
// button being there.
QPushButton* button(const QWidget& root, const char* name) {
    QCoreApplication::processEvents();
    for (QPushButton* b : root.findChildren<QPushButton*>(QString::fromLatin1(name)))
        if (b->isVisibleTo(&root))
            return b;
    return nullptr;
}

// The defaults describe a drive that draws no warnings: FAT32, MBR, one partition and 512-byte
// sectors. Each test changes just the values it is about, so a warning can be traced to that
// change.
USBDrive drive(std::optional<Filesystem> fs = Filesystem::fat32,
               std::optional<PartitionScheme> scheme = PartitionScheme::mbr, int partitions = 1,
               int sector = 512, USBLinkSpeed speed = USBLinkSpeed::usb3) {
    // The parameter fs hides the namespace alias as a value, but the lookup of a name before ::
    // considers only namespaces, types and templates. fs::path here is thus still the filesystem
    // path, while the plain fs further down is the parameter.
    return USBDrive{.id = "sdb",
                    .mountURL = fs::path("/media/stick"),
                    .volumeName = "DJSET",
                    .vendor = "Generic",
                    .model = "Flash Disk",
                    .serial = std::nullopt,
                    .totalCapacityBytes = 32'000'000'000,
                    .freeCapacityBytes = std::nullopt,
                    .filesystem = fs,
                    .partitionScheme = scheme,
                    .partitionCount = partitions,
                    .usbLinkSpeed = speed,
                    .isInternal = false,
                    .isWritable = true,
                    .logicalSectorSize = sector};
}

// The kind is NonAsciiFilename whatever the path or fix, and the id is new on each call. Checks on
// these findings should therefore go by path, severity and fix rather than by kind or id.
CompatibilityIssue finding(const std::string& path, Severity severity,
                           std::optional<SuggestedFix> fix = std::nullopt) {
    return CompatibilityIssue{KestruneSupport::UUID::random(),
                              path,
                              IssueKinds::NonAsciiFilename{},
                              severity,
                              fix,
                              "detail of " + path};
}

// A left click at `at`, as the window system delivers it.
void click(QWidget* widget, QPoint at) {
    // `at` is in the coordinates of the widget that receives the event, which for an item view
    // means its viewport. The release carries Qt::NoButton as its button state because Qt reports
    // the buttons still held after the event. sendEvent delivers both events before it returns, so
    // a signal raised by the click has arrived by the next line.
    const QPointF local(at), global(widget->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

// Gives the card a real size and shows it, so that its layout has positions to work with. The
// compatibility test depends on this when it asks the list where a row lies. Ownership passes
// through to the caller.
template <class Card> std::unique_ptr<Card> shown(std::unique_ptr<Card> card) {
    card->resize(700, card->sizeHint().height());
    card->show();
    return card;
}

} // namespace

TEST(USBCards, PerformanceFiguresAndStates) {
    ensureQtApplication();
    // Below 10 the figure is rounded to one decimal, and from 10 upwards the decimals are cut off.
    // So 9.96 becomes "10.0 MB/s" while exactly 10.0 becomes "10 MB/s", and 199.99 stays at 199
    // instead of rounding up to 200.
    const std::pair<double, const char*> figures[] = {{0, "0.0 MB/s"},     {9.94, "9.9 MB/s"},
                                                      {9.96, "10.0 MB/s"}, {10.0, "10 MB/s"},
                                                      {123.9, "123 MB/s"}, {199.99, "199 MB/s"}};
    for (const auto& [value, text] : figures)
        EXPECT_EQ(USBPerformanceCard::formatMBs(value), text) << value;

    auto card = shown(std::make_unique<USBPerformanceCard>());
    EXPECT_FALSE(button(*card, "run")->isEnabled()) << "idle without a volume";
    EXPECT_EQ(button(*card, "run")->text(), "Run speed test");
    // The four inputs are, in order, whether a test is running, its result, its error text, and
    // whether a run is possible. Only the last one differs from the card's initial state here,
    // which ties the enabled button to it.
    card->setInputs({false, std::nullopt, std::nullopt, true});
    EXPECT_TRUE(button(*card, "run")->isEnabled());

    const SpeedTestResult slow(12.5, 8.2, 3.0, 1.0, KestruneSupport::Date::now());
    // The result is handed in along with the running flag on purpose: the running state must win
    // over an older result, whose figures may not show through.
    card->setInputs({true, slow, std::nullopt, true});
    EXPECT_TRUE(shows(*card, "Running speed test\u2026 ~30 seconds"));
    EXPECT_FALSE(button(*card, "run")) << "running hides everything else";
    EXPECT_FALSE(shows(*card, "12 MB/s"));

    // Now a result and an error text are present together, and the result decides the view. 12.5
    // appears as "12 MB/s" because it is above 10 and gets cut, while the three smaller figures
    // keep one decimal.
    card->setInputs({false, slow, std::string("ioFailure(\"x\")"), true});
    EXPECT_TRUE(shows(*card, "Too slow \u2014 replace this drive"));
    EXPECT_TRUE(shows(*card, "Below the realistic CDJ threshold. Use a different drive."));
    EXPECT_TRUE(shows(*card, "12 MB/s") && shows(*card, "8.2 MB/s") && shows(*card, "3.0 MB/s") &&
                shows(*card, "1.0 MB/s"));
    EXPECT_FALSE(button(*card, "run")) << "a result offers no button";

    // The expected text is taken from the real exception, so a change of its wording does not
    // break the test. What matters is that the card shows the message unaltered.
    const std::string tooFull = SpeedTester::Error::insufficientFreeSpace(2, 1).what();
    card->setInputs({false, std::nullopt, tooFull, false});
    EXPECT_TRUE(shows(*card, tooFull));
    // After an error the same button returns under another label, but the fourth input still
    // governs whether it is enabled.
    EXPECT_EQ(button(*card, "run")->text(), "Try again");
    EXPECT_FALSE(button(*card, "run")->isEnabled());
}

TEST(USBCards, HealthSummaryAndStates) {
    ensureQtApplication();
    // Sizes are in decimal units with at most two decimals: 31,138,512,896 bytes read as 31.14 GB,
    // and 32,000,000,000 as 32 GB without trailing zeros. Seconds are cut, not rounded, so 812.7
    // gives 812s.
    const HealthCheckResult healthy("sdb", HealthMode::full, 31'138'512'896, 32'000'000'000, 31'138'512'896,
                                    0, 812.7);
    EXPECT_EQ(USBHealthCard::summary(healthy), "Verified 31.14 GB of 32 GB \u2014 0 errors \u00B7 812s");
    // A count of one takes the singular "error", while zero and two take the plural. 3.9 seconds
    // again come out as 3s.
    EXPECT_EQ(
        USBHealthCard::summary(HealthCheckResult("sdb", HealthMode::sampling, 1'000, 2'000, 2'000, 1, 3.9)),
        "Verified 1 KB of 2 KB \u2014 1 error \u00B7 3s");
    EXPECT_EQ(
        USBHealthCard::summary(HealthCheckResult("sdb", HealthMode::sampling, 1'000, 2'000, 2'000, 2, 0)),
        "Verified 1 KB of 2 KB \u2014 2 errors \u00B7 0s");

    auto card = shown(std::make_unique<USBHealthCard>());
    EXPECT_FALSE(button(*card, "quick")->isEnabled());
    EXPECT_FALSE(button(*card, "full")->isEnabled());
    // While a check runs, only Cancel is offered. The old result and the old error text are still
    // among the inputs and must both stay out of sight.
    card->setInputs({true, healthy, std::string("Cancelled"), true});
    EXPECT_TRUE(button(*card, "cancel"));
    EXPECT_FALSE(button(*card, "quick") || shows(*card, "Drive looks healthy") || shows(*card, "Cancelled"));
    // Same inputs with the running flag off: the result shows although the text of an earlier
    // cancellation is still held.
    card->setInputs({false, healthy, std::string("Cancelled"), true});
    EXPECT_TRUE(shows(*card, "Drive looks healthy"));
    EXPECT_FALSE(button(*card, "quick")) << "a result offers no button";
    // Flagged whatever its error count.
    const HealthCheckResult fake("sdb", HealthMode::full, 1'000, 64'000'000'000, 10'000, 0, 5);
    // Confirms the premise before the card is tested. If the model did not flag these numbers, the
    // check of the card's text would fail and point at the wrong class.
    ASSERT_TRUE(fake.isLikelyCounterfeit);
    card->setInputs({false, fake, std::nullopt, true});
    EXPECT_TRUE(shows(*card, "Counterfeit / failing flash detected"));
    card->setInputs({false, std::nullopt, std::string("Cancelled"), false});
    EXPECT_TRUE(shows(*card, "Cancelled"));
    EXPECT_FALSE(button(*card, "quick")->isEnabled());
    EXPECT_FALSE(button(*card, "full")->isEnabled());
    // Starts at the mode that the click must not ask for, so the final comparison can pass only if
    // the signal arrived and carried HealthMode::full.
    HealthMode asked = HealthMode::sampling;
    QObject::connect(card.get(), &USBHealthCard::runRequested, [&](HealthMode m) { asked = m; });
    card->setInputs({false, std::nullopt, std::nullopt, true});
    button(*card, "full")->click();
    EXPECT_EQ(asked, HealthMode::full);
}

TEST(USBCards, IdentityLinesAndWarnings) {
    ensureQtApplication();
    // Each case gives a drive, its one-line description and the exact warnings in display order.
    // `note` says whether exactly one note is expected or none.
    struct Case {
        USBDrive drive;
        std::string detail;
        std::vector<std::string> warnings;
        bool note = false;
    };
    const std::string gpt =
        "Partition table is GPT. Pioneer / Denon read only MBR \u2014 drive will not be recognised.";
    // The APFS drive breaks three rules at once and fixes the order of the warnings: partition
    // table, partition count, filesystem. The unformatted drive draws none. HFS+ with APM yields a
    // note in place of a warning, and exFAT is warned about only for its 2048-byte sectors.
    const Case cases[] = {
        {drive(), "FAT32 \u00B7 MBR \u00B7 32 GB \u00B7 USB 3.0 (5 Gbps)", {}},
        {drive(std::nullopt, std::nullopt),
         "Unformatted \u00B7 \u2014 \u00B7 32 GB \u00B7 USB 3.0 (5 Gbps)",
         {}},
        {drive(Filesystem::apfs, PartitionScheme::gpt, 2),
         "APFS \u00B7 GPT \u00B7 32 GB \u00B7 USB 3.0 (5 Gbps)",
         {gpt, "Drive has 2 partitions. Only the first MBR partition is read by DJ players.",
          "APFS is not supported by Pioneer/Denon DJ players. Reformat to FAT32 or exFAT."}},
        {drive(Filesystem::ntfs),
         "NTFS \u00B7 MBR \u00B7 32 GB \u00B7 USB 3.0 (5 Gbps)",
         {"NTFS is not supported by Pioneer/Denon DJ players. Reformat to FAT32 or exFAT."}},
        {drive(Filesystem::exfat, PartitionScheme::mbr, 1, 2048, USBLinkSpeed::unknown),
         "EXFAT \u00B7 MBR \u00B7 32 GB \u00B7 USB ?",
         {"Drive reports 2048-byte logical sectors (4Kn). Pioneer firmware before CDJ-3000 cannot read 4Kn "
          "drives."}},
        {drive(Filesystem::hfsPlus, PartitionScheme::apm, 1, 512, USBLinkSpeed::usb3_20),
         "HFSPLUS \u00B7 APM \u00B7 32 GB \u00B7 USB 3.2 Gen 2x2 (20 Gbps)",
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(USBIdentityCard::detailLine(c.drive), c.detail);
        EXPECT_EQ(USBIdentityCard::warnings(c.drive), c.warnings);
        EXPECT_EQ(USBIdentityCard::notes(c.drive).size(), c.note ? 1u : 0u);
        USBIdentityCard card(c.drive);
        // Compares the built card with the static list. The card needs one widget named "warning"
        // for each text, so a warning that is computed but not displayed would be noticed.
        EXPECT_EQ(static_cast<std::size_t>(card.findChildren<QWidget*>("warning").size()), c.warnings.size());
    }
    // With neither volume name nor model the title falls back to the id, even though the vendor is
    // still set to "Generic". Only a missing volume name triggers a fallback: an empty one is used
    // as it is, ahead of the model.
    USBDrive untitled = drive();
    untitled.volumeName.reset();
    untitled.model.reset();
    EXPECT_EQ(driveTitle(untitled), "sdb");
    untitled.volumeName = "";
    untitled.model = "Model";
    EXPECT_EQ(driveTitle(untitled), "") << "a present but empty name is shown, empty";
}

TEST(USBCards, CompatibilityReportOrderAndStates) {
    ensureQtApplication();
    auto report = std::make_shared<CompatibilityReport>();
    report->scannedFileCount = 12;
    // The issues are listed out of order so that the sort has work to do. Two paths look the same
    // on screen: one spells the letter as e plus a combining accent, the other as a single
    // character. Only the second carries a fix, which lets the later checks tell the two rows
    // apart.
    report->issues = {
        finding("/m/b.mp3", Severity::warning, SuggestedFix::of(SuggestedFix::Case::stripLeadingDot)),
        finding("/m/z.mp3", Severity::dealBreaker), finding("/m/a.mp3", Severity::warning),
        finding("/m/Cafe\u0301.mp3", Severity::dealBreaker),
        finding("/m/Caf\u00E9.mp3", Severity::dealBreaker, SuggestedFix::renameToASCII("Cafe.mp3"))};
    auto card = shown(std::make_unique<USBCompatibilityCard>());
    EXPECT_TRUE(button(*card, "audit"));
    EXPECT_FALSE(button(*card, "audit")->isEnabled());

    // The inputs are, in order, whether an audit is running, the report, whether an audit can run,
    // the error of a fix, and the error of the audit. The third is false here, yet the button for
    // a repeated audit must stay enabled.
    card->setInputs({false, report, false, std::nullopt, std::nullopt});
    EXPECT_TRUE(shows(*card, "12 audio files \u00B7 5 issues"));
    EXPECT_TRUE(button(*card, "reaudit")->isEnabled()) << "re-audit works without canRun";
    auto& model = card->issueModel();
    std::vector<std::string> order;
    for (int row = 0; row < model.rowCount(); ++row)
        order.push_back(model.issue(row).fileURL.string());
    // Deal-breakers first; by path after canonical composition, equal keys in report order.
    EXPECT_EQ(order, (std::vector<std::string>{"/m/Cafe\u0301.mp3", "/m/Caf\u00E9.mp3", "/m/z.mp3",
                                               "/m/a.mp3", "/m/b.mp3"}));
    EXPECT_FALSE(model.data(model.index(0), CompatibilityIssueModel::hasFixRole).toBool());
    EXPECT_TRUE(model.data(model.index(1), CompatibilityIssueModel::hasFixRole).toBool());

    // A click on a row's fix button asks for that finding's fix.
    std::optional<CompatibilityIssue> asked;
    QObject::connect(card.get(), &USBCompatibilityCard::fixRequested,
                     [&](const CompatibilityIssue& i) { asked = i; });
    QListView& list = card->issueList();
    // visualRect gives the row in viewport coordinates, so the click has to go to list.viewport()
    // and not to the list itself. The fix button has no widget to look up, which is why its area
    // is obtained from the delegate.
    const QRect row = list.visualRect(model.index(1));
    click(list.viewport(), CompatibilityIssueDelegate::fixButtonRect(row).center());
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->fileURL, "/m/Caf\u00E9.mp3");
    // Cleared so that a signal from the next click cannot be confused with the one just received.
    // Row 0 has no fix, and a click on the spot where its button would be must have no effect.
    asked.reset();
    click(list.viewport(),
          CompatibilityIssueDelegate::fixButtonRect(list.visualRect(model.index(0))).center());
    EXPECT_FALSE(asked) << "no fix, no button";

    // The report is still passed in during the new audit, but the list and the summary line built
    // from it have to disappear.
    card->setInputs({true, report, true, std::nullopt, std::nullopt});
    EXPECT_TRUE(shows(*card, "Auditing files\u2026"));
    EXPECT_FALSE(list.isVisibleTo(card.get()) || shows(*card, "12 audio files \u00B7 5 issues"));

    // One file and one issue check both singular forms. The error of a fix is shown next to the
    // report and does not replace it, so the user keeps the list of findings.
    auto one = std::make_shared<CompatibilityReport>();
    one->scannedFileCount = 1;
    one->issues = {finding("/m/x.mp3", Severity::warning)};
    card->setInputs({false, one, true,
                     std::string("Couldn't rename 'x' to 'y': a file with that name is already there"),
                     std::nullopt});
    EXPECT_TRUE(shows(*card, "1 audio file \u00B7 1 issue"));
    EXPECT_TRUE(shows(*card, "Couldn't rename 'x' to 'y': a file with that name is already there"));
    // Builds the text the way a caught exception would be described, without any real read
    // failing. The fifth input then has to appear word for word.
    const std::string unreadable =
        describeError(std::make_exception_ptr(KestruneSupport::FileOpError("Cannot read", EIO, "/m")));
    card->setInputs({false, nullptr, true, std::nullopt, unreadable});
    EXPECT_TRUE(shows(*card, unreadable)) << "a failed audit is not silent";
    EXPECT_TRUE(button(*card, "audit"));
    // An empty report is not the same as none. With a null pointer the card offers the first
    // audit, whereas a report with zero files and zero issues counts as finished and reads as all
    // clear.
    card->setInputs({false, std::make_shared<CompatibilityReport>(), true, std::nullopt, std::nullopt});
    EXPECT_TRUE(shows(*card, "0 audio files \u00B7 0 issues"));
    EXPECT_TRUE(shows(*card, "All clear \u2014 every file passes the CDJ compatibility checks."));
}

TEST(USBFixTargetSheet, ChoicesFollowTheFix) {
    ensureQtApplication();
    // Builds a fix that still waits for a choice, which the target `ask` stands for. The file name
    // contains markup characters, so a sheet that treated it as rich text would fail the check for
    // the literal name.
    const auto pending = [](std::optional<SuggestedFix> fix) {
        return USBViewModel::PendingFix{KestruneSupport::UUID::random(),
                                        finding("/m/<b>&x.mp3", Severity::warning, fix),
                                        USBViewModel::PendingFix::FixTarget::ask};
    };
    // A reformat concerns the whole drive, so the sheet has no button for changing the file and
    // leaves only reveal and cancel.
    FixTargetSheet manual(pending(SuggestedFix::of(SuggestedFix::Case::reformatToFAT32)));
    EXPECT_TRUE(shows(manual, "Manual fix required"));
    EXPECT_TRUE(shows(manual,
                      "No per-file fix \u2014 the whole drive needs to be reformatted to FAT32. Use \u201C"
                      "Format Drive\u2026\u201D at the bottom of the dashboard."));
    EXPECT_FALSE(button(manual, "usbOnly"));
    EXPECT_TRUE(button(manual, "reveal") && button(manual, "cancel"));
    EXPECT_TRUE(shows(manual, "<b>&x.mp3")) << "the file name is data";

    FixTargetSheet rename(pending(SuggestedFix::renameToASCII("x.mp3")));
    EXPECT_TRUE(shows(rename, "Apply fix where?"));
    EXPECT_TRUE(shows(
        rename,
        "Rename the file to \u201Cx.mp3\u201D \u2014 strips non-ASCII characters so CDJs can read it."));
    std::vector<USBViewModel::PendingFix::FixTarget> picked;
    QObject::connect(&rename, &FixTargetSheet::picked, [&](auto t) { picked.push_back(t); });
    // All three buttons report through the same signal: reveal stands for the source library, and
    // cancel sends `ask`, meaning that no target was chosen. The buttons can be pressed one after
    // another because button() judges visibility relative to the sheet, whether or not the sheet
    // itself is open.
    button(rename, "usbOnly")->click();
    button(rename, "reveal")->click();
    button(rename, "cancel")->click();
    using T = USBViewModel::PendingFix::FixTarget;
    EXPECT_EQ(picked, (std::vector<T>{T::usbOnly, T::sourceLibrary, T::ask}));
    EXPECT_EQ(FixTargetSheet::actionDescription(finding("/m/a", Severity::warning)),
              "No automated fix available. See the detail above for what to change manually.");
}

TEST(USBSidebar, DrivesAndHiddenSection) {
    ensureQtApplication();
    TempDir dir;
    // The sidebar follows this store and redraws when it changes, without being told by the test.
    // Declaring the store first means that it is destroyed after the sidebar.
    HiddenDrivesStore store(dir / "hidden.json");
    USBSidebarView sidebar(store);
    sidebar.resize(260, 600);
    sidebar.show();
    EXPECT_TRUE(sidebar.findChild<QLabel*>("noDrives")->isVisibleTo(&sidebar));
    EXPECT_FALSE(sidebar.findChild<QWidget*>("hiddenSection")->isVisibleTo(&sidebar));

    // The names are chosen to reveal the sort order. "Zeta" is added last but listed first,
    // because capital letters sort before small ones when case is not folded.
    store.hide(HiddenDriveIdentity::make("alpha", "Stick", 1'000'000'000));
    store.hide(HiddenDriveIdentity::make("Zeta", "Stick", 2'000'000'000));
    auto* header = sidebar.findChild<QToolButton*>("hiddenHeader");
    EXPECT_TRUE(header->isVisibleTo(&sidebar));
    EXPECT_EQ(header->text(), "Hidden (2)");
    // findChildren also returns hidden widgets, so an empty result proves that the rows do not
    // exist while the section is collapsed. The click on the header creates them.
    EXPECT_TRUE(sidebar.findChildren<QWidget*>("hiddenRow").empty()) << "collapsed at first";
    header->click();
    std::vector<std::string> names;
    for (QWidget* row : sidebar.findChildren<QWidget*>("hiddenRow"))
        names.push_back(row->findChild<QLabel*>("name")->text().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta Stick (2 GB)", "alpha Stick (1 GB)"}));
    // The rows are looked up again on each pass, since a restore changes the store and with it the
    // rows. A row pointer kept from the first pass must not be used in the second.
    for (int i = 0; i < 2; ++i)
        sidebar.findChildren<QWidget*>("hiddenRow").front()->findChild<QPushButton*>("restore")->click();
    EXPECT_TRUE(store.hidden().empty());
    EXPECT_FALSE(sidebar.findChild<QWidget*>("hiddenSection")->isVisibleTo(&sidebar))
        << "never a count of zero";

    // Three filesystem states: known, absent and present but unknown. Each has its own colour, so
    // an unformatted drive (orange) can be told from one whose format is not recognised (yellow).
    USBDrive a = drive(), b = drive(std::nullopt), c = drive(Filesystem::unknown);
    b.id = "sdc";
    b.volumeName = "<b>&x";
    c.id = "sdd";
    sidebar.setDrives({a, b, c});
    EXPECT_EQ(sidebar.driveModel().item(1)->text(), "<b>&x");
    EXPECT_EQ(sidebar.driveModel().item(1)->data(USBDriveRowDelegate::subtitleRole).toString(),
              "\u2014 \u00B7 32 GB");
    EXPECT_EQ(USBDriveRowDelegate::driveColor(a), USBStyle::blue());
    EXPECT_EQ(USBDriveRowDelegate::driveColor(b), USBStyle::orange());
    EXPECT_EQ(USBDriveRowDelegate::driveColor(c), USBStyle::yellow());
    std::optional<std::string> selected;
    QObject::connect(&sidebar, &USBSidebarView::selectionChanged, [&](const auto& id) { selected = id; });
    // Selects the third row by its model index. The signal has to carry the drive's id, not its
    // row number or title.
    sidebar.driveList().setCurrentIndex(sidebar.driveModel().index(2, 0));
    EXPECT_EQ(selected, "sdd");
    // "Hide this drive" hands over the row's drive, not the selected one.
    std::optional<USBDrive> hidden;
    QObject::connect(&sidebar, &USBSidebarView::hideRequested, [&](const USBDrive& d) { hidden = d; });
    // The callback receives the menu itself, so the test can trigger an action without a popup
    // waiting for input. An ASSERT inside the lambda leaves only the lambda, so `hidden` is
    // checked again afterwards to stop the test if nothing arrived. Row 2 is still selected, which
    // makes sdc the proof that the clicked row counts.
    sidebar.contextMenuForRow(1, [](QMenu& menu) {
        ASSERT_EQ(menu.actions().size(), 1);
        EXPECT_EQ(menu.actions()[0]->text(), "Hide this drive");
        menu.actions()[0]->trigger();
    });
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->id, "sdc");
}

TEST(USBPreferences, HiddenDrivesRowsAndRestoreAll) {
    ensureQtApplication();
    TempDir dir;
    HiddenDrivesStore store(dir / "hidden.json");
    HiddenDrivesPreferences section(store);
    section.show();
    // With nothing hidden there is a hint and no button for restoring everything. The button is
    // absent, not merely disabled, as findChild would find a hidden or disabled one too.
    EXPECT_TRUE(section.findChild<QLabel*>("hint"));
    EXPECT_FALSE(section.findChild<QPushButton*>("restoreAll"));
    store.hide(HiddenDriveIdentity::make("a", "Stick", 1'000'000'000));
    store.hide(HiddenDriveIdentity::make("Z", "Stick", 1'000'000'000));
    store.hide(HiddenDriveIdentity::make("m", "Stick", 1'000'000'000));
    auto rows = section.findChildren<QWidget*>("hiddenRow");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->findChild<QLabel*>("name")->text(), "Z Stick (1 GB)");
    // The rows are sorted as Z, a, m, so index 1 is "a". The next lines count the rows afresh and
    // look the drive up through a newly built identity, which shows that identities are matched by
    // their values.
    rows[1]->findChild<QPushButton*>("restore")->click();
    EXPECT_EQ(section.findChildren<QWidget*>("hiddenRow").size(), 2);
    EXPECT_FALSE(store.isHidden(HiddenDriveIdentity::make("a", "Stick", 1'000'000'000)));
    section.findChild<QPushButton*>("restoreAll")->click();
    EXPECT_TRUE(store.hidden().empty());
    EXPECT_TRUE(section.findChild<QLabel*>("hint"));
}

TEST(USBTabView, EmptyStateDashboardAndLiteralNames) {
    USBFixture f;
    auto tab = f.makeTab();
    tab->resize(1200, 900);
    tab->show();
    EXPECT_FALSE(tab->isShowingDashboard());
    EXPECT_EQ(tab->findChild<EmptyStateView*>("usbEmptyState")->title(), "Plug in a USB drive");
    // The limits keep the sidebar between 240 and 320 pixels wide when the user moves the divider.
    EXPECT_EQ(tab->sidebar().minimumWidth(), 240);
    EXPECT_EQ(tab->sidebar().maximumWidth(), 320);

    // Not mounted: the three job cards cannot run, formatting can.
    f.plug(stick("sdb", 16, "<b>&x"));
    ASSERT_TRUE(processEventsUntil([&] { return tab->isShowingDashboard(); }));
    auto* title = tab->identityCard()->findChild<QLabel*>("title");
    EXPECT_EQ(title->text(), "<b>&x");
    // QLabel guesses the format by default and would take this name for bold markup. Plain text
    // has to be set explicitly for a name that comes from the drive.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(tab->sidebar().driveModel().item(0)->text(), "<b>&x");
    EXPECT_FALSE(button(*tab->performanceCard(), "run")->isEnabled());
    EXPECT_FALSE(button(*tab->compatibilityCard(), "audit")->isEnabled());
    EXPECT_FALSE(button(*tab->healthCard(), "quick")->isEnabled());
    EXPECT_TRUE(tab->formatButton()->isEnabled());

    FormatSheet sheet(*f.vm);
    EXPECT_EQ(sheet.driveCurrentName(), "<b>&x");
    auto* confirm = sheet.findChild<QLabel*>("confirmText");
    // This label is rich text because the name is set in bold, so the name must be escaped first:
    // <b>&x turns into &lt;b&gt;&amp;x between the tags. Inserting it raw would let a volume label
    // change the wording of an erase warning.
    EXPECT_NE(confirm->text().indexOf("<b>&lt;b&gt;&amp;x</b>"), -1) << confirm->text().toStdString();
    EXPECT_EQ(sheet.findChild<QLabel*>("currentName")->textFormat(), Qt::PlainText);

    f.unplug("sdb");
    EXPECT_FALSE(tab->isShowingDashboard());
}

TEST(USBTabView, FixSheetFollowsThePendingFix) {
    USBFixture f;
    auto tab = f.makeTab();
    // The folder is created before it is passed as the mount point, and the finding's path is
    // built inside it, so the finding belongs to the plugged drive.
    fs::create_directories(f.folder("sdb"));
    f.plug(stick("sdb", 16), f.folder("sdb"));
    const auto issue = finding((f.folder("sdb") / "Café.mp3").string(), Severity::warning,
                               SuggestedFix::renameToASCII("Cafe.mp3"));
    f.vm->requestFix(issue);
    ASSERT_TRUE(tab->fixTargetSheet());
    // Kept only to compare addresses. Once the second request has replaced the sheet, this pointer
    // must not be dereferenced.
    FixTargetSheet* first = tab->fixTargetSheet();
    f.vm->requestFix(issue);
    EXPECT_NE(tab->fixTargetSheet(), first) << "a new pending fix replaces the sheet";
    // Cancelling on the sheet clears the pending fix in the view model, and the tab drops the
    // sheet in turn. Both ends are checked because either could be left behind.
    button(*tab->fixTargetSheet(), "cancel")->click();
    EXPECT_FALSE(f.vm->pendingFix());
    EXPECT_FALSE(tab->fixTargetSheet());
    // Closed by the window system: the pending fix goes too.
    f.vm->requestFix(issue);
    tab->fixTargetSheet()->reject();
    EXPECT_FALSE(f.vm->pendingFix());
}

namespace {

// A helper socket that answers one format request with a scripted reply.
class ScriptedHelper {
public:
    // The socket is already listening when the thread starts, so a client can connect as soon as
    // the constructor returns, even if the thread has not yet reached its poll. The reply is
    // captured by value because the thread uses it after the constructor has ended. The thread
    // also holds `this`, so the object has to stay where it was built.
    ScriptedHelper(const fs::path& socket, FormatResult reply) : listener_(listenOnSocket(socket)) {
        thread_ = std::thread([this, reply] {
            // A test that fails before the request never connects: give up rather than hang.
            pollfd ready{listener_.get(), POLLIN, 0};
            // Waits at most 30 seconds for a connection. A result other than 1 covers both the
            // timeout and a poll error, and in either case the thread ends without accepting.
            if (::poll(&ready, 1, 30'000) != 1)
                return;
            KestruneSupport::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // One deadline of 20 seconds covers reading the request and writing the answer
            // together, so a slow read leaves less time for the reply. The reply does not depend
            // on what the request says.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            request = readHelperMessage(connection.get(), deadline);
            writeHelperMessage(connection.get(), encodeFormatResult(reply), deadline);
        });
    }
    // Joining is required, since destroying a std::thread that is still joinable ends the program.
    // The body runs before the members are destroyed, so the listener and `request` outlive the
    // thread's use of them. If no client ever connects, this blocks until the poll times out.
    ~ScriptedHelper() { thread_.join(); }
    // Filled in by the helper thread without a lock, so other code may read it only after
    // synchronising with that thread.
    std::string request;

private:
    KestruneSupport::UniqueFd listener_;
    std::thread thread_;
};

} // namespace

TEST(USBFormatSheet, StepsAndEnablingRules) {
    USBFixture f;
    f.plug(stick("sdb", 16, "USBSTICK"));
    ASSERT_TRUE(processEventsUntil([&] { return f.vm->selectedDrive().has_value(); }, 30));
    FormatSheet sheet(*f.vm);
    EXPECT_EQ(sheet.stepTitle(), "Pick a preset");
    // The first preset is preselected, so Next works at once and leads to the exFAT summary and
    // the proposed name DJSET1.
    EXPECT_EQ(sheet.selectedPreset(), FormatPreset::pioneerModern());
    EXPECT_EQ(sheet.findChildren<QPushButton*>("preset").size(), 4);
    EXPECT_EQ(sheet.actionButton().text(), "Next");
    sheet.actionButton().click();
    EXPECT_EQ(sheet.step(), FormatSheet::Step::configure);
    EXPECT_EQ(sheet.volumeNameField().text(), "DJSET1");
    EXPECT_EQ(sheet.presetSummary(), "Will format as EXFAT / MBR. Volume name will be normalised if needed.");
    EXPECT_FALSE(sheet.warning());
    sheet.volumeNameField().setText("   ");
    EXPECT_TRUE(sheet.actionButton().isEnabled()) << "a blank name becomes the default";
    // Changing the preset while on the second step has to refresh the summary right away, here
    // from EXFAT to FAT32.
    sheet.selectPreset(FormatPreset::pioneerMixed());
    EXPECT_EQ(sheet.presetSummary(), "Will format as FAT32 / MBR. Volume name will be normalised if needed.");
    // Twelve characters, one more than a FAT volume label can hold. Unlike a blank name, which is
    // replaced by the default, a name that is too long blocks the step.
    sheet.volumeNameField().setText("TWELVECHARSX");
    EXPECT_FALSE(sheet.actionButton().isEnabled());
    sheet.volumeNameField().setText("DJSET");
    sheet.actionButton().click();
    EXPECT_EQ(sheet.stepTitle(), "Confirm \u2014 this erases everything");
    EXPECT_FALSE(sheet.actionButton().isEnabled());
    // A part of the name is not enough. The next attempt shows what is forgiven: surrounding
    // spaces and tabs are dropped and case is ignored, so " usbstick \t" matches USBSTICK.
    sheet.confirmationField().setText("USB");
    EXPECT_FALSE(sheet.actionButton().isEnabled());
    sheet.confirmationField().setText(" usbstick \t");
    EXPECT_TRUE(sheet.actionButton().isEnabled());
    EXPECT_EQ(sheet.actionButton().text(), "Format");

    // Without a volume name, the id is the name to type; never an empty confirmation.
    f.plug(stick("sdc", 32, ""));
    f.vm->setSelectedDriveID("sdc");
    // A new sheet is needed, because an open one stays with the drive that was selected when it
    // was created.
    FormatSheet unnamed(*f.vm);
    EXPECT_EQ(unnamed.driveCurrentName(), "sdc");
    unnamed.actionButton().click();
    unnamed.actionButton().click();
    // Three spaces shrink to nothing when trimmed. With an empty drive name that would count as a
    // match, so the id takes the place of the name and this input is rejected.
    unnamed.confirmationField().setText("   ");
    EXPECT_FALSE(unnamed.actionButton().isEnabled());
    unnamed.confirmationField().setText("SDC");
    EXPECT_TRUE(unnamed.actionButton().isEnabled());

    // No drive: "Next" still moves on, but nothing can be confirmed.
    f.unplug("sdb");
    f.unplug("sdc");
    FormatSheet none(*f.vm);
    EXPECT_EQ(none.driveCurrentName(), "the drive");
    none.actionButton().click();
    EXPECT_EQ(none.step(), FormatSheet::Step::configure);
    EXPECT_FALSE(none.warning());
    none.actionButton().click();
    // "the drive" is only a placeholder for the text. Typing it exactly still must not enable
    // Format, since there is nothing to erase.
    none.confirmationField().setText("the drive");
    EXPECT_FALSE(none.actionButton().isEnabled());
}

TEST(USBFormatSheet, GuardWarningAndRefusal) {
    USBFixture f;
    f.plug(stick("sdb", 16, "BIG", "Big Stick", 600'000'000)); // 307 GB
    f.plug(stick("sdc", 32, "MID", "Mid Stick", 125'000'000)); // 64 GB
    // The preset is chosen before moving on, and the warning belongs to the pair of preset and
    // drive size. The ASSERT also protects the next line, which dereferences the optional.
    FormatSheet big(*f.vm);
    big.selectPreset(FormatPreset::pioneerMixed());
    big.actionButton().click();
    ASSERT_TRUE(big.warning());
    EXPECT_TRUE(shows(big, *big.warning()));

    f.vm->setSelectedDriveID("sdc");
    FormatSheet mid(*f.vm);
    mid.selectPreset(FormatPreset::pioneerLegacyCDJ1000());
    mid.actionButton().click();
    // No warning on the second step does not mean that the format is allowed. This preset's size
    // limit shows up only after the confirmation, when the attempt is refused and ends in the
    // failed state.
    EXPECT_FALSE(mid.warning());
    mid.actionButton().click();
    mid.confirmationField().setText("MID");
    mid.actionButton().click();
    // `done` means that the attempt is over, not that it succeeded. The title tells the two apart.
    ASSERT_TRUE(processEventsUntil([&] { return mid.step() == FormatSheet::Step::done; }));
    EXPECT_EQ(mid.stepTitle(), "Failed");
    EXPECT_TRUE(shows(mid, "This preset only supports drives up to 34.36 GB. The selected drive is 64 GB."));
}

TEST(USBFormatSheet, OutcomesOfTheHelper) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client accepts only a root-owned helper socket: run as root";
    struct Case {
        std::string name;
        FormatResult reply;
        std::string title;
        std::vector<std::string> lines;
    };
    VerificationResult passed;
    passed.passed = true;
    VerificationResult failed;
    failed.failures = {"MBR signature missing", "Volume label mismatch"};
    // The first field of the reply decides between "Done" and "Failed"; the failed verification
    // has 0 in the second field and still fails. A missing verification result changes the text
    // but not the title. On failure the error text comes first, followed by one bullet for each
    // verification failure, and a generic sentence stands in when there is no text.
    const Case cases[] = {
        {"verified",
         {true, 0, "", "", passed, std::nullopt},
         "Done",
         {"Format succeeded and post-format verification passed."}},
        {"not verified",
         {true, 0, "", "", std::nullopt, std::nullopt},
         "Done",
         {"Format succeeded, but post-format verification could not be run."}},
        {"failed verification",
         {false, 0, "", "", failed, std::string("Verification failed")},
         "Failed",
         {"Verification failed", "\u2022 MBR signature missing", "\u2022 Volume label mismatch"}},
        {"no error text", {false, 1, "", "", std::nullopt, std::nullopt}, "Failed", {"Unknown format error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and therefore its own socket path, which the fixture
        // and the scripted helper must share. The directory is declared first, so it is removed
        // last, after the helper has joined its thread.
        TempDir socketDir;
        USBFixture f(socketDir / "helper.sock");
        f.plug(stick("sdb", 16));
        // The sheet pins the selected drive when it opens; the selection follows the listing.
        ASSERT_TRUE(processEventsUntil([&] { return f.vm->selectedDrive().has_value(); }, 30));
        // Has to be listening before the Format click below, which makes the client connect.
        ScriptedHelper helper(socketDir / "helper.sock", c.reply);
        FormatSheet sheet(*f.vm);
        sheet.actionButton().click();
        sheet.actionButton().click();
        sheet.confirmationField().setText("DJSET");
        sheet.actionButton().click();
        // Checked before any events are processed, so the busy state must be set within the click
        // itself. With the action button gone, a second format cannot be started from the sheet
        // meanwhile.
        EXPECT_EQ(sheet.stepTitle(), "Formatting\u2026");
        EXPECT_FALSE(sheet.actionButton().isVisibleTo(&sheet));
        ASSERT_TRUE(processEventsUntil([&] { return sheet.step() == FormatSheet::Step::done; }, 30));
        EXPECT_EQ(sheet.stepTitle(), c.title);
        for (const auto& line : c.lines)
            EXPECT_TRUE(shows(sheet, line)) << line;
        EXPECT_EQ(sheet.actionButton().text(), "Done");
    }
}

TEST(USBApprovalSheet, StateTableAgainstAScriptedServiceManager) {
    USBFixture f;
    int approved = 0;
    // Every block gets a fresh sheet, but all share one client and registrar. State left by a
    // block carries over, so each later block sets the unit state and the counter it needs.
    const auto sheetFor = [&] {
        auto sheet = std::make_unique<HelperApprovalSheet>(f.client, [&] { ++approved; });
        return sheet;
    };
    using View = HelperApprovalSheet::View;
    // Waits for the running status check and then handles events once more, so that updates queued
    // by its end have taken effect. An ASSERT that fails in here leaves only this lambda, not the
    // test.
    const auto settle = [&](HelperApprovalSheet& s) {
        ASSERT_TRUE(processEventsUntil([&] { return !s.isBusy(); }));
        QCoreApplication::processEvents();
    };

    {
        SCOPED_TRACE("already enabled when shown");
        auto sheet = sheetFor();
        sheet->show();
        ASSERT_TRUE(processEventsUntil([&] { return approved == 1; }));
        EXPECT_FALSE(sheet->isVisible());
        // The condition is never true, so this simply handles events for a short while. A second
        // approval would arrive in that time and be counted.
        processEventsUntil([] { return false; }, 0.1);
        EXPECT_EQ(approved, 1) << "exactly once";
    }
    {
        SCOPED_TRACE("awaiting approval when shown: still the call to action");
        approved = 0;
        f.registrar.setState("disabled");
        auto sheet = sheetFor();
        sheet->show();
        settle(*sheet);
        EXPECT_EQ(sheet->view(), View::callToAction);
        ASSERT_TRUE(button(*sheet, "enable"));
        EXPECT_EQ(button(*sheet, "enable")->text(), "Enable Helper\u2026");

        // The first argument is the error that enabling returns, the second the unit state that it
        // leaves behind. An error leads to the rejection view, which shows the text unchanged.
        f.registrar.scriptEnable(std::string("Interactive authentication required."), std::nullopt);
        button(*sheet, "enable")->click();
        settle(*sheet);
        EXPECT_EQ(sheet->view(), View::rejection);
        EXPECT_EQ(sheet->findChild<QLabel*>("rejectionText")->text(), "Interactive authentication required.");
        EXPECT_TRUE(button(*sheet, "tryAgain"));

        // This time enabling reports no error but the unit stays disabled. That is neither success
        // nor refusal, so the sheet turns to instructions and forgets the earlier rejection.
        f.registrar.scriptEnable(std::nullopt, std::string("disabled"));
        button(*sheet, "tryAgain")->click();
        settle(*sheet);
        EXPECT_EQ(sheet->view(), View::instructions);
        EXPECT_FALSE(sheet->rejectionError());
        // Copying puts a command on the clipboard for the user to run by hand. It does not check
        // the status, so the view stays as it is.
        button(*sheet, "copyCommand")->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
                  "systemctl enable --now org.velmora.Velmora.FormatHelper.socket");
        EXPECT_EQ(sheet->view(), View::instructions);

        button(*sheet, "continue")->click();
        settle(*sheet);
        EXPECT_EQ(sheet->view(), View::instructions) << "still pending: no message";
        EXPECT_TRUE(button(*sheet, "continue")->isEnabled());
        EXPECT_FALSE(sheet->checkInProgress());
        EXPECT_EQ(approved, 0);

        // The unit is enabled behind the sheet's back, as if the user had run the command. The
        // sheet learns of it through Continue, then approves and closes.
        f.registrar.setState("enabled");
        button(*sheet, "continue")->click();
        ASSERT_TRUE(processEventsUntil([&] { return approved == 1; }));
        EXPECT_FALSE(sheet->isVisible());
    }
    {
        SCOPED_TRACE("enabling succeeds at once");
        approved = 0;
        f.registrar.setState("disabled");
        f.registrar.scriptEnable(std::nullopt, std::string("enabled"));
        auto sheet = sheetFor();
        sheet->show();
        settle(*sheet);
        button(*sheet, "enable")->click();
        // No Continue is needed here: when enabling leaves the unit enabled, approval follows from
        // the one click.
        ASSERT_TRUE(processEventsUntil([&] { return approved == 1; }));
    }
    {
        SCOPED_TRACE("Cancel never approves");
        approved = 0;
        f.registrar.setState("disabled");
        auto sheet = sheetFor();
        sheet->show();
        settle(*sheet);
        EXPECT_EQ(sheet->view(), View::callToAction);
        button(*sheet, "cancel")->click();
        // Again only lets time pass, so that an approval still on its way after Cancel would be
        // counted.
        processEventsUntil([] { return false; }, 0.1);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(approved, 0);
    }
}

// Where the helper cannot run (no systemd, not installed) the sheet names the cause instead of a
// refusal nobody made, offers nothing that could not work, and comes back once it is installed.
// Every view shows its texts whole.
TEST(USBApprovalSheet, NamesWhyTheHelperCannotBeEnabled) {
    USBFixture f;
    using View = HelperApprovalSheet::View;
    // Replaces the card helper of the same name inside this test. It shows the sheet, waits for
    // the first status check and verifies that no label is cut off before returning the view.
    const auto shown = [&](HelperApprovalSheet& sheet) {
        sheet.show();
        EXPECT_TRUE(processEventsUntil([&] { return !sheet.isBusy(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(VelmoraTest::clippedLabels(sheet), std::vector<std::string>{});
        return sheet.view();
    };
    // Hides the exact-match helper on purpose: here a part of a label is enough, as the phrases
    // sought are embedded in longer sentences. It does not process events itself, so callers wait
    // first.
    const auto shows = [](const QWidget& sheet, const QString& text) {
        for (const QLabel* l : sheet.findChildren<QLabel*>())
            if (l->isVisibleTo(&sheet) && l->text().contains(text))
                return true;
        return false;
    };
    struct Case {
        const char* name;
        bool systemd;
        bool helperInstalled;
        std::optional<std::string> unitState;
        const char* cause;
    };
    // The three causes cover a missing service manager, a missing helper, and both. In the second
    // case a unit state is set as well, yet the absence of systemd decides. An empty unit state
    // stands for a service that systemd does not know.
    const std::vector<Case> cases = {
        {"no systemd, no helper", false, false, std::nullopt,
         "systemd is not running on this system, and the format helper is not installed."},
        {"no systemd", false, true, std::string("disabled"),
         "systemd is not running on this system, and the format helper needs it to start."},
        {"systemd without the helper's units", true, false, std::nullopt,
         "The format helper is not installed: systemd does not know its service."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.registrar.setSystemdRunning(c.systemd);
        f.registrar.setState(c.unitState);
        // Removes what an earlier case may have left; removing a file that does not exist is not
        // an error. The temporary stream below closes at the end of its statement, so the file is
        // complete before the sheet looks.
        std::filesystem::remove(f.dir / "helper");
        if (c.helperInstalled)
            std::ofstream(f.dir / "helper") << "helper build 1";
        HelperApprovalSheet sheet(f.client);
        ASSERT_EQ(shown(sheet), View::unavailable);
        EXPECT_EQ(sheet.findChild<QLabel*>("unavailableText")->text().toStdString(), c.cause);
        EXPECT_TRUE(shows(sheet, "not available on this system"));
        EXPECT_FALSE(shows(sheet, "refused"));
        EXPECT_FALSE(button(sheet, "enable"));
        EXPECT_TRUE(button(sheet, "checkAgain"));
        // The count runs over all the cases so far. It shows that merely opening the sheet never
        // tries to enable a service.
        EXPECT_EQ(f.registrar.enableCalls(), 0);
    }

    {
        SCOPED_TRACE("installed since: Check Again brings the call to action back");
        f.registrar.setSystemdRunning(true);
        f.registrar.setState(std::nullopt);
        HelperApprovalSheet sheet(f.client);
        ASSERT_EQ(shown(sheet), View::unavailable);
        // The open sheet is not notified of this change and finds it only through Check Again. The
        // helper file is still absent at this point, so with systemd running it is the unit state
        // that brings the call to action back.
        f.registrar.setState("disabled");
        button(sheet, "checkAgain")->click();
        ASSERT_TRUE(processEventsUntil([&] { return !sheet.isBusy(); }));
        EXPECT_EQ(sheet.view(), View::callToAction);
        EXPECT_EQ(VelmoraTest::clippedLabels(sheet), std::vector<std::string>{});
        // A refusal by systemd is still called one.
        f.registrar.scriptEnable(std::string("Interactive authentication required."), std::nullopt);
        button(sheet, "enable")->click();
        ASSERT_TRUE(processEventsUntil([&] { return !sheet.isBusy(); }));
        EXPECT_EQ(sheet.view(), View::rejection);
        EXPECT_TRUE(shows(sheet, "systemd refused to enable the helper"));
        EXPECT_EQ(VelmoraTest::clippedLabels(sheet), std::vector<std::string>{});
        f.registrar.scriptEnable(std::nullopt, std::string("disabled"));
        button(sheet, "tryAgain")->click();
        ASSERT_TRUE(processEventsUntil([&] { return !sheet.isBusy(); }));
        EXPECT_EQ(sheet.view(), View::instructions);
        EXPECT_EQ(VelmoraTest::clippedLabels(sheet), std::vector<std::string>{});
    }
}

TEST(USBTabView, FormatDriveGoesThroughApprovalFirst) {
    USBFixture f;
    f.registrar.setState("disabled");
    f.registrar.scriptEnable(std::nullopt, std::string("enabled"));
    auto tab = f.makeTab();
    tab->show();
    f.plug(stick("sdb", 16));
    tab->formatButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return tab->helperApprovalSheet() != nullptr; }));
    // The format sheet must not open behind or beside the approval sheet; it has to wait until the
    // helper is enabled.
    EXPECT_FALSE(tab->formatSheet());
    HelperApprovalSheet* approval = tab->helperApprovalSheet();
    // The enable button appears only after the first status check. Looking for it earlier could
    // return null, which the next line would dereference.
    ASSERT_TRUE(processEventsUntil([&] { return !approval->isBusy(); }));
    button(*approval, "enable")->click();
    ASSERT_TRUE(processEventsUntil([&] { return tab->formatSheet() != nullptr; }));
    // The two flags in the view model have to change over together with the sheets. If the
    // approval flag stayed set, the model would still claim an approval that is finished.
    EXPECT_FALSE(f.vm->isShowingHelperApproval());
    EXPECT_TRUE(f.vm->isShowingFormatSheet());
    button(*tab->formatSheet(), "cancel")->click();
    EXPECT_FALSE(f.vm->isShowingFormatSheet());

    // Enabled: the format sheet at once.
    tab->formatButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return tab->formatSheet() != nullptr; }));
    EXPECT_FALSE(tab->helperApprovalSheet());
}

TEST(USBLaunchOffer, OncePerInstallationAfterTheWindowShows) {
    USBFixture f;
    std::ofstream(f.dir / "helper") << "helper build 1";
    QWidget window;
    window.show();
    const auto run = [&](std::shared_ptr<KestruneSupport::KeyValueStore> defaults) {
        // Two levels of absence: an empty optional means that the callback has not run yet, and a
        // null pointer inside it means that it ran and no sheet was offered. The callback writes
        // to this local, so the lambda has to wait for it before returning.
        std::optional<HelperApprovalSheet*> sheet;
        offerFormatHelperApprovalOnce(window, f.client, defaults, [&](HelperApprovalSheet* s) { sheet = s; });
        EXPECT_TRUE(processEventsUntil([&] { return sheet.has_value(); }));
        return sheet.value_or(nullptr);
    };

    {
        SCOPED_TRACE("first launch, helper not registered");
        f.registrar.setState("disabled");
        // A fresh store stands for a fresh installation. It is separate from f.defaults, where the
        // client keeps its own values.
        auto defaults = std::make_shared<KestruneSupport::InMemoryKeyValueStore>();
        const auto start = std::chrono::steady_clock::now();
        HelperApprovalSheet* sheet = run(defaults);
        ASSERT_TRUE(sheet);
        // The offer comes no sooner than 600 milliseconds after the call. The steady clock is used
        // because changes to the system time do not affect it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(defaults->boolean("didOfferFormatHelperApprovalOnLaunch"), true);
        // Besides the offer flag, the launch also records a 64-character hash under the client's
        // key, in the fixture's store and not in the one passed to run.
        EXPECT_EQ(f.defaults.string(FormatHelperClient::lastHashKey).value_or("").size(), 64u);
        sheet->close();
        // Uses the same store again while the helper is still disabled. Only the recorded flag can
        // hold the second offer back.
        EXPECT_FALSE(run(defaults)) << "never offered twice, whatever the status";
    }
    {
        SCOPED_TRACE("first launch, helper enabled");
        f.registrar.setState("enabled");
        auto defaults = std::make_shared<KestruneSupport::InMemoryKeyValueStore>();
        EXPECT_FALSE(run(defaults));
        // The flag is set even though no sheet appeared. A helper that is disabled later therefore
        // does not lead to a launch offer.
        EXPECT_EQ(defaults->boolean("didOfferFormatHelperApprovalOnLaunch"), true);
    }
}
