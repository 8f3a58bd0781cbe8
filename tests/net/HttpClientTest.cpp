// The GET client against a loopback server that says what each case needs.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "Loop.h"
#include "OnLoop.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Accepts, reads one request head, then writes `answer` (nothing when empty)
// and keeps the connection open.
class CannedServer {
public:
    CannedServer(boost::asio::io_context& context, std::string answer)
        : acceptor_(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer))
    {
        accept();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> heads; // on the loop's thread

private:
    struct Peer {
        explicit Peer(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        boost::asio::streambuf in;
    };
    void accept()
    {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            auto peer = std::make_shared<Peer>(std::move(socket));
            peers_.push_back(peer);
            boost::asio::async_read_until(peer->socket, peer->in, "\r\n\r\n",
                                          [this, peer](boost::system::error_code ec, std::size_t n) {
                                              if (ec)
                                                  return;
                                              heads.emplace_back(
                                                  boost::asio::buffers_begin(peer->in.data()),
                                                  boost::asio::buffers_begin(peer->in.data()) + n);
                                              if (!answer_.empty())
                                                  boost::asio::async_write(peer->socket, boost::asio::buffer(answer_),
                                                                           [](boost::system::error_code, std::size_t) {});
                                          });
            accept();
        });
    }
    tcp::acceptor acceptor_;
    std::string answer_;
    std::vector<std::shared_ptr<Peer>> peers_;
};

struct HttpClientTest : ::testing::Test {
    HttpClientTest() { loop.start(); }
    ~HttpClientTest() override
    {
        test::OnLoop(loop, [this] {
            client.reset();
            server.reset();
            return 0;
        });
        loop.stop();
    }

    void serve(std::string answer)
    {
        test::OnLoop(loop, [&] {
            server = std::make_unique<CannedServer>(loop.context(), answer);
            return 0;
        });
    }

    HttpAnswer get(const std::string& url, std::size_t limit = 1 << 16, std::chrono::milliseconds timeout = 5s)
    {
        std::promise<HttpAnswer> result;
        test::OnLoop(loop, [&] {
            client = std::make_unique<HttpClient>(loop.context());
            client->get(url, limit, timeout, [&](HttpAnswer a) {
                EXPECT_TRUE(loop.onLoopThread());
                result.set_value(std::move(a));
            });
            return 0;
        });
        auto future = result.get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(server->port()) + target; }

    Loop loop;
    std::unique_ptr<CannedServer> server;
    std::unique_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, AnswersWithStatusBodyAndRetryAfter)
{
    struct Case {
        std::string answer;
        int status;
        std::string reason, retryAfter, body;
        bool ok;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "OK", "", "hello", true},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "Not Found", "", "", false},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 4\r\n\r\nbusy", 503,
         "Service Unavailable", "120", "busy", false},
        // No length: the body runs to the close; chunked bodies are joined.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "OK", "",
         "abcde", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        serve(c.answer);
        const HttpAnswer a = get(url("/dir?todo=add;id=1"));
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_EQ(a.retryAfter, c.retryAfter);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.ok(), c.ok);
        const std::string head = test::OnLoop(loop, [&] { return server->heads.at(0); });
        EXPECT_EQ(head.rfind("GET /dir?todo=add;id=1 HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server->port())), std::string::npos) << head;
    }
}

TEST_F(HttpClientTest, BodyOverTheCapIsAnError)
{
    serve("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    HttpAnswer a = get(url("/"), 99);
    EXPECT_NE(a.error, "");
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.body, "");
    a = get(url("/"), 100);
    EXPECT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.body.size(), 100u);
}

TEST_F(HttpClientTest, SilentServerTimesOut)
{
    serve("");
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer a = get(url("/"), 1024, 300ms);
    EXPECT_EQ(a.error, "no answer in time");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(test::OnLoop(loop, [&] { return server->heads.size(); }), 1u);
}

