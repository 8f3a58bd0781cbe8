// What the relay counts and says, over loopback sockets: each refusal and
// each close by its reason, once; the bytes on its port; and a handler that
// throws costs its own connection, not the relay.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "FrameStore.h"
#include "LoopbackRelay.h"
#include "PromTool.h"

using namespace orv;
using namespace orv::proto;
using orv::test::FrameWire;
using orv::test::JoinAsViewer;
using orv::test::RegisterCamera;
using orv::test::Relay;
using orv::test::TestPeer;
using orv::test::WaitFor;
using orv::test::WireBuilder;
using server::CloseLabel;
using server::RefusalLabel;
using server::RelayMetrics;

namespace {

constexpr const char* kWaiting = "Waiting for broadcast to begin ...";

using Peers = std::vector<std::unique_ptr<TestPeer>>;

TestPeer& NewPeer(Peers& peers, bool viewer = true)
{
    peers.push_back(std::make_unique<TestPeer>(viewer));
    return *peers.back();
}

// Connects and waits until the relay has closed the connection.
void ConnectAndBeClosed(Peers& peers, quint16 port)
{
    TestPeer& p = NewPeer(peers);
    p.socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(WaitFor([&] { return p.closed; }, 15000));
}

std::string Random(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Every refusal and close counter but one is zero: nothing counted twice.
void ExpectOnlyThisOne(const RelayMetrics& m, const metrics::Family<metrics::Counter>& family, std::size_t index)
{
    for (const auto* f : {&m.refusals, &m.closes}) {
        for (std::size_t i = 0; i < f->size(); ++i) {
            if (f != &family || i != index) {
                EXPECT_EQ((*f)[i].value(), 0u) << f->values()[i];
            }
        }
    }
}

} // namespace

TEST(RelayMetrics, EachRefusalAndCloseIsCountedUnderItsReasonAndToldOnce)
{
    enum Family { Refusals, Closes };
    struct Case {
        const char* name;
        server::RelaySettings settings;
        std::function<void(Relay&, Peers&)> provoke;
        Family family;
        std::size_t index;
        std::uint64_t count;
        std::string line; // said once however many times it happened; empty: no line
    };
    const Case cases[] = {
        {"full",
         {1, ""},
         [](Relay& r, Peers& peers) {
             JoinAsViewer(NewPeer(peers), r.port(), kWaiting);
             for (int i = 0; i < 3; ++i)
                 ConnectAndBeClosed(peers, r.port());
         },
         Refusals,
         RelayMetrics::At(RefusalLabel::Full),
         3,
         "Refused a connection from 127.0.0.1: the relay is full (MAXUSERS 1)"},
        {"per address",
         {500, "", 1},
         [](Relay& r, Peers& peers) {
             JoinAsViewer(NewPeer(peers), r.port(), kWaiting);
             for (int i = 0; i < 3; ++i)
                 ConnectAndBeClosed(peers, r.port());
         },
         Refusals,
         RelayMetrics::At(RefusalLabel::PerAddress),
         3,
         "Refused a connection from 127.0.0.1: it holds as many as one address may (MAXPERADDRESS 1)"},
        {"password",
         {500, "SECRET"},
         [](Relay& r, Peers& peers) {
             for (int i = 0; i < 3; ++i) {
                 TestPeer& camera = NewPeer(peers, false);
                 ASSERT_TRUE(camera.Open(r.port()));
                 camera.Send(WireBuilder(msgPassword).text(keyPassword, "secret").wire());
                 ASSERT_TRUE(WaitFor([&] { return camera.closed; }));
             }
         },
         Refusals,
         RelayMetrics::At(RefusalLabel::Password),
         3,
         "[INVALID PASSWORD] Camera from 127.0.0.1"},
        {"no hello within the deadline",
         {},
         [](Relay& r, Peers& peers) {
             for (int i = 0; i < 3; ++i)
                 ASSERT_TRUE(NewPeer(peers).Open(r.port()));
             for (auto& p : peers)
                 ASSERT_TRUE(WaitFor([&] { return p->closed; }, 15000));
         },
         Refusals,
         RelayMetrics::At(RefusalLabel::Deadline),
         3,
         "No hello within 10 seconds, closed 127.0.0.1"},
        {"took nothing",
         {},
         [](Relay& r, Peers& peers) {
             TestPeer& camera = NewPeer(peers, false);
             RegisterCamera(camera, r.port());
             // Says hello, then never reads; its kernel buffer kept small.
             TestPeer& stuck = NewPeer(peers);
             stuck.socket.connectToHost(QHostAddress::LocalHost, r.port());
             stuck.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
             ASSERT_TRUE(WaitFor([&] { return stuck.socket.state() == QAbstractSocket::ConnectedState; }));
             stuck.socket.setReadBufferSize(1);
             QObject::disconnect(&stuck.socket, &QTcpSocket::readyRead, nullptr, nullptr);
             stuck.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
             ASSERT_TRUE(WaitFor([&] { return r.lines("[User] Viewer added") == 1; }));
             for (int n = 1; n <= 4; ++n)
                 camera.Send(FrameWire(n, Random(std::size_t{1} << 20, static_cast<unsigned>(n))));
             // It reads nothing, so it never sees its end: the relay's count says it.
             ASSERT_TRUE(WaitFor([&] { return r.server->openConnections() == 1; }, 20000));
         },
         Closes,
         RelayMetrics::At(CloseLabel::TookNothing),
         1,
         "Took nothing for 5 seconds, closed 127.0.0.1"},
        {"the peer closed",
         {},
         [](Relay& r, Peers& peers) {
             TestPeer& viewer = NewPeer(peers);
             JoinAsViewer(viewer, r.port(), kWaiting);
             viewer.socket.disconnectFromHost();
         },
         Closes,
         RelayMetrics::At(CloseLabel::PeerClosed),
         1,
         ""},
        {"a message past the limit",
         {},
         [](Relay& r, Peers& peers) {
             TestPeer& viewer = NewPeer(peers);
             JoinAsViewer(viewer, r.port(), kWaiting);
             viewer.Send(std::string(kPeerMessageLimit + 1, 'a'));
             ASSERT_TRUE(WaitFor([&] { return viewer.closed; }));
         },
         Closes,
         RelayMetrics::At(CloseLabel::Protocol),
         1,
         "A message over 64 KiB unfinished, closed 127.0.0.1"},
        {"a camera replaced",
         {},
         [](Relay& r, Peers& peers) {
             TestPeer& first = NewPeer(peers, false);
             RegisterCamera(first, r.port());
             RegisterCamera(NewPeer(peers, false), r.port(), "", "CAM 2");
             ASSERT_TRUE(WaitFor([&] { return first.closed; }));
         },
         Closes,
         RelayMetrics::At(CloseLabel::Replaced),
         1,
         ""},
        {"shutdown",
         {},
         [](Relay& r, Peers& peers) {
             JoinAsViewer(NewPeer(peers), r.port(), kWaiting);
             JoinAsViewer(NewPeer(peers), r.port(), kWaiting);
             r.server->shutdown();
         },
         Closes,
         RelayMetrics::At(CloseLabel::Shutdown),
         2,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay(c.settings);
        Peers peers; // open until the counts are read
        c.provoke(relay, peers);
        const RelayMetrics& m = relay.metrics();
        const auto& family = c.family == Refusals ? m.refusals : m.closes;
        EXPECT_TRUE(WaitFor([&] { return family[c.index].value() >= c.count; }));
        EXPECT_EQ(family[c.index].value(), c.count);
        ExpectOnlyThisOne(m, family, c.index);
        if (!c.line.empty()) {
            ASSERT_TRUE(WaitFor([&] { return relay.lines(c.line) > 0; }));
            EXPECT_EQ(relay.lines(c.line), 1u);
            EXPECT_EQ(relay.lines(c.line + " ("), 0u) << "nothing held back yet";
        }
    }
}

// The held-back refusals are told by the relay's own tick, with their count,
// not only when the next one comes.
TEST(RelayMetrics, AFloodOfRefusalsIsOneLineAndThenItsCount)
{
    Relay relay({1, ""});
    Peers peers;
    JoinAsViewer(NewPeer(peers), relay.port(), kWaiting);
    for (int i = 0; i < 20; ++i)
        ConnectAndBeClosed(peers, relay.port());
    const std::string line = "Refused a connection from 127.0.0.1: the relay is full (MAXUSERS 1)";
    EXPECT_EQ(relay.metrics().refusals[RelayMetrics::At(RefusalLabel::Full)].value(), 20u);
    ASSERT_TRUE(WaitFor([&] { return relay.lines(line) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return relay.lines(line) == 2; }, 15000));
    EXPECT_EQ(relay.log.back(), line + " (19 times since the last such line)");
}

// After a restart the queue cap is the least it can be (no recent burst
// raised it): a stored frame over it still reaches a joiner whole.
TEST(RelayMetrics, AStoredFrameOverTheQueueCapStillReachesAJoiner)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = QDir(dir.path()).filePath("archive").toStdString();
    const std::string big = Random(server::kMinQueueCap + (std::size_t{1} << 20), 3);
    {
        Relay first;
        first.server->attachStore(std::make_unique<server::FrameStore>(server::FrameStore::Options{folder}), {});
        TestPeer camera(false);
        RegisterCamera(camera, first.port());
        camera.Send(FrameWire(1, big));
        camera.Send(WireBuilder(msgDone).wire());
        ASSERT_TRUE(WaitFor(
            [&] {
                return first.server->inspect([](const server::RelayEngine& e) { return e.broadcastEnd(); }) ==
                       server::RelayEngine::BroadcastEnd::Done;
            },
            20000));
    }
    Relay relay;
    relay.server->attachStore(std::make_unique<server::FrameStore>(server::FrameStore::Options{folder}), {});
    ASSERT_LT(relay.server->inspect([](const server::RelayEngine& e) { return e.queueCap(); }), big.size());
    TestPeer viewer;
    ASSERT_TRUE(viewer.Open(relay.port()));
    viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    const bool done = viewer.WaitForStatus("Broadcast done.", 30000);
    std::string said;
    for (const auto& l : relay.log)
        said += l + "\n";
    ASSERT_TRUE(done) << "closed: " << viewer.closed << "\n" << said;
    const RelayMetrics& m = relay.metrics();
    for (std::size_t i = 0; i < m.closes.size(); ++i)
        EXPECT_EQ(m.closes[i].value(), 0u) << m.closes.values()[i];
    EXPECT_GT(m.storeBytes.value(), static_cast<double>(big.size()));
    EXPECT_EQ(m.storeBroadcasts.value(), 1);
}

// A viewer that asks for a frame again and again and reads none of it fills
// its queue: it is closed at the cap, counted, and told in one line.
TEST(RelayMetrics, AViewerThatAsksForMoreThanItReadsIsClosedAtTheQueueCap)
{
    Relay relay;
    TestPeer camera(false);
    RegisterCamera(camera, relay.port());
    camera.Send(FrameWire(1, Random(std::size_t{1} << 20, 5)));
    ASSERT_TRUE(WaitFor([&] { return relay.server->inspect([](const server::RelayEngine& e) { return e.storedFrames(); }) == 1; }));

    // A raw socket with a small receive buffer that is never read.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relay.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string wire = WireBuilder(msgViewerHello).text(keyUser, "Greedy").wire();
    for (int i = 0; i < 40; ++i)
        wire += WireBuilder(msgResend).integer(keyNumber, 1).wire();
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));

    const RelayMetrics& m = relay.metrics();
    ASSERT_TRUE(WaitFor([&] { return m.closes[RelayMetrics::At(CloseLabel::QueueCap)].value() == 1; }, 15000));
    ExpectOnlyThisOne(m, m.closes, RelayMetrics::At(CloseLabel::QueueCap));
    EXPECT_TRUE(WaitFor([&] { return relay.lines("Send queue over 8192 KiB, closed 127.0.0.1") == 1; }));
    ::close(fd);
}

