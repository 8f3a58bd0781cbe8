// The real programs over the links spectators have: modems and DSL, lossy,
// slow and cut, shaped inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "E2eSupport.h"
#include "NetLab.h"

using namespace orv::e2e;

namespace {

// Hosts a program "on a link" connects to; the relay listens on all of them.
const QString kModemHost = QStringLiteral("127.0.0.2");
const QString kDslHost = QStringLiteral("127.0.0.3");
const QString kCameraHost = QStringLiteral("127.0.0.4");
const QString kUpstreamHost = QStringLiteral("127.0.0.5");

constexpr int kDrain = 150000;

#define REQUIRE_LAB(lab)                                                                                              \
    if (!(lab).ok())                                                                                                  \
    GTEST_SKIP() << "Slow links need the network lab: " << (lab).why().toStdString()

// A busy match: an incompressible stretch every simulated second besides the
// moves, about 4 KB a second. `tickMs` below 1000 plays it faster.
MatchOptions BusyMatch(int seconds, int tickMs = 1000)
{
    MatchOptions m;
    m.seconds = seconds;
    m.tickMs = tickMs;
    m.noisyEvery = 1;
    m.noiseBytes = 3072;
    return m;
}

std::int64_t FileSize(const QString& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path.toStdString(), ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

std::int64_t RssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

struct LagFigures {
    double p50 = 0, p99 = 0, max = 0; // seconds
    double maxAt = 0;                  // when the recording reached the slowest step, s from the start
    int steps = 0;
    int unreached = 0; // recording sizes the playback never reached
};

// Samples the camera's recording and the viewers' playback files every 50 ms
// (and the relay's memory); lag is the time from the recording reaching a size
// to a playback file reaching it.
class Sampler {
public:
    using Series = std::vector<std::pair<qint64, std::int64_t>>; // ms, bytes

    Sampler(QString recording, std::vector<QString> playbacks, qint64 relayPid)
        : recordingPath_(std::move(recording)), playbackPaths_(std::move(playbacks)), relayPid_(relayPid),
          playbacks_(playbackPaths_.size())
    {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
        timer_.start(50);
        sample();
    }

    qint64 now() const { return clock_.elapsed(); }
    std::int64_t peakRssKiB() const { return peakRss_; }
    const Series& recording() const { return recording_; }
    const Series& playback(std::size_t v) const { return playbacks_[v]; }

    LagFigures lag(std::size_t v, qint64 fromMs = 0) const
    {
        std::vector<double> lags;
        LagFigures f;
        const Series& p = playbacks_[v];
        std::int64_t last = 0;
        for (const auto& [t, size] : recording_) {
            if (size <= last)
                continue;
            last = size;
            if (t < fromMs)
                continue;
            const auto reached =
                std::find_if(p.begin(), p.end(), [&](const auto& s) { return s.second >= size && s.first >= t - 50; });
            if (reached == p.end()) {
                ++f.unreached;
                continue;
            }
            lags.push_back(std::max<qint64>(0, reached->first - t) / 1000.0);
            if (lags.back() >= f.max) {
                f.max = lags.back();
                f.maxAt = t / 1000.0;
            }
        }
        f.steps = static_cast<int>(lags.size());
        if (lags.empty())
            return f;
        std::sort(lags.begin(), lags.end());
        auto rank = [&](double q) { return lags[std::min(lags.size() - 1, static_cast<std::size_t>(q * lags.size()))]; };
        f.p50 = rank(0.5);
        f.p99 = rank(0.99);
        return f;
    }

    // The first time after `fromMs` at which viewer v holds all that the
    // recording held `slackMs` earlier; -1 when it never did.
    qint64 caughtUpAt(std::size_t v, qint64 fromMs, qint64 slackMs) const
    {
        for (const auto& [t, size] : playbacks_[v])
            if (t >= fromMs && size > 0 && size >= recordingAt(t - slackMs))
                return t;
        return -1;
    }

    // The first time after `fromMs` at which viewer v's file grew; -1: never.
    qint64 grewAfter(std::size_t v, qint64 fromMs) const
    {
        const std::int64_t before = sizeAt(playbacks_[v], fromMs);
        for (const auto& [t, size] : playbacks_[v])
            if (t > fromMs && size > before)
                return t;
        return -1;
    }

    std::int64_t recordingAt(qint64 ms) const { return sizeAt(recording_, ms); }

private:
    static std::int64_t sizeAt(const Series& s, qint64 ms)
    {
        std::int64_t size = 0;
        for (const auto& [t, bytes] : s) {
            if (t > ms)
                break;
            size = bytes;
        }
        return size;
    }

    void sample()
    {
        const qint64 t = clock_.elapsed();
        recording_.emplace_back(t, FileSize(recordingPath_));
        for (std::size_t v = 0; v < playbackPaths_.size(); ++v)
            playbacks_[v].emplace_back(t, FileSize(playbackPaths_[v]));
        peakRss_ = std::max(peakRss_, RssKiB(relayPid_));
    }

    QString recordingPath_;
    std::vector<QString> playbackPaths_;
    qint64 relayPid_;
    QElapsedTimer clock_;
    QTimer timer_;
    Series recording_;
    std::vector<Series> playbacks_;
    std::int64_t peakRss_ = 0;
};

void Print(const std::string& test, const std::string& what, const LagFigures& f)
{
    std::printf("[slowlinks] %s: %s lag p50 %.2f s, p99 %.2f s, max %.2f s (at %.1f s) over %d steps (%d never "
                "reached)\n",
                test.c_str(), what.c_str(), f.p50, f.p99, f.max, f.maxAt, f.steps, f.unreached);
    std::fflush(stdout);
}

void PrintStream(const std::string& test, const Sampler& s, double simulatedSecondsPerSecond)
{
    const auto& r = s.recording();
    auto first = std::find_if(r.begin(), r.end(), [](const auto& x) { return x.second > 0; });
    if (first == r.end())
        return;
    // Until it last grew: the sampler goes on after the match.
    const auto last = std::find_if(r.rbegin(), r.rend(), [&](const auto& x) { return x.second < r.back().second; });
    const double seconds = ((last == r.rend() ? r.back().first : last->first) - first->first) / 1000.0;
    const double bytes = static_cast<double>(r.back().second);
    std::printf("[slowlinks] %s: recording %.0f bytes in %.1f s, %.2f KB per simulated second\n", test.c_str(), bytes,
                seconds, seconds > 0 ? bytes / seconds / simulatedSecondsPerSecond / 1000 : 0);
    std::fflush(stdout);
}

int Count(Program& p, const QString& text)
{
    const QStringList lines = p.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); }));
}

