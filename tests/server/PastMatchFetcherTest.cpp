// An edge's fetcher of past matches against a scripted upstream on loopback:
// archive.json and the immutable runs a/<id>/<from>-<to>, as the relay
// serves them, with runs refused, broken, stalled or missing. The upstream is
// Qt's, the fetcher runs on an io_context; the test's thread runs both.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Catalogue.h"
#include "PastMatchFetcher.h"
#include "ScriptedHttp.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv;
using orv::server::PastMatch;
using orv::server::PastMatchFetcher;
using orv::test::ScriptedHttp;
using orv::test::WaitFor;
using Ended = std::vector<std::pair<std::string, bool>>;

namespace {

// The fetcher's loop and Qt's, turn about, until `done` holds.
template <class Predicate> bool Until(boost::asio::io_context& io, Predicate&& done, int timeoutMs = 10000)
{
    // Each check first drains the handlers the io_context has ready, so the fetcher moves on
    // between the waits WaitFor makes; the result is WaitFor's, true once `done` held within
    // `timeoutMs`.
    return WaitFor(
        [&] {
            // A poll that ran out of work leaves the context stopped, and a stopped context runs
            // nothing more; restart clears that before every turn.
            io.restart();
            // poll runs only handlers that are ready and never blocks, so the Qt side gets its
            // turn within the same wait.
            io.poll();
            return done();
        },
        timeoutMs);
}

// One frame message in wire form: number n, offset 1000 * n, marker "m" and data of "EOL", the
// digits of n and `size` x's; for n = 7 and the default size the data is 44 bytes.
std::string FrameWire(std::int32_t n, std::size_t size = 40)
{
    // The data holds the marker, as compressed data may by chance.
    std::string data = "EOL" + std::to_string(n) + std::string(size, 'x');
    return test::WireBuilder(proto::msgFrame)
        .integer(proto::keyNumber, n)
        .integer(proto::keyOffset, 1000 * n)
        .text(proto::keyMarker, "m")
        .data(proto::keyData, data)
        .wire();
}

// A relay's archive: one match, its frames served alone and in runs; a run
// above `maxRunBytes` is refused as the relay refuses one above 8 MiB.
struct Upstream {
    // Every request it takes goes to `answer`, set in the constructor.
    ScriptedHttp http;
    // The only id whose runs are served; any other id under /a/ gets a 404, and the archive lists
    // it second.
    QByteArray id = "m1";
    // Written into the archive's "frames"; `store` sets it, and a test may lower it to match gaps
    // it makes in `stored`.
    int frames = 0;
    bool finished = true; // listed with its fragments
    // Frame number to wire bytes; a number absent here is a frame missing upstream, and any run
    // covering it gets a 404.
    std::map<int, std::string> stored;
    // Applied only to runs of more than one frame: a single frame is always served whatever its
    // size. The default is large enough to refuse nothing in these tests.
    qsizetype maxRunBytes = 1 << 30;
    // Every path asked for, in arrival order, including those `hostile` answered.
    std::vector<QByteArray> asked;
    // Consulted before the scripted answer; returning false falls through to it, so a test can
    // take over only some paths.
    std::function<bool(QTcpSocket*, const QByteArray&)> hostile; // true: it answered

