// The relay on its loop over loopback sockets: a camera and viewers as QTcpSocket clients.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <memory>
#include <random>

#include "LoopbackRelay.h"

using namespace orv;
using namespace orv::proto;
using orv::test::Decoded;
using orv::test::FrameWire;
using orv::test::JoinAsViewer;
using orv::test::RegisterCamera;
using orv::test::Relay;
using orv::test::TestPeer;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

std::string RandomBytes(std::mt19937& rng, std::size_t size)
{
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The live part of a viewer's messages: from its first 302, user counts left out.
std::vector<std::string> LiveSequence(const TestPeer& viewer)
{
    std::vector<std::string> out;
    bool started = false;
    for (const Decoded& d : viewer.messages) {
        started = started || d.code == msgPrepare;
        if (started && d.code != msgUsers)
            out.push_back(orv::test::Describe(d));
    }
    return out;
}

} // namespace

// Three viewers must end with the same 40 frames byte for byte, two of them from the start and one
// that says hello mid-stream while the camera keeps sending.
TEST(RelayServer, ACameraAndThreeViewersOneJoiningLateAllReceiveEveryFrame)
{
    Relay relay;
    TestPeer camera(false), a, b, late;
    RegisterCamera(camera, relay.port());
    JoinAsViewer(a, relay.port(), "Waiting for broadcast to begin ...");
    JoinAsViewer(b, relay.port(), "Waiting for broadcast to begin ...");

    // A fixed seed makes the payloads the same on every run; index 0 stays empty so frame n maps
    // to data[n], and sizes run from 1 to 40000 bytes because of 1 + rng() % 40000.
    std::mt19937 rng(7);
    std::vector<std::string> data(41);
    for (std::size_t n = 1; n < data.size(); ++n)
        data[n] = RandomBytes(rng, 1 + rng() % 40000);
    // The frame message served over HTTP in the last test ends with "EOL", so this payload carries
    // that same text inside a frame, and hasAll demands it arrive unchanged.
    data[3] = "before EOL after"; // recovered, not lost

    // Each frame carries offset n * 1000 and marker "marker n", which the loop over a.messages
    // checks further down.
    for (int n = 1; n <= 15; ++n)
        camera.Send(FrameWire(n, data[n], n * 1000, "marker " + std::to_string(n)));
    // Waiting for all 15 frames first means the relay has frames stored when the late viewer
    // arrives, which is what gives it the "already active" path.
    ASSERT_TRUE(WaitFor([&] { return a.frames.size() == 15 && b.frames.size() == 15; }, 20000));

    // The late joiner says hello while the camera keeps sending.
    ASSERT_TRUE(late.Open(relay.port()));
    // No wait for a status here: frames 16 to 40 are sent straight after, so the join and the
    // stream overlap.
    late.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    for (int n = 16; n <= 40; ++n)
        camera.Send(FrameWire(n, data[n], n * 1000, "marker " + std::to_string(n)));

    // Requires exactly 40 frames, each equal to the data it was sent with; a missing, extra or
    // altered frame fails the check.
    auto hasAll = [&](const TestPeer& v) {
        if (v.frames.size() != 40)
            return false;
        for (const auto& [n, bytes] : v.frames) {
            if (bytes != data[static_cast<std::size_t>(n)])
                return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitFor([&] { return hasAll(a) && hasAll(b) && hasAll(late); }, 30000));

    // For the viewers there from the start, 303 comes after frame 1 and the "starting" status;
    // user-count messages are left out by LiveSequence, so the late viewer's arrival does not
    // change this list.
    std::vector<std::string> expected = {"302", "304 Broadcast started, launching Orvanta ...", "200 #1", "303",
                                         "304 Broadcast starting ..."};
    for (int n = 2; n <= 40; ++n)
        expected.push_back("200 #" + std::to_string(n));
    EXPECT_EQ(LiveSequence(a), expected);
    EXPECT_EQ(LiveSequence(b), expected);
    // The stream needed no resend requests from viewer a.
    EXPECT_EQ(a.resendsAsked, 0);

    // The late joiner: told, prepared, streamed what was stored when it came, started.
    const std::vector<std::string> seen = late.Describe();
    // The count after "of" is left open below because how many frames are stored when the late
    // viewer comes depends on timing.
    const auto at = std::find(seen.begin(), seen.end(), "304 Broadcast already active, preparing to stream ...");
    ASSERT_NE(at, seen.end());
    // The three messages that follow the status must be, in order, the prepare, the first
    // streamed-frame status and frame 1.
    EXPECT_EQ(*(at + 1), "302");
    EXPECT_TRUE((at + 2)->starts_with("304 Streaming frame 1 of "));
    EXPECT_EQ(*(at + 3), "200 #1");
    EXPECT_TRUE(late.HasStatus("Broadcast starting ..."));

    // Offsets and markers pass through.
    for (const Decoded& d : a.messages) {
        if (d.code == msgFrame) {
            EXPECT_EQ(d.integer(keyOffset), d.integer(keyNumber) * 1000);
            EXPECT_EQ(d.text(keyMarker), "marker " + std::to_string(d.integer(keyNumber)));
        }
    }
    // The first log line is the camera's registration, seen from the IPv4 loopback address.
    EXPECT_EQ(relay.log.front(), "[CAM] Camera added 127.0.0.1");
}

TEST(RelayServer, AViewerThatNeverReadsIsClosedWhileTheOthersGetEveryFrame)
{
    Relay relay;
    TestPeer camera(false), a, b;
    RegisterCamera(camera, relay.port());
    JoinAsViewer(a, relay.port(), "Waiting for broadcast to begin ...");
    JoinAsViewer(b, relay.port(), "Waiting for broadcast to begin ...");

    // Says hello, then takes nothing more off its socket. Its kernel buffer is
    // kept small, so the kernel does not go on taking bytes for it in dribs.
    TestPeer stuck;
    // Connects by hand instead of with Open so that the receive buffer option can be set as soon
    // as the connection starts.
    stuck.socket.connectToHost(QHostAddress::LocalHost, relay.port());
    stuck.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    ASSERT_TRUE(WaitFor([&] { return stuck.socket.state() == QAbstractSocket::ConnectedState; }));
    // Qt then keeps at most one byte in its own buffer, so it stops draining the kernel buffer
    // once that byte is held.
    stuck.socket.setReadBufferSize(1);
    // Not even a byte at a time: a reader that trickles is slow, not stuck.
    QObject::disconnect(&stuck.socket, &QTcpSocket::readyRead, nullptr, nullptr);
    stuck.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    // Four users are the camera, a, b and stuck; the four log lines are the camera's registration
    // and the three viewers' joins.
    ASSERT_TRUE(WaitFor([&] { return relay.server->inspect([](const server::RelayEngine& e) { return e.users(); }) == 4 && relay.log.size() == 4; }));

    std::mt19937 rng(11);
    // Each frame is 1 << 20 = 1,048,576 bytes, so 48 frames are 48 MiB, far beyond the 4096-byte
    // receive buffer.
    const std::string big = RandomBytes(rng, std::size_t{1} << 20);
    const int frames = 48; // far more than the kernel buffers hold
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    // Stays -1 until the user count first drops to 3, then holds the milliseconds since the first
    // frame was sent.
    qint64 closedAfter = -1;
    // The camera sends a frame whenever the readers have the one before, so it
    // keeps going while the stuck viewer's queue waits.
    ASSERT_TRUE(WaitFor(
        [&] {
            // The closedAfter < 0 guard records only the first time the stuck viewer is seen gone.
            if (closedAfter < 0 && relay.server->inspect([](const server::RelayEngine& e) { return e.users(); }) == 3)
                closedAfter = clock.elapsed();
            // The camera and the readers go in lockstep: sent starts at 0, so frame 1 goes out on
            // the first poll, and frame n+1 only after both a and b hold n frames.
            if (sent < frames && static_cast<int>(a.frames.size()) == sent &&
                static_cast<int>(b.frames.size()) == sent) {
                ++sent;
                camera.Send(FrameWire(sent, big));
            }
            // The wait ends only when the stuck viewer has been closed and both readers have all
            // 48 frames.
            return closedAfter >= 0 && a.frames.size() == static_cast<std::size_t>(frames) &&
                   b.frames.size() == static_cast<std::size_t>(frames);
        },
        60000));
    // The five seconds are the policy; nothing closed it sooner, and the host is told.
    EXPECT_GE(closedAfter, 4000);
    // Exactly one such line: the stuck viewer is closed once and no other peer is closed for
    // stalling.
    EXPECT_EQ(std::count(relay.log.begin(), relay.log.end(), "Took nothing for 5 seconds, closed 127.0.0.1"), 1);
    // The three left are the camera, a and b.
    EXPECT_EQ(relay.server->openConnections(), 3u);
    EXPECT_EQ(a.resendsAsked + b.resendsAsked, 0);
    // frames is ordered by number, so rbegin is frame 48, the last one sent.
    EXPECT_EQ(a.frames.rbegin()->second, big);
    EXPECT_FALSE(camera.closed);
}

// A modem behind a burst: it takes bytes all along, far slower than its queue
// grows, for longer than the five seconds that end a peer taking nothing. It
// stays, falls behind, is caught up in place and gets every frame.
TEST(RelayServer, AReaderSlowerThanItsQueueForLongerThanFiveSecondsStaysAndGetsEveryFrame)
{
    Relay relay;
    TestPeer camera(false), fast, slow;
    RegisterCamera(camera, relay.port());
    JoinAsViewer(fast, relay.port(), "Waiting for broadcast to begin ...");
    ASSERT_TRUE(slow.Open(relay.port()));
    // The small receive buffer leaves the pacing, not the kernel, to decide how fast the relay can
    // hand this viewer bytes.
    slow.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    slow.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    ASSERT_TRUE(slow.WaitForStatus("Waiting for broadcast to begin ..."));
    slow.Pace(4096, 50); // about 80 KB/s

    std::mt19937 rng(5);
    std::vector<std::string> data(31);
    // Thirty 20,000-byte frames make the 600,000 bytes printed below; at about 80 KB/s they take
    // roughly 7.5 s, which is past the five seconds checked at the end.
    for (int n = 1; n <= 30; ++n) {
        data[static_cast<std::size_t>(n)] = RandomBytes(rng, 20000);
        camera.Send(FrameWire(n, data[static_cast<std::size_t>(n)]));
    }
    QElapsedTimer clock;
    clock.start();
    auto hasAll = [&](const TestPeer& v) {
        for (int n = 1; n <= 30; ++n) {
            const auto it = v.frames.find(n);
            if (it == v.frames.end() || it->second != data[static_cast<std::size_t>(n)])
                return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitFor([&] { return hasAll(fast); }, 20000));
    // A close also ends the wait, so a closed reader fails the checks below quickly instead of
    // running out the 60 s.
    ASSERT_TRUE(WaitFor([&] { return hasAll(slow) || slow.closed; }, 60000));
    const qint64 took = clock.elapsed();
    std::printf("slow reader: 600 KB in %.1f s\n", took / 1000.0);
    EXPECT_GT(took, 5000) << "the reader was meant to take longer than the stall timeout";
    EXPECT_FALSE(slow.closed);
    // No log line may report any peer closed, for stalling or otherwise.
    for (const std::string& line : relay.log)
        EXPECT_EQ(line.find("closed"), std::string::npos) << line;
    // It fell behind and was caught up in place: live again without a second 303.
    EXPECT_TRUE(slow.HasStatus("Broadcast starting ..."));
    // Exactly one start message shows that catching up happened within the live stream and did not
    // restart it.
    EXPECT_EQ(std::count_if(slow.messages.begin(), slow.messages.end(),
                            [](const Decoded& d) { return d.code == msgStart; }),
              1);
}

TEST(RelayServer, RefusesAtMaxUsersWithoutCountingAndAcceptsAgainAfterAClose)
{
    // The limit of two is what appears as the denominator in the later "301 1/2".
    Relay relay({2, ""});
    TestPeer first, second, refused, later;
    ASSERT_TRUE(first.Open(relay.port()));
    ASSERT_TRUE(second.Open(relay.port()));
    // Each gets one message on connecting, the hello checked for later; first never says hello yet
    // still counts as a user.
    ASSERT_TRUE(first.WaitForMessages(1));
    ASSERT_TRUE(second.WaitForMessages(1));
    second.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    ASSERT_TRUE(second.WaitForStatus("Waiting for broadcast to begin ..."));

    // The third connection arrives at the limit: it is closed before any message and the user
    // count stays at 2.
    refused.socket.connectToHost(QHostAddress::LocalHost, relay.port());
    ASSERT_TRUE(WaitFor([&] { return refused.closed; }));
    EXPECT_TRUE(refused.messages.empty());
    EXPECT_EQ(relay.server->inspect([](const server::RelayEngine& e) { return e.users(); }), 2);

    first.socket.disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return relay.server->inspect([](const server::RelayEngine& e) { return e.users(); }) == 1; }));
    // The fourth message of second is the user count sent after first's close.
    ASSERT_TRUE(second.WaitForMessages(4)); // the count after the close
    EXPECT_EQ(orv::test::Describe(second.messages[3]), "301 1/2");
    // With one slot free, a new connection gets the hello again.
    ASSERT_TRUE(later.Open(relay.port()));
    ASSERT_TRUE(later.WaitForMessages(1));
    EXPECT_EQ(later.messages[0].code, msgHello);
}