int CountStarting(Program& p)
{
    const QStringList lines = p.lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("Starting the game"); }));
}

// Waits until the game has written its match and each viewer's file has as
// many bytes as the recording, then compares them.
void ExpectEveryByte(Broadcast& b, Program& game, const std::vector<std::pair<int, Program*>>& viewers,
                     int timeoutMs = kDrain)
{
    ASSERT_TRUE(game.waitForExit(timeoutMs)) << Describe(game);
    const QString recording = b.cameraGame() + "/recordings/recording1.rec";
    for (const auto& [v, viewer] : viewers)
        WaitUntil(
            [&, viewer = viewer] {
                return FileSize(b.viewerGame(v) + "/recordings/Orvanta.rec") >= FileSize(recording) ||
                       !viewer->running();
            },
            timeoutMs);
    RunFor(500); // a write in flight
    const QByteArray bytes = b.recording("recording1.rec");
    ASSERT_GT(bytes.size(), 0);
    for (const auto& [v, viewer] : viewers)
        EXPECT_TRUE(b.playback(v) == bytes) << viewer->name().toStdString() << ": " << b.playback(v).size() << " of "
                                            << bytes.size() << " bytes; " << Describe(*viewer);
}

void ExpectNeverDisconnected(Program& viewer)
{
    EXPECT_TRUE(viewer.running()) << Describe(viewer);
    EXPECT_EQ(Count(viewer, "Disconnected"), 0) << Describe(viewer);
    EXPECT_EQ(Count(viewer, "reconnecting in"), 0) << Describe(viewer);
}

std::string TestName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

} // namespace

