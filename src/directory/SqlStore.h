// The store in SQLite (a file, in WAL mode, so several processes can share it)
// or PostgreSQL (several directory front-ends on one database), through Qt SQL
// with the same schema and statements for both.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include "Store.h"

namespace orv::directory {

class SqlStore final : public Store {
public:
    // `database`: a file path, "sqlite:PATH", or
    // "postgresql://user:password@host:port/name" ("?host=/socket/dir" for a
    // local socket).
    explicit SqlStore(QString database);
    ~SqlStore() override;
    SqlStore(const SqlStore&) = delete;
    SqlStore& operator=(const SqlStore&) = delete;

    // Connects and creates the tables when missing.
    bool open();
    const QString& error() const { return error_; }
    bool isPostgres() const { return postgres_; }

    // The default file: $XDG_STATE_HOME/orvanta/directory.sqlite.
    static QString DefaultPath();

    std::optional<std::optional<Entry>> find(const QString& id) override;
    bool save(const Entry& entry) override;
    std::optional<int> countBySource(const QString& source) override;
    std::optional<int> removeByAddress(const QString& ip, const QString& source) override;
    bool remove(const QString& id, const QString& ip) override;
    std::optional<std::vector<Entry>> listed() override;
    std::optional<std::vector<Entry>> due(qint64 now, qint64 staleBefore, int limit) override;
    bool recordProbe(const QString& id, const QString& ip, qint64 verified, int failures, qint64 nextProbe) override;
    std::optional<int> countRequest(const QString& source, qint64 second) override;

    // Removes every entry (tests and benchmarks).
    bool clear();

private:
    bool exec(const QString& statement);
    void fail(const QString& what, const QString& detail);

    QString connection_;
    QString database_;
    QString error_;
    bool postgres_ = false;
};

} // namespace orv::directory
