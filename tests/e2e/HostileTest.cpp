// The real relay, camera and viewers while peers misbehave: idle sockets,
// an unpassworded camera that floods, a viewer that reads too slowly, a
// camera that turns viewer, and a backlog far larger than a message.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#include "Catalogue.h"
#include "E2eSupport.h"
#include "Rss.h"
#include "WireBuilder.h"

using namespace orv::e2e;
using orv::test::WireBuilder;

namespace {

constexpr std::uint64_t kRelayRssCap =
    orv::test::kAddressSanitizer ? std::uint64_t{2} << 30 : std::uint64_t{256} << 20;

int CountLines(Program& p, const QString& text)
{
    return static_cast<int>(p.lines().filter(text).size());
}

// Events a throttled line tells: one, or the count it gives for those held back.
int CountEvents(Program& p, const QString& text)
{
    static const QRegularExpression held(QStringLiteral(R"(\((\d+) times since the last such line\))"));
    int events = 0;
    for (const QString& line : p.lines().filter(text)) {
        const QRegularExpressionMatch m = held.match(line);
        events += m.hasMatch() ? m.captured(1).toInt() : 1;
    }
    return events;
}

// Connections that say nothing, made with plain descriptors.
class IdleSockets {
public:
    IdleSockets(quint16 port, int count)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                fds_.push_back(fd);
            else
                ::close(fd);
        }
    }
    ~IdleSockets()
    {
        for (int fd : fds_)
            ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }
    // Sends the same bytes on each.
    void sendAll(const std::string& bytes)
    {
        for (int fd : fds_)
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // How many the relay has closed (their end read, or reset).
    std::size_t closedByPeer() const
    {
        std::size_t closed = 0;
        for (int fd : fds_) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                ++closed;
        }
        return closed;
    }

private:
    std::vector<int> fds_;
};

// A peer that registers as a camera; with an empty PASSWORD anyone can.
std::unique_ptr<QTcpSocket> RegisterAsCamera(quint16 port, Program& relay, const std::string& name)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(socket->waitForConnected(5000));
    const std::string wire = WireBuilder(orv::proto::msgPassword).text(orv::proto::keyPassword, "").wire() +
                             WireBuilder(orv::proto::msgCameraName).text(orv::proto::keyCamera, name).wire();
    socket->write(wire.data(), static_cast<qint64>(wire.size()));
    EXPECT_TRUE(relay.waitForLine(QString::fromStdString("[" + name + "] Camera added"), 10000)) << Describe(relay);
    return socket;
}

// Small frame messages numbered just below the bound.
QByteArray FramesNearTheBound(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += QByteArray::fromStdString(WireBuilder(orv::proto::msgFrame)
                                               .integer(orv::proto::keyNumber, orv::proto::kMaxFrameNumber - i)
                                               .integer(orv::proto::keyOffset, 0)
                                               .text(orv::proto::keyMarker, "m")
                                               .data(orv::proto::keyData, "zz")
                                               .wire());
    return bytes;
}

} // namespace

TEST(Hostile, IdleSocketsHoldingEverySlotAreClosedAndTheBroadcastGoesOn)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay({"MAXUSERS=500"});
    IdleSockets idle(b.port(), 500);
    ASSERT_EQ(idle.size(), 500u);
    Program& camera = b.startCamera();
    MatchOptions match;
    match.seconds = 100;
    match.tickMs = 200;
    Program& game = b.startGame(match);

    // Every slot is held: the camera is refused until the deadline frees them.
    ASSERT_TRUE(relay.waitForLine("Camera added", 30000)) << Describe(relay) << Describe(camera);
    // The camera may get in once the first of them are closed; the others
    // follow at their own deadlines, which a busy machine spreads out. They
    // are told in few lines: the first, then a count every 10 seconds.
    EXPECT_TRUE(
        WaitUntil([&] { return CountEvents(relay, "No hello within 10 seconds, closed 127.0.0.1") >= 490; }, 25000))
        << CountEvents(relay, "No hello within 10 seconds, closed 127.0.0.1");
    EXPECT_LE(CountLines(relay, "No hello within 10 seconds"), 5);
    Program& viewer = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(viewer);
    const QByteArray recording = b.recording("recording1.rec");
    EXPECT_TRUE(b.playback(1) == recording) << b.playback(1).size() << " of " << recording.size();
}