// The lab itself: a shaped link carries about its rate, a cut one nothing,
// a restored one again. Plain sockets in threads that enter the namespace.
TEST(NetLab, ShapesCutsAndRestoresALink)
{
    NetLab lab;
    REQUIRE_LAB(lab);
    const QString host = QStringLiteral("127.0.0.7");
    constexpr double kRate = 400000; // bits per second down
    ASSERT_TRUE(lab.shape(host, {kRate, kRate, 0})) << lab.why().toStdString();

    std::atomic<std::int64_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    int listener = -1;
    std::thread receiver([&] {
        NetLab::Inside inside(lab);
        if (!inside.ok())
            return;
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t length = sizeof any;
        ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
        port = ntohs(any.sin_port);
        const int from = ::accept(listener, nullptr, nullptr);
        timeval tick{0, 100000};
        ::setsockopt(from, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        char buffer[65536];
        while (!stop) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n > 0)
                received += n;
            else if (n == 0)
                break;
        }
        ::close(from);
    });
    // The connecting side sends to 127.0.0.7: the link's up direction.
    std::thread sender([&] {
        NetLab::Inside inside(lab);
        while (port == 0 && !stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int to = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port.load()));
        ::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr);
        if (::connect(to, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        timeval tick{0, 100000};
        ::setsockopt(to, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        static const char chunk[16384] = {};
        while (!stop)
            ::send(to, chunk, sizeof chunk, MSG_NOSIGNAL);
        ::close(to);
    });

    auto bytesOver = [&](int ms) {
        const std::int64_t before = received;
        RunFor(ms);
        return received - before;
    };
    RunFor(1500); // the FIFO fills, the window opens
    const double rate = bytesOver(4000) * 8 / 4.0;
    lab.cut(host);
    RunFor(500);
    const std::int64_t whileCut = bytesOver(3000);
    lab.restore(host);
    // TCP tries again after its backoff, which the cut has grown to seconds.
    const bool again = WaitUntil([&, base = received.load()] { return received > base + 20000; }, 15000);
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    sender.join();
    receiver.join();
    ::close(listener);

    std::printf("[slowlinks] lab: %.0f bit/s through a %.0f bit/s link, %lld bytes while cut\n", rate, kRate,
                static_cast<long long>(whileCut));
    EXPECT_GT(rate, kRate * 0.75);
    EXPECT_LT(rate, kRate * 1.1);
    EXPECT_EQ(whileCut, 0);
    EXPECT_TRUE(again) << "nothing passed once the link was restored";
}

class SlowLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lab_.ok())
            return;
        b_.setLauncher(lab_.launcher());
    }

    NetLab lab_; // outlives the programs inside it
    Broadcast b_{kPaths};
};

// A live viewer on each of the two links the viewer's delays were made for:
// every byte, never disconnected, and the lag the delay allows.
struct LiveCase {
    const char* name;
    LinkProfile link;
    const QString* host;
    int latency; // the viewer's synch delay
    double lagP99; // at most, seconds
};

void PrintTo(const LiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class LiveViewer : public SlowLinks, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveViewer, GetsEveryByteWithinItsDelay)
{
    REQUIRE_LAB(lab_);
    const LiveCase& c = GetParam();
    ASSERT_TRUE(lab_.shape(*c.host, c.link)) << lab_.why().toStdString();
    Program& relay = b_.startRelay();
    ASSERT_NE(b_.port(), 0) << Describe(relay);
    b_.setViewerLatency(1, c.latency);
    Program& viewer = b_.startViewerAt(1, b_.addressOn(*c.host));
    b_.startCamera();
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec", {b_.viewerGame(1) + "/recordings/Orvanta.rec"},
              relay.pid());
    Program& game = b_.startGame(BusyMatch(60));

    ExpectEveryByte(b_, game, {{1, &viewer}});
    ExpectNeverDisconnected(viewer);
    // The first second's lag holds the camera finding the recording and the
    // broadcast starting: printed, but the link is judged after it.
    const auto& r = s.recording();
    const auto first = std::find_if(r.begin(), r.end(), [](const auto& x) { return x.second > 0; });
    const qint64 started = first == r.end() ? 0 : first->first;
    const LagFigures lag = s.lag(0, started + 1500);
    PrintStream(c.name, s, 1);
    Print(c.name, "viewer from the start", s.lag(0));
    Print(c.name, "viewer after the first second", lag);
    std::printf("[slowlinks] %s: %lld bytes down the link, relay RSS peak %lld KiB\n", c.name,
                static_cast<long long>(lab_.bytesDown(*c.host)), static_cast<long long>(s.peakRssKiB()));
    EXPECT_EQ(lag.unreached, 0);
    EXPECT_LE(lag.p99, c.lagP99);
}

