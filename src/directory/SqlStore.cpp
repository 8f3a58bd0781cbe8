#include "SqlStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/socket.h>
#endif

namespace orv::directory {
namespace {

const QString kColumns = QStringLiteral("id, public_id, server, camera, ip, users, status, source, created, updated, "
                                        "verified, next_probe, failures, prefix, target, matches");

constexpr qint64 kFirstBackoffMs = 500;
constexpr qint64 kLastBackoffMs = 30000;

qint64 SteadyMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

// Another process holds SQLite's lock (SQLITE_BUSY, SQLITE_LOCKED).
bool Busy(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    return code == u"5" || code == u"6" || code.startsWith(u"5 ") || code.startsWith(u"6 ");
}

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
    e.prefix = q.value(13).toString();
    e.target = q.value(14).toString();
    e.matches = ParseMatches(q.value(15).toString().toUtf8());
    return e;
}

// Every row of a statement that ran; nothing when rows were lost on the way (no partial list).
std::optional<std::vector<Entry>> ReadAll(QSqlQuery& q)
{
    std::vector<Entry> entries;
    while (q.next())
        entries.push_back(ReadEntry(q));
    if (q.lastError().isValid())
        return std::nullopt;
    return entries;
}

// Values for a prepared statement's placeholders, in order.
void Bind(QSqlQuery& q, std::initializer_list<QVariant> values)
{
    int at = 0;
    for (const QVariant& value : values)
        q.bindValue(at++, value);
}

// Never NULL: a null QString binds as one.
QVariant StoredMatches(const Entry& e)
{
    QString text = QString::fromUtf8(MatchesText(e.matches));
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

// libpq's socket of a QPSQL connection; -1 when it cannot be had. PQsocket
// comes from the libpq the driver plugin loaded: nothing to build against,
// and no dependency of a directory that never uses PostgreSQL.
int PostgresSocket(const QSqlDatabase& db)
{
#ifndef _WIN32
    using Socket = int (*)(const void*);
    static std::atomic<Socket> pqSocket{nullptr};
    Socket socket = pqSocket.load();
    if (!socket) {
        if (void* libpq = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD))
            socket = reinterpret_cast<Socket>(dlsym(libpq, "PQsocket"));
        pqSocket = socket;
    }
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // PGconn is a typedef of struct pg_conn: Qt names the type either way.
    if (!socket || !handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return -1;
    const void* conn = *static_cast<void* const*>(handle.constData());
    return conn ? socket(conn) : -1;
#else
    (void)db;
    return -1;
#endif
}

QString NewConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("orvanta-directory-%1").arg(counter++);
}

} // namespace

// Cuts the connection of a call that waits past its time. libpq has no
// timeout of its own for an answer, and a stopped server never sends one;
// a shut-down socket ends the wait at once with an error, and the call fails.
class CallWatch {
public:
    CallWatch() : thread_([this] { run(); }) {}
    ~CallWatch()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void arm(int fd, std::chrono::milliseconds limit)
    {
        {
            std::lock_guard lock(mutex_);
            fd_ = fd;
            deadline_ = std::chrono::steady_clock::now() + limit;
            fired_ = false;
        }
        wake_.notify_all();
    }

