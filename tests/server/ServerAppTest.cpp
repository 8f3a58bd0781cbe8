// The program object in process: start-up order, the directory notices, the ordered end, gID.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "ConfigHome.h"
#include "DirectoryIdentity.h"
#include "ServerApp.h"
#include "TestPeer.h"

using namespace orv;
using namespace orv::proto;
using orv::test::TestPeer;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

using orv::test::ConfigHome;

// What the program told, on whichever thread it told it (the relay's loop).
struct Recorded {
    // The callbacks run on the relay's loop thread, so each access to the vector holds the mutex.
    void add(std::string event)
    {
        std::lock_guard guard(lock);
        events_.push_back(std::move(event));
    }
    // Returns a copy, so a test can inspect it while more events arrive.
    std::vector<std::string> events()
    {
        std::lock_guard guard(lock);
        return events_;
    }
    void clear()
    {
        std::lock_guard guard(lock);
        events_.clear();
    }
    std::mutex lock;
    std::vector<std::string> events_; // "directory", "directory delete", "message <text>", "line <text>", "finished"
};

std::unique_ptr<server::ServerApp> MakeApp(const QString& ini, Recorded& out)
{
    // The notice lambda is built before the app exists; the shared slot lets it reach the app once
    // MakeApp stores the pointer, and each copy of the lambda keeps the slot alive.
    auto made = std::make_shared<server::ServerApp*>(nullptr);
    server::ServerApp::Events events;
    events.directoryNotice = [&out, made](bool Delete) {
        // Notices before listening find no port yet.
        const server::RelayHost* relay = (*made)->relay();
        // A notice counts as listening only when the relay exists and has a nonzero port;
        // otherwise it is recorded with "(not listening)", which shows notice order relative to
        // listening.
        const bool listening = relay && relay->port() != 0;
        out.add(std::string(Delete ? "directory delete" : "directory") + (listening ? "" : " (not listening)"));
    };
    events.messageText = [&out](const std::string& text) { out.add("message " + text); };
    events.lineAdded = [&out](const std::string& stamp, const std::string& text) {
        // Each line must come with a non-empty stamp.
        EXPECT_FALSE(stamp.empty());
        out.add("line " + text);
    };
    events.finished = [&out] { out.add("finished"); };
    auto app = std::make_unique<server::ServerApp>(ini.toStdString(), std::move(events));
    *made = app.get();
    return app;
}

} // namespace

