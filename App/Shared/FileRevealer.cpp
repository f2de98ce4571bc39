#include "App/Shared/FileRevealer.h"

#include <filesystem>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include "KestruneCore/Support/DebugLog.h"

using KestruneCore::DebugLog;

bool openInDefaultProgram(const std::string& path) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
        return true;
    DebugLog::shared().log("LVM", "open: no program to open it", {{"path", path}});
    return false;
}

bool revealInFileManager(const std::string& path) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{url.toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    DebugLog::shared().log("LVM", "reveal: file manager did not answer, opening the folder",
                           {{"path", path}, {"error", reply.errorMessage().toStdString()}});
    const std::filesystem::path p(path);
    const auto folder = std::filesystem::is_directory(p) ? p : p.parent_path();
    return openInDefaultProgram(folder.string());
}
