// The relay's pages for its operator, in process over real loopback sockets:
// /metrics as Prometheus reads it (relay and edge), /status.json with a camera
// and viewers, /status, and the addresses HTTPPORT and METRICSPORT bind.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "PromTool.h"
#include "ConfigHome.h"
#include "ServerApp.h"
#include "TestPeer.h"

using namespace orv;
using namespace orv::proto;
using orv::test::TestPeer;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

using orv::test::ConfigHome;

// A raw HTTP answer split in two: head runs from the status line through the CRLF ending the last
// header, and status() is its first 12 characters, such as "HTTP/1.1 200".
struct Fetched {
    bool connected = false;
    std::string head;
    std::string body;
    std::string status() const { return head.substr(0, 12); }
    // Every header matches with CRLF on both sides because the status line's CRLF comes before the
    // first header and the split keeps the last header's CRLF.
    bool hasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// One GET on a connection of its own, read to its end. Blocking: the relay's
// HTTP side runs on its own loop, not on this thread.
Fetched Get(const char* host, quint16 port, const std::string& path)
{
    Fetched f;
    // An IPv4 socket only; the hosts used here are all dotted IPv4 loopback addresses.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    // When nothing listens at this address and port, connect fails and connected stays false,
    // which the binding test relies on.
    f.connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (f.connected) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string all;
        // A single 5 s budget covers the whole read; it also ends when poll fails or times out, or
        // when recv returns 0 (server closed) or an error.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx", head becomes "HTTP/1.1 200 OK\r\nA: b\r\n" and
        // body "x"; when there is no blank line, everything read is head and body stays empty.
        const std::size_t split = all.find("\r\n\r\n");
        f.head = all.substr(0, split == std::string::npos ? all.size() : split + 2);
        if (split != std::string::npos)
            f.body = all.substr(split + 4);
    }
    ::close(fd);
    return f;
}

