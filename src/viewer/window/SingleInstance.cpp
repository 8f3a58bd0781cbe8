#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace orv::viewer {

#ifndef Q_OS_WIN
std::optional<QString> SingleInstance::RuntimeFolder(const QString& xdgRuntimeDir, const QString& tempDir, uid_t uid,
                                                    QString* problem)
{
    // The desktop's own folder is the user's alone by definition.
    if (!xdgRuntimeDir.isEmpty() && QDir(xdgRuntimeDir).exists())
        return xdgRuntimeDir;
    const QString folder = tempDir + QStringLiteral("/orvanta-%1").arg(uid);
    const QString wrong = MakePrivateFolder(folder, uid);
    if (!wrong.isEmpty()) {
        if (problem != nullptr)
            *problem = wrong;
        return std::nullopt;
    }
    return folder;
}

QString SingleInstance::MakePrivateFolder(const QString& path, uid_t uid)
{
    const QByteArray native = QFile::encodeName(path);
    // Made here with its mode at once: there is no moment in which another
    // user could step in.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(path);
    if (info.st_uid != uid)
        return QStringLiteral("%1 belongs to another user").arg(path);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("%1 is writable by other users").arg(path);
    return {};
}
#endif

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent), name_(std::move(name)), folder_(std::move(folder))
{
    if (folder_.isEmpty()) {
#ifdef Q_OS_WIN
        // The temporary folder is the user's own; the socket becomes a named
        // pipe named after its path, so it is the user's own too.
        folder_ = QDir::tempPath() + QStringLiteral("/orvanta");
        QDir().mkpath(folder_);
#else
        folder_ = RuntimeFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(), ::getuid(), &problem_)
                      .value_or(QString());
#endif
    }
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance()
{
    server_.close();
    if (lock_)
        lock_->unlock();
}

bool SingleInstance::tryBecomeFirst()
{
    if (folder_.isEmpty())
        return true; // alone by assumption: there is no safe place to meet
    auto lock = std::make_unique<QLockFile>(lockPath());
    lock->setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!lock->tryLock(0))
        return false;
    lock_ = std::move(lock);
    // A socket left by a viewer that died is ours to replace.
    QLocalServer::removeServer(socketPath());
    server_.listen(socketPath());
    return true;
}

std::optional<QByteArray> SingleInstance::Encode(const QStringList& arguments)
{
    QByteArray message;
    for (const QString& argument : arguments) {
        if (argument.contains('\n'))
            continue; // cannot stand in a line; no link holds one
        message += argument.toUtf8() + '\n';
    }
    if (message.size() > kMaxMessage)
        return std::nullopt;
    return message;
}

QStringList SingleInstance::Decode(const QByteArray& message)
{
    QStringList arguments;
    for (const QByteArray& line : message.split('\n'))
        if (!line.isEmpty())
            arguments << QString::fromUtf8(line);
    return arguments;
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const
{
    // A link too long for the message still brings the running viewer forward.
    const QByteArray message = Encode(arguments).value_or(QByteArray());
    QDeadlineTimer deadline(timeoutMs);
    // The first start may hold the lock a moment before it listens.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            QThread::msleep(50);
            continue;
        }
        socket.write(message);
        while (socket.bytesToWrite() > 0 && !deadline.hasExpired())
            if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
                break;
        const bool written = socket.bytesToWrite() == 0;
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(1000);
        return written;
    }
    return false;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        pending_.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
        QTimer::singleShot(kPeerTimeoutMs, socket, [this, socket] {
            pending_.remove(socket);
            socket->abort();
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void SingleInstance::onReadyRead(QLocalSocket* socket)
{
    auto it = pending_.find(socket);
    if (it == pending_.end())
        return;
    it->append(socket->read(kMaxMessage + 1 - it->size()));
    if (it->size() > kMaxMessage) {
        // Past the cap: not a viewer's message.
        pending_.erase(it);
        socket->abort();
        socket->deleteLater();
    }
}

void SingleInstance::onDisconnected(QLocalSocket* socket)
{
    if (!pending_.contains(socket))
        return;
    onReadyRead(socket);
    const auto it = pending_.find(socket);
    if (it == pending_.end())
        return;
    const QByteArray message = *it;
    pending_.erase(it);
    socket->deleteLater();
    emit received(Decode(message));
}

} // namespace orv::viewer
