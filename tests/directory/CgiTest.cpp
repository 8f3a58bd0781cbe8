// The same orvanta-directory binary as a CGI program under lighttpd, started
// on a free loopback port with a generated config, with a verifier process
// on the same SQLite file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>

#include <csignal>

#include "DirectoryProcesses.h"
#include "DirectoryText.h"
#include "SqlStore.h"

using namespace orv::test;

namespace {

// Each test gets its own temporary folder, lighttpd process and verifier process. Start sets up
// all three, and TearDown kills whichever of the two processes was started.
class Lighttpd : public ::testing::Test {
protected:
    // requestsPerSecond reaches the CGI as ORVANTA_DIRECTORY_REQUESTS. The tests pass "0" or "1".
    void Start(const QByteArray& requestsPerSecond)
    {
        const QString lighttpd = QStandardPaths::findExecutable("lighttpd", {"/usr/sbin", "/usr/bin"});
        if (lighttpd.isEmpty())
            GTEST_SKIP() << "lighttpd is not installed";
        ASSERT_TRUE(dir_.isValid());
        // lighttpd passes this path to the CGI through setenv, and the verifier gets it through
        // --database, so both work on the same rows.
        database_ = dir_.filePath("directory.sqlite");
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("www/cgi-bin")));
        // The link's ".cgi" name matches cgi.assign, which has an empty handler, so lighttpd runs
        // the linked program itself as the CGI.
        ASSERT_TRUE(QFile::link(ORVANTA_DIRECTORY_BIN, dir_.filePath("www/cgi-bin/server.cgi")));
        // lighttpd cannot take port 0 and say which it got: an unused port,
        // and another when that one was taken before lighttpd bound it.
        port_ = orv::e2e::StartOnUnusedPort([&](quint16 port) -> orv::e2e::Program& {
            QFile config(dir_.filePath("lighttpd.conf"));
            // Truncate matters because a retry on another port rewrites this file, and no line
            // from the earlier attempt may remain.
            config.open(QIODevice::WriteOnly | QIODevice::Truncate);
            config.write("server.document-root = \"" + dir_.filePath("www").toUtf8() + "\"\n"
                         "server.bind = \"127.0.0.1\"\n"
                         "server.port = " + QByteArray::number(port) + "\n"
                         "server.errorlog = \"" + dir_.filePath("error.log").toUtf8() + "\"\n"
                         "server.modules = ( \"mod_cgi\", \"mod_setenv\" )\n"
                         "cgi.assign = ( \".cgi\" => \"\" )\n"
                         "setenv.add-environment = ( \"ORVANTA_DIRECTORY_DATABASE\" => \"" + database_.toUtf8() +
                         "\", \"ORVANTA_DIRECTORY_REQUESTS\" => \"" + requestsPerSecond + "\" )\n");
            config.close();
            // "-D" keeps lighttpd in the foreground, so this Program holds the server process and
            // kill reaches it. Each attempt replaces server_, so only the last attempt's process
            // is kept.
            server_ = std::make_unique<orv::e2e::Program>("lighttpd", lighttpd,
                                                          QStringList{"-D", "-f", config.fileName()},
                                                          QProcessEnvironment::systemEnvironment(), false);
            server_->start();
            return *server_;
        });
        // A port of 0 means no attempt got a listening server. The message then shows the last
        // attempt's error lines, if an attempt was started at all.
        ASSERT_NE(port_, 0) << (server_ ? server_->errorLines().join(" | ").toStdString() : std::string());

