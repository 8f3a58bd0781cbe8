// An edge relay and a viewer over HTTP following an upstream that means harm:
// endless bodies, an endless chunked broadcast.json, 100 MiB of junk as a
// fragment, a frame that never comes. Both stay small and the edge keeps
// greeting; a sound broadcast afterwards is followed byte for byte.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <random>
#include <vector>

#include "Catalogue.h"
#include "E2eSupport.h"
#include "Rss.h"
#include "ScriptedHttp.h"
#include "WireBuilder.h"

using namespace orv::e2e;
using orv::test::ScriptedHttp;

namespace {

constexpr std::uint64_t kRssCap = orv::test::kAddressSanitizer ? std::uint64_t{2} << 30 : std::uint64_t{200} << 20;

// The time a new connection to the relay waits for its greeting; -1 for none within 5 s.
qint64 GreetingMs(quint16 port)
{
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!WaitUntil([&] { return socket.bytesAvailable() > 0; }, 5000))
        return -1;
    return clock.elapsed();
}

} // namespace

TEST(HostileUpstream, EdgeAndHttpViewerStaySmallAndAnsweringThenFollowASoundBroadcast)
{
    Broadcast b(kPaths);
    ScriptedHttp up;
    ASSERT_TRUE(up.listen());

    // The sound broadcast that comes afterwards: frames of random bytes at
    // their offsets, added one by one; the next frame is held until it is there.
    std::mt19937 random(7);
    QByteArray recording;
    std::vector<QByteArray> frames(1); // frame n at n
    for (int n = 1; n <= 60; ++n) {
        QByteArray data(4000 + static_cast<int>(random() % 6000), Qt::Uninitialized);
        for (char& c : data)
            c = static_cast<char>(random());
        const std::string wire = orv::test::WireBuilder(orv::proto::msgFrame)
                                     .integer(orv::proto::keyNumber, n)
                                     .integer(orv::proto::keyOffset, static_cast<std::int32_t>(recording.size()))
                                     .text(orv::proto::keyMarker, "mark")
                                     .packed(orv::proto::keyData, std::string_view(data.constData(), data.size()))
                                     .wire();
        frames.push_back(QByteArray::fromStdString(wire));
        recording += data;
    }
    bool sound = false;
    int soundHighest = 0;
    std::map<int, std::vector<QPointer<QTcpSocket>>> held;
    int stateAsks = 0;
    QElapsedTimer started;
    started.start();
    const QByteArray junk = QByteArray(3000, 'j') + "EOL";
    static const QRegularExpression fragment(QStringLiteral("^/b/([a-z0-9]+)/(\\d+)(?:-(\\d+))?$"));

    std::function<void(QTcpSocket*, const QByteArray&)> answer = [&](QTcpSocket* s, const QByteArray& path) {
        if (!sound) {
            if (path == "/broadcast.json") {
                // Every other answer once both have had a sound first one (a
                // viewer gives up on an address whose first answer fails).
                if (started.elapsed() > 3000 && ++stateAsks % 2 == 0)
                    up.Endless(s, true, [] { return QByteArray(8 << 10, ' '); });
                else
                    ScriptedHttp::Reply(s, 200, R"({"camera":"EVIL","broadcast":"h1","highest":3,"done":false})",
                                        "application/json");
            } else if (path == "/b/h1/1") {
                up.Endless(s, false, [] { return QByteArray(64 << 10, 'x'); });
            } else if (path == "/b/h1/2") {
                // 100 MiB of pieces between markers, none a message.
                auto sent = std::make_shared<qint64>(0);
                up.Endless(s, true, [&junk, sent] {
                    *sent += junk.size();
                    return *sent <= (qint64{100} << 20) ? junk : QByteArray();
                });
            } else if (path == "/b/h1/3") {
                // never answered
            } else if (path.startsWith("/b/h1/")) {
                up.Endless(s, true, [] { return QByteArray(64 << 10, 'y'); });
            } else {
                ScriptedHttp::Reply(s, 404, "Not Found\n");
            }
            return;
        }
        if (path == "/broadcast.json") {
            ScriptedHttp::Reply(s, 200,
                                R"({"camera":"GOOD","broadcast":"s1","highest":)" + QByteArray::number(soundHighest) +
                                    R"(,"done":)" + (soundHighest == 60 ? "true" : "false") + "}",
                                "application/json");
            return;
        }
        const auto m = fragment.match(QString::fromLatin1(path));
        if (!m.hasMatch() || m.captured(1) != QLatin1String("s1")) {
            ScriptedHttp::Reply(s, 404, "Not Found\n");
            return;
        }
        const int from = m.captured(2).toInt();
        const int to = m.captured(3).isEmpty() ? from : m.captured(3).toInt();
        if (from == to && from == soundHighest + 1 && soundHighest < 60) {
            held[from].push_back(s);
            return;
        }
        QByteArray body;
        for (int n = from; n <= to; ++n) {
            if (n < 1 || n > soundHighest) {
                ScriptedHttp::Reply(s, 404, "Not Found\n");
                return;
            }
            body += frames[static_cast<std::size_t>(n)];
        }
        ScriptedHttp::Reply(s, 200, body);
    };
    up.onRequest = answer;

    Program& edge = b.startEdge(1, up.url());
    ASSERT_TRUE(edge.running()) << Describe(edge);
    Program& edgeViewer = b.startViewerOf(1, QStringLiteral("127.0.0.1:%1").arg(b.edgePort(1)), {"--exit-when-done"});
    Program& httpViewer = b.startViewerOf(2, up.url(), {"--exit-when-done"});

    // The hostile part: the edge greets within a second throughout, and
    // neither program grows past the cap.
    QElapsedTimer hostile;
    hostile.start();
    std::uint64_t mostEdge = 0;
    std::uint64_t mostViewer = 0;
    qint64 slowestGreeting = 0;
    while (hostile.elapsed() < 25000) {
        const qint64 greeting = GreetingMs(b.edgePort(1));
        ASSERT_GE(greeting, 0) << Describe(edge);
        slowestGreeting = std::max(slowestGreeting, greeting);
        mostEdge = std::max(mostEdge, orv::test::RssBytes(static_cast<pid_t>(edge.pid())));
        mostViewer = std::max(mostViewer, orv::test::RssBytes(static_cast<pid_t>(httpViewer.pid())));
        RunFor(300);
    }
    EXPECT_LT(slowestGreeting, 1000);
    EXPECT_LT(mostEdge, kRssCap) << Describe(edge);
    EXPECT_LT(mostViewer, kRssCap) << Describe(httpViewer);
    EXPECT_GT(up.endlessWritten, qint64{16} << 20); // the hostile bodies were read, and cut
    ASSERT_TRUE(edge.running()) << Describe(edge);
    ASSERT_TRUE(httpViewer.running()) << Describe(httpViewer);
    std::printf("hostile upstream: greeting at most %lld ms, edge %llu MiB, viewer %llu MiB, %lld MiB sent\n",
                static_cast<long long>(slowestGreeting), static_cast<unsigned long long>(mostEdge >> 20),
                static_cast<unsigned long long>(mostViewer >> 20), static_cast<long long>(up.endlessWritten >> 20));

    // Then a sound broadcast, a frame every 50 ms.
    sound = true;
    QTimer more;
    QObject::connect(&more, &QTimer::timeout, [&] {
        if (soundHighest == 60) {
            more.stop();
            return;
        }
        ++soundHighest;
        auto waiting = std::move(held);
        held.clear();
        for (auto& [n, sockets] : waiting)
            for (const auto& s : sockets)
                if (s)
                    answer(s, "/b/s1/" + QByteArray::number(n));
    });
    more.start(50);

    ExpectDone(edgeViewer);
    ExpectDone(httpViewer);
    EXPECT_TRUE(b.playback(1) == recording) << b.playback(1).size() << " of " << recording.size();
    EXPECT_TRUE(b.playback(2) == recording) << b.playback(2).size() << " of " << recording.size();
    EXPECT_TRUE(edge.running()) << Describe(edge);
}
