// Prometheus itself scraping what the programs serve, and read back through
// its API as a dashboard or an alert would: the exposition as Prometheus
// ingests it (not only as promtool lints it), and a broadcast's figures.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

#include "E2eSupport.h"
#include "Metrics.h"
#include "PrometheusServer.h"

using namespace orv::e2e;

namespace {

// Serves `registry` as /metrics on a loopback port, rendered at each request,
// one request a connection.
class MetricsEndpoint {
public:
    explicit MetricsEndpoint(const orv::metrics::Registry& registry) : registry_(registry)
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    const std::string body = registry_.render();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " +
                                  QByteArray(orv::metrics::Registry::kContentType.data(),
                                             orv::metrics::Registry::kContentType.size()) +
                                  "\r\nContent-Length: " + QByteArray::number(qsizetype(body.size())) +
                                  "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(body));
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString target() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }

private:
    const orv::metrics::Registry& registry_;
    QTcpServer server_;
};

#define SKIP_WITHOUT_PROMETHEUS()                                                                                      \
    if (const QString missing = PrometheusServer::missing(); !missing.isEmpty())                                       \
    GTEST_SKIP() << missing.toStdString() << " is not installed"

} // namespace

// Every kind of metric the registry renders, read back with the values it
// was given: labels (escaped ones too), a histogram Prometheus computes a
// quantile of, status codes, and a counter moving between scrapes.
TEST(Monitoring, PrometheusIngestsTheRegistryAsRendered)
{
    SKIP_WITHOUT_PROMETHEUS();
    orv::metrics::Registry r;
    auto& counter = r.counter("orvanta_test_events_total", "Events.");
    auto& gauges = r.gauges("orvanta_test_connections", "Connections by role.", "role", {"camera", "viewer"});
    auto& histogram = r.histogram("orvanta_test_delay_seconds", "Delays.", {0.01, 0.1, 1, 10});
    auto& codes = r.statusCounters("orvanta_test_requests_total", "Requests by code.");
    r.info("orvanta_test_build_info", "Build.", {{"program", "relay"}, {"version", "1.2 \"beta\" \\ x"}});
    counter.inc(41);
    gauges[1].set(10000);
    gauges[0].set(1);
    for (int i = 0; i < 90; ++i)
        histogram.observe(0.05); // 90 in (0.01, 0.1]
    for (int i = 0; i < 10; ++i)
        histogram.observe(5); // 10 in (1, 10]
    codes.inc(200);
    codes.inc(200);
    codes.inc(404);

    MetricsEndpoint endpoint(r);
    PrometheusServer prom;
    ASSERT_TRUE(prom.start({{"test", {endpoint.target()}}})) << prom.describe();
    ASSERT_TRUE(prom.waitForUp("test", 30000)) << prom.describe();

    struct Read {
        const char* query;
        double expected;
    };
    const Read reads[] = {
        {"orvanta_test_connections{role=\"viewer\"}", 10000},
        {"orvanta_test_connections{role=\"camera\"}", 1},
        {"orvanta_test_requests_total{code=\"200\"}", 2},
        {"orvanta_test_requests_total{code=\"404\"}", 1},
        {"count(orvanta_test_requests_total)", 2}, // codes never seen are not series
        {"orvanta_test_delay_seconds_count", 100},
        {"orvanta_test_delay_seconds_bucket{le=\"0.1\"}", 90},
        {"orvanta_test_delay_seconds_bucket{le=\"+Inf\"}", 100},
        {"orvanta_test_delay_seconds_sum", 90 * 0.05 + 50},
        {"orvanta_test_build_info{program=\"relay\",version=\"1.2 \\\"beta\\\" \\\\ x\"}", 1},
    };
    for (const Read& read : reads) {
        const auto v = prom.value(read.query);
        ASSERT_TRUE(v.has_value()) << read.query << "\n" << prom.describe();
        EXPECT_NEAR(*v, read.expected, 1e-9 * std::max(1.0, read.expected)) << read.query;
    }
    // The median lies in the bucket that holds it, the 95th in the one above.
    const auto p50 = prom.value("histogram_quantile(0.5, orvanta_test_delay_seconds_bucket)");
    const auto p95 = prom.value("histogram_quantile(0.95, orvanta_test_delay_seconds_bucket)");
    ASSERT_TRUE(p50 && p95) << prom.describe();
    EXPECT_GT(*p50, 0.01);
    EXPECT_LE(*p50, 0.1);
    EXPECT_GT(*p95, 1);
    EXPECT_LE(*p95, 10);

    // A counter that moves is seen to move, as rate() reads it.
    counter.inc(1000);
    EXPECT_TRUE(prom.waitForValue(
        "orvanta_test_events_total", [](double v) { return v == 1041; }, 30000))
        << prom.describe();
    EXPECT_TRUE(prom.waitForValue(
        "increase(orvanta_test_events_total[1m])", [](double v) { return v >= 1000; }, 30000))
        << prom.describe();
}

