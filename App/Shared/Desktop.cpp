/*
 * Hands a path to one of two injected launchers and turns a missing launcher or a false result
 * into a `launchFailed` message; the logs folder takes the same route once its location is known.
 */
#include "App/Shared/Desktop.h"

Desktop::Desktop(Launch reveal, Launch open, KestruneSupport::DebugLog& log, QObject* parent)
    : QObject(parent), reveal_(std::move(reveal)), open_(std::move(open)), log_(log) {}

void Desktop::reveal(const std::string& path) {
    if (!reveal_ || !reveal_(path))
        emit launchFailed(
            tr("No file manager is available to show \u201C%1\u201D.").arg(QString::fromStdString(path)));
}

void Desktop::open(const std::string& path) {
    if (!open_ || !open_(path))
        emit launchFailed(
            tr("No program is available to open \u201C%1\u201D.").arg(QString::fromStdString(path)));
}

void Desktop::revealLogs() {
    try {
        // An exception raised while finding the folder skips the launcher and its text reaches
        // both the log and the user; a launcher that returns false is reported by reveal() itself.
        reveal(KestruneSupport::DebugLog::logsDirectory().string());
    } catch (const std::exception& e) {
        log_.log("desktop", "revealLogsInFinder: no logs folder", {{"error", e.what()}});
        emit launchFailed(tr("The logs folder is not available: %1").arg(QString::fromUtf8(e.what())));
    }
}