INSTANTIATE_TEST_SUITE_P(Links, LiveViewer,
                         ::testing::Values(LiveCase{"modem", kModemLink, &kModemHost, 10, 5.0},
                                           LiveCase{"dsl", kDslLink, &kDslHost, 3, 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera that comes on two minutes into the match sends its backlog in a
// burst; live viewers on a modem and on DSL take it at their pace, are never
// closed, and the relay holds it without growing by the viewers' queues.
// Four times the match's pace on four times the links: the same ratio of
// stream to link, in a quarter of the time.
TEST_F(SlowLinks, LateCameraBacklogReachesLiveModemAndDslViewers)
{
    REQUIRE_LAB(lab_);
    constexpr int kPace = 4;
    ASSERT_TRUE(lab_.shape(kModemHost, kModemLink.scaled(kPace))) << lab_.why().toStdString();
    ASSERT_TRUE(lab_.shape(kDslHost, kDslLink.scaled(kPace))) << lab_.why().toStdString();
    Program& relay = b_.startRelay();
    ASSERT_NE(b_.port(), 0) << Describe(relay);
    Program& modem = b_.startViewerAt(1, b_.addressOn(kModemHost));
    Program& dsl = b_.startViewerAt(2, b_.addressOn(kDslHost));
    RunFor(3000);
    const std::int64_t idleKiB = RssKiB(relay.pid());
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec",
              {b_.viewerGame(1) + "/recordings/Orvanta.rec", b_.viewerGame(2) + "/recordings/Orvanta.rec"}, relay.pid());
    Program& game = b_.startGame(BusyMatch(150, 1000 / kPace));
    RunFor(120 * 1000 / kPace);
    const qint64 cameraOn = s.now();
    b_.startCamera();

    ExpectEveryByte(b_, game, {{1, &modem}, {2, &dsl}});
    PrintStream(TestName(), s, kPace);
    for (std::size_t v : {0u, 1u}) {
        const qint64 done = s.caughtUpAt(v, cameraOn, 0);
        std::printf("[slowlinks] %s: viewer%zu had the backlog %.1f s after the camera came on\n", TestName().c_str(),
                    v + 1, done < 0 ? -1.0 : (done - cameraOn) / 1000.0);
        Print(TestName(), v == 0 ? "modem" : "dsl", s.lag(v, cameraOn));
    }
    std::printf("[slowlinks] %s: relay RSS idle %lld KiB, peak %lld KiB\n", TestName().c_str(),
                static_cast<long long>(idleKiB), static_cast<long long>(s.peakRssKiB()));
    ExpectNeverDisconnected(modem);
    ExpectNeverDisconnected(dsl);
    EXPECT_EQ(Count(relay, "closed"), 0) << Describe(relay);
    EXPECT_LE(s.peakRssKiB() - idleKiB, 64 * 1024);
}

// A modem viewer that joins two minutes in is caught up at its pace, then
// stays live. A lighter match (a stretch every other second), so that the
// modem has room to catch up while the match goes on.
TEST_F(SlowLinks, ModemViewerJoiningTwoMinutesInCatchesUpAndStaysLive)
{
    REQUIRE_LAB(lab_);
    constexpr int kPace = 4;
    ASSERT_TRUE(lab_.shape(kModemHost, kModemLink.scaled(kPace))) << lab_.why().toStdString();
    Program& relay = b_.startRelay();
    ASSERT_NE(b_.port(), 0) << Describe(relay);
    b_.startCamera();
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec", {b_.viewerGame(1) + "/recordings/Orvanta.rec"},
              relay.pid());
    MatchOptions match = BusyMatch(300, 1000 / kPace);
    match.noisyEvery = 2;
    Program& game = b_.startGame(match);
    RunFor(120 * 1000 / kPace);
    const qint64 joined = s.now();
    b_.setViewerLatency(1, 10);
    Program& viewer = b_.startViewerAt(1, b_.addressOn(kModemHost));

    ASSERT_TRUE(game.waitForExit(kDrain)) << Describe(game);
    const qint64 matchEnd = s.now();
    ExpectEveryByte(b_, game, {{1, &viewer}});
    ExpectNeverDisconnected(viewer);
    EXPECT_EQ(Count(relay, "closed"), 0) << Describe(relay);
    PrintStream(TestName(), s, kPace);
    // Caught up: holding what the recording held 5 s before, while the match
    // still ran; live from then on.
    const qint64 caughtUp = s.caughtUpAt(0, joined, 5000);
    std::printf("[slowlinks] %s: caught up %.1f s after joining, match ended %.1f s after joining\n",
                TestName().c_str(), caughtUp < 0 ? -1.0 : (caughtUp - joined) / 1000.0, (matchEnd - joined) / 1000.0);
    ASSERT_GE(caughtUp, 0);
    EXPECT_LT(caughtUp, matchEnd - 5000) << "not caught up while the match went on";
    const LagFigures live = s.lag(0, caughtUp);
    Print(TestName(), "live after catching up", live);
    EXPECT_LE(live.p99, 5.0);
}

// The viewer's link goes dead for 30 s mid-match: it notices, reconnects by
// itself once the link is back, resumes the same playback file, and starts
// the game once.
TEST_F(SlowLinks, ViewerLinkCutForThirtySecondsResumesTheSameFile)
{
    REQUIRE_LAB(lab_);
    ASSERT_TRUE(lab_.shape(kDslHost, kDslLink)) << lab_.why().toStdString();
    Program& relay = b_.startRelay();
    ASSERT_NE(b_.port(), 0) << Describe(relay);
    b_.setViewerLatency(1, 3);
    Program& viewer = b_.startViewerAt(1, b_.addressOn(kDslHost));
    b_.startCamera();
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec", {b_.viewerGame(1) + "/recordings/Orvanta.rec"},
              relay.pid());
    Program& game = b_.startGame(BusyMatch(80));
    RunFor(20000);
    ASSERT_TRUE(lab_.cut(kDslHost)) << lab_.why().toStdString();
    RunFor(30000);
    ASSERT_TRUE(lab_.restore(kDslHost)) << lab_.why().toStdString();
    const qint64 restored = s.now();
    WaitUntil([&] { return s.grewAfter(0, restored) >= 0; }, 30000);

    ExpectEveryByte(b_, game, {{1, &viewer}});
    const qint64 resumed = s.grewAfter(0, restored);
    std::printf("[slowlinks] %s: playback grew again %.1f s after the link returned\n", TestName().c_str(),
                resumed < 0 ? -1.0 : (resumed - restored) / 1000.0);
    Print(TestName(), "viewer", s.lag(0));
    EXPECT_GE(Count(viewer, "reconnecting in"), 1) << Describe(viewer);
    EXPECT_TRUE(viewer.running()) << Describe(viewer);
    ASSERT_GE(resumed, 0) << Describe(viewer);
    EXPECT_LE(resumed - restored, 5000);
    EXPECT_EQ(CountStarting(viewer), 1) << Describe(viewer);
    EXPECT_LE(Count(viewer, "launching Orvanta"), 1) << Describe(viewer);
}

