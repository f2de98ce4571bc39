#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

// One running program per user. A lock file in the user's runtime folder decides which launch is
// the first, so that two launches at once cannot both believe they are; the first listens on a
// local socket beside it, and every later launch hands its command-line folders over that socket
// and ends, so that one window and one writer own the library.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `runtimeDirectory` empty: $XDG_RUNTIME_DIR (Qt's private fallback when it is not set).
    explicit SingleInstance(const QString& name, QString runtimeDirectory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first: it now listens for later launches. False when another
    // instance runs: `folders` have been handed to it (and it was asked to raise its window).
    // Throws std::runtime_error when neither works (the other instance does not answer).
    bool claimOrHandOver(const QStringList& folders);

    QString socketPath() const;

signals:
    // A later launch started; raise the window and add these folders (may be empty).
    void activated(const QStringList& folders);

private:
    void accept();

    QString directory_;
    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};
