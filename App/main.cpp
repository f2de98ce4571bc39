#include <QApplication>
#include <QTimer>

#include "App/LibraryViewModel.h"
#include "App/MainWindow.h"
#include "App/NavigationModel.h"
#include "App/QSettingsKeyValueStore.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "KestruneCore/Support/AppIdentity.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("org.velmora"));
    QApplication::setApplicationName(QString::fromLatin1(KestruneCore::kAppID));
    QApplication::setApplicationDisplayName(QString::fromLatin1(KestruneCore::kAppDisplayName));
    QApplication::setApplicationVersion(QString::fromLatin1(KestruneCore::kAppVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(KestruneCore::kAppID));

    // The application-wide models live as long as the program, not the window.
    QSettingsKeyValueStore settings;
    LibraryViewModel library(LibraryViewModel::Environment::standard(settings));
    NavigationModel navigation;
    UpdaterCheckCommand updater;
    MainWindow window(library, navigation, updater);
    window.show();
    QTimer::singleShot(0, &window, [&window] {
        if (!window.runStartupSequence())
            QApplication::exit(0);
    });
    return app.exec();
}
