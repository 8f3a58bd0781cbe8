// An edge's fetcher of past matches against a scripted upstream on loopback:
// archive.json and the immutable runs a/<id>/<from>-<to>, as the relay
// serves them, with runs refused, broken, stalled or missing.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

#include <functional>
#include <map>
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

namespace {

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
    ScriptedHttp http;
    QByteArray id = "m1";
    int frames = 0;
    bool finished = true; // listed with its fragments
    std::map<int, std::string> stored;
    qsizetype maxRunBytes = 1 << 30;
    std::vector<QByteArray> asked;
    std::function<bool(QTcpSocket*, const QByteArray&)> hostile; // true: it answered

    Upstream()
    {
        http.onRequest = [this](QTcpSocket* s, const QByteArray& path) { answer(s, path); };
        EXPECT_TRUE(http.listen());
    }
    void store(int count, std::function<std::size_t(int)> size = {})
    {
        frames = count;
        for (int n = 1; n <= count; ++n)
            stored[n] = FrameWire(n, size ? size(n) : 40);
    }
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
            if (finished)
                json += ",\"fragments\":\"/a/" + id + "/\"";
            ScriptedHttp::Reply(s, 200, json + "}]}\n", "application/json");
            return;
        }
        static const QRegularExpression run(QStringLiteral("^/a/([^/]+)/(\\d+)(?:-(\\d+))?$"));
        const auto m = run.match(QString::fromLatin1(path));
        if (!m.hasMatch() || m.captured(1).toLatin1() != id) {
            ScriptedHttp::Reply(s, 404, "Not Found\n");
            return;
        }
        const int from = m.captured(2).toInt();
        const int to = m.captured(3).isEmpty() ? from : m.captured(3).toInt();
        QByteArray body;
        for (int n = from; n <= to; ++n) {
            if (!stored.count(n) || (from != to && body.size() > maxRunBytes)) {
                ScriptedHttp::Reply(s, 404, "Not Found\n");
                return;
            }
            body += QByteArray::fromStdString(stored[n]);
        }
        if (from != to && body.size() > maxRunBytes) {
            ScriptedHttp::Reply(s, 404, "Not Found\n");
            return;
        }
        ScriptedHttp::Reply(s, 200, body);
    }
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
    std::vector<PastMatch> begun;
    std::vector<std::pair<std::int32_t, std::string>> frames;
    std::vector<std::pair<QString, bool>> ended;
    QStringList lines;

    explicit Seen(PastMatchFetcher& f)
    {
        QObject::connect(&f, &PastMatchFetcher::begun, [this](const PastMatch& m) { begun.push_back(m); });
        QObject::connect(
            &f, &PastMatchFetcher::frame,
            [this](const QString&, std::int32_t n, const server::SharedBytes& m) { frames.emplace_back(n, *m); });
        QObject::connect(&f, &PastMatchFetcher::ended,
                         [this](const QString& id, bool complete) { ended.emplace_back(id, complete); });
        QObject::connect(&f, &PastMatchFetcher::consoleLine,
                         [this](const QByteArray& line) { lines << QString::fromUtf8(line); });
    }
    bool over() const { return !ended.empty(); }
    // Every frame of the upstream, in order, byte for byte.
    void expectAll(const Upstream& up) const
    {
        ASSERT_EQ(frames.size(), up.stored.size());
        std::int32_t n = 0;
        for (const auto& [number, message] : frames) {
            ++n;
            EXPECT_EQ(number, n);
            EXPECT_TRUE(message == up.stored.at(n)) << "frame " << n;
        }
    }
};

PastMatchFetcher::Timing Quick()
{
    PastMatchFetcher::Timing t;
    t.noByteMs = 400;
    t.retryMs = 50;
    return t;
}

} // namespace

TEST(PastMatchFetcher, FetchesAMatchInAlignedRunsAndHandsOnEveryFrameInOrder)
{
    Upstream up;
    up.store(600);
    PastMatchFetcher fetcher(QUrl(up.http.url()));
    Seen seen(fetcher);
    fetcher.fetch("m1");
    fetcher.fetch("m1"); // asked again meanwhile: the same fetch
    ASSERT_TRUE(WaitFor([&] { return seen.over(); }, 10000));

    ASSERT_EQ(seen.ended, (std::vector<std::pair<QString, bool>>{{"m1", true}})) << seen.lines.join('\n').toStdString();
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
    EXPECT_EQ(std::count(up.asked.begin(), up.asked.end(), "/archive.json"), 1);
}

