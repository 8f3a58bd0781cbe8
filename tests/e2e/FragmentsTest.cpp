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

#include "E2eSupport.h"

using namespace orv::e2e;

namespace {

constexpr int kLongRun = 150000;

// nginx's main file around the shipped cache config, with the origin, the
// port and the cache folder put in; one process, so that it stops by its pid.
// Each start logs to a file of its own: what reached the origin, by path.
QString WriteNginxConfig(const QString& folder, quint16 port, quint16 origin, int instance)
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
                             "http {\n  log_format origin '$upstream_addr $upstream_status $uri';\n"
                             "  access_log %2/origin-%3.log origin;\n  client_body_temp_path %2/temp/body;\n"
                             "  proxy_temp_path %2/temp/proxy;\n  fastcgi_temp_path %2/temp/fastcgi;\n"
                             "  uwsgi_temp_path %2/temp/uwsgi;\n  scgi_temp_path %2/temp/scgi;\n"
                             "  include %2/site.conf;\n}\n")
                             .arg(::geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), folder)
                             .arg(instance);
    QFile mainFile(folder + "/nginx.conf");
    mainFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    mainFile.write(main.toUtf8());
    return folder + "/nginx.conf";
}

QString FindProgram(const QString& name)
{
    for (const QString& dir : {QStringLiteral("/usr/sbin/"), QStringLiteral("/usr/bin/")})
        if (QFile::exists(dir + name))
            return dir + name;
    return QStandardPaths::findExecutable(name);
}

QStringList ReadLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The cache between the origin and the edges: started and restarted at one
// address, and what of each fragment it fetched from the origin, per instance.
class Cache {
public:
    virtual ~Cache() = default;
    virtual QString missing() const = 0; // the program that is not installed, if one is not
    virtual bool start(Broadcast& b) = 0;
    virtual void stop() = 0;
    virtual QString url() const = 0;
    virtual std::string describe() = 0;
    // Fragment path -> requests that reached the origin, for each instance so far.
    virtual std::vector<std::map<QString, int>> originRequests() = 0;
};

