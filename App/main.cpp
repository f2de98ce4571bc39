#include <QApplication>
#include <QCommandLineParser>
#include <QDialog>
#include <QDir>
#include <QPainter>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "App/Converter/ConverterViewModel.h"
#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Player/PlayerEngine.h"
#include "App/Library/LibraryTab.h"
#include "App/Renaming/RenameFlowController.h"
#include "App/Roadmap/RoadmapTab.h"
#include "App/Tagging/BulkTagFlow.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Inspector/InspectorView.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shell/SingleInstance.h"
#include "App/Shared/QSettingsKeyValueStore.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "App/USB/USBTab.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneCore/Support/AppIdentity.h"

namespace {

// Saves the window's picture and ends the program.
// With `column`, the picture shows that widget whole beside the window (a scrolled column, such as
// the inspector, longer than the screen).
void saveScreenshot(MainWindow& window, const QString& path, QWidget* column = nullptr) {
    static bool saved = false;
    if (saved)
        return;
    saved = true;
    QPixmap picture = window.grab();
    {
        // A sheet open over the window is drawn where it hangs, below the window's top edge.
        QPainter painter(&picture);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w);
                dialog && dialog->isVisible() && dialog->window() != &window && dialog->parentWidget() &&
                dialog->parentWidget()->window() == &window)
                painter.drawPixmap((picture.width() - dialog->width()) / 2, 48, dialog->grab());
    }
    if (column) {
        const QPixmap whole = column->grab();
        QPixmap both(picture.width() + whole.width(), std::max(picture.height(), whole.height()));
        both.fill(window.palette().color(QPalette::Window));
        QPainter painter(&both);
        painter.drawPixmap(0, 0, picture);
        painter.drawPixmap(picture.width(), 0, whole);
        painter.end();
        picture = both;
    }
    const bool ok = picture.save(path);
    std::fprintf(stderr, ok ? "velmora: wrote %s\n" : "velmora: could not write %s\n", qPrintable(path));
    QApplication::exit(ok ? 0 : 1);
}

// Adds folders given on a command line (this launch's or a later one's) and selects the last.
void addFolderAndSelect(LibraryViewModel& library, const QStringList& folders) {
    for (const QString& folder : folders) {
        library.addFolder(folder.toStdString(), KestruneCore::SourceKind::source);
        for (const auto& s : library.sources())
            if (s.path == folder.toStdString())
                library.setSelectedSourceID(s.id);
    }
}

// Selects the listed track whose file has this name (nothing when the name is empty or unknown).
void selectTrackNamed(LibraryViewModel& library, const QString& name) {
    if (name.isEmpty())
        return;
    for (const auto& t : library.tracks())
        if (t.url().filename().string() == name.toStdString())
            library.setSelectedTrackID(t.id);
}

