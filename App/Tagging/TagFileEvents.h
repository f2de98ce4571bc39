#pragma once

#include <filesystem>

#include <QByteArray>
#include <QObject>

// Tells the views that show a file's tags that they changed behind them (an undo, a bulk write),
// so that they read the file again instead of showing what it held before. Window thread only.
class TagFileEvents : public QObject {
    Q_OBJECT
public:
    static TagFileEvents& shared();

    void announce(const std::filesystem::path& file);

signals:
    // The file's path as its bytes.
    void tagsChanged(const QByteArray& path);
};
