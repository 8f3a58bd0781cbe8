// A broadcast past one relay: origin relay -> cache -> edge relays and viewers
// over HTTP, with the real programs and a real nginx or Varnish on loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <map>
#include <memory>
#include <unistd.h>

#include "Caches.h"
#include "E2eSupport.h"

using namespace orv::e2e;

namespace {

constexpr int kLongRun = 150000;

} // namespace

class Fragments : public ::testing::TestWithParam<const char*> {};

TEST_P(Fragments, EdgesAndHttpViewersBehindTheCacheGetEveryByteOnceFromTheOrigin)
{
    Broadcast b(kPaths);
    Program* origin = &b.startRelay({QStringLiteral("HTTPPORT=AUTO"), QStringLiteral("HTTPCACHE=127.0.0.1")});
    ASSERT_TRUE(origin->running()) << Describe(*origin);
    const quint16 originHttp = b.httpPort();
    ASSERT_NE(originHttp, 0) << Describe(*origin);
    std::unique_ptr<Cache> cache;
    if (QByteArray(GetParam()) == "nginx")
        cache = std::make_unique<NginxCache>(originHttp);
    else
        cache = std::make_unique<VarnishCache>(originHttp);
    if (!cache->missing().isEmpty())
        GTEST_SKIP() << cache->missing().toStdString() << " is not installed (make deps installs it)";

    // A restarted origin comes back where the cache looks for it.
    const QStringList originIni{QStringLiteral("HTTPPORT=%1").arg(originHttp), QStringLiteral("HTTPCACHE=127.0.0.1")};
    ASSERT_TRUE(cache->start(b)) << cache->describe();
    const QString cacheUrl = cache->url();
    std::vector<Program*> edges;
    for (int e = 1; e <= 3; ++e)
        edges.push_back(&b.startEdge(e, cacheUrl));
    Program& camera = b.startCamera();

    std::vector<Program*> viewers; // 1-15 at the edges, 16 and 17 over HTTP
    auto edgeOf = [](int v) { return (v - 1) / 5 + 1; };
    for (int v = 1; v <= 15; ++v) {
        if (v % 5 == 0)
            continue; // the late ones
        viewers.push_back(&b.startViewerOf(v, QStringLiteral("127.0.0.1:%1").arg(b.edgePort(edgeOf(v))),
                                           {"--exit-when-done"}));
    }
    viewers.push_back(&b.startViewerOf(16, cacheUrl, {"--exit-when-done"}));

    MatchOptions match;
    match.seconds = 450; // about 45 s
    Program& game = b.startGame(match);
    ASSERT_TRUE(viewers[0]->waitForLine("Broadcast starting ...", 40000)) << Describe(*viewers[0]) << Describe(*edges[0]);

    // The late ones, and a viewer over HTTP that starts late too.
    WaitUntil([] { return false; }, 6000);
    for (int v = 5; v <= 15; v += 5)
        viewers.push_back(&b.startViewerOf(v, QStringLiteral("127.0.0.1:%1").arg(b.edgePort(edgeOf(v))),
                                           {"--exit-when-done"}));
    viewers.push_back(&b.startViewerOf(17, cacheUrl, {"--exit-when-done"}));
    WaitUntil([] { return false; }, 4000);

    // The origin restarts: it holds what it had and the camera goes on with it,
    // under a fragment name new to the cache.
    origin->signal(SIGKILL);
    ASSERT_TRUE(origin->waitForExit(10000));
    const int acceptedBefore = static_cast<int>(camera.lines().count("Camera: ON"));
    origin = &b.startRelay(originIni);
    ASSERT_EQ(b.httpPort(), originHttp) << Describe(*origin);
    ASSERT_TRUE(WaitUntil([&] { return camera.lines().count("Camera: ON") > acceptedBefore; }, 30000))
        << Describe(camera) << Describe(*origin);
    WaitUntil([] { return false; }, 6000);

    // The cache restarts: the edges go on where they were.
    cache->stop();
    WaitUntil([] { return false; }, 3000);
    ASSERT_TRUE(cache->start(b)) << cache->describe();

    ASSERT_TRUE(game.waitForExit(kLongRun)) << Describe(game);
    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 100000);
    for (Program* viewer : viewers) {
        ASSERT_TRUE(viewer->waitForExit(kLongRun)) << Describe(*viewer);
        EXPECT_EQ(viewer->exitCode(), 0) << Describe(*viewer);
        const int v = QStringView(viewer->name()).mid(6).toInt();
        EXPECT_TRUE(b.playback(v) == recording)
            << viewer->name().toStdString() << ": " << b.playback(v).size() << " of " << recording.size() << " bytes";
        EXPECT_EQ(b.viewerMarker(v), b.cameraMarker()) << viewer->name().toStdString();
    }
    for (Program* edge : edges)
        EXPECT_TRUE(edge->running()) << Describe(*edge);

    // Each fragment left the origin at most once per cache instance, however
    // many edges and viewers asked.
    cache->stop();
    const auto perInstance = cache->originRequests();
    ASSERT_EQ(perInstance.size(), 2u);
    int fragments = 0;
    for (const auto& counts : perInstance) {
        for (const auto& [path, count] : counts) {
            ++fragments;
            EXPECT_EQ(count, 1) << path.toStdString();
        }
    }
    EXPECT_GT(fragments, 0);
}

INSTANTIATE_TEST_SUITE_P(Caches, Fragments, ::testing::Values("nginx", "varnish"));