    // True when the time ran out. The socket is left alone from here on, so
    // the caller may close it.
    bool disarm()
    {
        std::lock_guard lock(mutex_);
        fd_ = -1;
        return fired_;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (fd_ < 0) {
                wake_.wait(lock);
            } else if (std::chrono::steady_clock::now() >= deadline_) {
#ifndef _WIN32
                ::shutdown(fd_, SHUT_RDWR);
#endif
                fired_ = true;
                fd_ = -1;
            } else {
                wake_.wait_until(lock, deadline_);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    bool fired_ = false;
    bool stop_ = false;
    std::thread thread_;
};

SqlStore::SqlStore(QString database) : connection_(NewConnectionName()), database_(std::move(database)) {}

SqlStore::~SqlStore()
{
    if (!added_)
        return;
    statements_.clear();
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

bool SqlStore::first(QSqlQuery& q, const char* what)
{
    ran_ = true;
    if (readFault_ && readFault_(what))
        return false;
    return q.next();
}

bool SqlStore::exec(const QString& statement)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(statement)) {
        busy_ = Busy(q.lastError());
        fail(statement.left(40), q.lastError().text());
        return false;
    }
    return true;
}

bool SqlStore::transaction(const QString& statement)
{
    if (postgres_) // PostgreSQL prepares no transaction statements
        return exec(statement);
    QSqlError error;
    QSqlQuery* q = prepared(statement, &error);
    const bool done = q && q->exec();
    if (!done) {
        if (q)
            error = q->lastError();
        busy_ = Busy(error);
        fail(statement, error.text());
    }
    if (q)
        q->finish();
    return done;
}

bool SqlStore::open()
{
    postgres_ = database_.startsWith(QStringLiteral("postgresql://")) ||
                database_.startsWith(QStringLiteral("postgres://"));
    if (!added_) {
        added_ = true;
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
            // A server that is away must not hold the caller for long (2 s is
            // libpq's shortest); keepalives find a peer that vanished while the
            // connection was idle, and the user timeout one that stopped taking data.
            db.setConnectOptions(QStringLiteral("connect_timeout=2;keepalives=1;keepalives_idle=10;"
                                                "keepalives_interval=2;keepalives_count=3;tcp_user_timeout=%1")
                                     .arg(kPostgresCallMs));
            watch_ = std::make_unique<CallWatch>();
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
            // Front-ends and the verifier may write at once: wait a moment for the lock, never seconds.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyMs));
        }
    }
    if (connect())
        return true;
    // PostgreSQL may come later: calls fail meanwhile, and connect again as it allows.
    return postgres_ && QSqlDatabase::database(connection_, false).isValid();
}

bool SqlStore::connect()
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.isValid()) {
        fail(QStringLiteral("database"), QStringLiteral("no driver for it"));
        return false;
    }
    disconnect();
    if (db.open()) {
        watch();
        busy_ = false;
        bool prepared = prepareSchema();
        // Front-ends starting together on a new SQLite file: one waits out
        // the other's schema (turning on WAL does not wait by itself).
        for (int i = 0; !prepared && !postgres_ && busy_ && i < 5; ++i) {
            busy_ = false;
            prepared = prepareSchema();
        }
        if (unwatch())
            connected_ = prepared;
        else
            fail(QStringLiteral("PostgreSQL"), QStringLiteral("no answer within %1 ms").arg(kPostgresCallMs));
    }
    if (connected_) {
        backoffMs_ = 0;
        return true;
    }
    if (!db.isOpen())
        fail(postgres_ ? QStringLiteral("PostgreSQL") : db.databaseName(), db.lastError().text());
    disconnect();
    backOff();
    return false;
}

void SqlStore::disconnect()
{
    if (!statements_.empty()) {
        // PostgreSQL: each goes with a statement of its own, watched like any.
        watch();
        statements_.clear();
        unwatch();
    }
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (db.isValid())
        db.close();
    connected_ = false;
}

QSqlQuery* SqlStore::prepared(const QString& sql, QSqlError* error)
{
    auto& kept = statements_[sql];
    if (!kept) {
        auto q = std::make_unique<QSqlQuery>(QSqlDatabase::database(connection_, false));
        q->setForwardOnly(true);
        if (!q->prepare(sql)) {
            *error = q->lastError();
            statements_.erase(sql);
            return nullptr;
        }
        kept = std::move(q);
    }
    return kept.get();
}

void SqlStore::backOff()
{
    backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kLastBackoffMs);
    nextAttempt_ = SteadyMs() + backoffMs_;
}

void SqlStore::watch()
{
    if (!watch_)
        return;
    const int fd = PostgresSocket(QSqlDatabase::database(connection_, false));
    if (fd >= 0)
        watch_->arm(fd, std::chrono::milliseconds(kPostgresCallMs));
}

bool SqlStore::unwatch()
{
    return !watch_ || !watch_->disarm();
}

