// The headless viewer against a relay that sends well-formed nonsense for half
// a minute, then a clean broadcast on the same connection.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <random>

#include "Catalogue.h"
#include "Rss.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv::proto;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

// Each seed's run sends nonsense for thirty seconds.
constexpr int kHostileMs = 30000;
// 1 << 30 bytes is 1 GiB under AddressSanitizer; 200 << 20 is 200 MiB otherwise.
constexpr std::uint64_t kRssCap = orv::test::kAddressSanitizer ? std::uint64_t{1} << 30 : std::uint64_t{200} << 20;

// The shapes a broken or hostile relay sends, each well formed.
enum class Shape { FrameAnywhere, FrameFar, FrameInvalidData, Users, Prepare, Start, Status, Unknown, Count };

// Each char takes the low byte of a 32-bit draw, so all 256 byte values, zero included, can occur.
std::string Noise(std::mt19937& rng, std::size_t size)
{
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string HostileMessage(std::mt19937& rng)
{
    // Bounds are drawn as int64 so ranges spanning INT32_MIN to INT32_MAX fit, then narrowed to
    // int32.
    auto pick = [&](std::int64_t lo, std::int64_t hi) {
        return static_cast<std::int32_t>(std::uniform_int_distribution<std::int64_t>(lo, hi)(rng));
    };
    // Every value from 0 to Count - 1 is equally likely, so Count is never drawn; Unknown falls
    // through to the message after the switch.
    switch (static_cast<Shape>(pick(0, static_cast<int>(Shape::Count) - 1))) {
    case Shape::FrameAnywhere:
        // Frame number and offset may be anything, negatives included.
        return WireBuilder(msgFrame)
            .integer(keyNumber, pick(INT32_MIN, INT32_MAX))
            .integer(keyOffset, pick(INT32_MIN, INT32_MAX))
            .text(keyMarker, Noise(rng, 20))
            .packed(keyData, Noise(rng, static_cast<std::size_t>(pick(1, 2000))))
            .wire();
    case Shape::FrameFar:
        // Frame numbers within 1000 of kMaxFrameNumber and offsets up to INT32_MAX.
        return WireBuilder(msgFrame)
            .integer(keyNumber, pick(kMaxFrameNumber - 1000, kMaxFrameNumber))
            .integer(keyOffset, pick(0, INT32_MAX))
            .text(keyMarker, "m")
            .packed(keyData, Noise(rng, 64))
            .wire();
    case Shape::FrameInvalidData:
        // The data goes with the data encoding instead of packed, under a frame number and offset
        // that are in range.
        return WireBuilder(msgFrame)
            .integer(keyNumber, pick(1, kMaxFrameNumber))
            .integer(keyOffset, pick(0, 1 << 20))
            .text(keyMarker, "m")
            .data(keyData, Noise(rng, 100))
            .wire();
    case Shape::Users:
        // Any user count, and a maximum from 0 to 9.
        return WireBuilder(msgUsers).integer(keyUsers, pick(INT32_MIN, INT32_MAX)).integer(keyMaxUsers, pick(0, 9)).wire();
    case Shape::Prepare: return WireBuilder(msgPrepare).wire();
    case Shape::Start: return WireBuilder(msgStart).wire();
    case Shape::Status: return WireBuilder(msgStatus).text(keyStatus, "status " + std::to_string(pick(0, 1 << 30))).wire();
    case Shape::Unknown:
    case Shape::Count: break;
    }
    // A message whose code lies from 400 to 100000.
    return WireBuilder(pick(400, 100000)).integer(keyNumber, pick(INT32_MIN, INT32_MAX)).wire();
}

class HostileRelay {
public:
    // Listens on a free loopback port; each new connection is kept in socket_ and greeted at once
    // with a hello.
    HostileRelay()
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            socket_ = server_.nextPendingConnection();
            // What the viewer asks for is read and dropped.
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] { read_ += socket_->readAll().size(); });
            send(WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire());
        });
    }
    quint16 port() const { return server_.serverPort(); }
    bool said() const { return read_ > 0; } // the viewer's hello
    bool open() const { return socket_ != nullptr && socket_->state() == QAbstractSocket::ConnectedState; }
    // Only called after open() holds, which rules out a null socket_.
    qint64 backlog() const { return socket_->bytesToWrite(); }
    void send(const std::string& wire) { socket_->write(wire.data(), static_cast<qint64>(wire.size())); }

private:
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    qint64 read_ = 0;
};

// Each frame's marker names its number, and its data goes packed.
std::string CleanFrame(std::int32_t n, std::int32_t offset, const std::string& data)
{
    return WireBuilder(msgFrame)
        .integer(keyNumber, n)
        .integer(keyOffset, offset)
        .text(keyMarker, "clean " + std::to_string(n))
        .packed(keyData, data)
        .wire();
}

} // namespace