    Upstream()
    {
        http.onRequest = [this](QTcpSocket* s, const QByteArray& path) { answer(s, path); };
        EXPECT_TRUE(http.listen());
    }
    // Fills frames 1 to count, each padded by `size(n)` or 40; entries above `count` from an
    // earlier call stay.
    void store(int count, std::function<std::size_t(int)> size = {})
    {
        frames = count;
        for (int n = 1; n <= count; ++n)
            stored[n] = FrameWire(n, size ? size(n) : 40);
    }
    // Records the path, lets `hostile` answer first, then serves either the archive or a run.
    void answer(QTcpSocket* s, const QByteArray& path)
    {
        asked.push_back(path);
        if (hostile && hostile(s, path))
            return;
        if (path == "/archive.json") {
            QByteArray json = "{\"matches\":[\n{\"id\":\"other\",\"camera\":\"X\",\"start\":\"2026-01-01T00:00:00Z\","
                              "\"end\":\"2026-01-01T00:01:00Z\",\"bytes\":1,\"frames\":1,\"done\":true,"
                              "\"fragments\":\"/a/other/\"},\n{\"id\":\"" +
                              id +
                              "\",\"camera\":\"Cam\\u00e9ra\",\"start\":\"2026-03-04T05:06:07Z\",\"end\":"
                              "\"2026-03-04T05:36:07Z\",\"bytes\":12345,\"frames\":" +
                              QByteArray::number(frames) + ",\"done\":true";
            // With no "fragments" the match reads as unfinished, which the failure cases expect to
            // end with "not finished there".
            if (finished)
                json += ",\"fragments\":\"/a/" + id + "/\"";
            ScriptedHttp::Reply(s, 200, json + "}]}\n", "application/json");
            return;
        }
        // Either /a/<id>/<from> or /a/<id>/<from>-<to>; with no "-<to>" the third capture is empty
        // and the run is the one frame.
        static const QRegularExpression run(QStringLiteral("^/a/([^/]+)/(\\d+)(?:-(\\d+))?$"));
        const auto m = run.match(QString::fromLatin1(path));
        if (!m.hasMatch() || m.captured(1).toLatin1() != id) {
            ScriptedHttp::Reply(s, 404, "Not Found\n");
            return;
        }
        const int from = m.captured(2).toInt();
        // "/a/m1/65-80" gives from 65 and to 80; "/a/m1/70" gives 70 and 70.
        const int to = m.captured(3).isEmpty() ? from : m.captured(3).toInt();
        QByteArray body;
        // Any missing frame in the range refuses the whole run. For a multi-frame run the size is
        // checked before each append, so it covers the bytes gathered so far.
        for (int n = from; n <= to; ++n) {
            if (!stored.count(n) || (from != to && body.size() > maxRunBytes)) {
                ScriptedHttp::Reply(s, 404, "Not Found\n");
                return;
            }
            body += QByteArray::fromStdString(stored[n]);
        }
        // The loop's check never sees the last frame appended, so the whole body is checked once
        // more: run 65-128 holding the large frame 70 is refused here or earlier, while "70" alone
        // is served.
        if (from != to && body.size() > maxRunBytes) {
            ScriptedHttp::Reply(s, 404, "Not Found\n");
            return;
        }
        ScriptedHttp::Reply(s, 200, body);
    }
    // The run part of each /a/ path: "/a/m1/1-256" cut at 4 + 2 gives "1-256". archive.json is
    // left out.
    std::vector<QByteArray> runs() const
    {
        std::vector<QByteArray> out;
        for (const QByteArray& p : asked)
            if (p.startsWith("/a/"))
                out.push_back(p.mid(4 + id.size()));
        return out;
    }
};

// What the fetcher says, as it says it.
struct Seen {
    // One entry per begun event, with what the fetcher read from the archive.
    std::vector<PastMatch> begun;
    // Frame number and message bytes as a string, for byte comparison against `stored`.
    std::vector<std::pair<std::int32_t, std::string>> frames;
    Ended ended;
    QStringList lines;

    explicit Seen(PastMatchFetcher& f)
    {
        PastMatchFetcher::Events events;
        events.begun = [this](const PastMatch& m) { begun.push_back(m); };
        events.frame = [this](const std::string&, std::int32_t n, const server::SharedBytes& m) {
            frames.emplace_back(n, *m);
        };
        events.ended = [this](const std::string& id, bool complete) { ended.emplace_back(id, complete); };
        events.consoleLine = [this](const std::string& line) { lines << QString::fromStdString(line); };
        f.setEvents(std::move(events));
    }
    // Any ended event counts, which suits tests that fetch a single match.
    bool over() const { return !ended.empty(); }
    // Every frame of the upstream, in order, byte for byte.
    void expectAll(const Upstream& up) const
    {
        // Asserted first, since `stored.at(n)` below would throw if more frames came than are
        // stored. The check assumes stored numbers run 1 to N with no gap; the test with a missing
        // frame checks by hand.
        ASSERT_EQ(frames.size(), up.stored.size());
        std::int32_t n = 0;
        for (const auto& [number, message] : frames) {
            ++n;
            EXPECT_EQ(number, n);
            EXPECT_TRUE(message == up.stored.at(n)) << "frame " << n;
        }
    }
};

// Short waits so that stalls and retries resolve well within Until's ten seconds.
PastMatchFetcher::Timing Quick()
{
    PastMatchFetcher::Timing t;
    t.noByte = std::chrono::milliseconds(400);
    t.retry = std::chrono::milliseconds(50);
    return t;
}

} // namespace