TEST(ServerApp, StartsInOrderAndEndsInOrder)
{
    const QString home = ConfigHome();
    {
        // An id kept in the settings before start; the app must use it rather than make one.
        QSettings settings(QStringLiteral("Halvorn"), QStringLiteral("OrvantaS"));
        settings.setValue(QStringLiteral("FMain/gID"), QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    }
    QTemporaryDir dir;
    const QString ini = dir.filePath("OrvantaS.ini");
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Port 0 and AUTO let the system pick both ports; the password is written in lower case
        // and read back upper-cased.
        file.write("LOCALPORT=0\nMAXUSERS=7\npassword=secret\nDIRECTORY=\nHTTPPORT=AUTO\n");
    }

    Recorded out;
    auto app = MakeApp(ini, out);
    ASSERT_EQ(app->start(), std::nullopt) << app->startError();
    EXPECT_EQ(app->config().MAXUSERS, 7);
    EXPECT_EQ(app->config().PASSWORD, "SECRET");
    EXPECT_EQ(app->id(), "{11111111-2222-3333-4444-555555555555}");
    // On ports the system chose: the first line names the TCP port, the
    // directory hears of it once it is known, then the HTTP port.
    const quint16 port = app->relay()->port();
    const quint16 httpPort = app->relay()->httpPort();
    ASSERT_NE(port, 0);
    ASSERT_NE(httpPort, 0);
    // All three start-up notices come after listening; the HTTP port and archive folder lines
    // follow them.
    EXPECT_EQ(out.events(),
              (std::vector<std::string>{"line Listening on port " + std::to_string(port), "directory", "directory",
                                        "directory",
                                        "line Serving the broadcast as HTTP fragments on port " +
                                            std::to_string(httpPort),
                                        "line Keeping broadcasts in " + ConfigHome().toStdString() +
                                            "/data/orvanta-relay/archive"}));
    out.clear();

    TestPeer camera(false), viewer;
    ASSERT_TRUE(camera.Open(port));
    camera.Send(WireBuilder(msgPassword).text(keyPassword, "SECRET").wire());
    // The escape character in the name shows in the log lines as "?".
    camera.Send(WireBuilder(msgCameraName).text(keyCamera, "CAM\x1b").wire());
    ASSERT_TRUE(camera.WaitForMessages(3));
    camera.Send(orv::test::FrameWire(1));
    ASSERT_TRUE(viewer.Open(port));
    viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    ASSERT_TRUE(viewer.WaitForStatus("Broadcast starting ..."));
    EXPECT_EQ(out.events(), (std::vector<std::string>{"directory", "line [CAM?] Camera added 127.0.0.1",
                                                    "line [CAM?] Camera broadcast started 127.0.0.1", "directory",
                                                    "line [User] Viewer added 127.0.0.1"}));
    out.clear();

    app->exit();
    // A second exit adds no events: one delete notice, made after the relay stopped listening, and
    // one "finished".
    app->exit();
    EXPECT_EQ(out.events(), (std::vector<std::string>{"directory delete (not listening)", "finished"}));
    EXPECT_EQ(app->relay()->inspect([](const server::RelayEngine& e) { return e.storedFrames(); }), 0u);
    QSettings settings(QStringLiteral("Halvorn"), QStringLiteral("OrvantaS"));
    // The kept id is left as it was, and the settings file exists under the config home.
    EXPECT_EQ(settings.value(QStringLiteral("FMain/gID")).toString(), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_TRUE(QFile::exists(home + "/Halvorn/OrvantaS.conf"));
}

// On a port of its own, the directory hears of the server before it listens:
// seen here on a port that is taken, where listening then fails.
TEST(ServerApp, OnAGivenPortTheDirectoryHearsBeforeItListens)
{
    ConfigHome();
    QTcpServer holder;
    // Holding a port makes the app's listen on it fail, so start returns 1, and all three notices
    // come before listening.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    QTemporaryDir dir;
    const QString ini = dir.filePath("OrvantaS.ini");
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("LOCALPORT=" + QByteArray::number(holder.serverPort()) + "\nDIRECTORY=\nARCHIVEDIR=\n");
    }
    Recorded out;
    auto app = MakeApp(ini, out);
    EXPECT_EQ(app->start(), 1);
    EXPECT_EQ(out.events(), (std::vector<std::string>{"directory (not listening)", "directory (not listening)",
                                                    "directory (not listening)"}));
}

TEST(ServerApp, AMissingIniIsAMessageAndTheDefaultsStay)
{
    ConfigHome();
    QTemporaryDir dir;
    Recorded out;
    auto app = MakeApp(dir.filePath("absent.ini"), out);
    // The defaults listen on 36125, which may be taken here; the outcome of
    // the ini file is what counts.
    app->start();
    ASSERT_FALSE(out.events().empty());
    EXPECT_EQ(out.events().front(), "message Unable to access the OrvantaS.ini");
    EXPECT_EQ(app->config().LOCALPORT, 36125);
    EXPECT_EQ(app->config().MAXUSERS, 500);
    EXPECT_EQ(app->config().PASSWORD, "");
}