std::unique_ptr<server::ServerApp> Started(QTemporaryDir& dir, const QByteArray& ini, const QUrl& upstream = {})
{
    ConfigHome();
    const QString path = dir.filePath(QStringLiteral("OrvantaS.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The fixed lines are written ahead of the test's own, so each test adds only the settings it
    // is about.
    file.write("LOCALPORT=0\nDIRECTORY=\nARCHIVEDIR=\n" + ini);
    file.close();
    auto app = std::make_unique<server::ServerApp>(path.toStdString());
    // The upstream is set only for a valid URL, and before start.
    if (upstream.isValid())
        app->setUpstream(upstream.toString().toStdString());
    // A started app gives nullopt; otherwise the error is reported and nullptr is returned, which
    // is why callers ASSERT_TRUE on the result.
    const auto status = app->start();
    EXPECT_EQ(status, std::nullopt) << app->startError();
    return status ? nullptr : std::move(app);
}

// A camera named `name` that has sent frames 1 to `frames`.
void StartCamera(TestPeer& camera, quint16 port, const char* name, int frames)
{
    // Sends the password and the name, waits for three replies, then sends the frames without
    // waiting for them to be stored.
    ASSERT_TRUE(camera.Open(port));
    camera.Send(WireBuilder(msgPassword).text(keyPassword, "").wire());
    camera.Send(WireBuilder(msgCameraName).text(keyCamera, name).wire());
    ASSERT_TRUE(camera.WaitForMessages(3));
    for (int n = 1; n <= frames; ++n)
        camera.Send(orv::test::FrameWire(n));
}

// A value of the scrape: the number after `series ` at a line's start.
double Sample(const std::string& scrape, const std::string& series)
{
    // The leading newline keeps a series from matching inside a longer name or a comment; the very
    // first line of a scrape is never matched.
    const std::size_t at = scrape.find("\n" + series + " ");
    // Gives -1 when the series is absent, so checks of ">= 0" still fail on a missing series; for
    // "\norvanta_http_connections 2\n", stod parses from the "2" and stops at the newline.
    return at == std::string::npos ? -1 : std::stod(scrape.substr(at + series.size() + 2));
}

} // namespace

TEST(RelayStatus, MetricsAreWhatPrometheusReadsOnTheRelayAndOnItsEdge)
{
    QTemporaryDir originDir, edgeDir;
    auto origin = Started(originDir, "HTTPPORT=AUTO\n");
    ASSERT_TRUE(origin);
    TestPeer camera(false);
    StartCamera(camera, origin->relay()->port(), "Cam", 3);
    // The edge has no HTTPPORT: its pages are on METRICSPORT alone.
    auto edge = Started(edgeDir, "METRICSPORT=AUTO\n",
                        QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(origin->relay()->httpPort())));
    ASSERT_TRUE(edge);
    ASSERT_EQ(edge->relay()->httpPort(), 0);
    // Scraping starts only after the edge has fetched at least the camera's three frames.
    ASSERT_TRUE(WaitFor([&] { return edge->relay()->metrics().upstreamFramesFetched.value() >= 3; }, 10000));

    const struct {
        const char* name;
        server::ServerApp* app;
        quint16 port;
    } cases[] = {
        {"relay", origin.get(), origin->relay()->httpPort()},
        {"edge", edge.get(), edge->relay()->metricsPort()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.port, 0);
        // An earlier 200 answer makes the requests_total series present with a count of at least
        // 1.
        Get("127.0.0.1", c.port, "/status.json"); // an answer counted before the scrape
        const Fetched f = Get("127.0.0.1", c.port, "/metrics");
        ASSERT_TRUE(f.connected);
        EXPECT_EQ(f.status(), "HTTP/1.1 200");
        EXPECT_TRUE(f.hasHeader("Content-Type: " + std::string(metrics::Registry::kContentType))) << f.head;
        EXPECT_TRUE(f.hasHeader("Cache-Control: no-store")) << f.head;
        const orv::test::PromtoolResult lint = orv::test::PromtoolCheck(f.body);
        EXPECT_TRUE(lint.clean) << lint.output;
        EXPECT_EQ(Sample(f.body, "orvanta_build_info{program=\"relay\",version=\"0.4.0.110\"}"), 1) << f.body;
        EXPECT_GE(Sample(f.body, "orvanta_http_requests_total{code=\"200\"}"), 1) << f.body;
        // The scrape's own connection is open while the value is taken.
        EXPECT_GE(Sample(f.body, "orvanta_http_connections"), 1); // the scrape's own
        EXPECT_GT(Sample(f.body, "process_resident_memory_bytes"), 0);
        // At least 0 checks only that the series is there, since Sample gives -1 for an absent
        // series.
        EXPECT_GE(Sample(f.body, "orvanta_relay_upstream_connected"), 0);
    }
    const Fetched edgeScrape = Get("127.0.0.1", edge->relay()->metricsPort(), "/metrics");
    // Only the edge is connected upstream.
    EXPECT_EQ(Sample(edgeScrape.body, "orvanta_relay_upstream_connected"), 1);
    EXPECT_GE(Sample(edgeScrape.body, "orvanta_relay_upstream_frames_fetched_total"), 3);
    // METRICSPORT serves no fragments; HTTPPORT does.
    EXPECT_EQ(Get("127.0.0.1", edge->relay()->metricsPort(), "/broadcast.json").status(), "HTTP/1.1 404");
    EXPECT_EQ(Get("127.0.0.1", origin->relay()->httpPort(), "/broadcast.json").status(), "HTTP/1.1 200");
    edge->exit();
    origin->exit();
}