        // The front-ends only answer; one process calls the relays back.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // RunCgi marks a CGI request by setting GATEWAY_INTERFACE. Removing it here keeps the
        // verifier from inheriting that mark from the test's own environment.
        env.remove("GATEWAY_INTERFACE");
        verifier_ = std::make_unique<orv::e2e::Program>(
            "verifier", ORVANTA_DIRECTORY_BIN,
            QStringList{"--verifier-only", "--database", database_, "--probe-tick-ms", "100"}, env, false);
        ASSERT_TRUE(verifier_->start());
    }

    // What the CGI said on standard error, for a failure's message.
    std::string errorLog() const
    {
        // A missing log gives an empty string, so failure messages stay unchanged when lighttpd
        // wrote nothing.
        QFile log(dir_.filePath("error.log"));
        return log.open(QIODevice::ReadOnly) ? "\nerror.log:\n" + log.readAll().toStdString() : std::string();
    }

    void TearDown() override
    {
        // TearDown runs even after a skip or a failed assertion in Start, when either process may
        // not exist.
        if (verifier_)
            verifier_->kill();
        if (server_)
            server_->kill();
    }

    QString cgiUrl() const { return QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(port_); }
    QByteArray view() { return HttpGet(port_, "/cgi-bin/server.cgi?todo=view").body; }

    QTemporaryDir dir_;
    quint16 port_ = 0;
    QString database_;
    std::unique_ptr<orv::e2e::Program> server_;
    std::unique_ptr<orv::e2e::Program> verifier_;
};

TEST_F(Lighttpd, ARelayRegistersThroughCgiAndItsDeleteRemovesIt)
{
    // A rate of "0" is used here, where the flood test uses "1", so the many requests in this test
    // are not meant to meet a 429.
    Start("0");
    RelayProcess relay(cgiUrl(), "CGI RELAY");
    ASSERT_TRUE(relay.start());
    // The row appears only after the verifier has called the relay back. The 6000 ms allow for
    // both processes to start.
    ASSERT_TRUE(WaitFor([&] { return !RowOf(view(), relay.address()).isEmpty(); }, 6000)) << view().constData();
    const QList<QByteArray> row = RowOf(view(), relay.address());
    // The row lists the public id, never the relay's secret gID, then the name, an empty camera,
    // the address, 0/500 users, Offline and no past matches.
    EXPECT_EQ(row, (QList<QByteArray>{orv::directory::PublicId(relay.gID()).toLatin1(), "CGI RELAY", "",
                                      relay.address().toLatin1(), "0/500", "Offline", ""}));
    const HttpResult reply = HttpGet(port_, "/cgi-bin/server.cgi?todo=view");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.header("Content-Type").startsWith("text/plain"));

    // Requests the CGI answers besides the relay's own.
    EXPECT_EQ(HttpGet(port_, "/cgi-bin/server.cgi?todo=frobnicate").status, 400);
    EXPECT_EQ(HttpGet(port_, "/cgi-bin/server.cgi?todo=add;id={X};ip=0.0.0.0").status, 403);
    EXPECT_TRUE(HttpGet(port_, "/cgi-bin/server.cgi?todo=json").body.contains("CGI RELAY"));
    EXPECT_TRUE(HttpGet(port_, "/cgi-bin/server.cgi?todo=page").body.contains("ovt://" + relay.address().toLatin1() + "/"));
    // A delete from another address is ignored.
    EXPECT_EQ(HttpGet(port_, "/cgi-bin/server.cgi?todo=delete;ip=" + relay.address().toLatin1(), "127.0.0.2").status,
              200);
    EXPECT_FALSE(RowOf(view(), relay.address()).isEmpty());

    // SIGTERM lets the relay end its registration itself. Its row must be gone once it has exited.
    relay.program().signal(SIGTERM);
    ASSERT_TRUE(relay.program().waitForExit(5000));
    EXPECT_TRUE(RowOf(view(), relay.address()).isEmpty());
}

TEST_F(Lighttpd, FloodingOneAddressGets429ThroughCgiToo)
{
    // One a second: each request starts a process, slow on a busy machine.
    Start("1");
    int limited = 0;
    // The loop stops at the first 429, or after 200 requests if none comes.
    for (int i = 0; i < 200 && limited == 0; ++i) {
        const HttpResult flood = HttpGet(port_, "/cgi-bin/server.cgi?todo=modify;id={F};server_name=F;camera_name=;"
                                                "ip=127.0.0.1:9;users=0/1;status=Offline");
        // errorLog is appended so that a failing CGI shows what it wrote on standard error.
        ASSERT_TRUE(flood.status == 200 || flood.status == 429) << flood.status << " " << flood.body.toStdString() << errorLog();
        if (flood.status == 429) {
            ++limited;
            // "1" matches the one-second windows the limiter counts in.
            EXPECT_EQ(flood.header("Retry-After"), "1");
        }
    }
    EXPECT_GT(limited, 0);
    EXPECT_EQ(HttpGet(port_, "/cgi-bin/server.cgi?todo=view", "127.0.0.2").status, 200);
    // Reads are the web server's to limit: counting them would make each a write.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(HttpGet(port_, "/cgi-bin/server.cgi?todo=view").status, 200);
}

