// The headless recorder as a user runs it, against a server scripted here.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "WaitFor.h"
#include "ViewerSession.h"
#include "WireBuilder.h"

using namespace orv::proto;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

// One message the viewer sent to the scripted server: its code plus the keys read from it, with
// number left at 0 and the optional keys left empty when the message does not carry them.
struct Received {
    std::int32_t code;
    std::int32_t number;
    std::optional<std::string> broadcast;
    std::optional<std::int32_t> held;
    std::optional<std::string> watch;
};

// Listens on a free loopback port, greets each viewer that connects and records every complete
// message that viewer sends in received, in order across all connections.
class ScriptedServer {
public:
    ScriptedServer()
    {
        // Port 0 lets the system pick a free port; port() reports it so start() can build the
        // viewer's link.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Only the newest connection is kept: after a reconnect, send() and close() act on the
            // new link, and connections counts how many links have arrived.
            socket_ = server_.nextPendingConnection();
            ++connections;
            // Clearing drops any partial message left from the previous link, so its bytes cannot
            // prefix the first message of the new one.
            buffer_.clear();
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
                buffer_.feed(socket_->readAll().toStdString());
                Bytes message;
                // One read may hold several messages or only part of one; the loop takes each
                // complete message and leaves the rest buffered for the next read.
                while (buffer_.next(message) == ReceiveBuffer::Next::Message) {
                    DispatchMessage(message, [this](std::int32_t code, MsgStream& msg) {
                        Received r{code, 0, std::nullopt, std::nullopt, std::nullopt};
                        // Keys other than these four return false and are not stored in r.
                        MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
                            if (key == keyNumber)
                                r.number = MsgReadInt(m);
                            else if (key == keyBroadcast)
                                r.broadcast = MsgReadText(m);
                            else if (key == keyHeld)
                                r.held = MsgReadInt(m);
                            else if (key == keyWatch)
                                r.watch = MsgReadText(m);
                            else
                                return false;
                            return true;
                        });
                        received.push_back(r);
                    });
                }
            });
            // With greet false the server stays silent, so the viewer sees a link that never
            // greets; helloBuild lets a case offer a build other than 110, such as 111 for the
            // update-required case.
            if (greet)
                send(WireBuilder(msgHello).integer(keyViewerBuild, helloBuild).integer(keyCameraBuild, 110));
        });
    }
    quint16 port() const { return server_.serverPort(); }
    bool connected() const { return socket_ != nullptr; }
    // send() and close() dereference socket_, so call them only once connected() is true.
    void send(const WireBuilder& b) { socket_->write(QByteArray::fromStdString(b.wire())); }
    void close() { socket_->disconnectFromHost(); }

    std::int32_t helloBuild = 110;
    bool greet = true;
    int connections = 0;
    std::vector<Received> received;

private:
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    ReceiveBuffer buffer_;
};

// Runs the real viewer binary as a child process, with HOME and XDG_CONFIG_HOME pointed into a
// temporary folder so the run does not touch the user's own settings.
class RecorderProcessTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QTemporaryDir game;
    QProcess viewer;

    // `path`: what the link names on the relay ("/" the live broadcast).
    // `relative`: the game folder given relative to the working directory.
    void start(quint16 port, QStringList extra = {}, const QString& path = "/", bool relative = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        viewer.setProcessEnvironment(env);
        QString gameDir = game.path();
        // Splits the game folder into a working directory and a bare name, e.g. /tmp/x/abc starts
        // the viewer in /tmp/x with --game-dir abc.
        if (relative) {
            viewer.setWorkingDirectory(QFileInfo(gameDir).path());
            gameDir = QFileInfo(gameDir).fileName();
        }
        viewer.start(ORVANTA_VIEWER_BIN,
                     QStringList{"--headless", "--game-dir", gameDir, "--no-game", "--exit-when-done"} + extra +
                         QStringList{QString("ovt://127.0.0.1:%1").arg(port) + path});
        ASSERT_TRUE(viewer.waitForStarted());
    }
    int finish()
    {
        // Waits up to 15 s; the exit code is returned even after a timeout, so the failed
        // expectation is what reports a hang.
        EXPECT_TRUE(WaitFor([&] { return viewer.state() == QProcess::NotRunning; }, 15000));
        return viewer.exitCode();
    }
    // Reading consumes standard output, so a second call sees only lines printed since the first.
    QStringList lines() { return QString::fromLatin1(viewer.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts); }
    QByteArray file(const QString& relative)
    {
        QFile f(game.filePath(relative));
        // The "<missing>" text lets a missing file be compared like any other content.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

// Builds one frame message whose data belongs at byte offset in the recording, together with the
// marker text for that frame.
WireBuilder Frame(std::int32_t n, std::int32_t offset, const std::string& data, const std::string& marker)
{
    WireBuilder b(msgFrame);
    b.integer(keyNumber, n).integer(keyOffset, offset).text(keyMarker, marker).packed(keyData, data);
    return b;
}

} // namespace