bool SqlStore::prepareSchema()
{
    if (!postgres_ && (!exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
                       !exec(QStringLiteral("PRAGMA synchronous=NORMAL"))))
        return false;
    // The server ends a statement that takes too long (a lock another
    // front-end holds, a slow disk) with an error the call reports.
    if (postgres_ && !exec(QStringLiteral("SET statement_timeout = %1").arg(kPostgresStatementMs)))
        return false;
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS servers ("
                             "id TEXT PRIMARY KEY, public_id TEXT NOT NULL, server TEXT NOT NULL, "
                             "camera TEXT NOT NULL, ip TEXT NOT NULL, users TEXT NOT NULL, status TEXT NOT NULL, "
                             "source TEXT NOT NULL, created BIGINT NOT NULL, updated BIGINT NOT NULL, "
                             "verified BIGINT NOT NULL, next_probe BIGINT NOT NULL, failures INTEGER NOT NULL, "
                             "prefix TEXT NOT NULL DEFAULT '', target TEXT NOT NULL DEFAULT '', "
                             "matches TEXT NOT NULL DEFAULT '')")))
        return false;
    // A database made before the per-prefix limits: the columns come, filled as well as SQL can.
    {
        QSqlQuery probe(QSqlDatabase::database(connection_, false));
        if (!probe.exec(QStringLiteral("SELECT prefix, target FROM servers WHERE 1 = 0"))) {
            if (!exec(QStringLiteral("ALTER TABLE servers ADD COLUMN prefix TEXT NOT NULL DEFAULT ''")) ||
                !exec(QStringLiteral("ALTER TABLE servers ADD COLUMN target TEXT NOT NULL DEFAULT ''")) ||
                !exec(QStringLiteral("UPDATE servers SET prefix = source, target = ip")))
                return false;
        }
    }
    // A database made before past matches: the column comes, empty. Another
    // front-end starting at the same time may add it first.
    const auto hasMatches = [this] {
        QSqlQuery probe(QSqlDatabase::database(connection_, false));
        return probe.exec(QStringLiteral("SELECT matches FROM servers WHERE 1 = 0"));
    };
    if (!hasMatches() && !exec(QStringLiteral("ALTER TABLE servers ADD COLUMN matches TEXT NOT NULL DEFAULT ''")) &&
        !hasMatches())
        return false;
    return exec(QStringLiteral("CREATE INDEX IF NOT EXISTS servers_source ON servers (source)")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS servers_prefix ON servers (prefix)")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS servers_target ON servers (target)")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS servers_next_probe ON servers (next_probe)")) &&
           exec(QStringLiteral("CREATE TABLE IF NOT EXISTS requests ("
                               "source TEXT PRIMARY KEY, second BIGINT NOT NULL, hits INTEGER NOT NULL)")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS requests_second ON requests (second)"));
}

bool SqlStore::ready()
{
    if (connected_)
        return true;
    if (!added_ || SteadyMs() < nextAttempt_)
        return false;
    return connect();
}

// One call, tried a second time when it fails: on a new connection to
// PostgreSQL (the server may have restarted), after another wait for
// SQLite's lock. A call that is not `repeatable` (a second run would count
// twice) goes again only when its statement surely did not run: SQLite
// refused it the lock. A PostgreSQL statement whose answer was lost may
// have been committed.
template <class T, class Op>
std::optional<T> SqlStore::attempt(const char* what, const QString& sql, Op op, bool repeatable)
{
    std::optional<T> result = tryTwice<T>(what, sql, op, repeatable);
    if (!result && errors_)
        errors_->inc();
    return result;
}

