// The follower against a scripted upstream on loopback: holes, a new
// broadcast, the end, bodies meant to exhaust it, and slow or stalling links.
// The origin is a Qt server; the follower runs on an io_context that the
// waits below turn between turns of Qt's loop, both on this thread.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <map>
#include <set>
#include <vector>

#include "Catalogue.h"
#include "FollowerThread.h"
#include "FragmentFollower.h"
#include "ScriptedHttp.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv;
using orv::test::ScriptedHttp;
using orv::test::WaitFor;

namespace {

// The follower's loop, turned while the test waits.
struct FollowerLoop {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};

    template <class Predicate> bool waitFor(Predicate&& done, int timeoutMs = 5000)
    {
        return WaitFor(
            [&] {
                context.poll();
                return done();
            },
            timeoutMs);
    }
};

// The data holds the marker, as compressed data may by chance: such a frame
// arrives in pieces that are joined again.
QByteArray FrameWire(std::int32_t n, const QByteArray& data = "frame EOL dataEOLEOL")
{
    const proto::Bytes wire = test::WireBuilder(proto::msgFrame)
                                  .integer(proto::keyNumber, n)
                                  .integer(proto::keyOffset, 10 * n)
                                  .text(proto::keyMarker, "m")
                                  .data(proto::keyData, std::string_view(data.constData(), data.size()))
                                  .wire();
    return QByteArray::fromStdString(wire);
}

// An origin as the relay is one: broadcast.json, frames, runs, and the next
// frame held until it is added. `hostile` may take a request over.
struct Origin {
    ScriptedHttp http;
    QByteArray id = "a1";
    QByteArray camera = "CAM";
    int highest = 0;
    bool done = false;
    std::map<int, QByteArray> frames;
    std::map<int, std::vector<QPointer<QTcpSocket>>> held;
    std::vector<QByteArray> asked;
    std::function<bool(QTcpSocket*, const QByteArray&)> hostile; // true: it answered

    Origin()
    {
        http.onRequest = [this](QTcpSocket* s, const QByteArray& path) { answer(s, path); };
        EXPECT_TRUE(http.listen());
    }

    void answer(QTcpSocket* s, const QByteArray& path)
    {
        asked.push_back(path);
        if (hostile && hostile(s, path))
            return;
        if (path == "/broadcast.json") {
            ScriptedHttp::Reply(s, 200,
                                "{\"camera\":\"" + camera + "\",\"broadcast\":\"" + id + "\",\"highest\":" +
                                    QByteArray::number(highest) + ",\"done\":" + (done ? "true" : "false") + "}",
                                "application/json");
            return;
        }
        static const QRegularExpression fragment(QStringLiteral("^/b/([^/]+)/(\\d+)(?:-(\\d+))?$"));
        const auto m = fragment.match(QString::fromLatin1(path));
        if (!m.hasMatch() || m.captured(1).toLatin1() != id) {
            ScriptedHttp::Reply(s, 404, "Not Found\n");
            return;
        }
        const int from = m.captured(2).toInt();
        const int to = m.captured(3).isEmpty() ? from : m.captured(3).toInt();
        if (from == to && from == highest + 1 && !done) {
            held[from].push_back(s);
            return;
        }
        QByteArray body;
        for (int n = from; n <= to; ++n) {
            if (!frames.count(n)) {
                ScriptedHttp::Reply(s, 404, "Not Found\n");
                return;
            }
            body += frames[n];
        }
        ScriptedHttp::Reply(s, 200, body);
    }

    void add(int n)
    {
        frames[n] = FrameWire(n);
        highest = std::max(highest, n);
        for (auto it = held.begin(); it != held.end();) {
            if (it->first > highest + 1 || (it->first == highest + 1 && !done)) {
                ++it;
                continue;
            }
            for (const auto& s : it->second)
                if (s)
                    answer(s, "/b/" + id + "/" + QByteArray::number(it->first));
            it = held.erase(it);
        }
    }
    // The broadcast is over with `last` frames: what is held is answered, as the relay does.
    void finish(int last)
    {
        done = true;
        highest = last;
        auto waiting = std::move(held);
        held.clear();
        for (auto& [n, sockets] : waiting)
            for (const auto& s : sockets)
                if (s)
                    answer(s, "/b/" + id + "/" + QByteArray::number(n));
    }
    int count(const QByteArray& path) const { return static_cast<int>(std::count(asked.begin(), asked.end(), path)); }
};