// 600 frames come as runs starting at 1, 257 and 513; the last is cut at the archive's frame count
// rather than reaching 768.
TEST(PastMatchFetcher, FetchesAMatchInAlignedRunsAndHandsOnEveryFrameInOrder)
{
    Upstream up;
    up.store(600);
    boost::asio::io_context io;
    PastMatchFetcher fetcher(io, up.http.url().toStdString());
    Seen seen(fetcher);
    fetcher.fetch("m1");
    fetcher.fetch("m1"); // asked again meanwhile: the same fetch
    ASSERT_TRUE(Until(io, [&] { return seen.over(); }));

    ASSERT_EQ(seen.ended, (Ended{{"m1", true}})) << seen.lines.join('\n').toStdString();
    ASSERT_EQ(seen.begun.size(), 1u);
    const PastMatch& m = seen.begun[0];
    EXPECT_EQ(m.id, "m1");
    EXPECT_EQ(m.cameraName, "Cam\xe9ra");
    EXPECT_EQ(m.startMs, QDateTime::fromString("2026-03-04T05:06:07Z", Qt::ISODate).toMSecsSinceEpoch());
    EXPECT_EQ(m.endMs - m.startMs, 30 * 60 * 1000);
    EXPECT_EQ(m.frames, 600u);
    EXPECT_EQ(m.bytes, 12345u);
    EXPECT_TRUE(m.done);
    seen.expectAll(up);
    EXPECT_EQ(up.runs(), (std::vector<QByteArray>{"1-256", "257-512", "513-600"}));
    // The second fetch of m1 joins the first, so the archive is read once and begun is told once.
    EXPECT_EQ(std::count(up.asked.begin(), up.asked.end(), "/archive.json"), 1);
}

// A frame so large that a run holding it is refused: only the runs around it
// shrink, down to the frame alone, and grow again where larger runs start.
TEST(PastMatchFetcher, ARunRefusedAsTooLargeIsFetchedInSmallerAlignedRuns)
{
    Upstream up;
    up.store(300, [](int n) { return n == 70 ? std::size_t{20000} : std::size_t{40}; });
    up.maxRunBytes = 12000; // 64 small frames pass, 256 do not
    boost::asio::io_context io;
    PastMatchFetcher fetcher(io, up.http.url().toStdString());
    Seen seen(fetcher);
    fetcher.fetch("m1");
    ASSERT_TRUE(Until(io, [&] { return seen.over(); }));
    ASSERT_EQ(seen.ended, (Ended{{"m1", true}})) << seen.lines.join('\n').toStdString();
    seen.expectAll(up);
    // Each refusal shrinks the run by four: 1-256 holds frame 70 and is refused, then 1-64 passes,
    // 65-128 and 65-80 fail, 65-68 passes, 69-72 fails and goes frame by frame. After 72 the size
    // grows back by four at each boundary it is aligned to: 73-76 and 77-80, then 81-96 up to
    // 113-128, then 129-192 and 193-256, and 257-300 at full size.
    EXPECT_EQ(up.runs(), (std::vector<QByteArray>{"1-256", "1-64", "65-128", "65-80", "65-68", "69-72", "69", "70",
                                                  "71", "72", "73-76", "77-80", "81-96", "97-112", "113-128", "129-192",
                                                  "193-256", "257-300"}));
}