// The camera's link goes dead for 30 s: the relay and the viewers ride it
// out, and the broadcast goes on, the same one, when it returns.
TEST_F(SlowLinks, CameraLinkCutForThirtySecondsContinuesTheBroadcast)
{
    REQUIRE_LAB(lab_);
    ASSERT_TRUE(lab_.shape(kCameraHost, kDslLink)) << lab_.why().toStdString();
    ASSERT_TRUE(lab_.shape(kDslHost, kDslLink)) << lab_.why().toStdString();
    Program& relay = b_.startRelay();
    ASSERT_NE(b_.port(), 0) << Describe(relay);
    Program& dsl = b_.startViewerAt(1, b_.addressOn(kDslHost));
    Program& local = b_.startViewer(2);
    b_.setCameraHost(kCameraHost);
    Program& camera = b_.startCamera();
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec",
              {b_.viewerGame(1) + "/recordings/Orvanta.rec", b_.viewerGame(2) + "/recordings/Orvanta.rec"}, relay.pid());
    Program& game = b_.startGame(BusyMatch(80));
    RunFor(20000);
    ASSERT_TRUE(lab_.cut(kCameraHost)) << lab_.why().toStdString();
    RunFor(30000);
    ASSERT_TRUE(lab_.restore(kCameraHost)) << lab_.why().toStdString();
    const qint64 restored = s.now();

    ExpectEveryByte(b_, game, {{1, &dsl}, {2, &local}});
    for (std::size_t v : {0u, 1u}) {
        const qint64 resumed = s.grewAfter(v, restored);
        std::printf("[slowlinks] %s: viewer%zu grew again %.1f s after the camera's link returned\n",
                    TestName().c_str(), v + 1, resumed < 0 ? -1.0 : (resumed - restored) / 1000.0);
    }
    EXPECT_TRUE(relay.running()) << Describe(relay);
    for (Program* viewer : {&dsl, &local}) {
        ExpectNeverDisconnected(*viewer);
        EXPECT_LE(CountStarting(*viewer), 1) << Describe(*viewer);
        EXPECT_LE(Count(*viewer, "launching Orvanta"), 1) << Describe(*viewer);
        // The camera's goodbye on its dead connection may reach the relay as
        // the link returns, before the camera is back: said once, then resumed.
        EXPECT_LE(Count(*viewer, "Broadcast terminated"), 1) << Describe(*viewer);
    }
    std::printf("[slowlinks] %s: camera said \"Camera: Connected\" %d times\n", TestName().c_str(),
                Count(camera, "Camera: Connected"));
}