namespace {

// orvanta-directory on a loopback port of its choosing, its store in `folder`.
std::unique_ptr<Program> StartDirectory(const QString& folder, quint16& port)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("GATEWAY_INTERFACE");
    env.insert("XDG_STATE_HOME", folder);
    auto directory = std::make_unique<Program>(
        "directory", ORVANTA_DIRECTORY_BIN,
        QStringList{"--listen", "127.0.0.1:0", "--database", folder + "/directory.sqlite", "--probe-tick-ms", "200"},
        env, false);
    port = directory->start() ? directory->waitForPort(kDirectoryPortLine, 10000) : 0;
    return directory;
}

// A GET on loopback: the status (0: no answer) and the body.
std::pair<int, QByteArray> Get(quint16 port, const QString& path)
{
    QNetworkAccessManager net;
    net.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(
        net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)))));
    WaitUntil([&] { return reply->isFinished(); }, 5000);
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// The metric names an alert rules file uses.
QStringList NamesIn(const QString& rulesFile)
{
    QFile f(rulesFile);
    f.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(f.readAll());
    QStringList names;
    static const QRegularExpression name(QStringLiteral(R"(\b(orvanta_[a-z_]+)\b)"));
    for (auto it = name.globalMatch(text); it.hasNext();)
        names << it.next().captured(1);
    names.removeDuplicates();
    return names;
}

} // namespace

