// The bounded HTTP server over real loopback sockets: its limits, its
// deadlines, pipelining and parked requests.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "HttpMetrics.h"
#include "HttpServer.h"
#include "Loop.h"
#include "OnLoop.h"

using namespace orv::net;
using orv::test::Client;
using orv::test::OnLoop;
using namespace std::chrono_literals;

namespace {


std::size_t Count(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class HttpServerTest : public ::testing::Test {
protected:
    ~HttpServerTest() override
    {
        OnLoop(loop, [this] {
            server.reset();
            return 0;
        });
        loop.stop();
    }

    // Every request is answered at once with its target (404 for /missing),
    // unless `park` is set. Counted in `metrics`, refusals told in `lines`.
    std::uint16_t Start(HttpLimits limits = {})
    {
        loop.start();
        return OnLoop(loop, [this, limits] {
            server = std::make_unique<HttpServer>(loop.context(), limits, [this](HttpRequest r, HttpRespond respond) {
                requests.push_back(r);
                if (park) {
                    parked.push_back(std::move(respond));
                    return;
                }
                respond(MakeResponse(r.target == "/missing" ? 404 : 200, "text/plain", "<" + r.target + ">", "no-store",
                                     r.keepAlive));
            });
            server->setMetrics(&metrics);
            server->setLog([this](std::string line) { lines.push_back(std::move(line)); });
            std::string error;
            EXPECT_TRUE(server->listen("127.0.0.1", 0, &error)) << error;
            return server->port();
        });
    }
    std::size_t Connections()
    {
        return OnLoop(loop, [this] { return server->connections(); });
    }
    std::size_t Parked()
    {
        return OnLoop(loop, [this] { return parked.size(); });
    }
    void Answer(std::size_t i, std::string body)
    {
        OnLoop(loop, [&] {
            parked.at(i)(MakeResponse(200, "text/plain", body, "no-store", true));
            return 0;
        });
    }
    template <class P> bool Eventually(P p, std::chrono::milliseconds limit = 5s)
    {
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (p())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return p();
    }

    // Log lines containing `text`.
    std::size_t Lines(std::string_view text)
    {
        return OnLoop(loop, [&] {
            return static_cast<std::size_t>(std::count_if(
                lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
        });
    }
    std::string AllLines()
    {
        return OnLoop(loop, [&] {
            std::string all;
            for (const std::string& l : lines)
                all += l + "\n";
            return all;
        });
    }
    std::uint64_t Refused(HttpRefusal r) const { return metrics.refusals[HttpMetrics::At(r)].value(); }

    orv::metrics::Registry registry;
    HttpMetrics metrics{registry};
    std::vector<std::string> lines; // the loop's
    Loop loop;
    std::unique_ptr<HttpServer> server;
    std::vector<HttpRequest> requests; // the loop's
    std::vector<HttpRespond> parked;   // the loop's
    std::atomic<bool> park = false;
};

} // namespace

TEST_F(HttpServerTest, RefusesWhatItCannotServeSafelyAndCloses)
{
    const struct {
        std::string bytes;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 400},                                   // no Host
        {"GET /\r\nHost: a\r\n\r\n", 400},                                 // no version
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},                     // blank in the target
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},                       // blank before the colon
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"GET /" + std::string(100000, 'a'), 414},                         // a request line without end
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(30000, 'a'), 431}, // unfinished and too long
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nHost: a\r\n" + [] {
             std::string many;
             for (int i = 0; i < 2000; ++i)
                 many += "X-" + std::to_string(i) + ": abcdef\r\n";
             return many;
         }() + "\r\n",
         431},
    };
    const std::uint16_t port = Start();
    for (const auto& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.bytes); // the server may stop reading (and reset) early
        EXPECT_TRUE(client.waitClosed()) << c.bytes.substr(0, 60);
        EXPECT_EQ(client.received.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.bytes.substr(0, 60);
        EXPECT_NE(client.received.find("Connection: close\r\n"), std::string::npos);
    }
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
    EXPECT_TRUE(OnLoop(loop, [this] { return requests.empty(); }));
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderHoweverTheyAreSplit)
{
    const std::string stream = "GET /broadcast.json HTTP/1.1\r\nHost: a\r\n\r\n"
                               "GET /b/x/1 HTTP/1.1\r\nHost: a\r\nX-Case: One\r\n\r\n"
                               "HEAD /b/x/2 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
                               "GET /b/x/3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::uint16_t port = Start();
    for (const std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{50}}) {
        Client client(port);
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(client.send(std::string_view(stream).substr(at, chunk)));
        EXPECT_TRUE(client.waitClosed()) << chunk; // after the last, which asked to close
        const std::string& r = client.received;
        const auto a = r.find("</broadcast.json>"), b = r.find("</b/x/1>"), c = r.find("</b/x/2>"), d = r.find("</b/x/3>");
        ASSERT_NE(d, std::string::npos) << r;
        EXPECT_TRUE(a < b && b < c && c < d) << r;
        EXPECT_EQ(Count(r, "HTTP/1.1 200 OK\r\n"), 4u);
    }
    const auto seen = OnLoop(loop, [this] { return requests; });
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_TRUE(seen[0].keepAlive);
    EXPECT_EQ(seen[1].header("x-case"), "One");
    EXPECT_EQ(seen[1].peer, "127.0.0.1");
    EXPECT_EQ(seen[2].method, "HEAD");
    EXPECT_TRUE(seen[2].keepAlive);
    EXPECT_FALSE(seen[3].keepAlive);
}

