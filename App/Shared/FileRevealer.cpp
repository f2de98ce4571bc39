#include "App/Shared/FileRevealer.h"

#include <filesystem>

#include <QDBusConnection>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/PathText.h"

using KestruneSupport::DebugLog;

bool openInDefaultProgram(const std::string& path) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
        return true;
    DebugLog::shared().log("desktop", "open: no program to open it",
                           {{"path", KestruneSupport::storedPathText(path)}});
    return false;
}

namespace {

// The fallback when no file manager shows it: the folder itself, or the one holding the file.
bool openEnclosingFolder(const std::string& path) {
    const std::filesystem::path p(path);
    std::error_code ec;
    return openInDefaultProgram((std::filesystem::is_directory(p, ec) ? p : p.parent_path()).string());
}

} // namespace

bool revealInFileManager(const std::string& path) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return openEnclosingFolder(path);
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{url.toString()} << QString();
    // Asked without waiting: a file manager that is slow to start must not freeze the window. Its
    // answer (or the bus's timeout) arrives on the GUI thread; without one the folder opens instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
        watcher->deleteLater();
        if (!watcher->isError())
            return;
        DebugLog::shared().log("desktop", "reveal: file manager did not answer, opening the folder",
                               {{"path", KestruneSupport::storedPathText(path)},
                                {"error", watcher->error().message().toStdString()}});
        if (!openEnclosingFolder(path))
            DebugLog::shared().log("desktop", "reveal: no program to open the folder either",
                                   {{"path", KestruneSupport::storedPathText(path)}});
    });
    return true;
}