// A camera on a 28.8 kbit/s uplink whose match holds a 200 KB stretch: a
// minute of sending one frame. The link stays open while bytes move.
TEST_F(SlowLinks, CameraOnModemUplinkSendsA200KBFrame)
{
    REQUIRE_LAB(lab_);
    ASSERT_TRUE(lab_.shape(kCameraHost, kModemLink)) << lab_.why().toStdString();
    Program& relay = b_.startRelay();
    ASSERT_NE(b_.port(), 0) << Describe(relay);
    Program& viewer = b_.startViewer(1);
    b_.setCameraHost(kCameraHost);
    Program& camera = b_.startCamera();
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec", {b_.viewerGame(1) + "/recordings/Orvanta.rec"},
              relay.pid());
    MatchOptions match;
    match.seconds = 20;
    match.tickMs = 1000;
    match.noisyEvery = 15; // once, at 15 s
    match.noiseBytes = 200000;
    Program& game = b_.startGame(match);

    ExpectEveryByte(b_, game, {{1, &viewer}}, 240000);
    PrintStream(TestName(), s, 1);
    Print(TestName(), "viewer", s.lag(0));
    EXPECT_EQ(Count(camera, "Unable to connect"), 0) << Describe(camera);
    EXPECT_EQ(Count(camera, "Camera: Connected"), 1) << Describe(camera);
    ExpectNeverDisconnected(viewer);
}

// An edge relay whose link to the origin's fragments is 1 Mbit/s follows a
// busy match without falling behind.
TEST_F(SlowLinks, EdgeBehindOneMegabitLinkFollowsABusyMatch)
{
    REQUIRE_LAB(lab_);
    ASSERT_TRUE(lab_.shape(kUpstreamHost, {1000000, 1000000, 0})) << lab_.why().toStdString();
    Program& origin =
        b_.startRelay({QStringLiteral("HTTPPORT=AUTO"), QStringLiteral("HTTPHOST=%1").arg(kUpstreamHost)});
    ASSERT_NE(b_.httpPort(), 0) << Describe(origin);
    Program& edge = b_.startEdge(1, QStringLiteral("http://%1:%2/").arg(kUpstreamHost).arg(b_.httpPort()));
    ASSERT_NE(b_.edgePort(1), 0) << Describe(edge);
    Program& viewer = b_.startViewerOf(1, QStringLiteral("127.0.0.1:%1").arg(b_.edgePort(1)));
    b_.startCamera();
    Sampler s(b_.cameraGame() + "/recordings/recording1.rec", {b_.viewerGame(1) + "/recordings/Orvanta.rec"},
              edge.pid());
    Program& game = b_.startGame(BusyMatch(60));

    ExpectEveryByte(b_, game, {{1, &viewer}});
    const LagFigures lag = s.lag(0);
    PrintStream(TestName(), s, 1);
    Print(TestName(), "edge's viewer", lag);
    std::printf("[slowlinks] %s: %lld bytes down the origin's link, edge RSS peak %lld KiB\n", TestName().c_str(),
                static_cast<long long>(lab_.bytesDown(kUpstreamHost)), static_cast<long long>(s.peakRssKiB()));
    ExpectNeverDisconnected(viewer);
    EXPECT_EQ(lag.unreached, 0);
    EXPECT_LE(lag.p99, 3.0);
}
