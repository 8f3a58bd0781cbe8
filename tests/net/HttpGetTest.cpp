// The pieced GET against a scripted server on loopback: the body forms it
// decodes, the answers it refuses, the owner going away inside its events,
// and bodies that wait in the kernel, not in memory, while nobody reads.
#include <gtest/gtest.h>

#ifdef ORVANTA_TLS
#include <boost/asio/ssl.hpp>
#endif

#include <array>
#include <memory>
#include <string>

#include "HttpGet.h"
#include "ScriptedServer.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using test::RunFor;
using test::RunUntil;
using test::ScriptedServer;
using Peer = ScriptedServer::Peer;

// An HttpGet whose events are counted, reading each piece as it comes (as the
// follower does) unless told not to.
struct Reader {
    Reader(boost::asio::io_context& context, const std::string& url, std::size_t piece = 64 << 10,
           std::chrono::milliseconds noByte = 5s, bool drain = true)
    {
        get = std::make_unique<HttpGet>(context, url, piece, noByte,
                                        HttpGet::Events{[this] { ++heads; },
                                                        [this, drain] {
                                                            ++readies;
                                                            if (drain)
                                                                body += get->read(get->bytesAvailable());
                                                        },
                                                        [this] {
                                                            ++finishes;
                                                            body += get->read(get->bytesAvailable());
                                                        }});
    }
    std::unique_ptr<HttpGet> get;
    std::string body;
    int heads = 0, readies = 0, finishes = 0;
};

TEST(HttpGet, DecodesEveryBodyFormAndRefusesBrokenAnswers)
{
    const std::string big(300 << 10, 'b'); // several pieces
    const struct {
        const char* name;
        std::string answer;
        bool close; // the server closes after writing it
        int status;
        std::string body;
        bool failed;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", false},
        {"big length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false, 200,
         big, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\nA\r\nlo, world!\r\n0\r\nT: 1\r\n\r\n",
         false, 200, "hello, world!", false},
        {"big chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4b000\r\n" + big + "\r\n0\r\n\r\n", false,
         200, big, false},
        {"until close", "HTTP/1.1 404 Not Found\r\n\r\ngone", true, 404, "gone", false},
        {"big until close", "HTTP/1.1 200 OK\r\n\r\n" + big, true, 200, big, false},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", false},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
         false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, 200, "short", true},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, 200, "ab", true},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, 0, "", true},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200, "", true},
        {"not http", "SSH-2.0-x\r\n\r\n", false, 0, "", true},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", false, 0, "", true},
        {"head too large", "HTTP/1.1 200 OK\r\nX: " + std::string(70 << 10, 'h') + "\r\n\r\n", false, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context context;
        ScriptedServer server(context);
        server.onRequest = [&](const std::shared_ptr<Peer>& peer, const std::string& target) {
            EXPECT_EQ(target, "/b/x/1?q=1");
            peer->send(c.answer);
            if (c.close)
                peer->closeAfterSent();
        };
        Reader r(context, server.url("b/x/1?q=1"));
        ASSERT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
        RunFor(context, 50ms); // nothing more after finished
        EXPECT_TRUE(r.get->isFinished());
        EXPECT_EQ(r.get->failed(), c.failed) << r.get->errorString();
        EXPECT_EQ(r.get->status(), c.status);
        EXPECT_EQ(r.heads, c.status ? 1 : 0);
        EXPECT_EQ(r.finishes, 1);
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    }
}

TEST(HttpGet, TellsTheHeadAndItsFields)
{
    boost::asio::io_context context;
    ScriptedServer server(context);
    server.onRequest = [&](const std::shared_ptr<Peer>& peer, const std::string&) {
        peer->send("HTTP/1.1 503 Service Unavailable\r\nretry-after:  120 \r\nContent-Length: 4\r\n\r\nbusy");
    };
    Reader r(context, server.url());
    ASSERT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
    EXPECT_EQ(r.get->status(), 503);
    EXPECT_EQ(r.get->reason(), "Service Unavailable");
    EXPECT_EQ(r.get->header("Retry-After"), "120");
    EXPECT_EQ(r.get->header("X-None"), "");
    EXPECT_EQ(r.get->contentLength(), 4);
    EXPECT_EQ(r.body, "busy");
}

