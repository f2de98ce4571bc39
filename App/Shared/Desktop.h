#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QString>

#include "KestruneSupport/DebugLog.h"

// The desktop's programs: the file manager that shows a file or folder and the default program
// that opens a file. Where the desktop has none, `launchFailed` says so instead of nothing
// happening.
class Desktop : public QObject {
    Q_OBJECT
public:
    // Each returns false when the desktop has no program for the path; none: nothing is available.
    using Launch = std::function<bool(const std::string& path)>;

    Desktop(Launch reveal, Launch open, KestruneSupport::DebugLog& log, QObject* parent = nullptr);

    void reveal(const std::string& path);
    void open(const std::string& path);
    void revealLogs();

signals:
    // A file or folder could not be shown or opened; the message is for the user.
    void launchFailed(const QString& message);

private:
    Launch reveal_;
    Launch open_;
    KestruneSupport::DebugLog& log_;
};