TEST_F(HttpServerTest, ARequestMustBeCompleteWithinItsDeadlineHoweverSlowlyItTrickles)
{
    HttpLimits limits;
    limits.requestTimeout = 400ms;
    const std::uint16_t port = Start(limits);
    Client slow(port);
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "GET /slow HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(200, 'a') + "\r\n\r\n";
    for (char c : request) {
        if (!slow.send(std::string_view(&c, 1)) || std::chrono::steady_clock::now() - start > 3s)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(slow.waitClosed());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 380ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(slow.received.find("</slow>"), std::string::npos);
}

TEST_F(HttpServerTest, AnIdleConnectionIsClosedAfterItsTimeout)
{
    HttpLimits limits;
    limits.idleTimeout = 300ms;
    const std::uint16_t port = Start(limits);
    Client silent(port);
    Client served(port);
    ASSERT_TRUE(served.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(served.waitFor("</one>"));
    EXPECT_TRUE(silent.waitClosed(3000));
    EXPECT_TRUE(served.waitClosed(3000)); // idle after its answer
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
}

TEST_F(HttpServerTest, CapsConnectionsPerAddressExceptForTheExempt)
{
    HttpLimits limits;
    limits.perAddress = 2;
    const std::uint16_t port = Start(limits);
    {
        Client a(port), b(port), c(port);
        Client other(port, "127.0.0.2");
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(c.received.empty());
        for (Client* client : {&a, &b, &other}) {
            ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
            EXPECT_TRUE(client->waitFor("</x>"));
        }
        a.close();
        EXPECT_TRUE(Eventually([&] { return Connections() == 2; }));
        Client d(port); // a's slot is free again
        ASSERT_TRUE(d.send("GET /d HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_TRUE(d.waitFor("</d>"));
    }
    OnLoop(loop, [this] {
        server.reset();
        return 0;
    });

    limits.exempt = {"::ffff:127.0.0.1"};
    const std::uint16_t exemptPort = OnLoop(loop, [&] {
        server = std::make_unique<HttpServer>(loop.context(), limits, [](HttpRequest r, HttpRespond respond) {
            respond(MakeResponse(200, "text/plain", "<" + r.target + ">", "no-store", true));
        });
        std::string error;
        server->listen("127.0.0.1", 0, &error);
        return server->port();
    });
    std::vector<std::unique_ptr<Client>> cache;
    for (int i = 0; i < 5; ++i) {
        cache.push_back(std::make_unique<Client>(exemptPort));
        ASSERT_TRUE(cache.back()->send("GET /c HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    for (auto& client : cache)
        EXPECT_TRUE(client->waitFor("</c>"));
}

TEST_F(HttpServerTest, AParkedRequestIsAnsweredLaterAndTheNextOneWaitsItsTurn)
{
    HttpLimits limits;
    limits.idleTimeout = 200ms;
    limits.requestTimeout = 200ms;
    park = true;
    const std::uint16_t port = Start(limits);
    Client client(port);
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return Parked() == 1; }));
    // Longer than both timeouts: they do not run while a request is parked.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(Parked(), 1u); // the second is not read yet
    EXPECT_TRUE(client.received.empty());
    Answer(0, "frame");
    ASSERT_TRUE(Eventually([&] { return Parked() == 2; }));
    Answer(1, "second");
    EXPECT_TRUE(client.waitFor("second"));
    EXPECT_LT(client.received.find("frame"), client.received.find("second"));
    Answer(0, "again"); // a second answer to one request is ignored
    EXPECT_FALSE(client.waitFor("again", 300));
}

TEST_F(HttpServerTest, AParkedRequestWhoseClientLeftIsDroppedAndItsAnswerIgnored)
{
    park = true;
    const std::uint16_t port = Start();
    {
        Client client(port);
        ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_TRUE(Eventually([&] { return Parked() == 1; }));
    }
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
    Answer(0, "late");
    EXPECT_EQ(Connections(), 0u);
}

TEST_F(HttpServerTest, APeerThatTakesNothingIsClosedAfterTheStallTimeout)
{
    HttpLimits limits;
    limits.stallTimeout = 300ms;
    loop.start();
    const auto big = std::make_shared<const std::string>(std::size_t{64} << 20, 'x');
    const std::uint16_t port = OnLoop(loop, [&] {
        server = std::make_unique<HttpServer>(loop.context(), limits, [big](HttpRequest, HttpRespond respond) {
            HttpResponse r = MakeResponse(200, "application/octet-stream", "", "no-store", true);
            r.body = {big, big}; // shared, never copied
            respond(std::move(r));
        });
        std::string error;
        server->listen("127.0.0.1", 0, &error);
        return server->port();
    });
    Client client(port);
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(client.waitFor("HTTP/1.1 200 OK")); // then it reads no more
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
    EXPECT_EQ(big.use_count(), 2); // the handler's copy and ours
}

// A slow reader (a modem, a small window) is judged by what it takes, not by
// how long the answer lasts: the idle and stall times are far shorter here
// than the whole answer takes, and only a reader that stops is closed.
TEST_F(HttpServerTest, AnAnswerIsTimedByWhatThePeerTakesNotByHowLongItLasts)
{
    HttpLimits limits;
    limits.idleTimeout = 300ms;
    limits.stallTimeout = 1s;
    loop.start();
    auto pattern = std::make_shared<std::string>(std::size_t{2} << 20, '\0');
    for (std::size_t i = 0; i < pattern->size(); ++i)
        (*pattern)[i] = static_cast<char>('a' + i % 23);
    const std::shared_ptr<const std::string> body = pattern;
    const std::uint16_t port = OnLoop(loop, [&] {
        server = std::make_unique<HttpServer>(loop.context(), limits, [body](HttpRequest r, HttpRespond respond) {
            HttpResponse answer = MakeResponse(200, "application/octet-stream", "", "no-store", r.keepAlive);
            answer.body = {body};
            respond(std::move(answer));
        });
        std::string error;
        server->listen("127.0.0.1", 0, &error);
        return server->port();
    });
    const struct {
        const char* name;
        std::size_t stopAfter; // the reader takes no more past this; 0: it reads to the end
    } cases[] = {
        {"slow but steady", 0},
        {"stops midway", 256 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port, nullptr, Client::Slow{});
        ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
        // About 100 KB/s: 4 KiB every 40 ms.
        const auto whole = [&] {
            const std::size_t head = client.received.find("\r\n\r\n");
            return head != std::string::npos && client.received.size() >= head + 4 + body->size();
        };
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (!whole() && std::chrono::steady_clock::now() < giveUp &&
               (c.stopAfter == 0 || client.received.size() < c.stopAfter)) {
            std::this_thread::sleep_for(40ms);
            if (!client.readSome(4096, 0))
                break;
        }
        if (c.stopAfter == 0) {
            ASSERT_TRUE(whole()) << client.received.size() << (client.ended ? " (closed)" : "");
            EXPECT_EQ(client.received.substr(client.received.find("\r\n\r\n") + 4), *body);
            // Once it is all taken, the connection idles and is closed as any other.
            EXPECT_TRUE(client.waitClosed(3000));
        } else {
            EXPECT_FALSE(client.ended);
            EXPECT_TRUE(Eventually([&] { return Connections() == 0; }, 5s));
        }
        EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
    }
}

TEST_F(HttpServerTest, RefusesConnectionsBeyondItsMaximum)
{
    HttpLimits limits;
    limits.maxConnections = 3;
    limits.perAddress = 0;
    const std::uint16_t port = Start(limits);
    Client a(port), b(port), c(port);
    ASSERT_TRUE(Eventually([&] { return Connections() == 3; }));
    Client d(port);
    EXPECT_TRUE(d.waitClosed());
    ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(a.waitFor("</a>"));
}

TEST(MakeResponse, WritesTheHeadAsCachesReadIt)
{
    const HttpResponse r = MakeResponse(404, "text/plain", "none", "no-store", false, "X-A: 1\r\n");
    EXPECT_EQ(*r.head, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                       "Cache-Control: no-store\r\nX-A: 1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_EQ(*r.body[0], "none");
}

#ifndef _WIN32
// A descriptor limit to run into is POSIX's; Windows has no such limit on sockets.
TEST_F(HttpServerTest, OutOfDescriptorsTheListenerWaitsAndTakesTheConnectionLater)
{
    const std::uint16_t port = Start();
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(first->send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(first->waitFor("</first>"));
    // Every descriptor taken but the one the next client needs: the
    // server's accept of it fails (EMFILE).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    if (!fillers.empty()) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    Client waiting(port); // connects into the backlog
    EXPECT_TRUE(waiting.send("GET /waiting HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_FALSE(waiting.waitFor("</waiting>", 1500)); // not accepted
    // The first client leaves: the server closes its side and has a descriptor again.
    first.reset();
    const bool served = waiting.waitFor("</waiting>", 5000);
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(served);
    EXPECT_FALSE(waiting.ended);
    // Counted and told, in one line however often the retry failed.
    EXPECT_GE(Refused(HttpRefusal::AcceptFailed), 1u);
    EXPECT_EQ(Lines("cannot accept connections"), 1u) << AllLines();
}
#endif

// A handler that never answers held its connection for good: enough of them
// took every connection the server had, and new clients were closed without a
// word. Past the answer deadline the server answers 503 itself.
TEST_F(HttpServerTest, AParkedRequestWithoutAnAnswerGets503AtItsDeadlineAndFreesItsConnection)
{
    HttpLimits limits;
    limits.answerTimeout = 300ms;
    limits.maxConnections = 2;
    limits.perAddress = 0;
    park = true;
    const std::uint16_t port = Start(limits);
    Client a(port), b(port);
    ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return Parked() == 2; }));
    EXPECT_TRUE(Eventually([&] { return metrics.parked.value() == 2; }));
    for (Client* c : {&a, &b}) {
        EXPECT_TRUE(c->waitClosed(5000));
        EXPECT_EQ(c->received.substr(0, 12), "HTTP/1.1 503");
        EXPECT_NE(c->received.find("\r\nRetry-After: 5\r\n"), std::string::npos) << c->received;
        EXPECT_NE(c->received.find("\r\nConnection: close\r\n"), std::string::npos);
        c->close(); // else the server lingers, reading what it might still send
    }
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; }));
    EXPECT_EQ(metrics.parked.value(), 0);
    EXPECT_EQ(metrics.requests.value(503), 2u);
    EXPECT_EQ(Refused(HttpRefusal::Deadline), 2u);
    EXPECT_EQ(Lines("no answer within"), 1u) << AllLines();

    // The handler's late answers do nothing; the slots serve new clients.
    Answer(0, "late");
    Answer(1, "late");
    park = false;
    Client c(port);
    ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c.waitFor("</c>"));
    EXPECT_EQ(c.received.find("late"), std::string::npos);
}

// Every refusal is counted under its reason and told in one line; what a burst
// adds within the log interval is told once that interval is over, with its count.
TEST_F(HttpServerTest, EachRefusalIsCountedAndToldInOneLinePerInterval)
{
    const struct {
        const char* name;
        HttpRefusal reason;
        std::string_view line;
        void (*limit)(HttpLimits&);
        bool park;
        int holders; // connections that fill what the limit allows first
    } cases[] = {
        {"full", HttpRefusal::Full, "connections open, the most allowed",
         [](HttpLimits& l) { l.maxConnections = 1, l.perAddress = 0; }, false, 1},
        {"per address", HttpRefusal::PerAddress, "holds 1 connections, the most one address may",
         [](HttpLimits& l) { l.perAddress = 1; }, false, 1},
        {"deadline", HttpRefusal::Deadline, "no answer within", [](HttpLimits& l) { l.answerTimeout = 200ms; }, true,
         0},
    };
    std::uint64_t before[4] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpLimits limits;
        limits.logInterval = 2s;
        c.limit(limits);
        park = c.park;
        const std::uint16_t port = Start(limits);
        std::vector<std::unique_ptr<Client>> holders;
        for (int i = 0; i < c.holders; ++i)
            holders.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(Eventually([&] { return Connections() == static_cast<std::size_t>(c.holders); }));
        std::vector<std::unique_ptr<Client>> refused;
        for (int i = 0; i < 3; ++i) {
            refused.push_back(std::make_unique<Client>(port));
            refused.back()->send("GET /r HTTP/1.1\r\nHost: a\r\n\r\n");
        }
        for (auto& r : refused)
            EXPECT_TRUE(r->waitClosed(5000));
        EXPECT_EQ(Refused(c.reason) - before[HttpMetrics::At(c.reason)], 3u);
        EXPECT_EQ(Lines(c.line), 1u) << AllLines();
        EXPECT_TRUE(Eventually([&] { return Lines("(2 times since the last such line)") == 1; }, 5s)) << AllLines();
        EXPECT_EQ(Lines(c.line), 2u) << AllLines();
        for (HttpRefusal other :
             {HttpRefusal::Full, HttpRefusal::PerAddress, HttpRefusal::AcceptFailed, HttpRefusal::Deadline}) {
            if (other != c.reason) {
                EXPECT_EQ(Refused(other), before[HttpMetrics::At(other)]) << HttpMetrics::At(other);
            }
        }
        OnLoop(loop, [this] {
            server.reset(); // the next case's server counts into the same metrics
            lines.clear();
            parked.clear();
            return 0;
        });
        for (HttpRefusal r :
             {HttpRefusal::Full, HttpRefusal::PerAddress, HttpRefusal::AcceptFailed, HttpRefusal::Deadline})
            before[HttpMetrics::At(r)] = Refused(r);
    }
}

// Every answer is counted by its status, the server's own refusals as well as
// the handler's answers; connections are counted while open.
TEST_F(HttpServerTest, CountsEveryAnswerByStatusAndEveryOpenConnection)
{
    const struct {
        std::string bytes;
        int status;
        bool byHandler;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, true},
        {"GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, true},
        {"GET / HTTP/1.1\r\n\r\n", 400, false},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 413, false},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 431, false},
    };
    const std::uint16_t port = Start();
    std::uint64_t answeredByHandler = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::uint64_t before = metrics.requests.value(c.status);
        Client client(port);
        ASSERT_TRUE(Eventually([&] { return metrics.connections.value() == 1; }));
        client.send(c.bytes);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(metrics.requests.value(c.status), before + 1);
        answeredByHandler += c.byHandler;
        client.close(); // else the server lingers, reading what it might still send
        EXPECT_TRUE(Eventually([&] { return metrics.connections.value() == 0; }));
    }
    // Timed from a complete request to its answer: only what a handler answered.
    EXPECT_EQ(metrics.duration.count(), answeredByHandler);
}