// A match on loopback: camera -> relay -> edge, a viewer on each and a late
// one on the relay, the relay listed in the directory; Prometheus scrapes the
// three with the packaged alerts loaded, and what an operator would read is
// read back from it.
TEST(Monitoring, RelayEdgeAndDirectoryAsPrometheusSeesThem)
{
    SKIP_WITHOUT_PROMETHEUS();
    Broadcast b(kPaths);
    QTemporaryDir state;
    quint16 directoryPort = 0;
    auto directory = StartDirectory(state.path(), directoryPort);
    ASSERT_NE(directoryPort, 0) << Describe(*directory);
    Program& relay =
        b.startRelay({"HTTPPORT=AUTO", "HTTPCACHE=127.0.0.1", "LOCALHOST=127.0.0.1", "SERVER=MONITORED",
                      QStringLiteral("DIRECTORY=http://127.0.0.1:%1/cgi-bin/server.cgi").arg(directoryPort)});
    ASSERT_NE(b.httpPort(), 0) << Describe(relay);
    Program& edge = b.startEdge(1, QStringLiteral("http://127.0.0.1:%1/").arg(b.httpPort()), {"HTTPPORT=AUTO"});
    ASSERT_NE(b.edgeHttpPort(1), 0) << Describe(edge);

    PrometheusServer prom;
    ASSERT_TRUE(prom.start({{"orvanta-relay", {QStringLiteral("127.0.0.1:%1").arg(b.httpPort())}},
                            {"orvanta-edge", {QStringLiteral("127.0.0.1:%1").arg(b.edgeHttpPort(1))}},
                            {"orvanta-directory", {QStringLiteral("127.0.0.1:%1").arg(directoryPort)}}},
                           {ORVANTA_ALERT_RULES}))
        << prom.describe();
    for (const char* job : {"orvanta-relay", "orvanta-edge", "orvanta-directory"})
        ASSERT_TRUE(prom.waitForUp(job, 30000)) << job << ": " << prom.describe();

    b.startCamera();
    MatchOptions match;
    match.seconds = 300; // about 30 s
    Program& game = b.startGame(match);
    Program& onRelay = b.startViewer(1, {"--exit-when-done"});
    Program& onEdge = b.startViewerOf(2, QStringLiteral("127.0.0.1:%1").arg(b.edgePort(1)), {"--exit-when-done"});
    ASSERT_TRUE(onRelay.waitForLine("Broadcast starting ...", 40000)) << Describe(onRelay);
    RunFor(5000);
    Program& late = b.startViewer(3, {"--exit-when-done"});

    // During the match: the camera, the viewers by role, the broadcast.
    const int kSeen = 30000; // a few scrapes, on a loaded machine
    auto is = [](double want) { return [want](double v) { return v == want; }; };
    EXPECT_TRUE(prom.waitForValue("orvanta_relay_camera_present{job=\"orvanta-relay\"}", is(1), kSeen))
        << prom.describe();
    EXPECT_TRUE(prom.waitForValue("orvanta_relay_broadcasting{job=\"orvanta-edge\"}", is(1), kSeen)) << prom.describe();
    EXPECT_TRUE(
        prom.waitForValue("sum(orvanta_relay_connections{job=\"orvanta-relay\",role=~\"viewer_.*\"})", is(2), kSeen))
        << prom.describe() << Describe(relay);
    EXPECT_TRUE(prom.waitForValue("orvanta_relay_connections{job=\"orvanta-edge\",role=\"viewer_live\"}", is(1), kSeen))
        << prom.describe() << Describe(edge);

    // Lists read from the directory until the relay is in them, a few more
    // after, each counted once: spaced, so that with the scrapes they stay
    // under the directory's requests a second from one address.
    int views = 0;
    auto view = [&] {
        const auto [status, body] = Get(directoryPort, "/cgi-bin/server.cgi?todo=view");
        views += status == 200;
        RunFor(300);
        return body;
    };
    ASSERT_TRUE(WaitUntil([&] { return view().contains("MONITORED"); }, 30000))
        << Describe(*directory) << Describe(relay);
    for (int i = 0; i < 3; ++i)
        view();
    EXPECT_TRUE(prom.waitForValue("orvanta_directory_listings_total{form=\"view\"}", is(views), kSeen))
        << views << " " << prom.describe();
    EXPECT_TRUE(prom.waitForValue("orvanta_directory_servers_listed", is(1), kSeen)) << prom.describe();

    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    for (Program* viewer : {&onRelay, &onEdge, &late})
        ExpectDone(*viewer);

    // After the match: frames in and out, how it ended, the histograms.
    EXPECT_TRUE(
        prom.waitForValue("orvanta_relay_broadcasts_ended_total{job=\"orvanta-edge\",end=\"done\"}", is(1), kSeen))
        << prom.describe();
    const auto received = prom.value("orvanta_relay_frames_received_total{job=\"orvanta-relay\"}");
    ASSERT_TRUE(received.has_value()) << prom.describe();
    EXPECT_GT(*received, 10);
    EXPECT_TRUE(prom.waitForValue("orvanta_relay_frames_received_total{job=\"orvanta-edge\"}", is(*received), kSeen))
        << *received << " " << prom.describe();
    // The live viewer and the late one each took every frame.
    EXPECT_TRUE(prom.waitForValue(
        "orvanta_relay_frames_sent_total{job=\"orvanta-relay\"}", [&](double v) { return v >= 2 * *received; }, kSeen))
        << *received << " " << prom.describe();
    EXPECT_TRUE(prom.waitForValue(
        "orvanta_relay_catchups_finished_total{job=\"orvanta-relay\"}", [](double v) { return v >= 1; }, kSeen))
        << prom.describe();
    struct Quantile {
        const char* query;
        double above;
        double most;
    };
    const Quantile quantiles[] = {
        // Loopback viewers that read everything: frames wait in their queues for well under a second.
        {"histogram_quantile(0.99, sum by (le) (orvanta_relay_queue_delay_seconds_bucket{job=\"orvanta-relay\"}))", 0,
         1},
        // The late joiner's catch-up of a few seconds of match.
        {"histogram_quantile(0.5, orvanta_relay_catchup_duration_seconds_bucket{job=\"orvanta-relay\"})", 0, 60},
    };
    for (const Quantile& q : quantiles) {
        const auto v = prom.value(q.query);
        ASSERT_TRUE(v.has_value()) << q.query << "\n" << prom.describe();
        EXPECT_GT(*v, q.above) << q.query;
        EXPECT_LE(*v, q.most) << q.query;
    }

    // The packaged alerts: every name they use is one the programs serve,
    // every rule evaluates, and a match that ended well fires none of them.
    const QStringList served = prom.metricNames();
    for (const QString& name : NamesIn(ORVANTA_ALERT_RULES))
        EXPECT_TRUE(served.contains(name)) << name.toStdString() << " is used in the alerts but not served";
    const auto rules = prom.api(QStringLiteral("/api/v1/rules"));
    ASSERT_TRUE(rules.has_value()) << prom.describe();
    int evaluated = 0;
    for (const QJsonValue& group : rules->toObject().value("groups").toArray())
        for (const QJsonValue& rule : group.toObject().value("rules").toArray()) {
            ++evaluated;
            EXPECT_EQ(rule.toObject().value("health").toString(), "ok")
                << rule.toObject().value("name").toString().toStdString() << ": "
                << rule.toObject().value("lastError").toString().toStdString();
            EXPECT_EQ(rule.toObject().value("state").toString(), "inactive")
                << rule.toObject().value("name").toString().toStdString();
        }
    EXPECT_GT(evaluated, 0);
}
