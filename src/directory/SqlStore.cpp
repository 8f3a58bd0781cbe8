#include "SqlStore.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <atomic>

namespace orv::directory {
namespace {

const QString kColumns = QStringLiteral(
    "id, public_id, server, camera, ip, users, status, source, created, updated, verified, next_probe, failures");

Entry ReadEntry(const QSqlQuery& q)
{
    Entry e;
    e.id = q.value(0).toString();
    e.publicId = q.value(1).toString();
    e.server = q.value(2).toString();
    e.camera = q.value(3).toString();
    e.ip = q.value(4).toString();
    e.users = q.value(5).toString();
    e.status = q.value(6).toString();
    e.source = q.value(7).toString();
    e.created = q.value(8).toLongLong();
    e.updated = q.value(9).toLongLong();
    e.verified = q.value(10).toLongLong();
    e.nextProbe = q.value(11).toLongLong();
    e.failures = q.value(12).toInt();
    return e;
}

QString NewConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("orvanta-directory-%1").arg(counter++);
}

} // namespace

SqlStore::SqlStore(QString database) : connection_(NewConnectionName()), database_(std::move(database)) {}

SqlStore::~SqlStore()
{
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

QString SqlStore::DefaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/orvanta/directory.sqlite");
}

void SqlStore::fail(const QString& what, const QString& detail)
{
    error_ = what + QStringLiteral(": ") + detail;
}

bool SqlStore::exec(const QString& statement)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(statement)) {
        fail(statement.left(40), q.lastError().text());
        return false;
    }
    return true;
}

bool SqlStore::open()
{
    const bool isUrl = database_.startsWith(QStringLiteral("postgresql://")) ||
                       database_.startsWith(QStringLiteral("postgres://"));
    postgres_ = isUrl;
    if (postgres_) {
        const QUrl url(database_);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
        const QUrlQuery query(url);
        db.setHostName(query.hasQueryItem(QStringLiteral("host")) ? query.queryItemValue(QStringLiteral("host"))
                                                                    : url.host());
        if (url.port() > 0)
            db.setPort(url.port());
        db.setUserName(url.userName());
        db.setPassword(url.password());
        db.setDatabaseName(url.path().mid(1));
        if (!db.open()) {
            fail(QStringLiteral("PostgreSQL"), db.lastError().text());
            return false;
        }
    } else {
        QString path = database_;
        if (path.startsWith(QStringLiteral("sqlite:")))
            path = path.mid(7);
        if (path.isEmpty())
            path = DefaultPath();
        if (path != QStringLiteral(":memory:"))
            QDir().mkpath(QFileInfo(path).absolutePath());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
        db.setDatabaseName(path);
        // Front-ends and the verifier may write at once: wait for the lock.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) {
            fail(path, db.lastError().text());
            return false;
        }
        if (!exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
            return false;
    }
    return exec(QStringLiteral("CREATE TABLE IF NOT EXISTS servers ("
                               "id TEXT PRIMARY KEY, public_id TEXT NOT NULL, server TEXT NOT NULL, "
                               "camera TEXT NOT NULL, ip TEXT NOT NULL, users TEXT NOT NULL, status TEXT NOT NULL, "
                               "source TEXT NOT NULL, created BIGINT NOT NULL, updated BIGINT NOT NULL, "
                               "verified BIGINT NOT NULL, next_probe BIGINT NOT NULL, failures INTEGER NOT NULL)")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS servers_source ON servers (source)")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS servers_next_probe ON servers (next_probe)")) &&
           exec(QStringLiteral("CREATE TABLE IF NOT EXISTS requests ("
                               "source TEXT PRIMARY KEY, second BIGINT NOT NULL, hits INTEGER NOT NULL)"));
}

std::optional<std::optional<Entry>> SqlStore::find(const QString& id)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM servers WHERE id = ?"));
    q.addBindValue(id);
    if (!q.exec()) {
        fail(QStringLiteral("find"), q.lastError().text());
        return std::nullopt;
    }
    if (!q.next())
        return std::optional<Entry>();
    return std::optional<Entry>(ReadEntry(q));
}