TEST(PastMatchFetcher, FramesMissingUpstreamAreSkippedWithinABound)
{
    Upstream up;
    up.store(40);
    // Frame 7 is gone and the archive says 39, so the one gap is skipped and the fetch still
    // counts as complete.
    up.stored.erase(7);
    up.frames = 39; // the archive counts the frames it has
    boost::asio::io_context io;
    PastMatchFetcher fetcher(io, up.http.url().toStdString());
    Seen seen(fetcher);
    fetcher.fetch("m1");
    ASSERT_TRUE(Until(io, [&] { return seen.over(); }));
    ASSERT_EQ(seen.ended, (Ended{{"m1", true}})) << seen.lines.join('\n').toStdString();
    ASSERT_EQ(seen.frames.size(), 39u);
    // Index 6 is the seventh frame handed on, and it is 8, since 7 was skipped.
    EXPECT_EQ(seen.frames[6].first, 8);
    EXPECT_EQ(seen.frames.back().first, 40);
}

// With 100 frames the one run is 1-100. `stalls` reaching 2 means the retry asked for 1-100 again,
// so frames already handed on from the first half must not be handed on twice.
TEST(PastMatchFetcher, ARequestThatStallsOrBreaksGoesAgain)
{
    Upstream up;
    up.store(100);
    int stalls = 0;
    up.hostile = [&](QTcpSocket* s, const QByteArray& path) {
        if (path == "/a/m1/1-100" && stalls < 2) {
            // Half the run, then nothing: the frames that came stay handed on.
            ++stalls;
            QByteArray body;
            for (int n = 1; n <= 100; ++n)
                body += QByteArray::fromStdString(up.stored[n]);
            const QByteArray head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
            // The header promises the whole body but only half is written and the socket stays
            // open, so the reply never completes and only the no-byte wait of Quick ends it.
            s->write(head + body.left(body.size() / 2));
            return true;
        }
        return false;
    };
    boost::asio::io_context io;
    PastMatchFetcher fetcher(io, up.http.url().toStdString());
    fetcher.setTiming(Quick());
    Seen seen(fetcher);
    fetcher.fetch("m1");
    ASSERT_TRUE(Until(io, [&] { return seen.over(); }));
    ASSERT_EQ(seen.ended, (Ended{{"m1", true}})) << seen.lines.join('\n').toStdString();
    EXPECT_EQ(stalls, 2);
    seen.expectAll(up); // each frame once, in order
}

TEST(PastMatchFetcher, AFewMatchesAreFetchedAtOnceAndTheOthersWaitTheirTurn)
{
    Upstream up;
    up.store(3);
    // QPointer nulls itself if a socket is deleted before it is answered, and the loop below skips
    // those.
    std::vector<QPointer<QTcpSocket>> held;
    up.hostile = [&](QTcpSocket* s, const QByteArray& p) {
        if (p != "/archive.json")
            return false;
        held.push_back(s);
        return true;
    };
    boost::asio::io_context io;
    PastMatchFetcher fetcher(io, up.http.url().toStdString());
    Seen seen(fetcher);
    for (const char* id : {"m1", "m2", "m3"})
        fetcher.fetch(id);
    ASSERT_TRUE(Until(io, [&] { return static_cast<int>(held.size()) == PastMatchFetcher::kAtOnce; }));
    // A predicate that never holds just waits out 300 ms, time enough for a request beyond kAtOnce
    // to show up.
    Until(io, [] { return false; }, 300);
    EXPECT_EQ(static_cast<int>(held.size()), PastMatchFetcher::kAtOnce);
    EXPECT_EQ(fetcher.active(), PastMatchFetcher::kAtOnce);

    // With `hostile` cleared, the archive for a match still waiting is answered normally. Only m1
    // is in that archive, so m2 and m3 end incomplete.
    up.hostile = {};
    for (const auto& s : held)
        if (s)
            up.answer(s, "/archive.json");
    ASSERT_TRUE(Until(io, [&] { return seen.ended.size() == 3; }));
    // A map, since the order in which the three end is not fixed.
    std::map<std::string, bool> ended(seen.ended.begin(), seen.ended.end());
    EXPECT_EQ(ended, (std::map<std::string, bool>{{"m1", true}, {"m2", false}, {"m3", false}}));
    EXPECT_EQ(fetcher.active(), 0);
}

