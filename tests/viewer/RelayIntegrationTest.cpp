// Two headless viewers, one joining late, on the real relay server; the test
// plays the camera.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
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

// Connects to the relay as the camera and records the code of every message the relay sends, so
// the test can wait on each handshake step.
class TestCamera {
public:
    explicit TestCamera(quint16 port)
    {
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] {
            buffer_.feed(socket_.readAll().toStdString());
            Bytes message;
            while (buffer_.next(message) == ReceiveBuffer::Next::Message)
                DispatchMessage(message, [this](std::int32_t code, MsgStream&) { codes.push_back(code); });
        });
        // Connecting is asynchronous; has() turns true only as the relay's messages arrive.
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    bool has(std::int32_t code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
    void send(const WireBuilder& b) { socket_.write(QByteArray::fromStdString(b.wire())); }

    std::vector<std::int32_t> codes;

private:
    QTcpSocket socket_;
    ReceiveBuffer buffer_{kStreamMessageLimit};
};

// Runs a program with HOME and XDG_CONFIG_HOME set to the given folder; the destructor kills it
// and waits, so a test that stops early leaves no process behind.
class Process {
public:
    Process(const QString& program, const QStringList& arguments, const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        process.waitForStarted();
    }
    ~Process()
    {
        process.kill();
        process.waitForFinished();
    }
    // Output is appended to out because reading consumes it; text may span several reads.
    bool printed(const QString& text)
    {
        out += QString::fromLatin1(process.readAllStandardOutput());
        return out.contains(text);
    }
    // The port named in "Listening on port N", the relay's first line; 0 until then.
    quint16 reportedPort()
    {
        // The trailing newline keeps a port number that is only partly printed, e.g. "4" of
        // "41234", from being read.
        static const QRegularExpression line(QStringLiteral(R"(Listening on port (\d+)\n)"));
        // Called with an empty text only to pull in new output.
        printed({});
        const auto match = line.match(out);
        return match.hasMatch() ? match.captured(1).toUShort() : 0;
    }
    QProcess process;
    QString out;
};

} // namespace

TEST(ViewerOnRelay, TwoViewersOneLateGetEveryByte)
{
    QTemporaryDir dir;
    {
        QFile ini(dir.filePath("OrvantaS.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // LOCALPORT is 0 and the port actually used is read back from the relay's output below.
        ini.write("LOCALPORT=0\r\nMAXUSERS=10\r\nDIRECTORY=\r\n");
    }
    Process relay(ORVANTA_RELAY_BIN, {"--headless", "--config", dir.filePath("OrvantaS.ini")}, dir.path());
    quint16 port = 0;
    ASSERT_TRUE(WaitFor([&] { return (port = relay.reportedPort()) != 0; }, 10000)) << relay.out.toStdString();

    TestCamera camera(port);
    // The camera handshake runs in order: greeting, an empty password, the camera name "TEST",
    // then camera-on, each step waiting for the relay's next message.
    ASSERT_TRUE(WaitFor([&] { return camera.has(msgHello); }));
    camera.send(WireBuilder(msgPassword).text(keyPassword, ""));
    ASSERT_TRUE(WaitFor([&] { return camera.has(msgCameraName); }));
    camera.send(WireBuilder(msgCameraName).text(keyCamera, "TEST"));
    ASSERT_TRUE(WaitFor([&] { return camera.has(msgCameraOn); }));

    // Each viewer gets its own folder, used both as its home and as its game folder.
    auto startViewer = [&](const QString& name) {
        QDir(dir.path()).mkpath(name + "/recordings");
        QDir(dir.path()).mkpath(name + "/config");
        return std::make_unique<Process>(ORVANTA_VIEWER_BIN,
                                         QStringList{"--headless", "--no-game", "--exit-when-done", "--game-dir",
                                                     dir.filePath(name), QStringLiteral("127.0.0.1:%1").arg(port)},
                                         dir.filePath(name));
    };
    auto early = startViewer("early");
    ASSERT_TRUE(WaitFor([&] { return early->printed("Waiting for broadcast to begin ..."); }, 10000))
        << early->out.toStdString();

    std::string sent;
    // Frame n is "frame n EOL " plus n*997 copies of one letter, placed at the total sent so far,
    // e.g. frame 1 is 12 + 997 = 1009 bytes at offset 0 and frame 2 starts at 1009.
    auto sendFrame = [&](std::int32_t n) {
        std::string bytes = "frame " + std::to_string(n) + " EOL ";
        bytes += std::string(static_cast<std::size_t>(n) * 997, static_cast<char>('a' + n));
        camera.send(WireBuilder(msgFrame)
                        .integer(keyNumber, n)
                        .integer(keyOffset, static_cast<std::int32_t>(sent.size()))
                        .text(keyMarker, "marker " + std::to_string(n))
                        .packed(keyData, bytes));
        sent += bytes;
    };
    for (std::int32_t n = 1; n <= 4; ++n)
        sendFrame(n);
    ASSERT_TRUE(WaitFor([&] { return early->printed("Broadcast starting ..."); }, 10000));

    // The late viewer joins after frames 1 to 4 exist, so it must be caught up before streaming
    // live.
    auto late = startViewer("late");
    ASSERT_TRUE(WaitFor([&] { return late->printed("Broadcast starting ..."); }, 10000)) << late->out.toStdString();
    for (std::int32_t n = 5; n <= 9; ++n)
        sendFrame(n);
    // Let the last frames reach both before the broadcast is declared done.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Both files must reach the full length sent before msgDone, or a viewer could exit
            // with its last frames still unwritten.
            QFile a(dir.filePath("early/recordings/Orvanta.rec")), b(dir.filePath("late/recordings/Orvanta.rec"));
            return a.size() == static_cast<qint64>(sent.size()) && b.size() == static_cast<qint64>(sent.size());
        },
        10000));
    camera.send(WireBuilder(msgDone));

    for (auto* viewer : {early.get(), late.get()}) {
        ASSERT_TRUE(WaitFor([&] { return viewer->process.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(viewer->process.exitCode(), 0) << viewer->out.toStdString();
    }
    for (const char* name : {"early", "late"}) {
        QFile playback(dir.filePath(QString(name) + "/recordings/Orvanta.rec"));
        ASSERT_TRUE(playback.open(QIODevice::ReadOnly));
        // Each viewer's file must equal every byte the camera sent, in order.
        EXPECT_TRUE(playback.readAll().toStdString() == sent) << name;
        QFile marker(dir.filePath(QString(name) + "/config/OrvantaMarker.cs"));
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
        EXPECT_EQ(marker.readAll(), "marker 9\r\n") << name;
    }
    // The late viewer's output must show it joined an active broadcast and was caught up through
    // frame 4 of 4.
    EXPECT_TRUE(late->out.contains("Broadcast already active, preparing to stream ..."));
    EXPECT_TRUE(late->out.contains("Streaming frame 4 of 4..."));
}
