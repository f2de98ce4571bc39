/*
 * A lock file decides whether this process is the first; it then either listens on a local socket
 * or sends its folders to the process that does. The message is one line of JSON and the answer
 * one line, "ok". The first instance answers from its event loop, so that loop must be running
 * before a later launch can finish.
 */
#include "App/Shell/SingleInstance.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <stdexcept>

namespace {

constexpr int kWaitMilliseconds = 3000;
// With the 100 ms pause after each, twenty attempts that are refused at once take about two
// seconds.
constexpr int kConnectAttempts = 20;

} // namespace

SingleInstance::SingleInstance(const QString& name, QString runtimeDirectory, QObject* parent)
    : QObject(parent), directory_(std::move(runtimeDirectory)), name_(name) {
    if (directory_.isEmpty())
        directory_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Only this user may connect: the socket's mode follows the server's option.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
    server_.close();
}

QString SingleInstance::socketPath() const {
    return QDir(directory_).filePath(name_ + ".socket");
}

bool SingleInstance::claimOrHandOver(const QStringList& folders) {
    QDir().mkpath(directory_);
    lock_ = std::make_unique<QLockFile>(QDir(directory_).filePath(name_ + ".lock"));
    // A lock left by a program that died is taken over (QLockFile checks that its process is gone).
    if (lock_->tryLock(0)) {
        // Allowed only while the lock is held, or it would take away a running instance's socket.
        QLocalServer::removeServer(socketPath()); // a socket file left by a program that died
        if (!server_.listen(socketPath()))
            throw std::runtime_error("Cannot listen for later launches at " + socketPath().toStdString() +
                                     ": " + server_.errorString().toStdString());
        return true;
    }
    lock_.reset();
    // Compact JSON holds no line break, so the newline marks the end of the message for the
    // reader.
    const QByteArray message =
        QJsonDocument(QJsonArray::fromStringList(folders)).toJson(QJsonDocument::Compact) + '\n';
    // The first instance may hold the lock a moment before it listens.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(kWaitMilliseconds)) {
            QThread::msleep(100);
            continue;
        }
        socket.write(message);
        if (socket.waitForBytesWritten(kWaitMilliseconds) && socket.waitForReadyRead(kWaitMilliseconds) &&
            socket.readLine().trimmed() == "ok")
            return false;
        // Once connected, the folders may have been taken even without an answer, so they are not
        // sent again.
        break;
    }
    throw std::runtime_error("Another instance is running but does not answer at " +
                             socketPath().toStdString());
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only part of the line has come; the next readyRead tries again.
            if (!socket->canReadLine())
                return;
            const QJsonDocument document = QJsonDocument::fromJson(socket->readLine());
            QStringList folders;
            for (const auto& value : document.array())
                if (value.isString())
                    folders << value.toString();
            // Answered before the signal, so the later launch need not wait for what the slots do.
            socket->write("ok\n");
            socket->flush();
            emit activated(folders);
        });
    }
}