// Past the matches under way and those waiting, one more is refused at once;
// one asked for again while it waits is not queued twice.
TEST(PastMatchFetcher, TheQueueIsBounded)
{
    Upstream up;
    std::vector<QPointer<QTcpSocket>> held;
    // Every request is held, so no match can finish and every slot stays taken.
    up.hostile = [&](QTcpSocket* s, const QByteArray&) {
        held.push_back(s);
        return true;
    };
    boost::asio::io_context io;
    PastMatchFetcher fetcher(io, up.http.url().toStdString());
    Seen seen(fetcher);
    for (int i = 0; i < PastMatchFetcher::kAtOnce + PastMatchFetcher::kMaxQueued; ++i)
        fetcher.fetch("q" + std::to_string(i));
    // Index kAtOnce is the first of those waiting, so asking again adds nothing and says nothing.
    fetcher.fetch("q" + std::to_string(PastMatchFetcher::kAtOnce)); // waiting already
    EXPECT_TRUE(seen.ended.empty());
    // Refused inside the call itself: `ended` is checked without pumping either loop.
    fetcher.fetch("over");
    EXPECT_EQ(seen.ended, (Ended{{"over", false}}));
    // Exactly one line, so the repeated id above made none.
    ASSERT_EQ(seen.lines.size(), 1);
    EXPECT_EQ(seen.lines[0], "Edge: cannot fetch match over from " + up.http.url() +
                                 ": too many matches asked for at once");
    // An id with a slash also ends at once, incomplete.
    fetcher.fetch("not/an id");
    EXPECT_EQ(seen.ended.back(), (std::pair<std::string, bool>{"not/an id", false}));
    ASSERT_TRUE(Until(io, [&] { return static_cast<int>(held.size()) == PastMatchFetcher::kAtOnce; }));
    EXPECT_EQ(fetcher.active(), PastMatchFetcher::kAtOnce);
}

// The owner may stop the fetcher, or destroy it, inside any event: nothing
// more is told, and no request of it goes on (m1 is fetched, m2 waits for its
// archive, m3 waits its turn).
TEST(PastMatchFetcher, StoppedOrDestroyedInsideAnEventItTellsNothingMore)
{
    // Each case ends the fetcher inside one kind of event, by stop or by destroying it, then
    // checks that no event follows.
    enum class At { Begun, FirstFrame, ConsoleLine, Ended };
    struct Case {
        const char* name;
        At at;
        bool destroy;
        std::size_t frames;              // handed on before
        std::vector<QByteArray> runs;    // asked for
    };
    const std::vector<Case> cases{
        {"stopped when begun", At::Begun, false, 0, {}},
        {"destroyed when begun", At::Begun, true, 0, {}},
        {"stopped at the first frame", At::FirstFrame, false, 1, {"1-256"}},
        {"destroyed at the first frame", At::FirstFrame, true, 1, {"1-256"}},
        {"destroyed at its line", At::ConsoleLine, true, 300, {"1-256", "257-300"}},
        {"stopped when ended", At::Ended, false, 300, {"1-256", "257-300"}},
        {"destroyed when ended", At::Ended, true, 300, {"1-256", "257-300"}},
    };
    for (const Case& c : cases) {
        Upstream up;
        up.store(300);
        // Every archive.json is held; m1's is answered once m2's came.
        int archives = 0;
        std::vector<QPointer<QTcpSocket>> held;
        // Lets the hand-made answer through: `up.answer` calls `hostile` again, and for this
        // socket it falls back to the normal archive reply.
        QTcpSocket* answered = nullptr;
        up.hostile = [&](QTcpSocket* s, const QByteArray& p) {
            if (p != "/archive.json" || s == answered)
                return false;
            ++archives;
            held.push_back(s);
            return true;
        };
        boost::asio::io_context io;
        auto fetcher = std::make_unique<PastMatchFetcher>(io, up.http.url().toStdString());
        std::size_t frames = 0;
        // `over` adds 1 for each event told after the end and 0 before it.
        int told = 0; // events after the one that ended it
        bool over = false;
        // In destroy cases the fetcher is reset from inside its own callback.
        auto end = [&] {
            over = true;
            if (c.destroy)
                fetcher.reset();
            else
                fetcher->stop();
        };
        PastMatchFetcher::Events events;
        events.begun = [&](const PastMatch&) {
            told += over;
            if (!over && c.at == At::Begun)
                end();
        };
        events.frame = [&](const std::string&, std::int32_t, const server::SharedBytes&) {
            told += over;
            ++frames;
            if (!over && c.at == At::FirstFrame)
                end();
        };
        events.consoleLine = [&](const std::string&) {
            told += over;
            if (!over && c.at == At::ConsoleLine)
                end();
        };
        events.ended = [&](const std::string&, bool) {
            told += over;
            if (!over && c.at == At::Ended)
                end();
        };
        fetcher->setEvents(events);
        fetcher->fetch("m1");
        // m1's archive is held before m2 is asked for, so held[0] is m1's.
        ASSERT_TRUE(Until(io, [&] { return archives == 1; })) << c.name;
        fetcher->fetch("m2");
        fetcher->fetch("m3");
        // m2's archive is held, so m1 and m2 are under way and m3 waits.
        ASSERT_TRUE(Until(io, [&] { return archives == 2; })) << c.name;
        answered = held[0];
        up.answer(answered, "/archive.json");
        ASSERT_TRUE(Until(io, [&] { return over; })) << c.name;
        Until(io, [] { return false; }, 300);
        EXPECT_EQ(told, 0) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(up.runs(), c.runs) << c.name;
        EXPECT_EQ(archives, 2) << c.name << ": m3 was asked for after the end";
        // After a destroy the pointer is null, so `active` is checked only for stopped cases.
        if (fetcher) {
            EXPECT_EQ(fetcher->active(), 0) << c.name;
        }
    }
}