TEST(RelayServer, CarriesOutTheEnginesCloseAndCountsTheRest)
{
    // The camera's password differs from the configured one only in case, and it is still refused,
    // so the comparison is case-sensitive.
    Relay relay({500, "SECRET"});
    TestPeer viewer, camera(false);
    JoinAsViewer(viewer, relay.port(), "Waiting for broadcast to begin ...");
    ASSERT_TRUE(camera.Open(relay.port()));
    camera.Send(WireBuilder(msgPassword).text(keyPassword, "secret").wire());
    ASSERT_TRUE(WaitFor([&] { return camera.closed; }));
    EXPECT_EQ(relay.log.back(), "[INVALID PASSWORD] Camera from 127.0.0.1");
    // The viewer's fourth message is the user count after the camera's close, back to 1 of 500.
    ASSERT_TRUE(WaitFor([&] { return viewer.messages.size() >= 4; }));
    EXPECT_EQ(orv::test::Describe(viewer.messages.back()), "301 1/500");
    // Only the viewer's connection is left.
    EXPECT_EQ(relay.server->openConnections(), 1u);
}

TEST(RelayServer, ListensOnIPv6Too)
{
    // The test is skipped unless some interface reports the IPv6 loopback address.
    bool hasV6 = false;
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        hasV6 = hasV6 || a == QHostAddress(QHostAddress::LocalHostIPv6);
    if (!hasV6)
        GTEST_SKIP() << "no IPv6 loopback here";
    Relay relay;
    TestPeer viewer;
    ASSERT_TRUE(viewer.Open(relay.port(), QHostAddress(QHostAddress::LocalHostIPv6)));
    viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    ASSERT_TRUE(viewer.WaitForStatus("Waiting for broadcast to begin ..."));
    // The join is logged with the IPv6 address, not an IPv4 one.
    EXPECT_EQ(relay.log.back(), "[User] Viewer added ::1");
}

