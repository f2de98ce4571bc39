#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLocale>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "App/Library/LibraryViewModel.h"
#include "App/Roadmap/RoadmapTab.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shared/QSettingsKeyValueStore.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneCore/Support/AppIdentity.h"

namespace {

// Saves the window's picture and ends the program.
void saveScreenshot(MainWindow& window, const QString& path) {
    static bool saved = false;
    if (saved)
        return;
    saved = true;
    const bool ok = window.grab().save(path);
    std::fprintf(stderr, ok ? "velmora: wrote %s\n" : "velmora: could not write %s\n", qPrintable(path));
    QApplication::exit(ok ? 0 : 1);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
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
    parser.addOptions({addFolder, scan, screenshot, webService, webServiceCA, showTab});
    parser.process(app);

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
    NavigationModel navigation;
    UpdaterCheckCommand updater;
    MainWindow window(library, navigation, updater);
    if (auto tab = appTabFromString(parser.value(showTab).toStdString()))
        navigation.setSelectedTab(*tab);
    window.show();

    QTimer::singleShot(0, &window, [&] {
        if (!window.runStartupSequence()) {
            QApplication::exit(0);
            return;
        }
        if (parser.isSet(addFolder)) {
            const QString folder = QDir(parser.value(addFolder)).absolutePath();
            library.addFolder(folder.toStdString(), KestruneCore::SourceKind::source);
            for (const auto& s : library.sources())
                if (s.path == folder.toStdString())
                    library.setSelectedSourceID(s.id);
        }
        const QString shot = parser.value(screenshot);
        if (!shot.isEmpty() && navigation.selectedTab() == AppTab::roadmap) {
            // The picture waits for both lists (the tab's first load runs when the window shows).
            QObject::connect(
                &window.roadmapTab().viewModel(), &RoadmapViewModel::refreshAllFinished, &window,
                [&, shot] { QTimer::singleShot(300, &window, [&, shot] { saveScreenshot(window, shot); }); });
            QTimer::singleShot(20000, &window, [&, shot] { saveScreenshot(window, shot); });
        } else if (parser.isSet(scan) && library.selectedSourceID()) {
            if (!shot.isEmpty())
                QObject::connect(&library, &LibraryViewModel::scanStateChanged, &window, [&, shot] {
                    const auto kind = library.scanPhase().kind;
                    if (kind == ScanPhase::Kind::completed || kind == ScanPhase::Kind::cancelled)
                        QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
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