TEST(Hostile, SocketsThatOnlyPassAnEmptyPasswordAreClosedAtTheDeadline)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay({"MAXUSERS=500", "PASSWORD="});
    IdleSockets passed(b.port(), 500);
    ASSERT_EQ(passed.size(), 500u);
    passed.sendAll(WireBuilder(orv::proto::msgPassword).text(orv::proto::keyPassword, "").wire());
    QElapsedTimer clock;
    clock.start();
    Program& camera = b.startCamera();
    MatchOptions match;
    match.seconds = 60;
    match.tickMs = 200;
    Program& game = b.startGame(match);

    // A password passed holds no slot past the deadline: the camera gets in.
    ASSERT_TRUE(relay.waitForLine("Camera added", 30000)) << Describe(relay) << Describe(camera);
    EXPECT_TRUE(WaitUntil([&] { return passed.closedByPeer() == 500; }, 10000)) << passed.closedByPeer();
    EXPECT_LT(clock.elapsed(), 25000);
    // Told in few lines: the first, then the count of those held back.
    EXPECT_TRUE(
        WaitUntil([&] { return CountEvents(relay, "No hello within 10 seconds, closed 127.0.0.1") >= 490; }, 25000))
        << CountEvents(relay, "No hello within 10 seconds, closed 127.0.0.1");
    Program& viewer = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(viewer);
    const QByteArray recording = b.recording("recording1.rec");
    EXPECT_TRUE(b.playback(1) == recording) << b.playback(1).size() << " of " << recording.size();
}

TEST(Hostile, AFloodingCameraCostsBoundedMemoryAndTheBroadcastRecovers)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay({"PASSWORD="});
    b.startCamera();
    MatchOptions match;
    match.seconds = 250;
    Program& game = b.startGame(match);
    Program& first = b.startViewer(1, {"--exit-when-done"});
    Program& second = b.startViewer(2, {"--exit-when-done"});
    ASSERT_TRUE(first.waitForLine("Broadcast starting ...", 30000)) << Describe(first);

    // Registers (the real camera is pushed out and comes back within a
    // second), then a thousand frames numbered near the bound.
    auto evil = RegisterAsCamera(b.port(), relay, "EVIL");
    const QByteArray flood = FramesNearTheBound(1000);
    evil->write(flood);
    evil->waitForBytesWritten(5000);
    RunFor(2000);
    EXPECT_LT(orv::test::PeakRssBytes(static_cast<pid_t>(relay.pid())), kRelayRssCap);
    // One window of requests, in a line or two, not one per missing number.
    EXPECT_LE(CountLines(relay, "[EVIL] Camera missed"), 4) << Describe(relay);
    evil->abort();

    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(first);
    ExpectDone(second);
    const QByteArray recording = b.recording("recording1.rec");
    for (int v = 1; v <= 2; ++v)
        EXPECT_TRUE(b.playback(v) == recording) << "viewer " << v << ": " << b.playback(v).size() << " of "
                                                << recording.size();

    // Under a flood the relay still ends at once on SIGTERM.
    auto again = RegisterAsCamera(b.port(), relay, "EVIL2");
    again->write(FramesNearTheBound(20000));
    again->flush();
    RunFor(100);
    QElapsedTimer clock;
    clock.start();
    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.waitForExit(5000));
    EXPECT_LT(clock.elapsed(), 2000);
}

