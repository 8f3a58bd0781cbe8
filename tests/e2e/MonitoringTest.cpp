// Prometheus itself scraping what the programs serve, and read back through
// its API as a dashboard or an alert would: the exposition as Prometheus
// ingests it (not only as promtool lints it), and a broadcast's figures.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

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
    EXPECT_TRUE(prom.waitForValue("orvanta_test_events_total", [](double v) { return v == 1041; }, 30000))
        << prom.describe();
    EXPECT_TRUE(prom.waitForValue("increase(orvanta_test_events_total[1m])", [](double v) { return v >= 1000; }, 30000))
        << prom.describe();
}
