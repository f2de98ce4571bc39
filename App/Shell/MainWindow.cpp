/*
 * Builds the window around a stack of tab pages and wires the pages, models, menus and player to
 * each other. The value of AppTab is the key they share: it is the page's index in the stack and
 * the button's id, and NavigationModel carries a change of tab from one to the other. The
 * constructor leaves the window complete but without a player; attachPlayer() adds that
 * afterwards, as it needs the finished central layout and the tabs. runStartupSequence() tells its
 * caller by the result whether to go on.
 */
#include "App/Shell/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QSettings>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "App/Converter/ConverterTab.h"
#include "App/Converter/ConverterViewModel.h"
#include "App/Diagnostics/ArchCheck.h"
#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Shared/Icons.h"
#include "App/Inspector/InspectorView.h"
#include "App/Library/LibraryTab.h"
#include "App/Player/PlayerEngine.h"
#include "App/Player/GlobalPlayerBar.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Renaming/LibraryUndoCommand.h"
#include "App/Library/TrackTableView.h"
#include "App/Roadmap/RoadmapTab.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "App/Shell/CloseRequests.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shell/SettingsView.h"
#include "App/Shell/WindowPlacement.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "App/USB/FormatHelperClientFactory.h"
#include "App/USB/HelperApprovalOffer.h"
#include "App/USB/USBTab.h"
#include "App/Shared/QSettingsKeyValueStore.h"
#include "KestruneCore/Services/USB/UdevDeviceLayer.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneSupport/DebugLog.h"

// The four models are kept as references, so they have to outlive the window. The helper client is
// created here once and shared by the USB tab and the approval offer.
MainWindow::MainWindow(LibraryViewModel& library, NavigationModel& navigation, UpdaterCheckCommand& updater,
                       ConverterViewModel& converter, QWidget* parent,
                       std::shared_ptr<KestruneCore::DeviceLayer> usbDevices)
    : QMainWindow(parent), library_(library), context_(appContextOf(library)), navigation_(navigation),
      updater_(updater), converter_(converter), helperClient_(makeFormatHelperClient()) {
    setWindowTitle(QStringLiteral("Velmora"));
    setMinimumSize(1100, 700);
    {
        QSettings settings;
        WindowPlacement::restore(*this, settings, QSize(1500, 1000));
    }
    // Quit from the menu ends the program without closing the window first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        // Closing the window leads here as well: closeEvent() ends the event loop, and Qt emits
        // aboutToQuit as the main loop ends. One save therefore covers both ways out.
        QSettings settings;
        WindowPlacement::save(*this, settings);
    });
    // The widgets below are created without a parent. The layouts and the stack adopt them, and
    // setCentralWidget() gives the whole tree to the window, which deletes it.
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildTabBar());
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    // Pages must be added in the order of AppTab, because the tab's number is used as the page's
    // index: sonmira 0, duplicateFinder 1, converter 2, usb 3, roadmap 4. A page added out of
    // order would open under another tab's button.
    tabs_ = new QStackedWidget;
    libraryTab_ = new LibraryTab(context_, library_);
    tabs_->addWidget(libraryTab_);
    duplicatesTab_ = new DuplicateFinderTab(context_, library_);
    tabs_->addWidget(duplicatesTab_);
    converterTab_ = new ConverterTab(converter_);
    tabs_->addWidget(converterTab_);
    connect(&libraryTab_->table(), &TrackTableView::sendToConverterRequested, this,
            [this](const std::vector<KestruneCore::Track>& tracks) {
                sendToConverter(context_.preferences, converter_, navigation_, tracks);
            });
    // The inspector sends a single track, put in a list here so that it takes the same route as a
    // selection from the table.
    connect(&libraryTab_->inspector(), &InspectorView::sendToConverterRequested, this,
            [this](const KestruneCore::Track& track) {
                sendToConverter(context_.preferences, converter_, navigation_, {track});
            });
    // A file trashed or moved by any tab is not converted from where it was.
    connect(&library_, &LibraryViewModel::tracksLeft, &converter_,
            [this](const std::set<KestruneSupport::UUID>& ids) { converter_.forgetTracks(ids); });
    USBViewModel::Environment usb;
    // The layer passed in is moved from, so usbDevices is empty after this line.
    usb.deviceLayer = usbDevices ? std::move(usbDevices) : std::make_shared<KestruneCore::UdevDeviceLayer>();
    usb.helperClient = helperClient_;
    usbTab_ = new USBTab(std::move(usb));
    tabs_->addWidget(usbTab_);
    roadmapTab_ = new RoadmapTab;
    tabs_->addWidget(roadmapTab_);
    layout->addWidget(tabs_, 1);
    // The application-wide player bar plugs in here, below the tabs.
    setCentralWidget(central);
    // A click reaches the pages by way of the model: the button group sets the selected tab, and
    // the model's signal comes back here. A tab changed from code takes the same path, which is
    // why the button is checked here too. setChecked() does not emit idClicked, so this starts no
    // second round.
    connect(&navigation_, &NavigationModel::selectedTabChanged, this, [this](AppTab tab) {
        tabs_->setCurrentIndex(static_cast<int>(tab));
        if (auto* b = tabButtons_->button(static_cast<int>(tab)))
            b->setChecked(true);
    });
    buildMenus();
    // A member rather than a child object, so the filter is removed while the window's own
    // destructor finishes, before the QWidget base goes.
    closeRequests_ = std::make_unique<CloseRequests>(*this);
}

