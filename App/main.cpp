#include <QApplication>
#include <QLocale>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "App/Converter/ConverterViewModel.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Player/PlayerEngine.h"
#include "App/Shell/AppIcon.h"
#include "App/Shell/CommandLine.h"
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

void setApplicationIdentity() {
    QApplication::setOrganizationName(QStringLiteral("org.velmora"));
    QApplication::setApplicationName(QString::fromLatin1(KestruneSupport::kAppID));
    QApplication::setApplicationDisplayName(QString::fromLatin1(KestruneSupport::kAppDisplayName));
    QApplication::setApplicationVersion(QString::fromLatin1(KestruneSupport::kAppVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(KestruneSupport::kAppID));
}

// One program per user owns the library; a later launch hands its folder to it and ends. The exit
// status when this launch ends here.
std::optional<int> claimOrHandOver(SingleInstance& instance, const QString& folder) {
    try {
        if (!instance.claimOrHandOver(folder.isEmpty() ? QStringList() : QStringList{folder})) {
            fmt::print(stderr, "velmora: already running; handed over to its window\n");
            return 0;
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "velmora: {}\n", e.what());
        return 1;
    }
    return std::nullopt;
}

void configureTelemetry(const CommandLine& commandLine, QSettingsKeyValueStore& settings) {
    KestruneCore::TelemetryContext::Options telemetry;
    telemetry.baseURL =
        KestruneCore::TelemetryContext::resolveBaseURL(commandLine.webService().toStdString(), settings);
    telemetry.caFile = commandLine.webServiceCA().toStdString();
    telemetry.store = &settings;
    // "C" is no locale identifier; the core then names the POSIX locale itself.
    if (const QString name = QLocale::system().name(); name != QLatin1String("C"))
        telemetry.locale = name.toStdString();
    KestruneCore::TelemetryContext::configureShared(std::move(telemetry));
}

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

// A later launch raises this window and adds its folders.
void answerLaterLaunches(SingleInstance& instance, MainWindow& window, LibraryViewModel& library) {
    QObject::connect(&instance, &SingleInstance::activated, &window, [&](const QStringList& folders) {
        window.showNormal();
        window.raise();
        window.activateWindow();
        addFolderAndSelect(library, folders);
    });
}

} // namespace

int main(int argc, char** argv) {
    setApplicationIdentity();
    CommandLine commandLine;
    if (const std::optional<int> status = commandLine.read(argc, argv))
        return *status;
    QApplication app(argc, argv);
    QApplication::setWindowIcon(appIcon());

    // A screenshot run is a tool of its own and quits by itself, so it takes no part in the one
    // program per user.
    const QString folderArgument = commandLine.folder();
    SingleInstance instance(QString::fromLatin1(KestruneSupport::kAppID));
    if (!commandLine.isScreenshotRun())
        if (const std::optional<int> status = claimOrHandOver(instance, folderArgument))
            return *status;

    // The application-wide models live as long as the program, not the window.
    QSettingsKeyValueStore settings;
    configureTelemetry(commandLine, settings);
    LibraryViewModel library(LibraryViewModel::Environment::standard(settings));
    PlayerEngine player;
    player.setBeatGridSource(
        [&library](const KestruneCore::Track& track) { return library.store().beatGrid(track); });
    ConverterViewModel converter;
    NavigationModel navigation;
    UpdaterCheckCommand updater;
    std::shared_ptr<KestruneCore::DeviceLayer> usbDevices;
    if (const std::optional<QString> fixture = commandLine.usbFixture())
        usbDevices = std::make_shared<KestruneCore::SysfsTreeDeviceLayer>(fixture->toStdString());
    MainWindow window(library, navigation, updater, converter, nullptr, usbDevices);
    window.attachPlayer(player);
    if (auto tab = appTabFromString(commandLine.tab().toStdString()))
        navigation.setSelectedTab(*tab);
    window.show();
    answerLaterLaunches(instance, window, library);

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
        script = commandLine.screenshotScript(folderRefused);
        runScreenshotScript(window, library, converter, navigation, script);
    });
    const int status = app.exec();
    // Ends a web request in flight and the telemetry worker before the libraries go away.
    KestruneCore::TelemetryContext::shared().shutdown();
    // A scripted run whose folder was refused says so in its status too, after its picture.
    return status == 0 && folderRefused && commandLine.isScreenshotRun() ? 1 : status;
}
