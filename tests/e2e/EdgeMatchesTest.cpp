// A finished match watched again at edges that never had it: origin relay ->
// nginx or Varnish -> edge relays, which fetch it from the cache when a
// headless viewer asks for it with its link, keep it and replay it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <cstdio>
#include <memory>
#include <vector>

#include "Caches.h"
#include "E2eSupport.h"

using namespace orv::e2e;

namespace {

// The id of the finished match the relay lists with its fragments; empty
// while there is none.
QString FinishedMatch(quint16 httpPort)
{
    QNetworkAccessManager net;
    std::unique_ptr<QNetworkReply> reply(
        net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/archive.json").arg(httpPort)))));
    if (!WaitUntil([&] { return reply->isFinished(); }, 5000))
        return {};
    for (const QJsonValue& m : QJsonDocument::fromJson(reply->readAll()).object().value("matches").toArray())
        if (m.toObject().value("fragments").isString())
            return m.toObject().value("id").toString();
    return {};
}

int CountLines(Program& p, const QString& text)
{
    int count = 0;
    for (const QString& line : p.lines())
        count += line.contains(text);
    return count;
}

} // namespace

class EdgeMatches : public ::testing::TestWithParam<const char*> {};

TEST_P(EdgeMatches, EdgesFetchAFinishedMatchThroughTheCacheOnceAndReplayItWhole)
{
    Broadcast b(kPaths);
    Program& origin = b.startRelay({QStringLiteral("HTTPPORT=AUTO"), QStringLiteral("HTTPCACHE=127.0.0.1")});
    ASSERT_TRUE(origin.running()) << Describe(origin);
    const quint16 originHttp = b.httpPort();
    ASSERT_NE(originHttp, 0) << Describe(origin);
    const bool nginx = QByteArray(GetParam()) == "nginx";
    std::unique_ptr<Cache> cache;
    if (nginx)
        cache = std::make_unique<NginxCache>(originHttp);
    else
        cache = std::make_unique<VarnishCache>(originHttp);
    if (!cache->missing().isEmpty())
        GTEST_SKIP() << cache->missing().toStdString() << " is not installed (make deps installs it)";
    ASSERT_TRUE(cache->start(b)) << cache->describe();

    // The match, broadcast and finished at the origin.
    b.startCamera();
    MatchOptions match;
    match.seconds = 200; // about 20 s
    Program& game = b.startGame(match);
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    QString id;
    ASSERT_TRUE(WaitUntil([&] { return !(id = FinishedMatch(originHttp)).isEmpty(); }, 60000)) << Describe(origin);
    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 10000);

    // Edges that come later, each with a viewer asking for it at once.
    const int edgeCount = nginx ? 2 : 1;
    std::vector<Program*> edges;
    for (int e = 1; e <= edgeCount; ++e) {
        edges.push_back(&b.startEdge(e, cache->url()));
        ASSERT_NE(b.edgePort(e), 0) << Describe(*edges.back());
    }
    QElapsedTimer clock;
    clock.start();
    auto link = [&](int edge, const QString& match) {
        return QStringLiteral("ovt://127.0.0.1:%1/match/%2").arg(b.edgePort(edge)).arg(match);
    };
    std::vector<Program*> viewers;
    for (int e = 1; e <= edgeCount; ++e)
        viewers.push_back(&b.startViewerAt(e, link(e, id), {"--exit-when-done"}));
    for (int e = 0; e < edgeCount; ++e) {
        ExpectDone(*viewers[e]);
        EXPECT_TRUE(b.playback(e + 1) == recording)
            << "viewer" << e + 1 << ": " << b.playback(e + 1).size() << " of " << recording.size() << " bytes\n"
            << Describe(*edges[e]);
        EXPECT_EQ(CountLines(*edges[e], "Edge: fetched match " + id), 1) << Describe(*edges[e]);
    }
    std::printf("%s: %d edge(s), a match of %lld bytes fetched and replayed to a viewer on each in %lld ms\n",
                GetParam(), edgeCount, static_cast<long long>(recording.size()),
                static_cast<long long>(clock.elapsed()));

    // The edge keeps it: the next viewer is served from its store.
    Program& again = b.startViewerAt(10, link(1, id), {"--exit-when-done"});
    ExpectDone(again);
    EXPECT_TRUE(b.playback(10) == recording) << b.playback(10).size() << " of " << recording.size() << " bytes";
    EXPECT_EQ(CountLines(*edges[0], "Edge: fetched match " + id), 1) << Describe(*edges[0]);

    // A match nobody has: the viewer hears so, and the edge says why.
    Program& none = b.startViewerAt(11, link(1, QStringLiteral("no-such-match")));
    ASSERT_TRUE(none.waitForExit(30000)) << Describe(none);
    EXPECT_TRUE(none.lines().contains(QStringLiteral("No such match on this server."))) << Describe(none);
    EXPECT_EQ(
        CountLines(*edges[0], "Edge: cannot fetch match no-such-match from " + cache->url() + ": not in its archive"),
        1)
        << Describe(*edges[0]);

    // Each of its fragments left the origin once, however many edges asked.
    cache->stop();
    const auto perInstance = cache->originRequests(QStringLiteral("/a/"));
    ASSERT_EQ(perInstance.size(), 1u);
    int fragments = 0;
    for (const auto& [path, count] : perInstance[0]) {
        ++fragments;
        EXPECT_TRUE(path.startsWith("/a/" + id + "/")) << path.toStdString();
        EXPECT_EQ(count, 1) << path.toStdString();
    }
    EXPECT_GT(fragments, 0);
    std::printf("%s: %d fragment(s) of it left the origin, each once\n", GetParam(), fragments);
    for (Program* edge : edges)
        EXPECT_TRUE(edge->running()) << Describe(*edge);
}

INSTANTIATE_TEST_SUITE_P(Caches, EdgeMatches, ::testing::Values("nginx", "varnish"));
