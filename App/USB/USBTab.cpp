/*
 * Builds the tab's widgets once, wires them to the view model in both directions, and redraws from
 * the model's state when it signals a change. Requests from the sidebar and the cards go straight
 * to view model slots; the answers come back as change signals, and each refresh reads the state
 * afresh instead of receiving a delta. Sheets follow the pending fix and two flags in the model: a
 * refresh opens a sheet when the state asks for it, and closing the sheet writes the state back.
 */
#include "App/USB/USBTab.h"

#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "App/Shared/EmptyStateView.h"
#include "App/USB/FixTargetSheet.h"
#include "App/USB/FormatSheet.h"
#include "App/USB/HelperApprovalSheet.h"
#include "App/USB/USBCompatibilityCard.h"
#include "App/USB/USBHealthCard.h"
#include "App/USB/USBIdentityCard.h"
#include "App/USB/USBPerformanceCard.h"
#include "App/USB/USBSidebarView.h"

using namespace KestruneCore;

USBTab::USBTab(USBViewModel::Environment environment, QWidget* parent)
    : QWidget(parent), viewModel_(std::make_unique<USBViewModel>(std::move(environment))) {
    setObjectName(QStringLiteral("usbTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->setChildrenCollapsible(false);
    // The member initializer has already built the view model, so its hidden-drives store can be
    // passed on here.
    sidebar_ = new USBSidebarView(viewModel_->hiddenDrives());
    sidebar_->setMinimumWidth(240);
    sidebar_->setMaximumWidth(320);
    splitter_->addWidget(sidebar_);

    pane_ = new QStackedWidget;
    dashboard_ = new QScrollArea;
    dashboard_->setObjectName(QStringLiteral("dashboard"));
    dashboard_->setWidgetResizable(true);
    dashboard_->setFrameShape(QFrame::NoFrame);
    dashboard_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    // The card needs a drive to be constructed, so it gets a blank one. It stays unseen:
    // refreshDashboard either sets a real drive before showing the dashboard or switches to the
    // empty page.
    identity_ = new USBIdentityCard(USBDrive{.id = {},
                                             .mountURL = {},
                                             .volumeName = {},
                                             .vendor = {},
                                             .model = {},
                                             .serial = {},
                                             .totalCapacityBytes = 0,
                                             .freeCapacityBytes = {},
                                             .filesystem = {},
                                             .partitionScheme = {},
                                             .partitionCount = 1,
                                             .usbLinkSpeed = USBLinkSpeed::unknown,
                                             .isInternal = false,
                                             .isWritable = true,
                                             .logicalSectorSize = 512});
    performance_ = new USBPerformanceCard;
    compatibility_ = new USBCompatibilityCard;
    health_ = new USBHealthCard;
    for (QWidget* card : std::initializer_list<QWidget*>{identity_, performance_, compatibility_, health_})
        column->addWidget(card);
    formatButton_ = new QPushButton(tr("Format Drive\u2026"));
    formatButton_->setObjectName(QStringLiteral("formatDrive"));
    formatButton_->setDefault(true);
    column->addWidget(formatButton_, 0, Qt::AlignLeft);
    column->addStretch();
    dashboard_->setWidget(content);
    pane_->addWidget(dashboard_);
    empty_ = new EmptyStateView(
        "externaldrive.connected.to.line.below", tr("Plug in a USB drive"),
        tr("Velmora will identify it, speed-test it, and check its files for CDJ compatibility."));
    empty_->setObjectName(QStringLiteral("usbEmptyState"));
    pane_->addWidget(empty_);
    splitter_->addWidget(pane_);
    // Index 1 is the pane, so it takes the extra width when the window grows. The sidebar's
    // starting 260 lies within its limits of 240 and 320.
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({260, 1000});
    layout->addWidget(splitter_);

    USBViewModel& vm = *viewModel_;
    connect(sidebar_, &USBSidebarView::selectionChanged, &vm, &USBViewModel::setSelectedDriveID);
    connect(sidebar_, &USBSidebarView::hideRequested, &vm, &USBViewModel::hide);
    connect(performance_, &USBPerformanceCard::runRequested, &vm, &USBViewModel::runSpeedTest);
    connect(compatibility_, &USBCompatibilityCard::runRequested, &vm, &USBViewModel::runLinter);
    connect(compatibility_, &USBCompatibilityCard::fixRequested, &vm, &USBViewModel::requestFix);
    connect(health_, &USBHealthCard::runRequested, &vm, &USBViewModel::runHealthCheck);
    connect(health_, &USBHealthCard::cancelRequested, &vm, &USBViewModel::cancelHealthCheck);
    connect(formatButton_, &QPushButton::clicked, &vm, &USBViewModel::presentFormatSheet);
    // One drive update can emit all three signals and so refresh three times in a row. The model
    // emits only after it has stored everything, so the repeats draw the same picture.
    for (auto signal :
         {&USBViewModel::drivesChanged, &USBViewModel::selectionChanged, &USBViewModel::driveStatesChanged})
        connect(&vm, signal, this, &USBTab::refreshDashboard);
    connect(&vm, &USBViewModel::pendingFixChanged, this, &USBTab::refreshFixSheet);
    connect(&vm, &USBViewModel::sheetFlagsChanged, this, &USBTab::refreshSheets);
    // The model filled its first drive list in its own constructor, before these connections
    // existed, so that list has to be fetched by hand.
    refreshDashboard();
}

// The sheets have window() as their parent, so inside a larger window they would outlive the tab
// if left to Qt. A sheet that is already gone reads as null through its QPointer, and deleting
// null does nothing.
USBTab::~USBTab() {
    // Sheets go before the view model they read.
    delete fixSheet_;
    delete formatSheet_;
    delete approvalSheet_;
}

bool USBTab::isShowingDashboard() const {
    return pane_->currentWidget() == dashboard_;
}

void USBTab::refreshDashboard() {
    USBViewModel& vm = *viewModel_;
    sidebar_->setDrives(vm.drives());
    // If the sidebar reports this same id back, setSelectedDriveID returns early, which keeps the
    // two from calling each other in a loop.
    sidebar_->setSelection(vm.selectedDriveID());
    const auto drive = vm.selectedDrive();
    if (!drive) {
        pane_->setCurrentWidget(empty_);
        return;
    }
    pane_->setCurrentWidget(dashboard_);
    const DriveState s = vm.stateForSelected();
    // An attached but unmounted drive still gets its dashboard, only with the checks disabled.
    // Formatting does not depend on the mount; the button is off for internal drives alone.
    const bool canRun = drive->mountURL.has_value();
    identity_->setDrive(*drive);
    performance_->setInputs({s.isRunningSpeedTest, s.speedResult, s.speedError, canRun});
    compatibility_->setInputs({s.isLinting, s.compatReport, canRun, s.fixError, s.compatError});
    health_->setInputs({s.isHealthChecking, s.healthResult, s.healthError, canRun});
    formatButton_->setEnabled(!drive->isInternal);
}

void USBTab::refreshFixSheet() {
    USBViewModel& vm = *viewModel_;
    const auto& pending = vm.pendingFix();
    // Sheets are matched by request id, not by issue, so asking again for the same issue replaces
    // the sheet on show.
    if (fixSheet_ && (!pending || !(fixSheet_->pending().id == pending->id))) {
        FixTargetSheet* old = fixSheet_;
        // The pointer is cleared before close(), because closing emits rejected and may lead back
        // here. Deletion is deferred since this can run inside the sheet's own picked signal, by
        // way of applyFix and setPendingFix.
        fixSheet_ = nullptr;
        old->close();
        old->deleteLater();
    }
    if (!pending || fixSheet_)
        return;
    fixSheet_ = new FixTargetSheet(*pending, window());
    // The handler keeps its own copy, as `pending` refers to storage in the view model that
    // applyFix resets during the call.
    const USBViewModel::PendingFix shown = *pending;
    connect(fixSheet_, &FixTargetSheet::picked, &vm,
            [&vm, shown](USBViewModel::PendingFix::FixTarget target) { vm.applyFix(shown, target); });
    // Closed by the window system (Escape, the close button): the pending fix goes too.
    connect(fixSheet_, &QDialog::rejected, &vm, [&vm, id = shown.id] {
        // When a newer request replaced this sheet, the model already holds another id, and the
        // test keeps the old sheet's rejection from clearing it.
        if (vm.pendingFix() && vm.pendingFix()->id == id)
            vm.setPendingFix(std::nullopt);
    });
    fixSheet_->open();
}

// Only opens sheets; the flags drop when a sheet finishes. The null tests keep a second signal
// from opening the same sheet twice.
void USBTab::refreshSheets() {
    USBViewModel& vm = *viewModel_;
    if (vm.isShowingFormatSheet() && !formatSheet_) {
        formatSheet_ = new FormatSheet(vm, window());
        connect(formatSheet_, &QDialog::finished, this, [this] {
            if (formatSheet_)
                formatSheet_->deleteLater();
            // deleteLater leaves the pointer set until the event loop runs, so it is cleared by
            // hand; a request arriving before then gets a new sheet.
            formatSheet_ = nullptr;
            viewModel_->setShowingFormatSheet(false);
        });
        formatSheet_->open();
    }
    if (vm.isShowingHelperApproval() && !approvalSheet_) {
        // The callback hands over to formatting: raising the flag emits sheetFlagsChanged, which
        // re-enters this method and opens the format sheet.
        approvalSheet_ = new HelperApprovalSheet(
            vm.helperClient(), [this] { viewModel_->setShowingFormatSheet(true); }, window());
        connect(approvalSheet_, &QDialog::finished, this, [this] {
            if (approvalSheet_)
                approvalSheet_->deleteLater();
            approvalSheet_ = nullptr;
            viewModel_->setShowingHelperApproval(false);
        });
        approvalSheet_->open();
    }
}

QWidget* USBTab::openSheet() const {
    for (QWidget* sheet : std::initializer_list<QWidget*>{fixSheet_, formatSheet_, approvalSheet_})
        if (sheet && sheet->isVisible())
            return sheet;
    return nullptr;
}

void USBTab::stageForPicture(const QString& sheet, std::function<void()> ready) {
    USBViewModel& vm = *viewModel_;
    auto opened = [this, sheet, ready] {
        USBViewModel& vm = *viewModel_;
        // Takes the first issue with an ASCII rename to offer. Without one no sheet opens, yet
        // `ready` is still called.
        if (sheet == QLatin1String("fix"))
            if (const auto report = vm.compatReport())
                for (const auto& issue : report->issues)
                    if (issue.suggestedFix && issue.suggestedFix->fix == SuggestedFix::Case::renameToASCII) {
                        vm.requestFix(issue);
                        break;
                    }
        if (sheet == QLatin1String("format"))
            vm.setShowingFormatSheet(true);
        if (sheet == QLatin1String("approval"))
            vm.setShowingHelperApproval(true);
        // The delay gives the event loop time to show the sheet. With the tab as context, the call
        // is dropped if the tab is destroyed first.
        QTimer::singleShot(500, this, ready);
    };
    if (!vm.selectedDrive() || !vm.selectedDrive()->mountURL) {
        opened();
        return;
    }
    // The handler must disconnect itself, but its handle exists only once connect returns, so both
    // share it through this pointer.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&vm, &USBViewModel::driveStatesChanged, this, [this, connection, opened] {
        // This signal fires for changes in other jobs too. An audit stores its report while still
        // marked as running, so the test first passes on the signal after that.
        if (viewModel_->isLinting() || !viewModel_->compatReport())
            return;
        disconnect(*connection);
        opened();
    });
    vm.runLinter();
}