TEST(RelayStatus, StatusTellsTheCameraTheBroadcastAndTheViewersWithoutAddresses)
{
    QTemporaryDir dir;
    auto app = Started(dir, "METRICSPORT=AUTO\n");
    ASSERT_TRUE(app);
    const quint16 port = app->relay()->port();
    const quint16 metricsPort = app->relay()->metricsPort();
    ASSERT_NE(metricsPort, 0);

    // Before any camera registers: no name, not present, state none.
    const Fetched empty = Get("127.0.0.1", metricsPort, "/status.json");
    EXPECT_NE(empty.body.find("\"camera\":{\"name\":\"\",\"present\":false}"), std::string::npos) << empty.body;
    EXPECT_NE(empty.body.find("\"state\":\"none\""), std::string::npos) << empty.body;

    TestPeer camera(false), first, second;
    // The quotes in the name check that it comes out escaped in the JSON.
    StartCamera(camera, port, "Cam \"1\"", 3);
    for (TestPeer* viewer : {&first, &second}) {
        ASSERT_TRUE(viewer->Open(port));
        viewer->Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
        ASSERT_TRUE(viewer->WaitForStatus("Broadcast starting ..."));
    }
    std::string json;
    // Polls the page until both viewers count as live.
    ASSERT_TRUE(WaitFor([&] {
        json = Get("127.0.0.1", metricsPort, "/status.json").body;
        return json.find("\"live\":2") != std::string::npos;
    })) << json;
    // users is 3 because the camera counts with the two viewers.
    for (const char* field : {
             "{\"version\":\"0.4.0.110\",\"started\":\"20",
             "\"edge\":false",
             "\"camera\":{\"name\":\"Cam \\\"1\\\"\",\"present\":true}",
             "\"frames\":3,\"state\":\"running\"}",
             "\"viewers\":{\"live\":2,\"catching_up\":0,\"replay\":0,\"users\":3}",
             "\"bytes\":{\"in\":",
             "\"frames\":{\"in\":",
             "\"store\":{\"bytes\":",
         })
        EXPECT_NE(json.find(field), std::string::npos) << field << "\n" << json;
    // Peer addresses must not appear anywhere in the page.
    EXPECT_EQ(json.find("127.0.0.1"), std::string::npos) << json;

    const Fetched page = Get("127.0.0.1", metricsPort, "/status");
    EXPECT_EQ(page.status(), "HTTP/1.1 200");
    EXPECT_TRUE(page.hasHeader("Content-Type: text/html; charset=utf-8")) << page.head;
    // The page loads its data from the relative path status.json.
    EXPECT_NE(page.body.find("fetch(\"status.json\""), std::string::npos);
    // Self-contained: nothing loaded from anywhere else.
    for (const char* outside : {"http://", "https://", "src=", "<link", "@import"})
        EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
    app->exit();
}

// HTTPPORT and METRICSPORT answer on loopback's 127.0.0.1 alone unless told:
// another local address (127.0.0.2) finds nothing there.
TEST(RelayStatus, EachHttpPortBindsTheAddressItIsGiven)
{
    // Each case is a config, the port it opens, and whether each of the two loopback addresses
    // must reach it.
    const struct {
        QByteArray ini;
        bool metrics; // METRICSPORT, else HTTPPORT
        bool on1;     // reachable at 127.0.0.1
        bool on2;     // and at 127.0.0.2
    } cases[] = {
        {"HTTPPORT=AUTO\n", false, true, false},
        {"HTTPPORT=AUTO\nHTTPHOST=127.0.0.2\n", false, false, true},
        {"HTTPPORT=AUTO\nHTTPHOST=any\n", false, true, true},
        {"METRICSPORT=AUTO\n", true, true, false},
        {"METRICSPORT=AUTO\nMETRICSHOST=127.0.0.2\n", true, false, true},
        {"METRICSPORT=AUTO\nMETRICSHOST=ANY\nHTTPPORT=AUTO\n", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini.toStdString());
        QTemporaryDir dir;
        auto app = Started(dir, c.ini);
        ASSERT_TRUE(app);
        // Each case probes the port its config opened.
        const quint16 port = c.metrics ? app->relay()->metricsPort() : app->relay()->httpPort();
        ASSERT_NE(port, 0);
        // Both addresses are tried, and a successful connect must happen exactly when the case
        // expects it.
        for (const auto& [host, reachable] : {std::pair{"127.0.0.1", c.on1}, std::pair{"127.0.0.2", c.on2}}) {
            const Fetched f = Get(host, port, "/status.json");
            EXPECT_EQ(f.connected, reachable) << host;
            if (reachable) {
                EXPECT_EQ(f.status(), "HTTP/1.1 200") << host;
            }
        }
        app->exit();
    }
}