// What the follower says, as it says it.
struct Seen {
    std::vector<std::int32_t> frames;
    std::set<std::int32_t> missing;
    std::vector<std::pair<std::string, std::int32_t>> begun;
    std::vector<bool> ended;
    std::vector<std::string> unreachable;
    std::int64_t mostInFlight = 0;

    explicit Seen(FragmentFollower& f)
    {
        FragmentFollower::Events events;
        events.frame = [this, &f](std::int32_t n, const proto::Bytes& message) {
            frames.push_back(n);
            EXPECT_EQ(message + std::string(proto::kEol), FrameWire(n).toStdString()) << n;
            mostInFlight = std::max(mostInFlight, f.bytesInFlight());
        };
        events.missing = [this](std::int32_t n) { missing.insert(n); };
        events.broadcastBegun = [this](const proto::Bytes& camera, std::int32_t highest) {
            begun.emplace_back(camera, highest);
        };
        events.ended = [this](bool done) { ended.push_back(done); };
        events.unreachable = [this](const std::string& why, bool) { unreachable.push_back(why); };
        f.setEvents(std::move(events));
    }
    bool has(std::int32_t n) const { return std::find(frames.begin(), frames.end(), n) != frames.end(); }
};

} // namespace

TEST(FragmentFollower, HandsOnFramesAsTheyComeWhateverIsMissingAndHoldsOneRequestForTheNext)
{
    Origin origin;
    for (int n = 1; n <= 70; ++n)
        if (n != 3)
            origin.add(n);
    FollowerLoop loop;
    FragmentFollower f(loop.context, origin.http.url().toStdString());
    Seen seen(f);
    f.start();

    // Frame 3 is a hole upstream: the run 1-64 fails, its frames come one by
    // one, and every other frame is handed on; 3 is said missing.
    ASSERT_TRUE(loop.waitFor([&] { return seen.frames.size() == 69 && seen.missing.count(3); }, 10000))
        << seen.frames.size();
    ASSERT_EQ(seen.begun.size(), 1u);
    EXPECT_EQ(seen.begun[0].first, "CAM");
    EXPECT_EQ(seen.begun[0].second, 70);
    EXPECT_FALSE(seen.has(3));
    EXPECT_EQ(origin.count("/b/a1/1-64"), 1);

    // A request for frame 71 waits at the origin; the frame goes out as it is added.
    ASSERT_TRUE(loop.waitFor([&] { return origin.held.count(71) == 1; }, 5000));
    EXPECT_EQ(origin.held[71].size(), 1u); // one, not one per poll
    origin.add(71);
    ASSERT_TRUE(loop.waitFor([&] { return seen.has(71); }, 5000));
    ASSERT_TRUE(loop.waitFor([&] { return origin.held.count(72) == 1; }, 5000));

    // The hole is asked for again, with backoff, and taken when it is there.
    const int asksOf3 = origin.count("/b/a1/3");
    EXPECT_GE(asksOf3, 1);
    origin.frames[3] = FrameWire(3);
    ASSERT_TRUE(loop.waitFor([&] { return seen.has(3); }, 15000));
    EXPECT_LE(origin.count("/b/a1/3"), asksOf3 + 6); // not asked for in a tight loop
    EXPECT_EQ(f.delivered(), 71);
    std::set<std::int32_t> once(seen.frames.begin(), seen.frames.end());
    EXPECT_EQ(once.size(), seen.frames.size()); // each frame once

    // The end: done, every frame there, except one that never is.
    origin.add(72);
    ASSERT_TRUE(loop.waitFor([&] { return origin.held.count(73) == 1; }, 5000));
    origin.frames[74] = FrameWire(74); // 73 never comes
    origin.finish(74);
    ASSERT_TRUE(loop.waitFor([&] { return !seen.ended.empty(); }, 10000));
    EXPECT_TRUE(seen.ended[0]);
    EXPECT_TRUE(seen.has(72));
    EXPECT_TRUE(seen.has(74));
    EXPECT_TRUE(seen.missing.count(73));
}