// A viewer far slower than the broadcast is not dropped: it falls behind and is
// caught up at its own pace, while the others keep up.
TEST(Hostile, AViewerFarSlowerThanTheBroadcastIsCaughtUpAtItsPaceNotClosed)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 250;
    match.noisyEvery = 1;
    match.noiseBytes = 400000; // about 4 MB a second of incompressible bytes
    Program& live = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(live.waitForLine("Waiting for broadcast to begin ...", 30000)) << Describe(live);

    QTcpSocket trickle;
    trickle.setReadBufferSize(1);
    trickle.connectToHost(QHostAddress::LocalHost, b.port());
    ASSERT_TRUE(trickle.waitForConnected(5000));
    trickle.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    const std::string hello = WireBuilder(orv::proto::msgViewerHello).text(orv::proto::keyUser, "User").wire();
    trickle.write(hello.data(), static_cast<qint64>(hello.size()));
    Program& game = b.startGame(match);

    // It takes 8 KiB every 50 ms, a twenty-fifth of the broadcast, until the match ends.
    char sink[8192];
    std::int64_t taken = 0;
    bool closed = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const ssize_t got = ::recv(static_cast<int>(trickle.socketDescriptor()), sink, sizeof sink, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
                return true;
            }
            taken += std::max<ssize_t>(got, 0);
            RunFor(50);
            return !game.running();
        },
        kLong))
        << Describe(relay);
    EXPECT_FALSE(closed) << Describe(relay);
    EXPECT_EQ(CountLines(relay, "closed"), 0) << Describe(relay);
    EXPECT_GT(taken, std::int64_t{1} << 20);
    std::printf("slow viewer took %.1f MiB while the match lasted\n", static_cast<double>(taken) / (1 << 20));
    ExpectDone(live);
    EXPECT_TRUE(b.playback(1) == b.recording("recording1.rec"));
}

TEST(Hostile, ACameraThatTurnsViewerLeavesThePlaceFreeForTheNextCamera)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay({"PASSWORD="});
    auto stale = RegisterAsCamera(b.port(), relay, "STALE");
    const std::string hello = WireBuilder(orv::proto::msgViewerHello).text(orv::proto::keyUser, "User").wire();
    stale->write(hello.data(), static_cast<qint64>(hello.size()));
    ASSERT_TRUE(relay.waitForLine("[STALE] Camera removed", 10000)) << Describe(relay);
    stale->abort();
    stale.reset();
    RunFor(300);

    // The viewer takes the id the stale camera had.
    Program& viewer = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(viewer.waitForLine("Waiting for broadcast to begin ...", 30000)) << Describe(viewer);
    b.startCamera();
    MatchOptions match;
    match.seconds = 60;
    Program& game = b.startGame(match);
    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(viewer);
    EXPECT_TRUE(b.playback(1) == b.recording("recording1.rec"));
}

TEST(Hostile, AHundredMiBBacklogReachesEveryViewerInFramesAPeerAccepts)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay();
    std::vector<Program*> viewers;
    for (int v = 1; v <= 3; ++v) {
        viewers.push_back(&b.startViewer(v, {"--exit-when-done"}));
        ASSERT_TRUE(viewers.back()->waitForLine("Waiting for broadcast to begin ...", 30000));
    }
    // A recording already far along when the camera comes on, and incompressible.
    const QString path = b.cameraGame() + "/recordings/recording1.rec";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        std::mt19937_64 rng(42);
        QByteArray chunk(1 << 20, '\0');
        for (int mib = 0; mib < 100; ++mib) {
            for (qsizetype i = 0; i + 8 <= chunk.size(); i += 8) {
                const std::uint64_t word = rng();
                std::memcpy(chunk.data() + i, &word, 8);
            }
            ASSERT_EQ(file.write(chunk), chunk.size());
        }
    }
    Program& camera = b.startCamera();
    ASSERT_TRUE(camera.waitForLine("Camera: ON", 30000)) << Describe(camera);
    for (Program* viewer : viewers)
        ExpectDone(*viewer); // the recording stops growing: the camera says done
    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_EQ(recording.size(), 100 << 20);
    for (int v = 1; v <= 3; ++v)
        EXPECT_TRUE(b.playback(v) == recording) << "viewer " << v << ": " << b.playback(v).size() << " bytes; " << Describe(relay);
    EXPECT_TRUE(relay.running());
}
