#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLocale>
#include <QTimer>

#include <cstdio>

#include <fmt/format.h>

#include "App/Converter/ConverterViewModel.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Player/PlayerEngine.h"
#include "App/Shell/AppIcon.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shell/ScreenshotScript.h"
#include "App/Shell/SingleInstance.h"
#include "App/Shared/QSettingsKeyValueStore.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneSupport/AppIdentity.h"

namespace {

// Adds folders given on a command line (this launch's or a later one's) and selects the last one
// added. False when one could not be added: the window says why (the scan state), and its caller must
// not go on as if it had been.
bool addFolderAndSelect(LibraryViewModel& library, const QStringList& folders) {
    bool added = true;
    for (const QString& folder : folders) {
        if (auto id = library.addFolder(folder.toStdString(), KestruneCore::SourceKind::source)) {
            library.setSelectedSourceID(*id);
        } else {
            fmt::print(stderr, "velmora: could not add the folder {}: {}\n", folder.toStdString(),
                       library.scanPhase().message);
            added = false;
        }
    }
    return added;
}

// The options Qt's own application reads from the command line (it takes them out before the window
// starts), known to the parser so that a launch with them is no wrong argument.
QList<QCommandLineOption> qtOwnOptions() {
    QList<QCommandLineOption> options;
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display", "style",
                             "stylesheet", "session", "qwindowgeometry", "qwindowtitle", "qwindowicon"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    for (const char* name : {"reverse", "widgetcount"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("org.velmora"));
    QApplication::setApplicationName(QString::fromLatin1(KestruneCore::kAppID));
    QApplication::setApplicationDisplayName(QString::fromLatin1(KestruneCore::kAppDisplayName));
    QApplication::setApplicationVersion(QString::fromLatin1(KestruneCore::kAppVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(KestruneCore::kAppID));

    QCommandLineParser parser;
    // Qt's own options are single-dash words ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    QCommandLineOption version({"v", "version"}, "Displays version information.");
    parser.addOption(version);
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
    parser.addOptions(qtOwnOptions());
    // The command line is read before any window system is reached, so that a wrong argument, help and
    // the version work where there is no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(arguments)) {
        fmt::print(stderr, "velmora: {}\nTry \"velmora --help\" for the options.\n",
                   parser.errorText().toStdString());
        return 2;
    }
    if (parser.isSet(version)) {
        fmt::print("{} {}\n", KestruneCore::kAppDisplayName, KestruneCore::kAppVersion);
        return 0;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        QCoreApplication console(argc, argv);
        parser.process(console); // prints and exits
    }
    QApplication app(argc, argv);
    QApplication::setWindowIcon(appIcon());

    // One program per user owns the library; a later launch hands its folder to it and ends. A
    // screenshot run is a tool of its own and quits by itself, so it takes no part.
    const QString folderArgument =
        parser.isSet(addFolder) ? QDir(parser.value(addFolder)).absolutePath() : QString();
    SingleInstance instance(QString::fromLatin1(KestruneCore::kAppID));
    if (!parser.isSet(screenshot)) {
        try {
            if (!instance.claimOrHandOver(folderArgument.isEmpty() ? QStringList()
                                                                   : QStringList{folderArgument})) {
                fmt::print(stderr, "velmora: already running; handed over to its window\n");
                return 0;
            }
        } catch (const std::exception& e) {
            fmt::print(stderr, "velmora: {}\n", e.what());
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
        [&library](const KestruneCore::Track& track) { return library.store().beatGrid(track); });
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

    // The script's steps run from the event loop until the picture is saved: it lives as long.
    ScreenshotScript script;
    bool folderRefused = false;
    QTimer::singleShot(0, &window, [&] {
        if (!window.runStartupSequence()) {
            QApplication::exit(0);
            return;
        }
        // The window is up: a damaged library is looked for now, never delaying the start.
        library.store().checkInBackground();
        // A folder that could not be added is not scanned, and neither is another in its place.
        if (!folderArgument.isEmpty())
            folderRefused = !addFolderAndSelect(library, {folderArgument});
        script.picture = parser.value(screenshot);
        script.usbSheet = parser.value(usbSheet);
        script.duplicatesFolder = parser.isSet(addDuplicatesFolder)
                                      ? QDir(parser.value(addDuplicatesFolder)).absolutePath()
                                      : QString();
        script.scan = parser.isSet(scan) && !folderRefused;
        script.selectTrack = parser.value(selectTrack);
        script.openSheet = parser.value(openSheet);
        script.convertInto = parser.value(convertInto);
        runScreenshotScript(window, library, converter, navigation, script);
    });
    const int status = app.exec();
    // Ends a web request in flight and the telemetry worker before the libraries go away.
    KestruneCore::TelemetryContext::shared().shutdown();
    // A scripted run whose folder was refused says so in its status too, after its picture.
    return status == 0 && folderRefused && parser.isSet(screenshot) ? 1 : status;
}