// The program as a web server runs it: the environment in, the answer on
// standard output, complaints on standard error (the server's error log).
struct CgiAnswer {
    QByteArray out;
    QByteArray err;
};

// The program runs with only the variables set here. An empty database leaves
// ORVANTA_DIRECTORY_DATABASE unset, and with no HOME either, the program has no path for its
// database. The wait is capped at 10 s.
CgiAnswer RunCgi(const QString& query, const QString& database, const QString& remote = "127.0.0.1")
{
    QProcessEnvironment env; // what a web server passes: no HOME
    env.insert("GATEWAY_INTERFACE", "CGI/1.1");
    env.insert("REQUEST_METHOD", "GET");
    env.insert("QUERY_STRING", query);
    env.insert("REMOTE_ADDR", remote);
    env.insert("SERVER_ADDR", "127.0.0.1");
    if (!database.isEmpty())
        env.insert("ORVANTA_DIRECTORY_DATABASE", database);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(ORVANTA_DIRECTORY_BIN, QStringList{});
    p.waitForFinished(10000);
    return {p.readAllStandardOutput(), p.readAllStandardError()};
}

TEST(CgiProgram, WithoutADatabasePathItSays500AndWhyInTheServerLog)
{
    const CgiAnswer answer = RunCgi("todo=view", {});
    EXPECT_TRUE(answer.out.startsWith("Status: 500 Internal Server Error\r\n")) << answer.out.constData();
    EXPECT_TRUE(answer.out.contains("set ORVANTA_DIRECTORY_DATABASE")) << answer.out.constData();
    // The reason goes only to standard error, word for word, ending in a newline.
    EXPECT_EQ(answer.err, "orvanta-directory: no database: ORVANTA_DIRECTORY_DATABASE is not set and neither is HOME\n");
}

TEST(CgiProgram, ReadsWriteNoCountsAndOldCountsAreForgotten)
{
    QTemporaryDir dir;
    const QString database = dir.filePath("directory.sqlite");
    // Each call opens its own store on the file and returns the counted sources in order.
    auto counts = [&] {
        orv::directory::SqlStore store(database);
        EXPECT_TRUE(store.open());
        QSqlQuery q(QSqlDatabase::database(store.connectionName()));
        EXPECT_TRUE(q.exec("SELECT source FROM requests ORDER BY source"));
        QStringList sources;
        while (q.next())
            sources << q.value(0).toString();
        return sources;
    };
    {
        orv::directory::SqlStore store(database);
        ASSERT_TRUE(store.open());
        // Puts one count in the table before any CGI runs, under a source the CGI calls never use.
        ASSERT_EQ(store.countRequest("198.51.100.1", 5, 0), 1); // a count from long ago
    }
    for (const char* read : {"todo=view", "todo=json", "todo=page"})
        EXPECT_TRUE(RunCgi(read, database).out.startsWith("Status: 200")) << read;
    // Three reads went through, and the earlier count is still the only one.
    EXPECT_EQ(counts(), QStringList{"198.51.100.1"});
    EXPECT_TRUE(RunCgi("todo=modify;id={M};server_name=M;camera_name=;ip=127.0.0.1:9;users=0/1;status=Offline",
                       database)
                    .out.startsWith("Status: 200"));
    // The write's own count has replaced the earlier one, so a counted write forgets the old
    // counts.
    EXPECT_EQ(counts(), QStringList{"127.0.0.1"});
}

} // namespace