class NginxCache : public Cache {
public:
    explicit NginxCache(quint16 origin) : origin_(origin), nginx_(FindProgram(QStringLiteral("nginx"))) {}
    QString missing() const override { return nginx_.isEmpty() ? QStringLiteral("nginx") : QString(); }
    bool start(Broadcast& b) override
    {
        folder_ = b.folder() + "/nginx";
        const int instance = ++instances_;
        auto run = [&](quint16 port) -> Program& {
            const QString config = WriteNginxConfig(folder_, port, origin_, instance);
            p_ = &b.startProgram(QStringLiteral("nginx"), nginx_, {"-p", folder_, "-c", config});
            return *p_;
        };
        // nginx cannot take port 0 and say which it got: the first start takes
        // an unused port (another if that one is taken before it binds); a
        // restart takes that port again, which the edges know.
        if (port_ == 0) {
            port_ = StartOnUnusedPort(run);
            return port_ != 0;
        }
        return WaitUntil(
            [&] {
                run(port_);
                WaitUntil([&] { return Listening(port_) || !p_->running(); }, 10000);
                return p_->running();
            },
            10000);
    }
    void stop() override
    {
        p_->signal(SIGTERM);
        EXPECT_TRUE(p_->waitForExit(10000)) << Describe(*p_);
    }
    QString url() const override { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
    std::string describe() override { return p_ ? Describe(*p_) : std::string(); }
    std::vector<std::map<QString, int>> originRequests() override
    {
        std::vector<std::map<QString, int>> all;
        for (int i = 1; i <= instances_; ++i) {
            std::map<QString, int> counts;
            for (const QString& line : ReadLines(QStringLiteral("%1/origin-%2.log").arg(folder_).arg(i))) {
                // A fragment left the origin: a 200 from it (a hold that ran out is a 404).
                const QStringList words = line.split(' ');
                if (words.size() == 3 && words[0] != "-" && words[1] == "200" && words[2].startsWith("/b/"))
                    ++counts[words[2]];
            }
            all.push_back(counts);
        }
        return all;
    }

private:
    quint16 origin_;
    QString nginx_;
    QString folder_;
    quint16 port_ = 0;
    int instances_ = 0;
    Program* p_ = nullptr;
};

// varnishd in the foreground with the shipped VCL, its origin put in; the
// first start binds port 0 and says which port it took, the restarts take
// that one again. varnishncsa writes what each instance fetched.
class VarnishCache : public Cache {
public:
    explicit VarnishCache(quint16 origin)
        : origin_(origin), varnishd_(FindProgram(QStringLiteral("varnishd"))),
          varnishncsa_(FindProgram(QStringLiteral("varnishncsa"))), varnishadm_(FindProgram(QStringLiteral("varnishadm")))
    {
    }
    QString missing() const override
    {
        return varnishd_.isEmpty() || varnishncsa_.isEmpty() || varnishadm_.isEmpty() ? QStringLiteral("varnish")
                                                                                      : QString();
    }
    bool start(Broadcast& b) override
    {
        folder_ = b.folder() + "/varnish";
        QDir().mkpath(folder_);
        QFile shipped(QStringLiteral(ORVANTA_VARNISH_VCL));
        if (!shipped.open(QIODevice::ReadOnly))
            return false;
        QString vcl = QString::fromUtf8(shipped.readAll());
        if (!vcl.contains(QStringLiteral(".port = \"36126\";")))
            return false;
        vcl.replace(QStringLiteral(".port = \"36126\";"), QStringLiteral(".port = \"%1\";").arg(origin_));
        QFile out(folder_ + "/orvanta.vcl");
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(vcl.toUtf8());
        out.close();
        const int instance = ++instances_;
        const QString work = QStringLiteral("%1/work-%2").arg(folder_).arg(instance);
        // A port another program took meanwhile: the start is tried again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const QString listen = QStringLiteral("127.0.0.1:%1").arg(port_);
            p_ = &b.startProgram(QStringLiteral("varnishd"), varnishd_,
                                 {"-F", "-j", "none", "-a", listen, "-T", "127.0.0.1:0", "-n", work, "-f",
                                  folder_ + "/orvanta.vcl", "-s", "malloc,256m", "-p", "default_grace=0"});
            if (WaitUntil([&] { return !p_->running() || !listenAddress(work).isEmpty(); }, 20000) && p_->running())
                break;
            RunFor(500);
        }
        if (!p_->running())
            return false;
        const QStringList words = listenAddress(work).split(' ', Qt::SkipEmptyParts);
        if (words.size() < 3)
            return false;
        port_ = static_cast<quint16>(words[2].toUInt());
        log_ = &b.startProgram(QStringLiteral("varnishncsa"), varnishncsa_,
                               {"-n", work, "-b", "-F", "%s %U", "-w", QStringLiteral("%1/origin-%2.log").arg(folder_).arg(instance)});
        RunFor(1000); // it reads the log from its own start
        return log_->running();
    }
    void stop() override
    {
        p_->signal(SIGTERM);
        EXPECT_TRUE(p_->waitForExit(20000)) << Describe(*p_);
        log_->signal(SIGTERM);
        EXPECT_TRUE(log_->waitForExit(10000));
    }
    QString url() const override { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
    std::string describe() override { return Describe(*p_); }
    std::vector<std::map<QString, int>> originRequests() override
    {
        std::vector<std::map<QString, int>> all;
        for (int i = 1; i <= instances_; ++i) {
            std::map<QString, int> counts;
            for (const QString& line : ReadLines(QStringLiteral("%1/origin-%2.log").arg(folder_).arg(i)))
                if (line.startsWith("200 /b/"))
                    ++counts[line.mid(4).trimmed()];
            all.push_back(counts);
        }
        return all;
    }

private:
    // "a0 127.0.0.1 PORT" once it listens.
    QString listenAddress(const QString& work) const
    {
        QProcess adm;
        adm.start(varnishadm_, {"-n", work, "-t", "2", "debug.listen_address"});
        if (!adm.waitForFinished(5000) || adm.exitCode() != 0)
            return {};
        return QString::fromUtf8(adm.readAllStandardOutput()).trimmed();
    }

    quint16 origin_;
    QString varnishd_;
    QString varnishncsa_;
    QString varnishadm_;
    QString folder_;
    quint16 port_ = 0;
    int instances_ = 0;
    Program* p_ = nullptr;
    Program* log_ = nullptr;
};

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