// A frame so large that a run holding it is refused: only the runs around it
// shrink, down to the frame alone, and grow again where larger runs start.
TEST(PastMatchFetcher, ARunRefusedAsTooLargeIsFetchedInSmallerAlignedRuns)
{
    Upstream up;
    up.store(300, [](int n) { return n == 70 ? std::size_t{20000} : std::size_t{40}; });
    up.maxRunBytes = 12000; // 64 small frames pass, 256 do not
    PastMatchFetcher fetcher(QUrl(up.http.url()));
    Seen seen(fetcher);
    fetcher.fetch("m1");
    ASSERT_TRUE(WaitFor([&] { return seen.over(); }, 10000));
    ASSERT_EQ(seen.ended, (std::vector<std::pair<QString, bool>>{{"m1", true}})) << seen.lines.join('\n').toStdString();
    seen.expectAll(up);
    EXPECT_EQ(up.runs(), (std::vector<QByteArray>{"1-256", "1-64", "65-128", "65-80", "65-68", "69-72", "69", "70",
                                                  "71", "72", "73-76", "77-80", "81-96", "97-112", "113-128", "129-192",
                                                  "193-256", "257-300"}));
}

TEST(PastMatchFetcher, FramesMissingUpstreamAreSkippedWithinABound)
{
    Upstream up;
    up.store(40);
    up.stored.erase(7);
    up.frames = 39; // the archive counts the frames it has
    PastMatchFetcher fetcher(QUrl(up.http.url()));
    Seen seen(fetcher);
    fetcher.fetch("m1");
    ASSERT_TRUE(WaitFor([&] { return seen.over(); }, 10000));
    ASSERT_EQ(seen.ended, (std::vector<std::pair<QString, bool>>{{"m1", true}})) << seen.lines.join('\n').toStdString();
    ASSERT_EQ(seen.frames.size(), 39u);
    EXPECT_EQ(seen.frames[6].first, 8);
    EXPECT_EQ(seen.frames.back().first, 40);
}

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
            s->write(head + body.left(body.size() / 2));
            return true;
        }
        return false;
    };
    PastMatchFetcher fetcher(QUrl(up.http.url()));
    fetcher.setTiming(Quick());
    Seen seen(fetcher);
    fetcher.fetch("m1");
    ASSERT_TRUE(WaitFor([&] { return seen.over(); }, 10000));
    ASSERT_EQ(seen.ended, (std::vector<std::pair<QString, bool>>{{"m1", true}})) << seen.lines.join('\n').toStdString();
    EXPECT_EQ(stalls, 2);
    seen.expectAll(up); // each frame once, in order
}

TEST(PastMatchFetcher, AFewMatchesAreFetchedAtOnceAndTheOthersWaitTheirTurn)
{
    Upstream up;
    up.store(3);
    std::vector<QPointer<QTcpSocket>> held;
    up.hostile = [&](QTcpSocket* s, const QByteArray& p) {
        if (p != "/archive.json")
            return false;
        held.push_back(s);
        return true;
    };
    PastMatchFetcher fetcher(QUrl(up.http.url()));
    Seen seen(fetcher);
    for (const char* id : {"m1", "m2", "m3"})
        fetcher.fetch(id);
    ASSERT_TRUE(WaitFor([&] { return static_cast<int>(held.size()) == PastMatchFetcher::kAtOnce; }));
    test::RunFor(300);
    EXPECT_EQ(static_cast<int>(held.size()), PastMatchFetcher::kAtOnce);
    EXPECT_EQ(fetcher.active(), PastMatchFetcher::kAtOnce);

    up.hostile = {};
    for (const auto& s : held)
        if (s)
            up.answer(s, "/archive.json");
    ASSERT_TRUE(WaitFor([&] { return seen.ended.size() == 3; }));
    std::map<QString, bool> ended(seen.ended.begin(), seen.ended.end());
    EXPECT_EQ(ended, (std::map<QString, bool>{{"m1", true}, {"m2", false}, {"m3", false}}));
    EXPECT_EQ(fetcher.active(), 0);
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
        PastMatchFetcher fetcher(QUrl(up.http.url()));
        fetcher.setTiming(Quick());
        Seen seen(fetcher);
        fetcher.fetch("m1");
        ASSERT_TRUE(WaitFor([&] { return seen.over(); }, 10000)) << c.name;
        EXPECT_EQ(seen.ended, (std::vector<std::pair<QString, bool>>{{"m1", false}})) << c.name;
        ASSERT_EQ(seen.lines.size(), 1) << c.name;
        EXPECT_TRUE(seen.lines[0].startsWith("Edge: cannot fetch match m1 from " + up.http.url() + ": " + c.why))
            << c.name << ": " << seen.lines[0].toStdString();
        EXPECT_EQ(static_cast<int>(seen.frames.size()), c.framesBefore) << c.name;
        EXPECT_EQ(fetcher.active(), 0) << c.name;
    }
}