// Each way a match cannot be had ends it, with one console line saying why.
TEST(PastMatchFetcher, AMatchThatCannotBeHadEndsWithALineSayingWhy)
{
    struct Case {
        const char* name;
        std::function<void(Upstream&)> setUp;
        const char* why;
        int framesBefore; // handed on before it failed
    };
    // Each case has 10 frames, so a single run 1-10; `framesBefore` counts the frames that passed
    // before the failure.
    const std::vector<Case> cases{
        {"unknown id", [](Upstream& up) { up.id = "another"; }, "not in its archive", 0},
        {"not finished", [](Upstream& up) { up.finished = false; }, "not finished there", 0},
        {"no archive",
         [](Upstream& up) {
             up.hostile = [](QTcpSocket* s, const QByteArray& p) {
                 if (p != "/archive.json")
                     return false;
                 ScriptedHttp::Reply(s, 404, "Not Found\n");
                 return true;
             };
         },
         "archive.json: HTTP status 404", 0},
        {"archive not json",
         [](Upstream& up) {
             up.hostile = [](QTcpSocket* s, const QByteArray& p) {
                 if (p != "/archive.json")
                     return false;
                 ScriptedHttp::Reply(s, 200, "<html>");
                 return true;
             };
         },
         "archive.json is not a list of matches", 0},
        {"bad checksum", [](Upstream& up) { up.stored[5][up.stored[5].size() - 30] ^= 1; },
         "a/m1/1-10 holds no frame 5 in its place", 4},
        {"another frame in its place", [](Upstream& up) { up.stored[3] = FrameWire(9); },
         "a/m1/1-10 holds no frame 3 in its place", 2},
        {"torn body",
         [](Upstream& up) {
             up.hostile = [&up](QTcpSocket* s, const QByteArray& p) {
                 if (p != "/a/m1/1-10")
                     return false;
                 // Frames 1 and 2 with 10 bytes cut from the end: frame 1 is whole and handed on,
                 // frame 2 is not.
                 ScriptedHttp::Reply(s, 200, QByteArray::fromStdString(up.stored[1] + up.stored[2]).chopped(10));
                 return true;
             };
         },
         "a/m1/1-10 ends before frame 2 is whole", 1},
        {"gone upstream", [](Upstream& up) { up.stored.clear(); }, "more than 16 of its frames are not there", 0},
        {"server error",
         [](Upstream& up) {
             up.hostile = [](QTcpSocket* s, const QByteArray& p) {
                 if (!p.startsWith("/a/"))
                     return false;
                 // Every run gets an empty 503 answer.
                 s->write("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
                 return true;
             };
         },
         "HTTP status 503", 0},
        {"endless archive",
         [](Upstream& up) {
             up.hostile = [&up](QTcpSocket* s, const QByteArray& p) {
                 if (p != "/archive.json")
                     return false;
                 up.http.Endless(s, true, [] { return QByteArray(64 << 10, ' '); });
                 return true;
             };
         },
         "archive.json is larger than 8388608 bytes", 0},
        {"endless runs",
         [](Upstream& up) {
             up.hostile = [&up](QTcpSocket* s, const QByteArray& p) {
                 if (!p.startsWith("/a/"))
                     return false;
                 up.http.Endless(s, false, [] { return QByteArray(64 << 10, 'x'); });
                 return true;
             };
         },
         "frame 1 is larger than 6291456 bytes", 0},
        {"stalled every time",
         [](Upstream& up) { up.hostile = [](QTcpSocket*, const QByteArray& p) { return p.startsWith("/a/"); }; },
         "Operation timed out", 0},
    };
    for (const Case& c : cases) {
        Upstream up;
        up.store(10);
        c.setUp(up);
        boost::asio::io_context io;
        PastMatchFetcher fetcher(io, up.http.url().toStdString());
        fetcher.setTiming(Quick());
        Seen seen(fetcher);
        fetcher.fetch("m1");
        ASSERT_TRUE(Until(io, [&] { return seen.over(); })) << c.name;
        EXPECT_EQ(seen.ended, (Ended{{"m1", false}})) << c.name;
        // Each failure gives exactly one line; startsWith because the line may go on past the
        // reason.
        ASSERT_EQ(seen.lines.size(), 1) << c.name;
        EXPECT_TRUE(seen.lines[0].startsWith("Edge: cannot fetch match m1 from " + up.http.url() + ": " + c.why))
            << c.name << ": " << seen.lines[0].toStdString();
        EXPECT_EQ(static_cast<int>(seen.frames.size()), c.framesBefore) << c.name;
        EXPECT_EQ(fetcher.active(), 0) << c.name;
    }
}

TEST(PastMatchFetcher, TheBaseIsTheFolderOfTheAddressFollowed)
{
    // A slash is added where missing; query and fragment are dropped, and the path is kept as a
    // folder. A slash inside a query is not read as a path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://cache/relay", "http://cache/relay/"},
        {"http://cache/relay/?x=1#top", "http://cache/relay/"},
        {"https://[::1]:443?x=/y", "https://[::1]:443/"},
    };
    for (const auto& [url, base] : cases)
        EXPECT_EQ(PastMatchFetcher::BaseOf(url), base) << url;
}

