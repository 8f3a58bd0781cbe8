// OrvantaS registering in the real orvanta-directory: its identity, the
// requests at its events, the delete when it stops, and a directory that is
// down or never answers, which must change nothing in the relay.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>

#include <csignal>

#include "Catalogue.h"
#include "DirectoryProcesses.h"
#include "DirectoryText.h"
#include "SqlStore.h"
#include "TestPeer.h"
#include "WireBuilder.h"

using namespace orv::test;
using namespace orv::proto;

namespace {

const QStringList kQuick{"--requests-per-second", "0", "--probe-tick-ms", "100"};

// Waits until the relay's row has the wanted fields (server, camera, ip, users, status).
bool WaitForRow(DirectoryProcess& directory, const QString& address, const QList<QByteArray>& fields,
                int timeoutMs = 6000)
{
    return WaitFor([&] { return RowOf(directory.view(), address).mid(1, 5) == fields; }, timeoutMs);
}

TEST(Registration, TheFirstStartMakesAnIdentityAndKeepsIt)
{
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl());
    EXPECT_EQ(relay.gID(), "");
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));
    const QString id = relay.gID();
    EXPECT_TRUE(QRegularExpression("^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$").match(id).hasMatch())
        << id.toStdString();
    const QByteArray publicId = RowOf(directory.view(), relay.address())[0];
    EXPECT_EQ(publicId, orv::directory::PublicId(id).toLatin1());

    // The next run registers under the same identity: the same entry, the same row.
    relay.program().signal(SIGTERM);
    ASSERT_TRUE(relay.program().waitForExit(5000));
    relay.makeProgram();
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));
    EXPECT_EQ(relay.gID(), id);
    EXPECT_EQ(RowOf(directory.view(), relay.address())[0], publicId);
}

TEST(Registration, ModifiesFollowTheCameraAndTheViewers)
{
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl(), "MY SERVER");
    ASSERT_TRUE(relay.start());
    const QString ip = relay.address();
    ASSERT_TRUE(WaitForRow(directory, ip, {"MY SERVER", "", ip.toLatin1(), "0/500", "Offline"}))
        << directory.view().constData();

    // A camera named with a blank and a ";".
    TestPeer camera(false);
    ASSERT_TRUE(camera.Open(relay.port()));
    ASSERT_TRUE(camera.WaitForMessages(1));
    camera.Send(WireBuilder(msgPassword).text(keyPassword, "").wire());
    ASSERT_TRUE(camera.WaitForMessages(2));
    camera.Send(WireBuilder(msgCameraName).text(keyCamera, "CAM 1;B").wire());
    ASSERT_TRUE(camera.WaitForMessages(3));
    EXPECT_TRUE(WaitForRow(directory, ip, {"MY SERVER", "CAM 1B", ip.toLatin1(), "1/500", "Online"}))
        << directory.view().constData();

    // A viewer that says hello is counted with every open connection; one
    // that leaves without a hello causes a modify when it leaves.
    TestPeer silent(false);
    ASSERT_TRUE(silent.Open(relay.port()));
    TestPeer viewer(false);
    ASSERT_TRUE(viewer.Open(relay.port()));
    ASSERT_TRUE(viewer.WaitForMessages(1));
    viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").integer(keyViewerBuild, kBuild).wire());
    EXPECT_TRUE(WaitForRow(directory, ip, {"MY SERVER", "CAM 1B", ip.toLatin1(), "3/500", "Online"}))
        << directory.view().constData();
    silent.socket.abort();
    EXPECT_TRUE(WaitForRow(directory, ip, {"MY SERVER", "CAM 1B", ip.toLatin1(), "2/500", "Online"}))
        << directory.view().constData();
    viewer.socket.abort();

    // The camera goes: Offline, no camera name.
    camera.socket.abort();
    EXPECT_TRUE(WaitForRow(directory, ip, {"MY SERVER", "", ip.toLatin1(), "0/500", "Offline"}))
        << directory.view().constData();
}

TEST(Registration, SigtermDeletesTheEntry)
{
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));
    const QString id = relay.gID();
    relay.program().signal(SIGTERM);
    ASSERT_TRUE(relay.program().waitForExit(5000));
    EXPECT_EQ(relay.program().exitCode(), 0);
    // Gone at once, not after failed probes.
    orv::directory::SqlStore store(directory.database());
    ASSERT_TRUE(store.open());
    EXPECT_FALSE(store.find(id)->has_value());
    EXPECT_TRUE(RowOf(directory.view(), relay.address()).isEmpty());
}

