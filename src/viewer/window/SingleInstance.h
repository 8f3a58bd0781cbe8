// One viewer per user: the first start holds a lock file and listens on a
// local socket in the user's runtime folder; a later start hands its
// arguments (the link it was given) to the first one over that socket and ends.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <sys/types.h>

class QLocalSocket;

namespace orv::viewer {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The most a second start may hand over; a longer message is dropped.
    static constexpr qsizetype kMaxMessage = 4096;
    // A peer that sends nothing more within this time is dropped.
    static constexpr int kPeerTimeoutMs = 5000;

    // `folder` holds the lock and the socket; empty: the user's runtime folder.
    explicit SingleInstance(QString name, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

#ifndef Q_OS_WIN
    // Where the lock and socket live: $XDG_RUNTIME_DIR, else `tempDir`/orvanta-<uid>,
    // created private. Nothing, with `problem` told, when that folder could be
    // another user's: someone who made it first would hold the lock and
    // receive the user's links.
    static std::optional<QString> RuntimeFolder(const QString& xdgRuntimeDir, const QString& tempDir, uid_t uid,
                                                QString* problem);
    // Makes `path` a folder only `uid` may enter (mode 0700) when it is
    // missing; an existing one must be a real folder (no link), owned by
    // `uid`, and writable by no one else. Empty when so, else what is wrong.
    static QString MakePrivateFolder(const QString& path, uid_t uid);
#endif

    // False when no trustworthy folder was found: run without the single instance.
    bool usable() const { return !folder_.isEmpty(); }
    const QString& problem() const { return problem_; }

    // Takes the lock (a stale one of a dead process is taken over) and listens.
    // False when another running instance holds it.
    bool tryBecomeFirst();

    // In a later start: hands `arguments` to the running instance. Blocks for
    // at most `timeoutMs`; true when they were delivered.
    bool handOver(const QStringList& arguments, int timeoutMs = 5000) const;

    QString socketPath() const { return folder_ + '/' + name_ + QStringLiteral(".socket"); }
    QString lockPath() const { return folder_ + '/' + name_ + QStringLiteral(".lock"); }

    // The message for `arguments`, or nothing when it would pass the cap.
    static std::optional<QByteArray> Encode(const QStringList& arguments);
    static QStringList Decode(const QByteArray& message);

signals:
    // A later start's arguments (empty: it only asked to be brought forward).
    void received(const QStringList& arguments);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void onDisconnected(QLocalSocket* socket);

    QString name_;
    QString folder_;
    QString problem_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    QHash<QLocalSocket*, QByteArray> pending_;
};

} // namespace orv::viewer