// Defined here because the header only forward-declares CloseRequests, and unique_ptr needs the
// complete type to delete it.
MainWindow::~MainWindow() = default;

// The bar is returned without a parent, and the caller's layout takes it over. The button group
// belongs to the window and must exist before the selection handler in the constructor can run.
QWidget* MainWindow::buildTabBar() {
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(4);
    tabButtons_ = new QButtonGroup(this);
    tabButtons_->setExclusive(true);
    for (AppTab tab : kAllAppTabs) {
        auto* b = new QToolButton;
        // A lone ampersand would turn into a keyboard mnemonic.
        b->setText(appTabTitle(tab).replace("&", "&&"));
        b->setToolTip(appTabTitle(tab));
        b->setIcon(Icons::symbol(appTabSystemImage(tab)));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setCheckable(true);
        b->setAutoRaise(true);
        // The button that starts out checked follows the model, as no change signal is sent for
        // the tab selected at the start.
        b->setChecked(tab == navigation_.selectedTab());
        // This id comes back from idClicked and is cast to AppTab there, so it has to stay the
        // enum's value.
        tabButtons_->addButton(b, static_cast<int>(tab));
        // The stretch goes in just before the last button and pushes it to the right end of the
        // bar, apart from the other four.
        if (tab == AppTab::roadmap)
            row->addStretch();
        row->addWidget(b);
    }
    connect(tabButtons_, &QButtonGroup::idClicked, this,
            [this](int id) { navigation_.setSelectedTab(static_cast<AppTab>(id)); });
    return bar;
}

// Meant to be called once: each call would add another bar and connect the signals again. The
// player is held by reference and has to live as long as the window can use it.
void MainWindow::attachPlayer(PlayerEngine& player) {
    context_.player = &player;
    // Below the tabs, on every tab, while a track is loaded.
    playerBar_ = new GlobalPlayerBar(player, centralWidget());
    // The cast holds because the constructor gave the central widget a QVBoxLayout. The tabs have
    // stretch 1 and the bar has none, so the tabs take the spare height.
    static_cast<QVBoxLayout*>(centralWidget()->layout())->addWidget(playerBar_);
    libraryTab_->attachPlayer(player);
    connect(duplicatesTab_, &DuplicateFinderTab::playRequested, &player,
            [&player](const KestruneCore::Track& t) {
                // The loaded file's button pauses it, or resumes it where it stopped.
                if (player.loadedTrack() && player.loadedTrack()->id == t.id) {
                    if (player.isPlaying())
                        player.pause();
                    else
                        player.play();
                    return;
                }
                // Reached for a file other than the loaded one, or when none is loaded: it
                // replaces the loaded track and starts at once.
                player.load(t);
                player.play();
            });
    // Sends the track and the playing state together, whichever of the two signals fired, so the
    // tab does not have to combine them. With nothing loaded the id is none.
    const auto showPlayback = [this, &player] {
        duplicatesTab_->showPlayback(player.loadedTrack()
                                         ? std::optional<KestruneSupport::UUID>(player.loadedTrack()->id)
                                         : std::nullopt,
                                     player.isPlaying());
    };
    connect(&player, &PlayerEngine::loadedTrackChanged, duplicatesTab_, showPlayback);
    connect(&player, &PlayerEngine::isPlayingChanged, duplicatesTab_, showPlayback);
    // Loads without play(), unlike the play request above.
    connect(duplicatesTab_, &DuplicateFinderTab::loadInPlayerRequested, &player,
            [&player](const KestruneCore::Track& t) { player.load(t); });
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    auto* add = file->addAction(tr("Add Folder\u2026"), this, [this] {
        // Queued, so that the prompt opens from the event loop after the menu action has returned.
        QMetaObject::invokeMethod(
            this, [this] { library_.promptAddFolder(KestruneCore::SourceKind::source); },
            Qt::QueuedConnection);
    });
    add->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    file->addSeparator();
    updater_.addMenuItem(*file);
    file->addSeparator();
    // Quit is the window's close: an open sheet, which refuses to close, does not stop it.
    auto* quit = file->addAction(tr("Quit"), this, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    // Ctrl+Alt+Z, so that text fields keep Ctrl+Z for their own undo.
    auto* undo = edit->addAction(tr("Undo Last Library Action"), this, [this] { libraryUndo().run(); });
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Z));
    edit->addSeparator();
    auto* prefs = edit->addAction(tr("Preferences\u2026"), this, &MainWindow::showPreferences);
    prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    prefs->setMenuRole(QAction::PreferencesRole);

    QMenu* view = menuBar()->addMenu(tr("&View"));
    auto* logs =
        view->addAction(tr("Show Logs in File Manager"), this, [this] { library_.desktop().revealLogs(); });
    logs->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    openLastScanLog_ =
        view->addAction(tr("Open Last Scan Log"), this, [this] { library_.openLastScanLog(); });
    // The signal reports only later changes, so the first state is set by hand. Without a log from
    // a scan the item stays disabled.
    openLastScanLog_->setEnabled(library_.lastScanLogURL().has_value());
    connect(&library_, &LibraryViewModel::lastScanLogURLChanged, openLastScanLog_,
            [this] { openLastScanLog_->setEnabled(library_.lastScanLogURL().has_value()); });
    auto* debugLog = view->addAction(
        tr("Open Debug Log"), this, [this] { library_.desktop().reveal(library_.log().fileURL().string()); });
    debugLog->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    // No Help menu.
}