TEST(HttpGet, FailsWithoutAnAnswer)
{
    boost::asio::io_context context;
    // A port nobody listens on: bound, then closed.
    std::uint16_t closedPort = 0;
    {
        boost::asio::ip::tcp::acceptor a(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = a.local_endpoint().port();
    }
    ScriptedServer silent(context); // takes the request and says nothing
    const struct {
        const char* name;
        std::string url;
        std::string error; // a part of errorString()
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", "refused"},
        {"silent", silent.url("x"), "timed out"},
        {"not a URL", "ftp://127.0.0.1/x", "URL"},
        {"no host", "http:///x", "URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(context, c.url, 64 << 10, 300ms);
        ASSERT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
        EXPECT_TRUE(r.get->failed());
        EXPECT_NE(r.get->errorString().find(c.error), std::string::npos) << r.get->errorString();
        EXPECT_EQ(r.get->status(), 0);
        EXPECT_EQ(r.heads, 0);
    }
}

TEST(HttpGet, TheNoByteTimeoutCountsFromTheLastByte)
{
    // A body that comes a little at a time, each gap well under the timeout,
    // the whole far over it.
    boost::asio::io_context context;
    ScriptedServer server(context);
    boost::asio::steady_timer tick(context);
    int sent = 0;
    std::function<void(std::shared_ptr<Peer>)> drip = [&](std::shared_ptr<Peer> peer) {
        peer->send("x");
        if (++sent == 12)
            return peer->closeAfterSent();
        tick.expires_after(100ms);
        tick.async_wait([&, peer](boost::system::error_code ec) {
            if (!ec)
                drip(peer);
        });
    };
    server.onRequest = [&](const std::shared_ptr<Peer>& peer, const std::string&) {
        peer->send("HTTP/1.1 200 OK\r\n\r\n");
        drip(peer);
    };
    Reader r(context, server.url(), 64 << 10, 600ms);
    ASSERT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
    EXPECT_FALSE(r.get->failed()) << r.get->errorString();
    EXPECT_EQ(r.body, std::string(12, 'x'));
}

TEST(HttpGet, NoEventAfterTheOwnerDestroysItInsideOne)
{
    // Head and a first piece come in one turn; the rest later; then the end.
    enum Event { Head, Ready, Finished };
    for (const Event in : {Head, Ready, Finished}) {
        SCOPED_TRACE(in);
        boost::asio::io_context context;
        ScriptedServer server(context);
        std::shared_ptr<Peer> peer;
        server.onRequest = [&](const std::shared_ptr<Peer>& p, const std::string&) {
            peer = p;
            p->send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
        };
        std::unique_ptr<HttpGet> get;
        int events = 0, after = 0;
        auto on = [&](Event e) {
            return [&, e] {
                if (!get) {
                    ++after;
                    return;
                }
                ++events;
                if (e == Ready || e == Finished)
                    get->skip(get->bytesAvailable());
                if (e == in)
                    get.reset();
            };
        };
        get = std::make_unique<HttpGet>(context, server.url(), 4096, 5s,
                                        HttpGet::Events{on(Head), on(Ready), on(Finished)});
        ASSERT_TRUE(RunUntil(context, [&] { return events >= 2 || !get; }));
        if (get) {
            peer->send("world");
            ASSERT_TRUE(RunUntil(context, [&] { return !get; }));
        }
        RunFor(context, 100ms);
        if (peer)
            peer->send("more");
        RunFor(context, 100ms);
        EXPECT_EQ(after, 0);
    }
}

TEST(HttpGet, AbortEndsItWithoutFinished)
{
    boost::asio::io_context context;
    ScriptedServer server(context);
    server.onRequest = [&](const std::shared_ptr<Peer>& peer, const std::string&) {
        peer->send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    };
    Reader r(context, server.url());
    ASSERT_TRUE(RunUntil(context, [&] { return r.readies > 0; }));
    r.get->abort();
    EXPECT_TRUE(r.get->isFinished());
    RunFor(context, 100ms);
    EXPECT_EQ(r.finishes, 0);
}

TEST(HttpGet, ABodyWaitsInTheKernelWhileNobodyReads)
{
    struct Case {
        const char* name;
        bool endless, chunked;
    };
    for (const Case c : {Case{"endless, until close", true, false}, Case{"endless, chunked", true, true},
                         Case{"with a length", false, false}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context context;
        ScriptedServer server(context);
        const std::size_t piece = 64 << 10;
        const std::size_t total = 8 << 20; // of the body with a length
        server.onRequest = [&](const std::shared_ptr<Peer>& peer, const std::string&) {
            if (c.endless)
                return server.endless(peer, c.chunked, [] { return std::string(64 << 10, 'e'); });
            peer->send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" +
                       std::string(total, 'l'));
        };
        Reader r(context, server.url(), piece, 5s, false);
        ASSERT_TRUE(RunUntil(context, [&] { return r.get->bytesAvailable() > 0; }));
        RunFor(context, 500ms);
        // A piece decoded and at most a piece more taken from the socket; the
        // rest waits in the kernel (without back-pressure loopback carries
        // hundreds of MiB a second).
        EXPECT_LE(r.get->bytesAvailable(), piece);
        EXPECT_LE(r.get->bytesReceived(), 2 * piece + 200);
        if (c.endless) {
            EXPECT_LT(server.endlessWritten, std::uint64_t{32} << 20);
        }
        EXPECT_FALSE(r.get->isFinished());
        // Reading takes the body on.
        const std::uint64_t before = server.endlessWritten;
        std::size_t read = 0;
        RunUntil(context, [&] {
            read += r.get->read(r.get->bytesAvailable()).size();
            return read >= (c.endless ? std::size_t{4} << 20 : total) || r.get->failed();
        });
        EXPECT_FALSE(r.get->failed()) << r.get->errorString();
        if (c.endless) {
            EXPECT_GE(read, std::size_t{4} << 20);
            EXPECT_GT(server.endlessWritten, before);
        } else {
            EXPECT_EQ(read, total);
            EXPECT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
        }
        r.get->abort();
        EXPECT_TRUE(r.get->isFinished());
    }
}

#ifdef ORVANTA_TLS
// A self-signed certificate for "localhost" and 127.0.0.1 (no store trusts it).
constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIUKJKEx0kPNlavYnzleoZFm810u0QwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNDIxMjAzOFoYDzIxMjYxMTIw
MjEyMDM4WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASGK4LsXw0RiY0BW1KfFQluQ6Y3iF12mc883z0IOzqlsMvOMvpza+Qg
nEdBvF/zJTWS+EpN2cR1cbOSy/df/g8To28wbTAdBgNVHQ4EFgQUHgvBHduSbdq4
7SnXfQd+tZb6o7AwHwYDVR0jBBgwFoAUHgvBHduSbdq47SnXfQd+tZb6o7AwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDSAAwRQIhAP3YBMbOCG2DBDGM2FpjyKFVnoLJAXMSQDRuJTVVxtl9AiBS
8i7eqNSW/R6uKNhocK95g8oux9dHyqE65bxT72pmqA==
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQglE4St6U23SXBIRLK
l47wI4Q1RPzXrVMCTIDhbW8K8auhRANCAASGK4LsXw0RiY0BW1KfFQluQ6Y3iF12
mc883z0IOzqlsMvOMvpza+QgnEdBvF/zJTWS+EpN2cR1cbOSy/df/g8T
-----END PRIVATE KEY-----
)";

TEST(HttpGet, HttpsToAnUntrustedServerFailsVerification)
{
    ASSERT_TRUE(HttpGet::SupportsTls());
    using tcp = boost::asio::ip::tcp;
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context context;
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain(boost::asio::buffer(std::string(kCert)));
    tls.use_private_key(boost::asio::buffer(std::string(kKey)), ssl::context::pem);
    tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    bool requested = false; // a request came through
    std::unique_ptr<ssl::stream<tcp::socket>> peer;
    std::array<char, 1024> buffer{};
    auto acceptOne = [&] {
        acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
            ASSERT_FALSE(ec);
            peer = std::make_unique<ssl::stream<tcp::socket>>(std::move(s), tls);
            peer->async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
                if (!ec)
                    peer->async_read_some(boost::asio::buffer(buffer),
                                          [&](boost::system::error_code ec, std::size_t) { requested |= !ec; });
            });
        });
    };
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        acceptOne();
        Reader r(context, "https://" + host + ":" + port + "/broadcast.json");
        ASSERT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
        EXPECT_TRUE(r.get->failed());
        EXPECT_NE(r.get->errorString().find("certificate"), std::string::npos) << r.get->errorString();
        RunFor(context, 50ms);
        EXPECT_FALSE(requested);
    }
}
#else
// A build without OpenSSL (Windows) says so, before any connection.
TEST(HttpGet, HttpsWithoutTlsFailsAtOnceAndSaysWhy)
{
    boost::asio::io_context context;
    Reader r(context, "https://127.0.0.1:9/broadcast.json");
    ASSERT_TRUE(RunUntil(context, [&] { return r.finishes > 0; }));
    EXPECT_TRUE(r.get->failed());
    EXPECT_EQ(r.get->errorString(), "https is not supported by this build");
    EXPECT_EQ(r.heads, 0);
}
#endif

} // namespace
} // namespace orv::net