// The bool parameter is passed to start() as its relative flag.
class RecorderFolderTest : public RecorderProcessTest, public ::testing::WithParamInterface<bool> {};

// The game folder given as an absolute path, or relative to where the viewer starts.
TEST_P(RecorderFolderTest, RecordsABroadcastAndExitsWhenDone)
{
    ScriptedServer server;
    start(server.port(), {}, "/", GetParam());
    // The viewer's first message must be its hello, which confirms the link is up before anything
    // is scripted.
    ASSERT_TRUE(WaitFor([&] { return !server.received.empty(); }, 10000));
    EXPECT_EQ(server.received.front().code, msgViewerHello);

    server.send(WireBuilder(msgUsers).integer(keyUsers, 2).integer(keyMaxUsers, 500));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusWaiting)));
    server.send(WireBuilder(msgPrepare));
    // Frame 1 holds 16 bytes at offset 0 and frame 3 sits at 28 = 16 + the 12 bytes of frame 2, so
    // frame 2 is skipped on purpose and the viewer must ask for it with msgResend number 2.
    server.send(Frame(1, 0, "first EOL bytes ", "marker 1"));
    server.send(WireBuilder(msgStart));
    server.send(Frame(3, 28, "third", "marker 3"));
    ASSERT_TRUE(WaitFor([&] { return server.received.size() >= 2; }));
    EXPECT_EQ(server.received[1].code, msgResend);
    EXPECT_EQ(server.received[1].number, 2);
    server.send(Frame(2, 16, "second bytes", "marker 2"));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)));

    EXPECT_EQ(finish(), 0);
    // Data lands by offset, so frame 2, sent last, still fills bytes 16 to 27 between frames 1 and
    // 3.
    EXPECT_EQ(file("recordings/Orvanta.rec"), "first EOL bytes second bytesthird");
    // The marker file holds the marker of the frame received last (frame 2) followed by CRLF.
    EXPECT_EQ(file("config/OrvantaMarker.cs"), "marker 2\r\n");
    const QStringList out = lines();
    EXPECT_TRUE(out.contains("Connecting ...")) << out.join('|').toStdString();
    EXPECT_TRUE(out.contains("Users: 2/500"));
    EXPECT_TRUE(out.contains(QString::fromLatin1(statusWaiting.data(), statusWaiting.size())));
    // The done status must be the viewer's final output line before it exits.
    EXPECT_EQ(out.back(), "Broadcast done.");
}

// Runs the test once with an absolute game folder and once with a relative one.
INSTANTIATE_TEST_SUITE_P(Folders, RecorderFolderTest, ::testing::Values(false, true));

TEST_F(RecorderProcessTest, ExitStatusTellsHowTheRunEnded)
{
    struct Case {
        const char* name;
        // Each case pairs how the scripted server behaves with the exit status the viewer must
        // return.
        std::int32_t helloBuild; // 0: the server closes before its greeting
        std::string lastStatus;  // empty: the server closes the connection
        int exitStatus;
    } cases[] = {
        {"camera lost", 110, std::string(statusTerminated), 3},
        {"closed before the greeting", 0, "", 1},
        {"update required", 111, "", 4},
    };
    for (const auto& c : cases) {
        // The fixture's single QProcess is restarted for each case, and each case gets a fresh
        // server on a new port.
        ScriptedServer server;
        server.helloBuild = c.helloBuild;
        server.greet = c.helloBuild != 0;
        start(server.port());
        ASSERT_TRUE(WaitFor([&] { return server.connected(); }, 10000)) << c.name;
        // The server closes the link without greeting; this case expects exit status 1.
        if (c.helloBuild == 0)
            server.close();
        // Only build 110 is answered normally; this case sends statusTerminated as the last status
        // and expects exit 3.
        if (c.helloBuild == 110) {
            ASSERT_TRUE(WaitFor([&] { return !server.received.empty(); })) << c.name;
            server.send(WireBuilder(msgStatus).text(keyStatus, c.lastStatus));
        }
        EXPECT_EQ(finish(), c.exitStatus) << c.name;
        // Build 111 expects exit 4 and the update notice on standard error.
        if (c.helloBuild == 111) {
            EXPECT_TRUE(viewer.readAllStandardError().contains("You must update your Orvanta application.")) << c.name;
        }
    }
}