// The command is made on first use and kept as a child of the window. The connection sits inside
// the same branch, so repeated undos still show one notice each.
LibraryUndoCommand& MainWindow::libraryUndo() {
    if (!libraryUndo_) {
        libraryUndo_ = new LibraryUndoCommand(context_, updatingList(library_), this);
        connect(libraryUndo_, &LibraryUndoCommand::finished, this,
                [this](const QString& outcome, LibraryUndoCommand::Ending ending) {
                    using Tone = StatusBarView::Tone;
                    // An ending other than undone or nothingToUndo is shown as a warning, which
                    // also covers endings added later.
                    const Tone tone = ending == LibraryUndoCommand::Ending::undone          ? Tone::done
                                      : ending == LibraryUndoCommand::Ending::nothingToUndo ? Tone::info
                                                                                            : Tone::warning;
                    libraryTab_->statusBar().showNotice(outcome, tone);
                });
    }
    return *libraryUndo_;
}

void MainWindow::showPreferences() {
    // The window is made once and reused. With WA_DeleteOnClose off, closing it only hides it, and
    // settings_ stays valid for the next call.
    if (!settings_) {
        settings_ = new SettingsView(library_);
        settings_->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    settings_->show();
    // show() does nothing for a window that is already open, so raising and activating bring it
    // forward from behind others.
    settings_->raise();
    settings_->activateWindow();
}

// The order matters: the architecture check blocks on its message first, and a critical mismatch
// returns before telemetry starts or the helper is offered.
bool MainWindow::runStartupSequence() {
    if (auto mismatch = ArchCheck::detect()) {
        QMessageBox box(mismatch->severity == ArchCheck::Severity::critical ? QMessageBox::Critical
                                                                            : QMessageBox::Information,
                        QString(), QString::fromStdString(mismatch->title));
        box.setInformativeText(QString::fromStdString(mismatch->body));
        auto* open = box.addButton(tr("Open Download Page"), QMessageBox::AcceptRole);
        box.addButton(mismatch->severity == ArchCheck::Severity::critical ? tr("Quit")
                                                                          : tr("Continue Anyway"),
                      QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() == open)
            QDesktopServices::openUrl(QUrl(QString::fromStdString(mismatch->downloadURL)));
        // A critical mismatch ends the start whichever button was pressed, the download page
        // included. A lesser one goes on in both cases.
        if (mismatch->severity == ArchCheck::Severity::critical)
            return false;
    }
    auto& telemetry = KestruneCore::TelemetryContext::shared();
    const auto& identity = telemetry.identity();
    library_.log().log("telemetry", "install identity bootstrapped",
                       {{"install_id", identity.id},
                        {"app_version", identity.appVersion},
                        {"os_version", identity.osVersion},
                        {"hw_model", identity.hardwareModel}});
    // Registration and heartbeat run on the telemetry worker; the window never waits for them.
    telemetry.startLaunchSequence();
    offerFormatHelperApproval();
    return true;
}

void MainWindow::offerFormatHelperApproval() {
    offerFormatHelperApprovalOnce(*this, helperClient_, std::make_shared<QSettingsKeyValueStore>());
}

// The base class goes first because it settles whether the close is accepted; an ignored close
// leaves the program running. exit() ends every event loop of the thread: with a dialog's exec()
// open, loopLevel() is 2 and both loops end.
void MainWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // The event loop ends here rather than through quit(), which asks every window to close first and
    // gives up when a sheet refuses; the jobs stop as the window and the models go. Without a running
    // loop (a test driving the window) there is nothing to end.
    if (event->isAccepted() && thread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

// Qt sends a show event each time the window is shown, not just the first time, so what is called
// here has to bear being called again.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // All tabs stay built; the Roadmap's lists load when the window is first shown, not when the
    // tab is first opened.
    roadmapTab_->startFirstLoad();
    duplicatesTab_->startFirstLoad();
}

// The fields are filled by position, so a field added to AppContext needs its value at the same
// place here. A null tagWriting is passed on as it is.
AppContext appContextOf(LibraryViewModel& library, TagWritingEnvironment* tagWriting) {
    return AppContext{library.store(),
                      library.log(),
                      library.preferences(),
                      library.environment().settings,
                      library.desktop(),
                      tagWriting,
                      nullptr};
}
