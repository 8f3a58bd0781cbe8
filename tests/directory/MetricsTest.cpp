// The directory's /metrics over real HTTP: what Prometheus's linter says of
// it, and its counters against the requests a real relay and clients made.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cmath>
#include <csignal>
#include <limits>

#include "DirectoryProcesses.h"
#include "PromTool.h"

using namespace orv::test;

namespace {

// One series' value in a scrape ("name" or "name{labels}"); NaN when absent.
double Value(const QByteArray& scrape, const QByteArray& series)
{
    for (const QByteArray& line : scrape.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The series a scrape names ("name{labels}" of each sample line), without their values.
QList<QByteArray> SeriesOf(const QByteArray& scrape)
{
    QList<QByteArray> series;
    for (const QByteArray& line : scrape.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            series.append(line.left(line.lastIndexOf(' ')));
    }
    return series;
}

// Scrapes from an address of its own, slowly enough for the per-source limit.
class Scraper {
public:
    explicit Scraper(quint16 port) : port_(port) {}

    QByteArray scrape()
    {
        RunFor(150);
        const HttpResult r = HttpGet(port_, "/metrics", QStringLiteral("127.0.0.20"));
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    bool waitUntil(const QByteArray& series, double atLeast, int timeoutMs)
    {
        return WaitFor([&] { return Value(scrape(), series) >= atLeast; }, timeoutMs);
    }

private:
    quint16 port_;
};

TEST(DirectoryMetrics, TheScrapePassesPromtoolAndItsCountersFollowRequests)
{
    DirectoryProcess directory({"--probe-tick-ms", "100"});
    ASSERT_TRUE(directory.start());
    Scraper scraper(directory.port());

    const HttpResult first = HttpGet(directory.port(), "/metrics", QStringLiteral("127.0.0.20"));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const PromtoolResult idle = PromtoolCheck(first.body.toStdString());
    EXPECT_TRUE(idle.clean) << idle.output;
    EXPECT_TRUE(first.body.contains("\norvanta_build_info{program=\"directory\",version=\"")) << first.body.constData();
    EXPECT_GT(Value(first.body, "process_resident_memory_bytes"), 0);
    // Scrapes add no series: once the first scrape's own answer is counted
    // (orvanta_http_requests_total{code="200"} appears), the next ones name the
    // same series, only their values move.
    const QByteArray second = HttpGet(directory.port(), "/metrics", QStringLiteral("127.0.0.20")).body;
    EXPECT_EQ(SeriesOf(HttpGet(directory.port(), "/metrics", QStringLiteral("127.0.0.20")).body), SeriesOf(second));
    EXPECT_GE(Value(second, "orvanta_http_requests_total{code=\"200\"}"), 1);

    // A relay registers and answers its probe.
    RelayProcess relay(directory.cgiUrl());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(scraper.waitUntil("orvanta_directory_probes_total{result=\"answered\"}", 1, 10000));
    const QByteArray before = scraper.scrape();
    EXPECT_EQ(Value(before, "orvanta_directory_registrations_total{result=\"added\"}"), 1);
    EXPECT_EQ(Value(before, "orvanta_directory_probes_in_flight"), 0);

    // Each from an address of its own, within the request limit.
    const struct {
        QByteArray target;
        int status;
    } requests[] = {
        {"/cgi-bin/server.cgi?todo=view", 200},
        {"/cgi-bin/server.cgi?todo=json", 200},
        {"/servers.json", 200},
        {"/", 200},
        {"/cgi-bin/server.cgi?todo=page", 200},
        {"/cgi-bin/server.cgi?todo=add;ip=127.0.0.1:5000", 400},
        {"/cgi-bin/server.cgi?todo=add;id={X};ip=10.1.2.3:5000", 403},
        {"/cgi-bin/server.cgi?todo=delete;ip=" + relay.address().toLatin1(), 200}, // not this source's entry
        {"/nothing", 404},
    };
    int source = 30;
    for (const auto& r : requests)
        EXPECT_EQ(HttpGet(directory.port(), r.target, QStringLiteral("127.0.0.%1").arg(source++)).status, r.status)
            << r.target.constData();
    const QByteArray listed = scraper.scrape();
    EXPECT_EQ(Value(listed, "orvanta_directory_servers_listed"), 1);

    // A flood from one address: what is over the limit is counted, the rest served from the front's list.
    int limited = 0;
    int served = 0;
    for (int i = 0; i < 2000 && (i < 40 || limited == 0); ++i) {
        const int status =
            HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view", QStringLiteral("127.0.0.60")).status;
        ASSERT_TRUE(status == 200 || status == 429) << status;
        (status == 429 ? limited : served)++;
    }
    EXPECT_GT(limited, 0);

    // The relay ends in order: its delete takes the entry down.
    relay.program().signal(SIGTERM);
    ASSERT_TRUE(relay.program().waitForExit(5000));
    ASSERT_TRUE(scraper.waitUntil("orvanta_directory_registrations_total{result=\"removed\"}", 1, 5000));

    const QByteArray after = scraper.scrape();
    const PromtoolResult busy = PromtoolCheck(after.toStdString());
    EXPECT_TRUE(busy.clean) << busy.output;
    const struct {
        QByteArray series;
        double moved;
    } expected[] = {
        {"orvanta_directory_listings_total{form=\"view\"}", 1.0 + served},
        {"orvanta_directory_listings_total{form=\"json\"}", 2},
        {"orvanta_directory_listings_total{form=\"page\"}", 2},
        {"orvanta_directory_registrations_total{result=\"invalid\"}", 1},
        {"orvanta_directory_registrations_total{result=\"out_of_scope\"}", 1},
        {"orvanta_directory_registrations_total{result=\"not_removed\"}", 1},
        {"orvanta_directory_registrations_total{result=\"removed\"}", 1},
        {"orvanta_directory_registrations_total{result=\"added\"}", 0},
        {"orvanta_directory_registrations_total{result=\"address_taken\"}", 0},
        {"orvanta_directory_registrations_total{result=\"store_error\"}", 0},
        {"orvanta_directory_rate_limited_requests_total", static_cast<double>(limited)},
        {"orvanta_directory_store_errors_total", 0},
    };
    for (const auto& e : expected)
        EXPECT_EQ(Value(after, e.series) - Value(before, e.series), e.moved) << e.series.constData();

    // Every call has its duration (an entry without an address is never called).
    double probes = 0;
    for (const char* result : {"answered", "timeout", "connect_failed", "closed", "not_a_relay", "out_of_scope"})
        probes += Value(after, QByteArray("orvanta_directory_probes_total{result=\"") + result + "\"}");
    EXPECT_GE(probes, 1);
    EXPECT_EQ(Value(after, "orvanta_directory_probe_duration_seconds_count"), probes);
    EXPECT_GT(Value(after, "orvanta_directory_probe_duration_seconds_sum"), 0);
}

// A registered address where nothing listens, and then the entry's time runs
// out: the failed calls and the removal are counted by their reason.
TEST(DirectoryMetrics, FailedProbesAndRemovalsAreCountedByReason)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100", "--unverified-ms", "2500"});
    ASSERT_TRUE(directory.start());
    const quint16 closedPort = UnusedLoopbackPort();
    ASSERT_EQ(HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=add;id={GONE};server_name=X;ip=127.0.0.1:" +
                                            QByteArray::number(closedPort))
                  .status,
              200);
    Scraper scraper(directory.port());
    ASSERT_TRUE(scraper.waitUntil("orvanta_directory_entries_removed_total{reason=\"unverified\"}", 1, 10000));
    const QByteArray after = scraper.scrape();
    EXPECT_GE(Value(after, "orvanta_directory_probes_total{result=\"connect_failed\"}"), 1);
    EXPECT_EQ(Value(after, "orvanta_directory_probes_total{result=\"answered\"}"), 0);
    EXPECT_EQ(Value(after, "orvanta_directory_entries_removed_total{reason=\"dead\"}"), 0);
}

} // namespace