TEST(FragmentFollower, ANewBroadcastUpstreamStartsOverFromItsFrames)
{
    Origin origin;
    for (int n = 1; n <= 3; ++n)
        origin.add(n);
    FollowerLoop loop;
    FragmentFollower f(loop.context, origin.http.url().toStdString());
    Seen seen(f);
    f.start();
    ASSERT_TRUE(loop.waitFor([&] { return seen.frames.size() == 3; }, 5000));

    // The relay restarted: a new id, frames from 1 again.
    origin.id = "b2";
    origin.camera = "CAM2";
    origin.frames.clear();
    origin.highest = 0;
    origin.held.clear();
    origin.add(1);
    origin.add(2);
    ASSERT_TRUE(loop.waitFor([&] { return seen.begun.size() == 2 && seen.frames.size() == 5; }, 5000));
    EXPECT_EQ(seen.begun[1].first, "CAM2");
    EXPECT_EQ(f.delivered(), 2);
    EXPECT_GE(origin.count("/b/b2/1") + origin.count("/b/b2/2"), 1);
    EXPECT_GE(origin.count("/b/a1/4"), 1); // it waited for the old one's next frame
}

TEST(FragmentFollower, BodiesMeantToExhaustItAreCutAtTheirCaps)
{
    // Junk between "EOL" markers: pieces that fail their checksum, without end.
    const QByteArray junk = QByteArray(4000, 'j') + QByteArray::fromStdString(std::string(proto::kEol));
    const struct {
        const char* name;
        QByteArray path; // the request taken over
        bool chunked;
        QByteArray piece;
        qint64 cap; // what the follower may read of it, at most
    } cases[] = {
        {"endless fragment", "/b/a1/2", false, QByteArray(64 << 10, 'x'), FragmentFollower::kMaxFrameBody},
        {"endless chunked fragment", "/b/a1/2", true, QByteArray(64 << 10, 'x'), FragmentFollower::kMaxFrameBody},
        {"endless junk fragment", "/b/a1/2", false, junk, 1 << 20},
        {"endless run", "/b/a1/1-64", false, FrameWire(1), FragmentFollower::kMaxRunBody},
        {"endless chunked broadcast.json", "/broadcast.json", true, QByteArray(8 << 10, ' '),
         FragmentFollower::kMaxStateBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin;
        const int frames = c.path.contains('-') ? 66 : 5; // runs only from 64 frames on
        for (int n = 1; n <= frames; ++n)
            origin.add(n);
        int hostileLeft = 1;
        origin.hostile = [&](QTcpSocket* s, const QByteArray& path) {
            if (path != c.path || hostileLeft == 0)
                return false;
            --hostileLeft;
            origin.http.Endless(s, c.chunked, [&] { return c.piece; });
            return true;
        };
        FollowerLoop loop;
        FragmentFollower f(loop.context, origin.http.url().toStdString());
        Seen seen(f);
        f.start();
        std::int64_t mostInFlight = 0;
        // Once refused, the frames come from sound answers all the same.
        EXPECT_TRUE(loop.waitFor(
            [&] {
                mostInFlight = std::max(mostInFlight, f.bytesInFlight());
                return static_cast<int>(seen.frames.size()) == frames;
            },
            30000))
            << seen.frames.size();
        EXPECT_EQ(hostileLeft, 0);
        EXPECT_LE(mostInFlight, FragmentFollower::kBudget);
        EXPECT_LE(seen.mostInFlight, FragmentFollower::kBudget);
        // Cut once past its cap: what the socket buffers hold on top, no more.
        EXPECT_LE(origin.http.endlessWritten, c.cap + (8 << 20));
        if (QByteArray(c.path) == "/broadcast.json") {
            ASSERT_FALSE(seen.unreachable.empty());
            EXPECT_NE(seen.unreachable[0].find("larger than"), std::string::npos) << seen.unreachable[0];
        }
    }
}

TEST(FragmentFollower, AFrameThatNeverComesHoldsBackNothing)
{
    Origin origin;
    for (int n = 1; n <= 5; ++n)
        origin.add(n);
    // Frame 2's requests are taken and never answered.
    origin.hostile = [](QTcpSocket*, const QByteArray& path) { return path == "/b/a1/2" || path == "/b/a1/1-64"; };
    FollowerLoop loop;
    FragmentFollower f(loop.context, origin.http.url().toStdString());
    Seen seen(f);
    f.start();
    ASSERT_TRUE(loop.waitFor([&] { return seen.frames.size() == 4; }, 10000));
    EXPECT_FALSE(seen.has(2));
    origin.add(6);
    origin.add(7);
    ASSERT_TRUE(loop.waitFor([&] { return seen.has(7); }, 5000));
    EXPECT_FALSE(seen.has(2));
}

// Requests are judged by their progress, not by how long they last: a large
// frame over a slow link arrives in one piece however long it takes, while a
// request that stalls, or trickles too slowly to ever end, is asked again.
TEST(FragmentFollower, ARequestIsJudgedByItsProgressNotByHowLongItLasts)
{
    FragmentFollower::Timing timing;
    timing.noByteMs = 1500;
    timing.graceMs = 1000;
    timing.minBytesPerSecond = 4096;
    const QByteArray big(400 << 10, 'd');
    const struct {
        const char* name;
        QByteArray path; // the first request for it is answered as below
        std::int32_t frame;
        qint64 piece;
        int everyMs;
        qint64 stopAfter; // -1: the whole answer
        int holdMs;
        int asked; // requests for it until it came
    } cases[] = {
        // 160 KB/s: two and a half seconds in all, longer than the grace time.
        {"slow but steady", "/b/a1/2", 2, 16 << 10, 100, -1, 0, 1},
        // The origin holds the next frame longer than the grace time, then sends it slowly.
        {"held next frame, then slow", "/b/a1/4", 4, 16 << 10, 100, -1, 1200, 1},
        {"stalls midway", "/b/a1/2", 2, 16 << 10, 100, 100 << 10, 0, 2},
        // A byte now and then keeps it from ever being silent long enough.
        {"trickles", "/b/a1/2", 2, 8, 100, -1, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin;
        for (int n = 1; n <= 3; ++n)
            origin.add(n);
        origin.frames[c.frame] = FrameWire(c.frame, big);
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  QByteArray::number(origin.frames[c.frame].size()) + "\r\n\r\n" +
                                  origin.frames[c.frame];
        bool first = true;
        origin.hostile = [&](QTcpSocket* s, const QByteArray& path) {
            if (path != c.path || !first)
                return false;
            first = false;
            ScriptedHttp::Paced(s, answer, c.piece, c.everyMs, c.stopAfter, c.holdMs);
            return true;
        };
        FollowerLoop loop;
        FragmentFollower f(loop.context, origin.http.url().toStdString());
        f.setTiming(timing);
        std::map<std::int32_t, QByteArray> got;
        FragmentFollower::Events events;
        events.frame = [&](std::int32_t n, const proto::Bytes& message) {
            got[n] = QByteArray::fromStdString(message + std::string(proto::kEol));
        };
        f.setEvents(std::move(events));
        f.start();
        ASSERT_TRUE(loop.waitFor([&] { return got.count(c.frame) > 0; }, 20000));
        EXPECT_EQ(got[c.frame], origin.frames[c.frame]);
        EXPECT_EQ(origin.count(c.path), c.asked);
        EXPECT_TRUE(loop.waitFor([&] { return got.size() == 3u + (c.frame == 4); }));
    }
}

// The Qt programs' follower: signals on the Qt thread, none once stopped,
// not even for frames its loop had already passed on.
TEST(FollowerThread, SignalsComeOnTheQtThreadAndNoneAfterStop)
{
    Origin origin;
    for (int n = 1; n <= 3; ++n)
        origin.add(n);
    FollowerThread f(origin.http.url().toStdString());
    std::vector<std::int32_t> frames;
    std::vector<std::pair<QByteArray, std::int32_t>> begun;
    bool elsewhere = false;
    QObject::connect(&f, &FollowerThread::frame, [&](std::int32_t n, const proto::Bytes& message) {
        frames.push_back(n);
        EXPECT_EQ(message + std::string(proto::kEol), FrameWire(n).toStdString()) << n;
        elsewhere |= QThread::currentThread() != QCoreApplication::instance()->thread();
    });
    QObject::connect(&f, &FollowerThread::broadcastBegun, [&](const QByteArray& camera, std::int32_t highest) {
        begun.emplace_back(camera, highest);
    });
    f.start();
    ASSERT_TRUE(WaitFor([&] { return frames.size() == 3u && origin.held.count(4) == 1; }));
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0], std::make_pair(QByteArray("CAM"), 3));

    // Frame 4 goes out while this thread does not turn its loop: the follower
    // takes it and queues the signal, which stop() drops.
    const auto held = origin.held[4];
    origin.add(4);
    for (const auto& s : held)
        if (s)
            s->flush();
    QThread::msleep(300);
    f.stop();
    test::RunFor(200);
    EXPECT_EQ(frames.size(), 3u);
}