// HTTPMAXPERADDRESS caps one address's connections on the HTTP port; an
// address listed in HTTPCACHE is free of it.
TEST(ServerApp, TheHttpPortCapsAnAddressUnlessItIsTheCache)
{
    ConfigHome();
    // Two passes: without HTTPCACHE the third loopback connection is over the cap of 2; with both
    // loopback addresses listed, none is closed.
    for (const bool cache : {false, true}) {
        QTemporaryDir dir;
        const QString ini = dir.filePath("OrvantaS.ini");
        {
            QFile file(ini);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("LOCALPORT=0\nDIRECTORY=\nHTTPPORT=AUTO\nHTTPMAXPERADDRESS=2\n");
            if (cache)
                file.write("HTTPCACHE=::1, 127.0.0.1\n");
        }
        Recorded out;
        auto app = MakeApp(ini, out);
        ASSERT_EQ(app->start(), std::nullopt) << app->startError();
        const quint16 httpPort = app->relay()->httpPort();
        ASSERT_NE(httpPort, 0);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, httpPort);
            ASSERT_TRUE(sockets.back()->waitForConnected(5000));
        }
        auto closed = [&] {
            return std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            });
        };
        if (!cache) {
            // Exactly one of the three connections is closed by the relay.
            EXPECT_TRUE(WaitFor([&] { return closed() == 1; })) << closed();
            // A place is free again once one of the two goes.
            for (auto& s : sockets)
                if (s->state() != QAbstractSocket::UnconnectedState) {
                    s->abort();
                    break;
                }
            // Gives the relay's loop time to see the aborted socket before a new connection tries
            // the freed place.
            orv::test::RunFor(300); // the relay's loop sees it go
            QTcpSocket again;
            again.connectToHost(QHostAddress::LocalHost, httpPort);
            ASSERT_TRUE(again.waitForConnected(5000));
            // The new connection is served, not closed, so the freed place is usable.
            again.write("GET /broadcast.json HTTP/1.1\r\nHost: a\r\n\r\n");
            EXPECT_TRUE(WaitFor([&] { return again.bytesAvailable() > 0 || again.state() != QAbstractSocket::ConnectedState; }));
            EXPECT_TRUE(again.readAll().startsWith("HTTP/1.1 200")) << cache;
        } else {
            orv::test::RunFor(500);
            EXPECT_EQ(closed(), 0);
        }
        app->exit();
    }
}

namespace {

// A directory on loopback that notes each request's target and answers 200,
// or holds its answers until released.
class Directory : public QObject {
public:
    Directory()
    {
        // Listens on a loopback port the system picks; each GET's target is recorded and its
        // socket held, and it is answered at once unless `holding` is set.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray head = s->readAll();
                    // Reads that do not start with a GET are ignored and get no answer.
                    if (!head.startsWith("GET "))
                        return;
                    // The second space-separated word of the request line is the target,
                    // percent-decoded.
                    targets.push_back(QByteArray::fromPercentEncoding(head.split(' ').value(1)).toStdString());
                    held.push_back(s);
                    if (!holding)
                        release();
                });
            }
        });
    }
    void release()
    {
        // One fixed answer per held socket, then the list is cleared so each is answered once.
        for (QTcpSocket* s : held)
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n");
        held.clear();
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/cgi-bin/server.cgi";
    }
    // A field of the n-th request.
    std::string field(std::size_t n, const std::string& name) const
    {
        const std::string& t = targets.at(n);
        const std::size_t at = t.find(';' + name + '=') != std::string::npos ? t.find(';' + name + '=')
                                                                              : t.find('?' + name + '=');
        if (at == std::string::npos)
            return {};
        // Skips the separator and the '='; the value runs to the next ';', or to the end when
        // there is none, and a missing field gives an empty string.
        const std::size_t start = at + name.size() + 2;
        return t.substr(start, t.find(';', start) - start);
    }

    bool holding = false;
    std::vector<std::string> targets;
    std::vector<QTcpSocket*> held;

private:
    QTcpServer server_;
};

QString WriteIni(QTemporaryDir& dir, const std::string& text)
{
    const QString path = dir.filePath("OrvantaS.ini");
    QFile file(path);
    // Whether the file opened is not checked.
    file.open(QIODevice::WriteOnly);
    file.write(text.c_str());
    return path;
}

} // namespace