// Once greeted, a recorder does not give up on its relay: it calls again and
// says what it holds, and the game is started once for the broadcast.
TEST_F(RecorderProcessTest, ALinkLostMidBroadcastIsTakenUpAgain)
{
    ScriptedServer server;
    start(server.port());
    ASSERT_TRUE(WaitFor([&] { return !server.received.empty(); }, 10000));
    // The first hello names no broadcast because nothing is held yet.
    EXPECT_FALSE(server.received.front().broadcast);
    server.send(WireBuilder(msgPrepare).text(keyBroadcast, "r1"));
    server.send(Frame(1, 0, "first ", "marker 1"));
    server.send(WireBuilder(msgStart));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusStarting)));
    QString out;
    // Output is gathered into out because reading consumes it; the link is dropped only after the
    // game start is printed.
    ASSERT_TRUE(WaitFor(
        [&] {
            out += QString::fromLatin1(viewer.readAllStandardOutput());
            return out.contains("Starting the game");
        },
        10000));
    server.close();

    // received spans both links, so at least two messages and two connections mean the second
    // hello has arrived.
    ASSERT_TRUE(WaitFor([&] { return server.connections == 2 && server.received.size() >= 2; }, 10000))
        << "still running: " << (viewer.state() == QProcess::Running);
    EXPECT_EQ(server.received.back().code, msgViewerHello);
    EXPECT_EQ(server.received.back().broadcast, "r1");
    // held 1 matches the single frame received before the drop.
    EXPECT_EQ(server.received.back().held, 1);
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusAlreadyActive)));
    server.send(WireBuilder(msgStatus).text(keyStatus, StreamingStatus(2, 2)));
    // Offset 6 is the length of "first ", so the file reads "first second".
    server.send(Frame(2, 6, "second", "marker 2"));
    server.send(WireBuilder(msgStart));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusStarting)));
    server.send(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)));

    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(file("recordings/Orvanta.rec"), "first second");
    out += QString::fromLatin1(viewer.readAllStandardOutput());
    const QStringList printed = out.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(printed.contains("Connection lost, reconnecting in 1 s ...")) << out.toStdString();
    // The game start is printed again after the reconnect, but the game must be started only once.
    EXPECT_EQ(printed.filter(QRegularExpression("^Starting the game")).size(), 1) << out.toStdString();
    EXPECT_TRUE(printed.contains("Starting the game (not launched: --no-game)"));
    EXPECT_TRUE(printed.contains("Catching up: frame 2 of 2, 0 KiB, 0 s behind live")) << out.toStdString();
}

TEST_F(RecorderProcessTest, NothingListeningMeansUnableToConnect)
{
    QTcpServer probe;
    // Takes a free port, then closes it so that nothing listens there when the viewer connects;
    // this case expects exit 1.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    start(port);
    EXPECT_EQ(finish(), 1);
    EXPECT_TRUE(lines().contains("Unable to connect"));
}

// A past match's link: named in the hello; a relay without it, or one that
// streams something else, ends the run without calling again.
TEST_F(RecorderProcessTest, AMatchLinkNamesTheMatchAndAMatchNotThereEndsTheRun)
{
    struct Case {
        const char* name;
        WireBuilder answer;
        std::string printed;
    } cases[] = {
        {"no such match", WireBuilder(msgStatus).text(keyStatus, statusNoSuchMatch), std::string(statusNoSuchMatch)},
        {"the live broadcast instead", WireBuilder(msgPrepare).text(keyBroadcast, "live-2"),
         orv::viewer::kNoReplayText},
    };
    // Both answers to a match link end the run with exit 6, print the given text last, make no
    // second connection and write no recording.
    for (auto& c : cases) {
        ScriptedServer server;
        start(server.port(), {}, "/match/m-5");
        ASSERT_TRUE(WaitFor([&] { return !server.received.empty(); }, 10000)) << c.name;
        EXPECT_EQ(server.received.front().code, msgViewerHello) << c.name;
        // The hello carries the match name taken from the link's /match/m-5 path.
        EXPECT_EQ(server.received.front().watch, "m-5") << c.name;
        server.send(c.answer);
        EXPECT_EQ(finish(), 6) << c.name;
        EXPECT_EQ(lines().back().toStdString(), c.printed) << c.name;
        EXPECT_EQ(server.connections, 1) << c.name;
        EXPECT_EQ(file("recordings/Orvanta.rec"), "<missing>") << c.name;
    }
}
