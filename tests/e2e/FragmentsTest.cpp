// A broadcast past one relay: origin relay -> nginx -> edge relays and viewers
// over HTTP, with the real programs and a real nginx on loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <unistd.h>

#include "E2eSupport.h"

using namespace orv::e2e;

namespace {

constexpr int kLongRun = 150000;

// nginx's main file around the shipped cache config, with the origin, the
// port and the cache folder put in; one process, so that it stops by its pid.
QString WriteNginxConfig(const QString& folder, quint16 port, quint16 origin)
{
    QFile shipped(QStringLiteral(ORVANTA_NGINX_CONF));
    if (!shipped.open(QIODevice::ReadOnly))
        return {};
    QString site = QString::fromUtf8(shipped.readAll());
    site.replace(QStringLiteral("/var/cache/nginx/orvanta"), folder + "/cache");
    site.replace(QStringLiteral("127.0.0.1:36126"), QStringLiteral("127.0.0.1:%1").arg(origin));
    site.replace(QStringLiteral("listen 8080;"), QStringLiteral("listen 127.0.0.1:%1;").arg(port));
    QDir().mkpath(folder + "/cache");
    QDir().mkpath(folder + "/temp");
    QFile siteFile(folder + "/site.conf");
    siteFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    siteFile.write(site.toUtf8());
    siteFile.close();
    const QString main = QStringLiteral(
                             "%1daemon off;\nmaster_process off;\nworker_processes 1;\npid %2/nginx.pid;\n"
                             "error_log %2/error.log warn;\nevents { worker_connections 1024; }\n"
                             "http {\n  access_log %2/access.log;\n  client_body_temp_path %2/temp/body;\n"
                             "  proxy_temp_path %2/temp/proxy;\n  fastcgi_temp_path %2/temp/fastcgi;\n"
                             "  uwsgi_temp_path %2/temp/uwsgi;\n  scgi_temp_path %2/temp/scgi;\n"
                             "  include %2/site.conf;\n}\n")
                             .arg(::geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), folder);
    QFile mainFile(folder + "/nginx.conf");
    mainFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    mainFile.write(main.toUtf8());
    return folder + "/nginx.conf";
}

QString NginxBinary()
{
    for (const QString& path : {QStringLiteral("/usr/sbin/nginx"), QStringLiteral("/usr/bin/nginx")})
        if (QFile::exists(path))
            return path;
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

// The origin's own state, asked directly.
QJsonObject OriginState(quint16 httpPort)
{
    QNetworkAccessManager net;
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/broadcast.json").arg(httpPort))));
    WaitUntil([&] { return reply->isFinished(); }, 5000);
    const QJsonObject state = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return state;
}

} // namespace

TEST(Fragments, EdgesAndHttpViewersBehindNginxGetEveryByteOnceFromTheOrigin)
{
    const QString nginx = NginxBinary();
    if (nginx.isEmpty())
        GTEST_SKIP() << "nginx is not installed (make deps installs it)";

    Broadcast b(kPaths);
    Program* origin = &b.startRelay({QStringLiteral("HTTPPORT=AUTO")});
    ASSERT_TRUE(origin->running()) << Describe(*origin);
    const quint16 originHttp = b.httpPort();
    ASSERT_NE(originHttp, 0) << Describe(*origin);

    // nginx cannot take port 0 and say which it got: it is started on an unused
    // port, and on another if that one was taken before it bound it.
    QString nginxConfig;
    Program* cache = nullptr;
    auto startNginx = [&](quint16 port) -> Program& {
        nginxConfig = WriteNginxConfig(b.folder() + "/nginx", port, originHttp);
        cache = &b.startProgram("nginx", nginx, {"-p", b.folder() + "/nginx", "-c", nginxConfig});
        return *cache;
    };
    const quint16 cachePort = StartOnUnusedPort(startNginx);
    ASSERT_NE(cachePort, 0) << (cache ? Describe(*cache) : std::string());
    const QString cacheUrl = QStringLiteral("http://127.0.0.1:%1/").arg(cachePort);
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
    const int mostBeforeRestart = OriginState(originHttp).value("mostServed").toInt();

    // The origin restarts: the camera sends the recording again, a new broadcast.
    origin->signal(SIGKILL);
    ASSERT_TRUE(origin->waitForExit(10000));
    const int acceptedBefore = static_cast<int>(camera.lines().count("Camera: ON"));
    origin = &b.startRelay({QStringLiteral("HTTPPORT=%1").arg(originHttp)}); // where nginx looks for it
    ASSERT_EQ(b.httpPort(), originHttp) << Describe(*origin);
    ASSERT_TRUE(WaitUntil([&] { return camera.lines().count("Camera: ON") > acceptedBefore; }, 30000))
        << Describe(camera) << Describe(*origin);
    WaitUntil([] { return false; }, 6000);

    // The cache restarts: the edges go on where they were.
    cache->signal(SIGTERM);
    ASSERT_TRUE(cache->waitForExit(10000)) << Describe(*cache);
    WaitUntil([] { return false; }, 3000);
    // Again on its port, which the edges know; the harness asks again while
    // another process holds it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            startNginx(cachePort);
            WaitUntil([&] { return Listening(cachePort) || !cache->running(); }, 10000);
            return cache->running();
        },
        10000))
        << Describe(*cache);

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

    // Each fragment left the origin at most once per nginx instance, however
    // many edges and viewers asked: once before the cache restarted, and at
    // most once more after it.
    EXPECT_LE(mostBeforeRestart, 1);
    const QJsonObject state = OriginState(originHttp);
    EXPECT_TRUE(state.value("done").toBool());
    EXPECT_GE(state.value("mostServed").toInt(), 1);
    EXPECT_LE(state.value("mostServed").toInt(), 2);
}