// With no id kept yet, the relay makes one at its first notice and keeps it
// where QSettings reads it; the address it advertises carries the port the
// system chose unless the ini names one.
TEST(ServerApp, MakesItsDirectoryIdOnceAndAdvertisesThePortItListensOn)
{
    const QString home = ConfigHome();
    // An empty LOCALHOST advertises the machine's local address, a bare host gets the bound port,
    // and a host with a port is advertised as given.
    const struct {
        std::string localHost;
        std::string advertised; // "<port>" stands for the port bound
    } cases[] = {
        {"", server::LocalIPAddress() + ":<port>"},
        {"MYHOST.EXAMPLE", "MYHOST.EXAMPLE:<port>"},
        {"MYHOST.EXAMPLE:5000", "MYHOST.EXAMPLE:5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localHost);
        // Removing the settings file leaves no kept id, so each case makes a new one.
        QFile::remove(home + "/Halvorn/OrvantaS.conf");
        Directory directory;
        QTemporaryDir dir;
        Recorded out;
        auto app = MakeApp(WriteIni(dir, "LOCALPORT=0\nARCHIVEDIR=\nSERVER=S\nLOCALHOST=" + c.localHost +
                                             "\nDIRECTORY=" + directory.url() + "\n"),
                           out);
        ASSERT_EQ(app->start(), std::nullopt) << app->startError();
        ASSERT_TRUE(WaitFor([&] { return directory.targets.size() >= 2; })); // the add, then the latest modify
        std::string advertised = c.advertised;
        if (const auto at = advertised.find("<port>"); at != std::string::npos)
            advertised.replace(at, 6, std::to_string(app->relay()->port()));
        const std::string id = app->id();
        // 38 characters, the length of the braced id form seeded in the first test.
        EXPECT_EQ(id.size(), 38u);
        EXPECT_EQ(directory.field(0, "todo"), "add");
        for (std::size_t n = 0; n < directory.targets.size(); ++n) {
            EXPECT_EQ(directory.field(n, "ip"), advertised) << directory.targets[n];
            EXPECT_EQ(directory.field(n, "id"), id) << directory.targets[n];
        }
        QSettings kept(QStringLiteral("Halvorn"), QStringLiteral("OrvantaS"));
        kept.sync();
        EXPECT_EQ(kept.value(QStringLiteral("FMain/gID")).toString().toStdString(), id);
        app->exit();
        // Waits for the ordered end, after which the last request seen is the delete naming only
        // the address.
        ASSERT_TRUE(WaitFor([&] { return out.events().back() == "finished"; }));
        EXPECT_EQ(directory.targets.back(), "/cgi-bin/server.cgi?todo=delete;ip=" + advertised);
        EXPECT_EQ(app->id(), id); // made once
    }
}

// The end waits for the directory to take the delete, and no longer than 2 s
// for an answer that does not come.
TEST(ServerApp, TheEndWaitsForTheDeleteToBeAnswered)
{
    ConfigHome();
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        Directory directory;
        QTemporaryDir dir;
        Recorded out;
        auto app = MakeApp(
            WriteIni(dir, "LOCALPORT=0\nARCHIVEDIR=\nLOCALHOST=127.0.0.1:9\nDIRECTORY=" + directory.url() + "\n"), out);
        ASSERT_EQ(app->start(), std::nullopt) << app->startError();
        // Waits until the add and the modify are answered, so `holding` affects only the delete.
        ASSERT_TRUE(WaitFor([&] { return directory.targets.size() >= 2 && directory.held.empty(); }));
        directory.holding = true;
        app->exit();
        ASSERT_TRUE(WaitFor([&] { return directory.targets.back().find("todo=delete") != std::string::npos; }));
        // Half a second after the delete was sent, "finished" has not been reported, so the end is
        // waiting for the answer.
        orv::test::RunFor(500);
        const auto said = out.events();
        EXPECT_EQ(std::count(said.begin(), said.end(), "finished"), 0);
        if (answered)
            directory.release();
        // Answered, it finishes on release; never answered, it finishes on its own within this
        // 5000 ms wait.
        ASSERT_TRUE(WaitFor([&] { return out.events().back() == "finished"; }, 5000));
    }
}