bool SqlStore::save(const Entry& e)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("INSERT INTO servers (") + kColumns +
              QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT (id) DO UPDATE SET public_id = excluded.public_id, "
                             "server = excluded.server, camera = excluded.camera, ip = excluded.ip, "
                             "users = excluded.users, status = excluded.status, source = excluded.source, "
                             "created = excluded.created, updated = excluded.updated, "
                             "verified = excluded.verified, next_probe = excluded.next_probe, "
                             "failures = excluded.failures"));
    for (const QVariant& v : {QVariant(e.id), QVariant(e.publicId), QVariant(e.server), QVariant(e.camera),
                              QVariant(e.ip), QVariant(e.users), QVariant(e.status), QVariant(e.source),
                              QVariant(e.created), QVariant(e.updated), QVariant(e.verified), QVariant(e.nextProbe),
                              QVariant(e.failures)})
        q.addBindValue(v);
    if (!q.exec()) {
        fail(QStringLiteral("save"), q.lastError().text());
        return false;
    }
    return true;
}

std::optional<int> SqlStore::countBySource(const QString& source)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM servers WHERE source = ?"));
    q.addBindValue(source);
    if (!q.exec() || !q.next()) {
        fail(QStringLiteral("count"), q.lastError().text());
        return std::nullopt;
    }
    return q.value(0).toInt();
}

std::optional<int> SqlStore::removeByAddress(const QString& ip, const QString& source)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("DELETE FROM servers WHERE ip = ? AND source = ?"));
    q.addBindValue(ip);
    q.addBindValue(source);
    if (!q.exec()) {
        fail(QStringLiteral("delete"), q.lastError().text());
        return std::nullopt;
    }
    return q.numRowsAffected();
}

bool SqlStore::remove(const QString& id, const QString& ip)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("DELETE FROM servers WHERE id = ? AND ip = ?"));
    q.addBindValue(id);
    q.addBindValue(ip);
    if (!q.exec()) {
        fail(QStringLiteral("remove"), q.lastError().text());
        return false;
    }
    return true;
}

std::optional<std::vector<Entry>> SqlStore::listed()
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT ") + kColumns +
                QStringLiteral(" FROM servers WHERE verified > 0 ORDER BY created, id"))) {
        fail(QStringLiteral("list"), q.lastError().text());
        return std::nullopt;
    }
    std::vector<Entry> entries;
    while (q.next())
        entries.push_back(ReadEntry(q));
    return entries;
}

std::optional<std::vector<Entry>> SqlStore::due(qint64 now, qint64 staleBefore, int limit)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT ") + kColumns +
              QStringLiteral(" FROM servers WHERE next_probe <= ? OR (verified = 0 AND created <= ?) "
                             "ORDER BY next_probe LIMIT ?"));
    q.addBindValue(now);
    q.addBindValue(staleBefore);
    q.addBindValue(limit);
    if (!q.exec()) {
        fail(QStringLiteral("due"), q.lastError().text());
        return std::nullopt;
    }
    std::vector<Entry> entries;
    while (q.next())
        entries.push_back(ReadEntry(q));
    return entries;
}

bool SqlStore::recordProbe(const QString& id, const QString& ip, qint64 verified, int failures, qint64 nextProbe)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("UPDATE servers SET verified = ?, failures = ?, next_probe = ? WHERE id = ? AND ip = ?"));
    q.addBindValue(verified);
    q.addBindValue(failures);
    q.addBindValue(nextProbe);
    q.addBindValue(id);
    q.addBindValue(ip);
    if (!q.exec()) {
        fail(QStringLiteral("probe"), q.lastError().text());
        return false;
    }
    return true;
}

std::optional<int> SqlStore::countRequest(const QString& source, qint64 second)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("INSERT INTO requests (source, second, hits) VALUES (?, ?, 1) "
                             "ON CONFLICT (source) DO UPDATE SET "
                             "hits = CASE WHEN requests.second = excluded.second THEN requests.hits + 1 ELSE 1 END, "
                             "second = excluded.second RETURNING hits"));
    q.addBindValue(source);
    q.addBindValue(second);
    if (!q.exec() || !q.next()) {
        fail(QStringLiteral("rate"), q.lastError().text());
        return std::nullopt;
    }
    return q.value(0).toInt();
}

bool SqlStore::clear()
{
    return exec(QStringLiteral("DELETE FROM servers")) && exec(QStringLiteral("DELETE FROM requests"));
}

} // namespace orv::directory