TEST_F(HttpClientTest, TimeoutCountsFromTheLastByte)
{
    // A head, then a byte of the body every 100 ms for 600 ms: longer than the
    // 300 ms timeout in all, never that long without a byte.
    std::promise<HttpAnswer> result;
    auto acceptor = std::make_shared<tcp::acceptor>(loop.context(),
                                                    tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    struct Trickle {
        Trickle(tcp::socket s, boost::asio::io_context& c) : socket(std::move(s)), timer(c) {}
        tcp::socket socket;
        boost::asio::steady_timer timer;
        boost::asio::streambuf in;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
        int sent = 0;
    };
    std::shared_ptr<Trickle> trickle;
    std::function<void()> step;
    step = [&] {
        trickle->timer.expires_after(100ms);
        trickle->timer.async_wait([&](boost::system::error_code ec) {
            if (ec)
                return;
            static const char byte = 'x';
            boost::asio::write(trickle->socket, boost::asio::buffer(&byte, 1));
            if (++trickle->sent < 6)
                step();
        });
    };
    test::OnLoop(loop, [&] {
        acceptor->async_accept([&](boost::system::error_code ec, tcp::socket s) {
            ASSERT_FALSE(ec);
            trickle = std::make_shared<Trickle>(std::move(s), loop.context());
            boost::asio::async_read_until(trickle->socket, trickle->in, "\r\n\r\n",
                                          [&](boost::system::error_code ec, std::size_t) {
                                              ASSERT_FALSE(ec);
                                              boost::asio::write(trickle->socket, boost::asio::buffer(trickle->head));
                                              step();
                                          });
        });
        client = std::make_unique<HttpClient>(loop.context());
        client->get("http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/", 1024, 300ms,
                    [&](HttpAnswer a) { result.set_value(std::move(a)); });
        return 0;
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const HttpAnswer a = future.get();
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.body, "xxxxxx");
    test::OnLoop(loop, [&] {
        trickle.reset();
        acceptor.reset();
        return 0;
    });
}

TEST_F(HttpClientTest, RefusedConnectionAndBadUrlAreErrors)
{
    std::uint16_t closedPort = test::OnLoop(loop, [&] {
        tcp::acceptor a(loop.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        return a.local_endpoint().port();
    });
    for (const std::string& u : {"http://127.0.0.1:" + std::to_string(closedPort) + "/", std::string("ftp://x/"),
                                 std::string("http://:80/")}) {
        SCOPED_TRACE(u);
        const HttpAnswer a = get(u);
        EXPECT_NE(a.error, "");
        EXPECT_EQ(a.status, 0);
    }
}

TEST_F(HttpClientTest, CancelDropsTheCompletion)
{
    serve("");
    std::atomic<int> calls = 0;
    test::OnLoop(loop, [&] {
        client = std::make_unique<HttpClient>(loop.context());
        client->get(url("/"), 1024, 200ms, [&](HttpAnswer) { ++calls; });
        return 0;
    });
    // Wait until the request reached the server, then cancel it.
    for (int i = 0; i < 200 && test::OnLoop(loop, [&] { return server->heads.size(); }) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(test::OnLoop(loop, [&] {
        const bool busy = client->busy();
        client->cancel();
        return busy && !client->busy();
    }));
    std::this_thread::sleep_for(400ms); // past the timeout the request had
    EXPECT_EQ(calls.load(), 0);
    // The client is usable again.
    serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(get(url("/")).body, "ok");
}

TEST(ParseHttpUrl, Parts)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"http://dir.example.org/list.php?todo=add", true, "dir.example.org", 80, "/list.php?todo=add"},
        {"HTTP://h:8080", true, "h", 8080, "/"},
        {"http://h?x=1", true, "h", 80, "/?x=1"},
        {"http://[::1]:81/a#frag", true, "::1", 81, "/a"},
        {"https://h/", false, "", 0, ""},
        {"http://h:0/", false, "", 0, ""},
        {"http://h:99999/", false, "", 0, ""},
        {"http://u@h/", false, "", 0, ""},
        {"http:///x", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto u = ParseHttpUrl(c.url);
        ASSERT_EQ(u.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
    }
}

TEST(ParseWebUrl, TakesHttpsWithItsOwnPort)
{
    struct Case {
        const char* url;
        bool ok, tls;
        std::uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"https://h/b/x/1", true, true, 443, "/b/x/1"},
        {"HTTPS://h:8443", true, true, 8443, "/"},
        {"http://h/", true, false, 80, "/"},
        {"ftp://h/", false, false, 0, ""},
        {"https://", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto u = ParseWebUrl(c.url);
        ASSERT_EQ(u.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(u->host, "h");
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
    }
}

} // namespace
} // namespace orv::net