// The relay writes "Z" times; offsets and fractions are read too, and what is
// no time is none (the match then starts at 0).
TEST(PastMatchFetcher, ArchiveTimesAreReadAsUtc)
{
    const std::int64_t at = std::int64_t{1772600767} * 1000; // 2026-03-04T05:06:07Z
    // Offsets become UTC, a time with no zone reads as UTC, missing seconds count as zero, and
    // times before 1970 are negative. A month of 13, a space for the T, text after the zone and a
    // dot with no digits each give none.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"2026-03-04T05:06:07Z", at},
        {"2026-03-04T05:06:07.250Z", at + 250},
        {"2026-03-04T07:06:07+02:00", at},
        {"2026-03-04T00:06:07-0500", at},
        {"2026-03-04T05:06:07", at},
        {"2026-03-04T05:06Z", at - 7000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-02-29T00:00:00Z", std::int64_t{1709164800} * 1000},
        {"", std::nullopt},
        {"2026-13-04T05:06:07Z", std::nullopt},
        {"2026-03-04 05:06:07Z", std::nullopt},
        {"2026-03-04T05:06:07Zjunk", std::nullopt},
        {"2026-03-04T05:06:07.Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& [text, ms] : cases)
        EXPECT_EQ(server::IsoTimeMs(text), ms) << text;
    // Cross-checked against Qt's own parse of the same text.
    EXPECT_EQ(server::IsoTimeMs("2026-03-04T05:06:07Z"),
              QDateTime::fromString("2026-03-04T05:06:07Z", Qt::ISODate).toMSecsSinceEpoch());
}