TEST(RelayServer, ShutdownTellsTheDirectoryAndReleasesTheFrames)
{
    Relay relay;
    TestPeer camera(false), viewer;
    RegisterCamera(camera, relay.port());
    JoinAsViewer(viewer, relay.port(), "Waiting for broadcast to begin ...");
    camera.Send(FrameWire(1));
    ASSERT_TRUE(WaitFor([&] { return viewer.frames.size() == 1; }));
    // Notices from registration are cleared so that only those sent by shutdown are compared.
    relay.clearNotices();
    relay.server->shutdown();
    // Shutdown sends exactly one notice to the directory, and its value is true.
    EXPECT_EQ(relay.notices(), std::vector<bool>{true});
    EXPECT_EQ(relay.server->inspect([](const server::RelayEngine& e) { return e.storedFrames(); }), 0u);
    TestPeer after;
    after.socket.connectToHost(QHostAddress::LocalHost, relay.port());
    // After shutdown a new connection is not kept: the socket falls back to unconnected.
    EXPECT_TRUE(WaitFor([&] { return after.socket.state() == QAbstractSocket::UnconnectedState; }));
}

TEST(RelayServer, AnHttpPortThatCannotBeHadLeavesTheOneServedAsItWas)
{
    Relay relay;
    // Port 0 lets the system pick a free port, which httpPort then reports.
    ASSERT_TRUE(relay.server->listenHttp(0));
    const quint16 served = relay.server->httpPort();
    // The relay already listens on its own TCP port, so binding HTTP there fails, and the port
    // served before is kept.
    EXPECT_FALSE(relay.server->listenHttp(relay.port())) << "the relay's own TCP port is taken";
    EXPECT_EQ(relay.server->httpPort(), served);
    // Frames stored now reach the HTTP side that is still there.
    TestPeer camera(false);
    RegisterCamera(camera, relay.port());
    for (int n = 1; n <= 2; ++n)
        camera.Send(FrameWire(n, "frame " + std::to_string(n)));
    ASSERT_TRUE(WaitFor(
        [&] { return relay.server->inspect([](const server::RelayEngine& e) { return e.storedFrames(); }) == 2; }));
    QTcpSocket http;
    http.connectToHost(QHostAddress::LocalHost, served);
    ASSERT_TRUE(WaitFor([&] { return http.state() == QAbstractSocket::ConnectedState; }));
    http.write("GET /broadcast.json HTTP/1.1\r\nHost: relay\r\n\r\n");
    QByteArray got;
    // readAll is appended on every poll because the answer may arrive in several pieces; the
    // failure message prints what did arrive.
    ASSERT_TRUE(WaitFor([&] {
        got += http.readAll();
        return got.contains("\"highest\":2");
    })) << got.toStdString();
}