TEST(RelayMetrics, BytesAreCountedAsThePortMovesThemAndEveryQueuedBatchIsTimed)
{
    Relay relay;
    TestPeer camera(false), a, b;
    std::uint64_t written = 0; // by the peers, to the relay
    auto send = [&](TestPeer& p, const Bytes& wire) {
        p.Send(wire);
        written += wire.size();
    };
    ASSERT_TRUE(camera.Open(relay.port()));
    ASSERT_TRUE(camera.WaitForMessages(1));
    send(camera, WireBuilder(msgPassword).text(keyPassword, "").wire());
    ASSERT_TRUE(camera.WaitForCode(msgCameraName));
    send(camera, WireBuilder(msgCameraName).text(keyCamera, "CAM").wire());
    ASSERT_TRUE(camera.WaitForCode(msgCameraOn));
    for (TestPeer* v : {&a, &b}) {
        ASSERT_TRUE(v->Open(relay.port()));
        send(*v, WireBuilder(msgViewerHello).text(keyUser, "User").wire());
        ASSERT_TRUE(v->WaitForStatus(kWaiting));
    }
    for (int n = 1; n <= 5; ++n)
        send(camera, FrameWire(n, Random(100000, static_cast<unsigned>(n))));
    ASSERT_TRUE(WaitFor([&] { return a.frames.size() == 5 && b.frames.size() == 5; }, 20000));

    const RelayMetrics& m = relay.metrics();
    EXPECT_TRUE(WaitFor([&] { return m.bytesReceived.value() == written; })) << m.bytesReceived.value();
    // Keep-alives go on: the counts agree whenever nothing is in flight.
    EXPECT_TRUE(WaitFor([&] {
        return m.bytesSent.value() == camera.received.size() + a.received.size() + b.received.size();
    })) << m.bytesSent.value();
    EXPECT_EQ(m.accepted.value(), 3u);
    EXPECT_EQ(m.framesReceived.value(), 5u);
    EXPECT_EQ(m.framesSent.value(), 10u);
    // Every batch queued is timed once the kernel took it, none waiting for ever.
    EXPECT_GT(m.queueDelay.count(), 0u);
    EXPECT_LT(m.queueDelay.snapshot().sum, static_cast<double>(m.queueDelay.count()) * 5.0);
    // What a scrape of them says passes Prometheus's own checks.
    const auto lint = orv::test::PromtoolCheck(
        relay.server->call([](server::RelayServer& s) { return s.engine().registry().render(); }));
    EXPECT_TRUE(lint.clean) << lint.output;
}