TEST(HostileRelay, NonsenseCostsBoundedMemoryAndACleanBroadcastAfterItIsWrittenAtOnce)
{
    // Two seeds, each with a fresh viewer, folders and relay.
    for (const unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        QTemporaryDir home;
        QTemporaryDir game;
        HostileRelay relay;
        QProcess viewer;
        // HOME and XDG_CONFIG_HOME point into the temporary folder, so the viewer reads and writes
        // no settings outside it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        viewer.setProcessEnvironment(env);
        viewer.start(ORVANTA_VIEWER_BIN, {"--headless", "--no-game", "--game-dir", game.path(),
                                          QStringLiteral("127.0.0.1:%1").arg(relay.port())});
        // The viewer's first bytes show it has connected; it gets up to 10 seconds.
        ASSERT_TRUE(WaitFor([&] { return relay.said(); }, 10000));

        // Seeding with a fixed value makes a failing run repeat the same messages.
        std::mt19937 rng(seed);
        QElapsedTimer clock;
        clock.start();
        std::uint64_t peak = 0;
        std::size_t sent = 0;
        while (clock.elapsed() < kHostileMs) {
            // As fast as the viewer takes them, with little waiting in our buffer.
            // A connection the viewer closed takes no more: the checks below say so.
            while (relay.open() && relay.backlog() < (256 << 10)) {
                relay.send(HostileMessage(rng));
                ++sent;
            }
            // Running the event loop for 5 ms lets Qt write the queued bytes and sample the viewer
            // in between.
            WaitFor([] { return false; }, 5);
            // RSS is sampled every round and only the highest value is kept.
            peak = std::max(peak, orv::test::RssBytes(static_cast<pid_t>(viewer.processId())));
            // Every round checks that the viewer is still running, and prints its exit and output
            // if it is not.
            ASSERT_EQ(viewer.state(), QProcess::Running)
                << "exit " << viewer.exitCode() << " status " << viewer.exitStatus() << " "
                << viewer.readAllStandardOutput().toStdString() << viewer.readAllStandardError().toStdString();
            ASSERT_TRUE(relay.open()) << "the viewer closed the connection after " << sent << " messages: "
                                      << viewer.readAllStandardOutput().toStdString();
        }
        EXPECT_LT(peak, kRssCap) << sent << " messages";
        ASSERT_TRUE(relay.open());
        // What the kernel still holds for the viewer is its to read first: the
        // clean broadcast starts once it has seen the last of the nonsense.
        relay.send(WireBuilder(msgStatus).text(keyStatus, "end of the nonsense").wire());
        QByteArray printed;
        // Output is gathered across polls because each read drains it; the status text reaching
        // stdout shows the viewer has read past every hostile message.
        ASSERT_TRUE(WaitFor(
            [&] {
                printed += viewer.readAllStandardOutput();
                return printed.contains("end of the nonsense");
            },
            30000));

        // The clean broadcast, on the same connection.
        std::string clean;
        std::vector<std::string> pieces;
        for (int i = 0; i < 5; ++i)
            pieces.push_back(Noise(rng, 3000 + 1000 * static_cast<std::size_t>(i)));
        relay.send(WireBuilder(msgPrepare).wire());
        // Offsets run 0, 3000, 7000, 12000, 18000, so the frames tile 25000 bytes with no gap, the
        // same bytes as clean.
        std::int32_t offset = 0;
        for (int i = 0; i < 5; ++i) {
            relay.send(CleanFrame(i + 1, offset, pieces[static_cast<std::size_t>(i)]));
            offset += static_cast<std::int32_t>(pieces[static_cast<std::size_t>(i)].size());
            clean += pieces[static_cast<std::size_t>(i)];
        }
        // Start follows the prepare message and all five frames.
        relay.send(WireBuilder(msgStart).wire());
        const QString playback = game.filePath("recordings/Orvanta.rec");
        // Hostile frames may have left a sparse file of gigabytes: read it only at the right size.
        auto contents = [&] {
            QFile f(playback);
            if (f.size() != static_cast<qint64>(clean.size()) || !f.open(QIODevice::ReadOnly))
                return std::string();
            return f.readAll().toStdString();
        };
        // Only 2 seconds are allowed, so the clean broadcast must be written at once after the
        // nonsense.
        EXPECT_TRUE(WaitFor([&] { return contents() == clean; }, 2000))
            << QFile(playback).size() << " bytes, " << clean.size() << " expected; viewer "
            << (viewer.state() == QProcess::Running ? "running" : "ended");
        // The viewer is never told to stop, so it is killed.
        viewer.kill();
        viewer.waitForFinished(5000);
    }
}
