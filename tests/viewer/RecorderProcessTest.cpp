// The headless recorder as a user runs it, against a server scripted here.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv::proto;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

struct Received {
    std::int32_t code;
    std::int32_t number;
};

class ScriptedServer {
public:
    ScriptedServer()
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
                buffer_.feed(socket_->readAll().toStdString());
                Bytes message;
                while (buffer_.next(message) == ReceiveBuffer::Next::Message) {
                    DispatchMessage(message, [this](std::int32_t code, MsgStream& msg) {
                        Received r{code, 0};
                        MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
                            if (key != keyNumber)
                                return false;
                            r.number = MsgReadInt(m);
                            return true;
                        });
                        received.push_back(r);
                    });
                }
            });
            send(WireBuilder(msgHello).integer(keyViewerBuild, helloBuild).integer(keyCameraBuild, 110));
        });
    }
    quint16 port() const { return server_.serverPort(); }
    bool connected() const { return socket_ != nullptr; }
    void send(const WireBuilder& b) { socket_->write(QByteArray::fromStdString(b.wire())); }
    void close() { socket_->disconnectFromHost(); }

    std::int32_t helloBuild = 110;
    std::vector<Received> received;

private:
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    ReceiveBuffer buffer_;
};

class RecorderProcessTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QTemporaryDir game;
    QProcess viewer;

    void start(quint16 port, QStringList extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        viewer.setProcessEnvironment(env);
        viewer.start(ORVANTA_VIEWER_BIN,
                     QStringList{"--headless", "--game-dir", game.path(), "--no-game", "--exit-when-done"} + extra +
                         QStringList{QString("ovt://127.0.0.1:%1/").arg(port)});
        ASSERT_TRUE(viewer.waitForStarted());
    }
    int finish()
    {
        EXPECT_TRUE(WaitFor([&] { return viewer.state() == QProcess::NotRunning; }, 15000));
        return viewer.exitCode();
    }
    QStringList lines() { return QString::fromLatin1(viewer.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts); }
    QByteArray file(const QString& relative)
    {
        QFile f(game.filePath(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

WireBuilder Frame(std::int32_t n, std::int32_t offset, const std::string& data, const std::string& marker)
{
    WireBuilder b(msgFrame);
    b.integer(keyNumber, n).integer(keyOffset, offset).text(keyMarker, marker).packed(keyData, data);
    return b;
}

} // namespace

TEST_F(RecorderProcessTest, RecordsABroadcastAndExitsWhenDone)
{
    ScriptedServer server;
    start(server.port());
    ASSERT_TRUE(WaitFor([&] { return !server.received.empty(); }, 10000));
    EXPECT_EQ(server.received.front().code, msgViewerHello);

    server.send(WireBuilder(msgUsers).integer(keyUsers, 2).integer(keyMaxUsers, 500));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusWaiting)));
    server.send(WireBuilder(msgPrepare));
    server.send(Frame(1, 0, "first EOL bytes ", "marker 1"));
    server.send(WireBuilder(msgStart));
    server.send(Frame(3, 28, "third", "marker 3"));
    ASSERT_TRUE(WaitFor([&] { return server.received.size() >= 2; }));
    EXPECT_EQ(server.received[1].code, msgResend);
    EXPECT_EQ(server.received[1].number, 2);
    server.send(Frame(2, 16, "second bytes", "marker 2"));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)));

    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(file("recordings/Orvanta.rec"), "first EOL bytes second bytesthird");
    EXPECT_EQ(file("config/OrvantaMarker.cs"), "marker 2\r\n");
    const QStringList out = lines();
    EXPECT_TRUE(out.contains("Connecting ...")) << out.join('|').toStdString();
    EXPECT_TRUE(out.contains("Users: 2/500"));
    EXPECT_TRUE(out.contains(QString::fromLatin1(statusWaiting.data(), statusWaiting.size())));
    EXPECT_EQ(out.back(), "Broadcast done.");
}

TEST_F(RecorderProcessTest, ExitStatusTellsHowTheRunEnded)
{
    struct Case {
        const char* name;
        std::int32_t helloBuild;
        std::string lastStatus; // empty: the server closes the connection
        int exitStatus;
    } cases[] = {
        {"camera lost", 110, std::string(statusTerminated), 3},
        {"connection lost", 110, "", 1},
        {"update required", 111, "", 4},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.helloBuild = c.helloBuild;
        start(server.port());
        ASSERT_TRUE(WaitFor([&] { return server.connected(); }, 10000)) << c.name;
        if (c.helloBuild == 110) {
            ASSERT_TRUE(WaitFor([&] { return !server.received.empty(); })) << c.name;
            if (c.lastStatus.empty())
                server.close();
            else
                server.send(WireBuilder(msgStatus).text(keyStatus, c.lastStatus));
        }
        EXPECT_EQ(finish(), c.exitStatus) << c.name;
        if (c.helloBuild != 110) {
            EXPECT_TRUE(viewer.readAllStandardError().contains("You must update your Orvanta application.")) << c.name;
        }
    }
}

TEST_F(RecorderProcessTest, NothingListeningMeansUnableToConnect)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    start(port);
    EXPECT_EQ(finish(), 1);
    EXPECT_TRUE(lines().contains("Unable to connect"));
}
