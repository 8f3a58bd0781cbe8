// The store in SQLite (a file, in WAL mode, so several processes can share it)
// or PostgreSQL (several directory front-ends on one database), through Qt SQL
// with the same schema and statements for both.
//
// A PostgreSQL connection that fails is opened again: at once for the call
// that found it broken, then with a backoff (0.5 s doubling to 30 s) while the
// server stays away, so that a directory outlives a database restart and a
// call while it is down fails at once. A server that hangs (stopped, swapping,
// its host gone) holds a call for kPostgresCallMs at most: the server ends a
// statement that runs too long itself, and a watch thread cuts the connection
// of a call that has had no answer by then; connecting takes 2 s at most, and
// TCP keepalives find a connection whose peer vanished. SQLite waits a short
// while for another process's write lock and tries once more, never seconds.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "Metrics.h"
#include "Store.h"

class QSqlQuery;

namespace orv::directory {

class CallWatch;

class SqlStore final : public Store {
public:
    // `database`: a file path, "sqlite:PATH", or
    // "postgresql://user:password@host:port/name" ("?host=/socket/dir" for a
    // local socket).
    explicit SqlStore(QString database);
    ~SqlStore() override;
    SqlStore(const SqlStore&) = delete;
    SqlStore& operator=(const SqlStore&) = delete;

    // Connects and creates the tables when missing. PostgreSQL that cannot be
    // reached now is no error: calls fail until it can (see available()).
    bool open();
    // Connected now (PostgreSQL: as far as is known).
    bool available() const { return connected_; }
    const QString& error() const { return error_; }
    bool isPostgres() const { return postgres_; }

    // The default file: $XDG_STATE_HOME/orvanta/directory.sqlite.
    static QString DefaultPath();

    std::optional<std::optional<Entry>> find(const QString& id) override;
    bool save(const Entry& entry) override;
    std::optional<bool> refresh(const Entry& incoming, qint64 now) override;
    std::optional<int> countByPrefix(const QString& prefix) override;
    std::optional<std::vector<Entry>> atTarget(const QString& target) override;
    std::optional<int> removeByAddress(const QString& ip, const QString& source) override;
    bool remove(const QString& id, const QString& ip) override;
    std::optional<std::vector<Entry>> listed() override;
    std::optional<std::vector<Entry>> due(qint64 now, qint64 staleBefore, int limit) override;
    bool recordProbe(const QString& id, const QString& ip, qint64 verified, int failures, qint64 nextProbe) override;
    std::optional<int> countRequest(const QString& source, qint64 second, qint64 forgetBefore) override;
    bool beginBatch() override;
    bool endBatch() override;

    // The Qt SQL connection's name (tests look into the tables).
    const QString& connectionName() const { return connection_; }

    // Removes every entry (tests and benchmarks).
    bool clear();

    // Counts each call that fails (none by default).
    void setErrorCounter(metrics::Counter* errors) { errors_ = errors; }

    // Tests: called once the statement of a call (named as in error()) has
    // run, before its row is read; true makes that read fail there, as a
    // connection lost at that moment would.
    void setReadFault(std::function<bool(const char* what)> fault) { readFault_ = std::move(fault); }

    // Milliseconds a SQLite call waits for another process's lock, per try.
    static constexpr int kSqliteBusyMs = 200;
    // Milliseconds the PostgreSQL server may take over one statement.
    static constexpr int kPostgresStatementMs = 2000;
    // Milliseconds a PostgreSQL call may wait for its answer before its connection is cut.
    static constexpr int kPostgresCallMs = 3000;

private:
    // One call of the statement `sql` (prepared once per connection; empty:
    // `op` runs its own statements on a query of its own).
    template <class T, class Op>
    std::optional<T> attempt(const char* what, const QString& sql, Op op, bool repeatable = true);
    template <class T, class Op>
    std::optional<T> tryTwice(const char* what, const QString& sql, Op& op, bool repeatable);
    // The statement of this text, prepared on the connection now open;
    // nullptr (and `error`) when it cannot be.
    QSqlQuery* prepared(const QString& sql, QSqlError* error);
    // Closes the connection, letting its prepared statements go first.
    void disconnect();
    // Watches the connection while a call waits on it; false when the call
    // ran out of time and its connection was cut.
    void watch();
    bool unwatch();
    void backOff();
    bool ready();
    bool connect();
    bool prepareSchema();
    bool exec(const QString& statement);
    // A statement of the transaction (BEGIN, COMMIT, ROLLBACK); prepared once on SQLite.
    bool transaction(const QString& statement);
    void fail(const QString& what, const QString& detail);
    // The first row of a statement that ran.
    bool first(QSqlQuery& q, const char* what);

    QString connection_;
    QString database_;
    QString error_;
    bool postgres_ = false;
    bool added_ = false;
    bool connected_ = false;
    qint64 nextAttempt_ = 0; // steady milliseconds
    qint64 backoffMs_ = 0;
    std::unique_ptr<CallWatch> watch_; // PostgreSQL only
    metrics::Counter* errors_ = nullptr;
    bool busy_ = false; // the last statement of exec() failed on SQLite's lock
    bool ran_ = false; // the call's statement ran (its rows were being read)
    std::function<bool(const char*)> readFault_;
    // Parsing a statement cost more than running it: each is prepared once per connection.
    std::map<QString, std::unique_ptr<QSqlQuery>> statements_;
    bool batch_ = false;       // a transaction is open
    bool batchFailed_ = false; // a call in it failed: it is rolled back at its end
    // The pass's BEGIN found SQLite's write lock taken past its wait: its
    // writes fail at once rather than each waiting in turn, till endBatch().
    bool writesRefused_ = false;
    bool refused(const char* what);
};

} // namespace orv::directory