TEST(RelayMetrics, AHandlerThatThrowsCostsItsConnectionAndTheRelayGoesOn)
{
    Relay relay;
    // The hook the HTTP side hears of stored frames by, called inside the
    // socket's data handler: its first call throws.
    relay.server->call([](server::RelayServer& s) {
        s.onBroadcastChanged = [thrown = false]() mutable {
            if (!std::exchange(thrown, true))
                throw std::runtime_error("the hook broke");
        };
        return 0;
    });
    TestPeer viewer, camera(false);
    JoinAsViewer(viewer, relay.port(), kWaiting);
    RegisterCamera(camera, relay.port());
    camera.Send(FrameWire(1, "one"));
    ASSERT_TRUE(WaitFor([&] { return camera.closed; }));
    ASSERT_TRUE(WaitFor([&] { return relay.lines("Error: the hook broke; closed 127.0.0.1") == 1; }));
    const RelayMetrics& m = relay.metrics();
    EXPECT_EQ(m.handlerErrors.value(), 1u);
    for (const auto* family : {&m.refusals, &m.closes}) {
        for (std::size_t i = 0; i < family->size(); ++i)
            EXPECT_EQ((*family)[i].value(), 0u) << family->values()[i] << ": an error is counted as such only";
    }

    // The viewer is still served, and a new camera broadcasts to it.
    TestPeer again(false);
    RegisterCamera(again, relay.port(), "", "CAM 2");
    again.Send(FrameWire(1, "one"));
    again.Send(FrameWire(2, "two"));
    ASSERT_TRUE(WaitFor([&] { return viewer.frames.size() == 2; })) << viewer.frames.size();
    EXPECT_EQ(viewer.frames[2], "two");
    EXPECT_FALSE(viewer.closed);
}