TEST(RelayServer, ServesTheBroadcastOverHttpOnTheSameLoopAndSaysWhenItChanges)
{
    Relay relay;
    ASSERT_TRUE(relay.server->listenHttp(0)) << relay.server->errorString();
    ASSERT_NE(relay.server->httpPort(), 0);
    // The hook the HTTP side hears of the store by, counted on the loop.
    auto changes = std::make_shared<int>(0);
    // call runs the lambda on the server's loop; the new hook counts and then calls the one it
    // replaced, so whatever already listened keeps hearing of changes.
    relay.server->call([changes](server::RelayServer& s) {
        auto previous = s.onBroadcastChanged;
        s.onBroadcastChanged = [changes, previous] {
            ++*changes;
            previous();
        };
        return 0;
    });
    TestPeer camera(false);
    RegisterCamera(camera, relay.port());
    for (int n = 1; n <= 3; ++n)
        camera.Send(FrameWire(n, "frame " + std::to_string(n)));
    ASSERT_TRUE(WaitFor(
        [&] { return relay.server->inspect([](const server::RelayEngine& e) { return e.storedFrames(); }) == 3; }));
    // At least once after the engine call that stored them (several may come in one read).
    EXPECT_GE(relay.server->call([changes](server::RelayServer&) { return *changes; }), 1);

    QTcpSocket http;
    http.connectToHost(QHostAddress::LocalHost, relay.server->httpPort());
    ASSERT_TRUE(WaitFor([&] { return http.state() == QAbstractSocket::ConnectedState; }));
    http.write("GET /broadcast.json HTTP/1.1\r\nHost: relay\r\n\r\n");
    QByteArray got;
    ASSERT_TRUE(WaitFor([&] {
        got += http.readAll();
        return got.contains("\"highest\":3");
    })) << got.toStdString();
    // Captures the 32 lowercase hex characters of the broadcast id, which the frame URL below
    // needs.
    const QRegularExpression idField(R"re("broadcast":"([0-9a-f]{32})")re");
    const QByteArray id = idField.match(QString::fromLatin1(got)).captured(1).toLatin1();
    ASSERT_EQ(id.size(), 32) << got.toStdString();
    // A frame is the stored frame message itself.
    got.clear();
    // Connection: close makes the server end the connection after the answer, so the wait below
    // stops on disconnect or on the trailing EOL.
    http.write("GET /b/" + id + "/2 HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] {
        got += http.readAll();
        return http.state() == QAbstractSocket::UnconnectedState || got.endsWith("EOL");
    })) << got.toStdString();
    // The body must be the stored frame 2 message itself, byte for byte, after the blank line that
    // ends the headers.
    const std::string message = relay.server->inspect([](const server::RelayEngine& e) { return *e.frame(2)->Message; });
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200 OK\r\n")) << got.toStdString();
    EXPECT_TRUE(got.toStdString().ends_with("\r\n\r\n" + message));
}