template <class T, class Op>
std::optional<T> SqlStore::tryTwice(const char* what, const QString& sql, Op& op, bool repeatable)
{
    if (batch_ && (batchFailed_ || !connected_)) {
        batchFailed_ = true;
        fail(QString::fromLatin1(what), QStringLiteral("an earlier call of its transaction failed"));
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ready())
            return std::nullopt;
        std::optional<T> result;
        QSqlError error;
        bool ran = false;
        watch();
        {
            std::optional<QSqlQuery> own;
            QSqlQuery* q = sql.isEmpty() ? &own.emplace(QSqlDatabase::database(connection_, false))
                                         : prepared(sql, &error);
            if (q) {
                ran_ = false;
                result = op(*q);
                error = q->lastError();
                ran = ran_ || q->isActive();
                // Its rows let go: SQLite holds its read snapshot while a statement is active.
                q->finish();
            }
        }
        if (!unwatch()) {
            // Cut for want of an answer: the connection is gone either way.
            disconnect();
            batchFailed_ = batch_; // its transaction went with the connection
            if (result && !batch_) { // the answer came as time ran out
                nextAttempt_ = 0;
                return result;
            }
            // The server hangs: trying again now would only wait as long again.
            fail(QString::fromLatin1(what), QStringLiteral("no answer within %1 ms").arg(kPostgresCallMs));
            backOff();
            return std::nullopt;
        }
        if (result)
            return result;
        fail(QString::fromLatin1(what), error.text());
        // The transaction is spoilt: another try would run outside it. PostgreSQL
        // refuses every later statement of it until it is rolled back anyway.
        if (batch_) {
            batchFailed_ = true;
            return std::nullopt;
        }
        if (postgres_) {
            disconnect();
            nextAttempt_ = 0;
            if (!repeatable)
                return std::nullopt;
        } else if (!Busy(error) || (ran && !repeatable)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::optional<Entry>> SqlStore::find(const QString& id)
{
    static const QString sql = QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM servers WHERE id = ?");
    return attempt<std::optional<Entry>>("find", sql, [&](QSqlQuery& q) -> std::optional<std::optional<Entry>> {
        Bind(q, {id});
        if (!q.exec())
            return std::nullopt;
        if (!q.next())
            return q.lastError().isValid() ? std::nullopt : std::optional<std::optional<Entry>>(std::optional<Entry>());
        return std::optional<Entry>(ReadEntry(q));
    });
}

bool SqlStore::refused(const char* what)
{
    if (!writesRefused_)
        return false;
    fail(QString::fromLatin1(what), QStringLiteral("another process held the write lock through this pass's wait"));
    return true;
}

bool SqlStore::save(const Entry& e)
{
    if (refused("save"))
        return false;
    static const QString sql =
        QStringLiteral("INSERT INTO servers (") + kColumns +
        QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT (id) DO UPDATE SET public_id = excluded.public_id, "
                       "server = excluded.server, camera = excluded.camera, ip = excluded.ip, "
                       "users = excluded.users, status = excluded.status, source = excluded.source, "
                       "created = excluded.created, updated = excluded.updated, "
                       "verified = excluded.verified, next_probe = excluded.next_probe, "
                       "failures = excluded.failures, prefix = excluded.prefix, "
                       "target = excluded.target, matches = excluded.matches");
    return attempt<bool>("save", sql, [&](QSqlQuery& q) -> std::optional<bool> {
        Bind(q, {QVariant(e.id), QVariant(e.publicId), QVariant(e.server), QVariant(e.camera), QVariant(e.ip),
                 QVariant(e.users), QVariant(e.status), QVariant(e.source), QVariant(e.created),
                 QVariant(e.updated), QVariant(e.verified), QVariant(e.nextProbe), QVariant(e.failures),
                 QVariant(e.prefix), QVariant(e.target), StoredMatches(e)});
        if (!q.exec())
            return std::nullopt;
        return true;
    }).has_value();
}

std::optional<bool> SqlStore::refresh(const Entry& e, qint64 now)
{
    if (refused("refresh"))
        return std::nullopt;
    // Most news comes from where it came before, for the same address: then
    // no indexed column is written, and a commit writes the row's page alone.
    static const QString same = QStringLiteral(
        "UPDATE servers SET public_id = ?, server = ?, camera = ?, users = ?, status = ?, updated = ?, matches = ? "
        "WHERE id = ? AND target = ? AND prefix = ? AND ip = ? AND source = ?");
    const std::optional<bool> kept = attempt<bool>("refresh", same, [&](QSqlQuery& q) -> std::optional<bool> {
        Bind(q, {QVariant(e.publicId), QVariant(e.server), QVariant(e.camera), QVariant(e.users),
                 QVariant(e.status), QVariant(now), StoredMatches(e), QVariant(e.id), QVariant(e.target),
                 QVariant(e.prefix), QVariant(e.ip), QVariant(e.source)});
        if (!q.exec())
            return std::nullopt;
        return q.numRowsAffected() > 0;
    });
    if (!kept || *kept)
        return kept;
    // The right-hand sides read the row as it was.
    static const QString sql = QStringLiteral(
        "UPDATE servers SET public_id = ?, server = ?, camera = ?, users = ?, status = ?, source = ?, updated = ?, "
        "matches = ?, "
        "created = CASE WHEN ip = ? THEN created ELSE ? END, "
        "verified = CASE WHEN ip = ? THEN verified ELSE 0 END, "
        "failures = CASE WHEN ip = ? THEN failures ELSE 0 END, "
        "next_probe = CASE WHEN ip = ? THEN next_probe ELSE ? END, ip = ? "
        "WHERE id = ? AND target = ? AND prefix = ?");
    return attempt<bool>("refresh", sql, [&](QSqlQuery& q) -> std::optional<bool> {
        Bind(q, {QVariant(e.publicId), QVariant(e.server), QVariant(e.camera), QVariant(e.users),
                 QVariant(e.status), QVariant(e.source), QVariant(now), StoredMatches(e), QVariant(e.ip),
                 QVariant(now), QVariant(e.ip), QVariant(e.ip), QVariant(e.ip), QVariant(now), QVariant(e.ip),
                 QVariant(e.id), QVariant(e.target), QVariant(e.prefix)});
        if (!q.exec())
            return std::nullopt;
        return q.numRowsAffected() > 0;
    });
}

std::optional<int> SqlStore::countByPrefix(const QString& prefix)
{
    static const QString sql = QStringLiteral("SELECT COUNT(*) FROM servers WHERE prefix = ?");
    return attempt<int>("count", sql, [&](QSqlQuery& q) -> std::optional<int> {
        Bind(q, {prefix});
        if (!q.exec() || !first(q, "count"))
            return std::nullopt;
        return q.value(0).toInt();
    });
}

std::optional<std::vector<Entry>> SqlStore::atTarget(const QString& target)
{
    static const QString sql =
        QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM servers WHERE target = ?");
    return attempt<std::vector<Entry>>("target", sql, [&](QSqlQuery& q) -> std::optional<std::vector<Entry>> {
        Bind(q, {target});
        if (!q.exec())
            return std::nullopt;
        return ReadAll(q);
    });
}

std::optional<int> SqlStore::removeByAddress(const QString& ip, const QString& source)
{
    if (refused("delete"))
        return std::nullopt;
    static const QString sql = QStringLiteral("DELETE FROM servers WHERE ip = ? AND source = ?");
    return attempt<int>("delete", sql, [&](QSqlQuery& q) -> std::optional<int> {
        Bind(q, {ip, source});
        if (!q.exec())
            return std::nullopt;
        return q.numRowsAffected();
    });
}

bool SqlStore::remove(const QString& id, const QString& ip)
{
    if (refused("remove"))
        return false;
    static const QString sql = QStringLiteral("DELETE FROM servers WHERE id = ? AND ip = ?");
    return attempt<bool>("remove", sql, [&](QSqlQuery& q) -> std::optional<bool> {
        Bind(q, {id, ip});
        if (!q.exec())
            return std::nullopt;
        return true;
    }).has_value();
}

std::optional<std::vector<Entry>> SqlStore::listed()
{
    static const QString sql =
        QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM servers WHERE verified > 0 ORDER BY created, id");
    return attempt<std::vector<Entry>>("list", sql, [&](QSqlQuery& q) -> std::optional<std::vector<Entry>> {
        if (!q.exec())
            return std::nullopt;
        return ReadAll(q);
    });
}

std::optional<std::vector<Entry>> SqlStore::due(qint64 now, qint64 staleBefore, int limit)
{
    static const QString sql = QStringLiteral("SELECT ") + kColumns +
                               QStringLiteral(" FROM servers WHERE next_probe <= ? OR (verified = 0 AND created <= ?) "
                                              "ORDER BY next_probe LIMIT ?");
    return attempt<std::vector<Entry>>("due", sql, [&](QSqlQuery& q) -> std::optional<std::vector<Entry>> {
        Bind(q, {QVariant(now), QVariant(staleBefore), QVariant(limit)});
        if (!q.exec())
            return std::nullopt;
        return ReadAll(q);
    });
}

bool SqlStore::recordProbe(const QString& id, const QString& ip, qint64 verified, int failures, qint64 nextProbe)
{
    static const QString sql =
        QStringLiteral("UPDATE servers SET verified = ?, failures = ?, next_probe = ? WHERE id = ? AND ip = ?");
    return attempt<bool>("probe", sql, [&](QSqlQuery& q) -> std::optional<bool> {
        Bind(q, {QVariant(verified), QVariant(failures), QVariant(nextProbe), QVariant(id), QVariant(ip)});
        if (!q.exec())
            return std::nullopt;
        return true;
    }).has_value();
}

std::optional<int> SqlStore::countRequest(const QString& source, qint64 second, qint64 forgetBefore)
{
    // Forgetting is a second statement; its failure costs nothing but a larger table.
    static const QString forget = QStringLiteral("DELETE FROM requests WHERE second < ?");
    attempt<bool>("forget", forget, [&](QSqlQuery& q) -> std::optional<bool> {
        Bind(q, {QVariant(forgetBefore)});
        if (!q.exec())
            return std::nullopt;
        return true;
    });
    static const QString count =
        QStringLiteral("INSERT INTO requests (source, second, hits) VALUES (?, ?, 1) "
                       "ON CONFLICT (source) DO UPDATE SET "
                       "hits = CASE WHEN requests.second = excluded.second THEN requests.hits + 1 ELSE 1 END, "
                       "second = excluded.second RETURNING hits");
    return attempt<int>(
        "rate", count,
        [&](QSqlQuery& q) -> std::optional<int> {
            Bind(q, {QVariant(source), QVariant(second)});
            if (!q.exec() || !first(q, "rate"))
                return std::nullopt;
            return q.value(0).toInt();
        },
        false);
}

bool SqlStore::beginBatch()
{
    if (batch_ || !ready())
        return false;
    watch();
    // SQLite: the write lock now, so that no statement of the batch waits for it halfway.
    const bool begun = transaction(postgres_ ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
    const bool hung = !unwatch();
    if (hung || (!begun && postgres_)) {
        // The next call connects again, or backs off when the server hangs.
        disconnect();
        if (hung)
            backOff();
        else
            nextAttempt_ = 0;
        return false;
    }
    if (!begun) {
        // Another process held SQLite's write lock through the wait: the
        // pass's reads go on (WAL), its writes would each wait as long again.
        writesRefused_ = busy_;
        if (errors_)
            errors_->inc();
        return false;
    }
    batch_ = true;
    batchFailed_ = false;
    return true;
}

bool SqlStore::endBatch()
{
    writesRefused_ = false;
    if (!batch_)
        return true;
    batch_ = false;
    if (!batchFailed_ && connected_) {
        watch();
        const bool committed = transaction(QStringLiteral("COMMIT"));
        if (unwatch() && committed)
            return true;
        if (errors_)
            errors_->inc();
    }
    if (connected_) {
        watch();
        const bool rolledBack = transaction(QStringLiteral("ROLLBACK"));
        if (unwatch() && rolledBack)
            return false;
        // A connection whose transaction may still be open is not used again.
        disconnect();
        nextAttempt_ = 0;
    }
    return false;
}

bool SqlStore::clear()
{
    return attempt<bool>("clear", QString(), [&](QSqlQuery& q) -> std::optional<bool> {
        if (!q.exec(QStringLiteral("DELETE FROM servers")) || !q.exec(QStringLiteral("DELETE FROM requests")))
            return std::nullopt;
        return true;
    }).has_value();
}

} // namespace orv::directory
