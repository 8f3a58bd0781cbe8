// The benchmark's scraper: reading answers as they come in pieces, and what
// it counts against servers that answer well, refuse, close or break off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Scraper.h"

namespace orv::bench {
namespace {

// One row per raw answer: the bytes given to ParseHttpAnswer and every field it is expected to
// report for them, with `name` used as the generated test name.
struct ParseCase {
    const char* name;
    std::string bytes;
    bool complete;
    bool malformed;
    int status;
    std::size_t bodyBytes;
    bool close;
};

class ParseAnswer : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAnswer, ReadsStatusLengthAndEnd)
{
    const ParseCase& c = GetParam();
    // Each case is parsed in one call, so a piece that is not yet whole must still report what its
    // head already shows, as in "BodyNotYetWhole", where status 200 and length 3 are known with
    // only 2 body bytes present.
    const HttpAnswer a = ParseHttpAnswer(c.bytes);
    EXPECT_EQ(a.complete, c.complete);
    EXPECT_EQ(a.malformed, c.malformed);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.bodyBytes, c.bodyBytes);
    EXPECT_EQ(a.close, c.close);
}

// With no Content-Length ("NoLengthReadsToTheEnd") the body is whatever has arrived (6 bytes), the
// answer is never complete and `close` is set; chunked bodies, a non-HTTP first line, a status
// without digits and a non-numeric length all count as malformed.
INSTANTIATE_TEST_SUITE_P(
    Scraper, ParseAnswer,
    ::testing::Values(
        ParseCase{"HeadNotYetWhole", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, false, 0, 0, false},
        ParseCase{"BodyNotYetWhole", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false, false, 200, 3, false},
        ParseCase{"Whole", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, false, 200, 3, false},
        ParseCase{"HeaderNamesInAnyCase", "HTTP/1.1 404 Not Found\r\ncontent-LENGTH:0\r\nCONNECTION: Close\r\n\r\n",
                  true, false, 404, 0, true},
        ParseCase{"EmptyBody", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true, false, 204, 0, false},
        ParseCase{"NoLengthReadsToTheEnd", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabcdef", false, false, 200, 6, true},
        ParseCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", false, true, 200, 0,
                  false},
        ParseCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, true, 0, 0, false},
        ParseCase{"BadStatus", "HTTP/1.1 OK\r\n\r\n", false, true, 0, 0, false},
        ParseCase{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\n", false, true, 200, 0, false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A loopback server on a thread of its own that answers each request with
// what `answer` gives, and closes the connection after it when told to.
class ScriptedServer {
public:
    // One scripted reply: the bytes to send, whether to drop the connection after them, and
    // whether to trickle them out.
    struct Answer {
        std::string bytes;
        bool closeAfter = false;
        bool inPieces = false; // a byte at a time
    };

    // Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname
    // reads back into `port`; the thread starts last, so `port` is already set when the
    // constructor returns.
    explicit ScriptedServer(std::function<Answer(int request)> answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // `stop_` makes every `wait` return false within one 20 ms poll slice, so the join ends
    // promptly even while a connection is open; the listener is closed only after the thread can
    // no longer use it.
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port = 0;
    // Incremented on the server thread and read by the test thread, hence atomic.
    std::atomic<int> accepted{0};

private:
    // Polls in 20 ms slices until `fd` is readable and returns false only once `stop_` is set; a
    // peer's close also wakes it, and the following recv then returns 0.
    bool wait(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (::poll(&p, 1, 20) > 0)
                return true;
        return false;
    }

    void run()
    {
        // Numbers requests across all connections, so a pattern such as `request % 3` carries on
        // after the scraper reconnects.
        int request = 0;
        while (wait(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted;
            std::string in;
            char buf[4096];
            bool open = true;
            while (open && wait(fd)) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // End of stream or an error drops this connection, and the loop goes back to
                // accepting.
                if (n <= 0)
                    break;
                in.append(buf, static_cast<std::size_t>(n));
                // Each head ended by a blank line counts as one request (any request body is not
                // looked for), and several requests read together are answered in turn until one
                // answer asks for a close.
                for (std::size_t end; open && (end = in.find("\r\n\r\n")) != std::string::npos;) {
                    in.erase(0, end + 4);
                    const Answer a = answer_(request++);
                    if (a.inPieces)
                        for (char c : a.bytes) {
                            ::send(fd, &c, 1, MSG_NOSIGNAL);
                            // The 200 µs gap makes the scraper receive the answer across many
                            // reads, which exercises its reassembly of partial answers.
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                        }
                    else
                        ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
                    // A close request ends the inner loop, and the connection is closed before the
                    // next accept.
                    open = !a.closeAfter;
                }
            }
            ::close(fd);
        }
    }

    std::function<Answer(int)> answer_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A small metrics body, and an answer whose Content-Length is computed from it so the length
// always matches.
const std::string kMetrics = "# TYPE x counter\nx_total 1\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMetrics.size()) + "\r\n\r\n" + kMetrics;

// Runs a fresh scraper against `port` for `ms` milliseconds and returns what `stop` reports.
ScrapeResult ScrapeFor(std::uint16_t port, int ms)
{
    Scraper s;
    s.start(port, "/metrics", 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return s.stop();
}

TEST(Scraper, KeepsOneConnectionForAnswersThatComeInPieces)
{
    // The reply goes out a byte at a time on a kept-alive connection, so all scrapes must share
    // the single accepted connection.
    ScriptedServer server([](int) { return ScriptedServer::Answer{kOk, false, true}; });
    const ScrapeResult r = ScrapeFor(server.port, 500);
    EXPECT_GE(r.ok, 10u);
    EXPECT_EQ(r.failed, 0u) << r.lastError;
    EXPECT_EQ(r.connections, 1u);
    EXPECT_EQ(server.accepted, 1);
    // The body size reported is the metrics text alone, without the head.
    EXPECT_EQ(r.bodyBytes, kMetrics.size());
    EXPECT_EQ(r.durationsNs.size(), r.ok);
}

TEST(Scraper, ConnectsAgainAfterAServerThatClosesEachTime)
{
    // The server closes after each reply, so every successful scrape needs a connection of its
    // own.
    ScriptedServer server([](int) {
        return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(kMetrics.size()) + "\r\n\r\n" + kMetrics,
                                      true};
    });
    const ScrapeResult r = ScrapeFor(server.port, 400);
    EXPECT_GE(r.ok, 10u);
    EXPECT_EQ(r.failed, 0u) << r.lastError;
    EXPECT_EQ(r.connections, r.ok);
}

TEST(Scraper, CountsRefusalsAndBrokenAnswersAsFailedAndGoesOn)
{
    // Every third: 404; every third: the connection ends mid-body; else good.
    ScriptedServer server([](int request) {
        // In each cycle of three requests, one gives a 404 that keeps the connection and one
        // claims 100 body bytes, sends 9 and closes.
        switch (request % 3) {
        case 0: return ScriptedServer::Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
        case 1: return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true};
        default: return ScriptedServer::Answer{kOk};
        }
    });
    const ScrapeResult r = ScrapeFor(server.port, 600);
    EXPECT_GE(r.ok, 5u);
    // Each good answer comes with one 404 and one broken answer, so failures are about twice the
    // successes; the ±2 allows for a run that stops mid-cycle.
    EXPECT_GE(r.failed, 2 * r.ok - 2);
    EXPECT_LE(r.failed, 2 * r.ok + 2);
    EXPECT_EQ(r.durationsNs.size(), r.ok);
    // Only the broken answers cost a connection.
    EXPECT_GE(r.connections, r.ok);
    // Trace: the first connection carries requests 0 and 1, then each later connection carries a
    // good answer, a 404 and a broken one, giving about one connection per success plus the first.
    EXPECT_LE(r.connections, r.ok + 2);
}

TEST(Scraper, CountsRefusedConnectionsAsFailedAndKeepsTrying)
{
    Scraper s;
    {
        // The server exists only inside this block, so the scraper sees about 100 ms of good
        // answers and then 100 ms of refused connects.
        ScriptedServer server([](int) { return ScriptedServer::Answer{kOk}; });
        s.start(server.port, "/metrics", 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } // the server is gone: connections are refused
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ScrapeResult r = s.stop();
    EXPECT_GE(r.ok, 3u);
    EXPECT_GE(r.failed, 3u);
    // Refused connects must leave a description of the last failure.
    EXPECT_FALSE(r.lastError.empty());
}

} // namespace
} // namespace orv::bench
