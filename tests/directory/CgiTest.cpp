// The same orvanta-directory binary as a CGI program under lighttpd, started
// on a free loopback port with a generated config, with a verifier process
// on the same SQLite file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <csignal>

#include "DirectoryProcesses.h"
#include "DirectoryText.h"
#include "SqlStore.h"

using namespace orv::test;

namespace {

class Lighttpd : public ::testing::Test {
protected:
    void Start(const QByteArray& requestsPerSecond)
    {
        const QString lighttpd = QStandardPaths::findExecutable("lighttpd", {"/usr/sbin", "/usr/bin"});
        if (lighttpd.isEmpty())
            GTEST_SKIP() << "lighttpd is not installed";
        ASSERT_TRUE(dir_.isValid());
        database_ = dir_.filePath("directory.sqlite");
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("www/cgi-bin")));
        ASSERT_TRUE(QFile::link(ORVANTA_DIRECTORY_BIN, dir_.filePath("www/cgi-bin/server.cgi")));
        // lighttpd cannot take port 0 and say which it got: an unused port,
        // and another when that one was taken before lighttpd bound it.
        port_ = orv::e2e::StartOnUnusedPort([&](quint16 port) -> orv::e2e::Program& {
            QFile config(dir_.filePath("lighttpd.conf"));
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
            server_ = std::make_unique<orv::e2e::Program>("lighttpd", lighttpd,
                                                          QStringList{"-D", "-f", config.fileName()},
                                                          QProcessEnvironment::systemEnvironment(), false);
            server_->start();
            return *server_;
        });
        ASSERT_NE(port_, 0) << (server_ ? server_->errorLines().join(" | ").toStdString() : std::string());

        // The front-ends only answer; one process calls the relays back.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("GATEWAY_INTERFACE");
        verifier_ = std::make_unique<orv::e2e::Program>(
            "verifier", ORVANTA_DIRECTORY_BIN,
            QStringList{"--verifier-only", "--database", database_, "--probe-tick-ms", "100"}, env, false);
        ASSERT_TRUE(verifier_->start());
    }

    void TearDown() override
    {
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
    Start("0");
    RelayProcess relay(cgiUrl(), "CGI RELAY");
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(view(), relay.address()).isEmpty(); }, 6000)) << view().constData();
    const QList<QByteArray> row = RowOf(view(), relay.address());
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

    relay.program().signal(SIGTERM);
    ASSERT_TRUE(relay.program().waitForExit(5000));
    EXPECT_TRUE(RowOf(view(), relay.address()).isEmpty());
}

TEST_F(Lighttpd, FloodingOneAddressGets429ThroughCgiToo)
{
    Start("5");
    int limited = 0;
    for (int i = 0; i < 30; ++i) {
        const HttpResult flood = HttpGet(port_, "/cgi-bin/server.cgi?todo=view");
        ASSERT_TRUE(flood.status == 200 || flood.status == 429) << flood.status;
        if (flood.status == 429) {
            ++limited;
            EXPECT_EQ(flood.header("Retry-After"), "1");
        }
    }
    EXPECT_GT(limited, 0);
    EXPECT_EQ(HttpGet(port_, "/cgi-bin/server.cgi?todo=view", "127.0.0.2").status, 200);
}

} // namespace
