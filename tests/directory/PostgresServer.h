// A throw-away PostgreSQL server for the store tests: initdb and pg_ctl on a
// temporary folder owned by the postgres user (they refuse to run as root),
// listening only on a Unix socket in that folder, stopped and started again
// at will. Absent binaries: skipped.
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace orv::test {

class PostgresServer {
public:
    // The one server of this test program, started on first use.
    static PostgresServer* Shared()
    {
        static std::unique_ptr<PostgresServer> server = [] {
            auto s = std::make_unique<PostgresServer>();
            return s->start() ? std::move(s) : nullptr;
        }();
        return server.get();
    }

    ~PostgresServer()
    {
        resume();
        stop();
    }

    QString url() const
    {
        return QStringLiteral("postgresql://postgres@localhost:%1/postgres?host=%2").arg(port_).arg(dir_->path());
    }

    // Starts it (made on the first start); again after stop() on the same data.
    bool start()
    {
        if (started_)
            return true;
        if (!ctl_.isEmpty()) {
            started_ = Run(ctl_, startArguments());
            return started_;
        }
        const QString bin = FindBin();
        const passwd* user = ::getpwnam("postgres");
        if (bin.isEmpty() || !user || ::geteuid() != 0)
            return false;
        dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/orvanta-pg-XXXXXX");
        if (!dir_->isValid() || ::chown(dir_->path().toLocal8Bit().constData(), user->pw_uid, user->pw_gid) != 0)
            return false;
        ctl_ = bin + "/pg_ctl";
        port_ = 20000 + (::getpid() % 20000);
        if (!Run(bin + "/initdb", {"-D", data(), "-A", "trust", "-U", "postgres", "--no-sync"}))
            return false;
        started_ = Run(ctl_, startArguments());
        return started_;
    }

    bool stop()
    {
        if (!started_)
            return true;
        started_ = !Run(ctl_, {"-D", data(), "stop", "-m", "fast", "-w"});
        return !started_;
    }

    // Stops the server and every process it started (SIGSTOP): a database
    // that hangs, its connections open and taking no bytes out. resume() lets it go on.
    bool freeze()
    {
        frozen_ = Processes();
        for (const pid_t pid : frozen_)
            ::kill(pid, SIGSTOP);
        return !frozen_.empty();
    }
    void resume()
    {
        for (const pid_t pid : frozen_)
            ::kill(pid, SIGCONT);
        frozen_.clear();
    }

private:
    // The postmaster (first line of postmaster.pid) and its children.
    std::vector<pid_t> Processes() const
    {
        if (!started_)
            return {};
        QFile file(data() + "/postmaster.pid");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const pid_t postmaster = file.readLine().trimmed().toInt();
        if (postmaster <= 0)
            return {};
        std::vector<pid_t> pids{postmaster};
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat("/proc/" + entry + "/stat");
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest[1].toInt() == postmaster)
                pids.push_back(entry.toInt());
        }
        return pids;
    }

    static QString FindBin()
    {
        const QDir root("/usr/lib/postgresql");
        for (const QString& version : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed)) {
            const QString bin = root.filePath(version + "/bin");
            if (QFile::exists(bin + "/initdb") && QFile::exists(bin + "/pg_ctl"))
                return bin;
        }
        return {};
    }

    QString data() const { return dir_->path() + "/data"; }
    QStringList startArguments() const
    {
        return {"-D", data(), "-l", dir_->path() + "/log", "-w", "-o",
                QStringLiteral("-k %1 -p %2 -c listen_addresses=''").arg(dir_->path()).arg(port_), "start"};
    }

    static bool Run(const QString& program, const QStringList& arguments)
    {
        QProcess p;
        p.setWorkingDirectory("/");
        p.start("runuser", QStringList{"-u", "postgres", "--", program} + arguments);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    std::unique_ptr<QTemporaryDir> dir_;
    QString ctl_;
    int port_ = 0;
    bool started_ = false;
    std::vector<pid_t> frozen_;
};

} // namespace orv::test