// A loopback port the test holds in front of the directory: it turns every
// connection away until told where the directory listens, then passes bytes
// both ways; told to, it answers the next requests itself with a 429.
class Doorway : public QObject {
public:
    Doorway()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = server_.nextPendingConnection()) {
                ++knocks;
                if (refusalsLeft_ > 0) {
                    --refusalsLeft_;
                    refuseOnceAsked(in);
                    continue;
                }
                if (target_ == 0) {
                    in->abort();
                    in->deleteLater();
                    continue;
                }
                auto* out = new QTcpSocket(in);
                connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
                connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
                connect(in, &QTcpSocket::disconnected, in, [in] { in->deleteLater(); });
                out->connectToHost(QHostAddress::LocalHost, target_);
                out->write(in->readAll());
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(server_.serverPort()); }
    void openTo(quint16 port) { target_ = port; }
    // The next `count` requests are answered with a 429 here instead.
    void refuse(int count) { refusalsLeft_ = count; }

    int knocks = 0;
    int refused = 0;

private:
    void refuseOnceAsked(QTcpSocket* in)
    {
        connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
        auto answer = [this, in] {
            if (!in->peek(1 << 16).contains("\r\n\r\n") || in->property("answered").toBool())
                return;
            in->setProperty("answered", true);
            ++refused;
            in->write("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n");
            in->disconnectFromHost();
        };
        connect(in, &QTcpSocket::readyRead, in, answer);
        answer();
    }

    int refusalsLeft_ = 0;
    QTcpServer server_;
    quint16 target_ = 0;
};

// Both come up at boot, the relay first: nobody joins it, yet it is listed
// soon after the directory is there.
TEST(Registration, ARelayStartedBeforeItsDirectoryIsListedOnceItComesUp)
{
    Doorway doorway;
    RelayProcess relay(doorway.url());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return doorway.knocks >= 3; }, 10000)); // it keeps trying
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());
    doorway.openTo(directory.port());
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 10000))
        << directory.view().constData();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(relay.program().lines().filter("Directory refused").size(), 0); // away is no refusal
}

// Refusals in a row are one console line, and the relay is listed once one passes.
TEST(Registration, ARefusalIsOneConsoleLineAndTheRelayIsListedAnyway)
{
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());
    Doorway doorway;
    doorway.openTo(directory.port());
    doorway.refuse(2);
    RelayProcess relay(doorway.url());
    ASSERT_TRUE(relay.start());
    EXPECT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 10000));
    EXPECT_EQ(doorway.refused, 2);
    const QStringList refusals = relay.program().lines().filter("Directory refused the registration:");
    ASSERT_EQ(refusals.size(), 1) << relay.program().lines().join('\n').toStdString();
    EXPECT_TRUE(refusals[0].endsWith("] Directory refused the registration: 429 Too Many Requests"))
        << refusals[0].toStdString();
}

// Whatever the directory does, viewers are served and the relay ends in time.
void ExpectRelayUnaffected(RelayProcess& relay)
{
    for (int i = 0; i < 3; ++i) {
        TestPeer viewer(false);
        ASSERT_TRUE(viewer.Open(relay.port()));
        ASSERT_TRUE(viewer.WaitForMessages(1, 3000));
        EXPECT_EQ(viewer.messages[0].code, msgHello);
        viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").integer(keyViewerBuild, kBuild).wire());
        EXPECT_TRUE(viewer.WaitForStatus(std::string(statusWaiting), 3000));
    }
    QElapsedTimer clock;
    clock.start();
    relay.program().signal(SIGTERM);
    ASSERT_TRUE(relay.program().waitForExit(5000));
    EXPECT_EQ(relay.program().exitCode(), 0);
}

TEST(Registration, ADirectoryThatIsDownChangesNothing)
{
    RelayProcess relay(QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(UnusedLoopbackPort()));
    ASSERT_TRUE(relay.start());
    ExpectRelayUnaffected(relay);
}

TEST(Registration, ADirectoryThatNeverAnswersChangesNothing)
{
    QTcpServer silent; // accepts and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection())
            held.push_back(s);
    });
    RelayProcess relay(QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(silent.serverPort()));
    ASSERT_TRUE(relay.start());
    ExpectRelayUnaffected(relay);
    EXPECT_FALSE(held.empty()); // it did try
}

} // namespace