namespace {

// Open descriptors, ascending (the one listing them not among them).
std::set<int> OpenDescriptors()
{
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return out;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
            out.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}

int LowestFree(const std::set<int>& open, int from)
{
    int fd = from;
    while (open.contains(fd))
        ++fd;
    return fd;
}

} // namespace

// Out of descriptors, the relay cannot take a connection waiting for it: it
// says so, counts each try, pauses between them instead of spinning, and
// takes the connection once it can.
TEST(RelayMetrics, AnAcceptThatFailsIsCountedToldAndTriedAgainAfterAPause)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own (type checks across libraries): no room left";
#endif
    Relay relay;
    TestPeer viewer; // made before the limit: its socket is opened only by the call below
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old};

    // The client's socket may take the lowest free descriptor; the relay's
    // accept would need the next one, which the limit forbids.
    const std::set<int> open = OpenDescriptors();
    const int mine = LowestFree(open, 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(LowestFree(open, mine + 1));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    viewer.socket.connectToHost(QHostAddress::LocalHost, relay.port());
    const RelayMetrics& m = relay.metrics();
    const auto& failed = m.refusals[RelayMetrics::At(RefusalLabel::AcceptFailed)];
    ASSERT_TRUE(WaitFor([&] { return failed.value() >= 3; })) << "the accept was tried again";
    orv::test::RunFor(1000);
    // Every 100 ms or so, not as fast as the loop can go.
    EXPECT_LE(failed.value(), 40u);
    EXPECT_EQ(relay.lines("Could not accept a connection: Too many open files; trying again in 100 ms"), 1u);

    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(viewer.WaitForMessages(1)) << "taken once there was room";
    EXPECT_EQ(viewer.messages[0].code, msgHello);
    EXPECT_EQ(m.accepted.value(), 1u);
}