bool asksOnlyForHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help" || a == "--help-all" || a == "-?" || a == "-v" || a == "--version")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("org.velmora"));
    QApplication::setApplicationName(QString::fromLatin1(KestruneCore::kAppID));
    QApplication::setApplicationDisplayName(QString::fromLatin1(KestruneCore::kAppDisplayName));
    QApplication::setApplicationVersion(QString::fromLatin1(KestruneCore::kAppVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(KestruneCore::kAppID));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption addFolder("add-folder", "Add this music folder to the library at start-up.", "folder");
    QCommandLineOption scan("scan", "Scan the selected folder at start-up.");
    QCommandLineOption screenshot("screenshot", "Save a picture of the window (after the scan) and quit.",
                                  "png");
    QCommandLineOption webService("web-service", "Talk to the web service at this https address.", "url");
    QCommandLineOption webServiceCA(
        "web-service-ca", "Trust only this certificate authority for the web service (tests).", "file");
    QCommandLineOption showTab("show-tab", "Open this tab at start-up (sonmira, roadmap, ...).", "tab");
    QCommandLineOption selectTrack("select-track", "Select the track with this file name after the scan.",
                                   "name");
    QCommandLineOption openSheet("open-sheet", "After the scan, open this library sheet (bulk-tags, rename).",
                                 "sheet");
    QCommandLineOption usbFixture(
        "usb-fixture", "Read USB drives from this folder laid out like sysfs and the udev database (tests).",
        "dir");
    QCommandLineOption usbSheet(
        "usb-sheet", "With --screenshot of the usb tab: audit, then open fix, format or approval.", "sheet");
    QCommandLineOption addDuplicatesFolder(
        "add-duplicates-folder", "Add this folder to the Duplicates tab and scan it at start-up.", "folder");
    QCommandLineOption convertInto(
        "convert-into",
        "After the scan, send every listed track to the Converter and convert into this folder.", "folder");
    parser.addOptions({addFolder, scan, screenshot, webService, webServiceCA, showTab, selectTrack, openSheet,
                       usbFixture, usbSheet, addDuplicatesFolder, convertInto});
    // Help and the version are printed without a window, so they work where there is no display.
    if (asksOnlyForHelpOrVersion(argc, argv)) {
        QCoreApplication console(argc, argv);
        parser.process(console); // prints and exits
    }
    QApplication app(argc, argv);
    parser.process(app);

    // One program per user owns the library; a later launch hands its folder to it and ends. A
    // screenshot run is a tool of its own and quits by itself, so it takes no part.
    const QString folderArgument =
        parser.isSet(addFolder) ? QDir(parser.value(addFolder)).absolutePath() : QString();
    SingleInstance instance(QString::fromLatin1(KestruneCore::kAppID));
    if (!parser.isSet(screenshot)) {
        try {
            if (!instance.claimOrHandOver(folderArgument.isEmpty() ? QStringList()
                                                                   : QStringList{folderArgument})) {
                std::fprintf(stderr, "velmora: already running; handed over to its window\n");
                return 0;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora: %s\n", e.what());
            return 1;
        }
    }

    // The application-wide models live as long as the program, not the window.
    QSettingsKeyValueStore settings;
    {
        KestruneCore::TelemetryContext::Options telemetry;
        telemetry.baseURL =
            KestruneCore::TelemetryContext::resolveBaseURL(parser.value(webService).toStdString(), settings);
        telemetry.caFile = parser.value(webServiceCA).toStdString();
        telemetry.store = &settings;
        // "C" is no locale identifier; the core then names the POSIX locale itself.
        if (const QString name = QLocale::system().name(); name != QLatin1String("C"))
            telemetry.locale = name.toStdString();
        KestruneCore::TelemetryContext::configureShared(std::move(telemetry));
    }
    LibraryViewModel library(LibraryViewModel::Environment::standard(settings));
    PlayerEngine player;
    player.setBeatGridSource(
        [&library](const KestruneCore::Track& track) { return library.beatGrid(track); });
    ConverterViewModel converter;
    NavigationModel navigation;
    UpdaterCheckCommand updater;
    std::shared_ptr<KestruneCore::DeviceLayer> usbDevices;
    if (parser.isSet(usbFixture))
        usbDevices =
            std::make_shared<KestruneCore::SysfsTreeDeviceLayer>(parser.value(usbFixture).toStdString());
    MainWindow window(library, navigation, updater, converter, nullptr, usbDevices);
    window.attachPlayer(player);
    if (auto tab = appTabFromString(parser.value(showTab).toStdString()))
        navigation.setSelectedTab(*tab);
    window.show();
    QObject::connect(&instance, &SingleInstance::activated, &window, [&](const QStringList& folders) {
        window.showNormal();
        window.raise();
        window.activateWindow();
        addFolderAndSelect(library, folders);
    });

    QTimer::singleShot(0, &window, [&] {
        if (!window.runStartupSequence()) {
            QApplication::exit(0);
            return;
        }
        // The window is up: a damaged library is looked for now, never delaying the start.
        library.checkLibraryInBackground();
        if (!folderArgument.isEmpty())
            addFolderAndSelect(library, {folderArgument});
        const QString shot = parser.value(screenshot);
        if (!shot.isEmpty() && navigation.selectedTab() == AppTab::usb) {
            // The enumerator lists the drives on its own thread first.
            QTimer::singleShot(500, &window, [&, shot] {
                window.usbTab().stageForPicture(parser.value(usbSheet),
                                                [&, shot] { saveScreenshot(window, shot); });
            });
            QTimer::singleShot(20000, &window, [&, shot] { saveScreenshot(window, shot); });
        } else if (!shot.isEmpty() && navigation.selectedTab() == AppTab::roadmap) {
            // The picture waits for both lists (the tab's first load runs when the window shows).
            QObject::connect(
                &window.roadmapTab().viewModel(), &RoadmapViewModel::refreshAllFinished, &window,
                [&, shot] { QTimer::singleShot(300, &window, [&, shot] { saveScreenshot(window, shot); }); });
            QTimer::singleShot(20000, &window, [&, shot] { saveScreenshot(window, shot); });
        } else if (parser.isSet(addDuplicatesFolder)) {
            // The tab's first refresh runs as the window shows; the scan of the folder follows it.
            library.addFolder(QDir(parser.value(addDuplicatesFolder)).absolutePath().toStdString(),
                              KestruneCore::SourceKind::duplicateSource);
            auto* duplicates = window.duplicatesTab().viewModel();
            auto scanned = std::make_shared<bool>(false);
            QObject::connect(
                duplicates, &DuplicateFinderViewModel::busyChanged, &window, [&, duplicates, scanned, shot] {
                    if (duplicates->busy())
                        return;
                    if (!*scanned) {
                        *scanned = duplicates->rescanAll();
                    } else if (!shot.isEmpty()) {
                        QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
                    }
                });
            if (!duplicates->busy())
                *scanned = duplicates->rescanAll();
        } else if (parser.isSet(scan) && library.selectedSourceID()) {
            const QString sheet = parser.value(openSheet);
            const QString into = parser.value(convertInto);
            if (!into.isEmpty() && !shot.isEmpty())
                QObject::connect(&converter, &ConverterViewModel::runStateChanged, &window, [&, shot] {
                    if (!converter.isRunning())
                        QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
                });
            if (!shot.isEmpty() || !sheet.isEmpty() || !into.isEmpty())
                QObject::connect(
                    &library, &LibraryViewModel::scanStateChanged, &window, [&, shot, sheet, into] {
                        const auto kind = library.scanPhase().kind;
                        if (kind != ScanPhase::Kind::completed && kind != ScanPhase::Kind::cancelled)
                            return;
                        if (!into.isEmpty()) {
                            if (converter.isRunning() || converter.isPlanning() || !converter.queue().empty())
                                return;
                            // The tracks are planned off the GUI thread; the run starts when that is done.
                            auto planned = std::make_shared<QMetaObject::Connection>();
                            *planned = QObject::connect(
                                &converter, &ConverterViewModel::planningChanged, &window,
                                [&, shot, planned] {
                                    if (converter.isPlanning())
                                        return;
                                    QObject::disconnect(*planned);
                                    converter.runAll();
                                    if (!converter.isRunning() && !shot.isEmpty()) // nothing to convert
                                        QTimer::singleShot(800, &window,
                                                           [&, shot] { saveScreenshot(window, shot); });
                                });
                            converter.setOutputFolderURL(QDir(into).absolutePath().toStdString());
                            sendToConverter(library, converter, navigation, library.tracks());
                            if (!converter.isPlanning()) { // no tracks
                                QObject::disconnect(*planned);
                                if (!shot.isEmpty())
                                    QTimer::singleShot(800, &window,
                                                       [&, shot] { saveScreenshot(window, shot); });
                            }
                            return;
                        }
                        selectTrackNamed(library, parser.value(selectTrack));
                        // A selected track's artwork, tags and waveform are read in the background first.
                        const bool selected = parser.isSet(selectTrack);
                        auto save = [&window, shot, selected] {
                            if (!shot.isEmpty())
                                QTimer::singleShot(selected ? 2500 : 800, &window, [&window, shot, selected] {
                                    saveScreenshot(window, shot,
                                                   selected ? window.libraryTab().inspector().detail()
                                                            : nullptr);
                                });
                        };
                        LibraryTab& tab = window.libraryTab();
                        if (sheet == "bulk-tags") {
                            QObject::connect(&tab.bulkTagFlow(), &BulkTagFlow::phaseChanged, &window,
                                             [&tab, save] {
                                                 if (tab.bulkTagFlow().phase() == BulkTagFlow::Phase::review)
                                                     save();
                                             });
                            tab.bulkTagFlow().prepareBulkReview();
                        } else if (sheet == "rename") {
                            QObject::connect(&tab.renameFlow(), &RenameFlowController::flowChanged, &window,
                                             [&tab, save] {
                                                 if (tab.renameFlow().reviewSheet())
                                                     save();
                                             });
                            tab.renameFlow().startRenameFlow();
                        } else {
                            save();
                        }
                    });
            library.scanSelectedSource(false);
        } else if (!shot.isEmpty()) {
            QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
        }
    });
    const int status = app.exec();
    // Ends a web request in flight and the telemetry worker before the libraries go away.
    KestruneCore::TelemetryContext::shared().shutdown();
    return status;
}
