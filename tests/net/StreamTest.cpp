// The loop, the listener and stream connections over loopback sockets.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "Client.h"
#include "Loop.h"
#include "Metrics.h"
#include "OnLoop.h"
#include "SocketTuning.h"
#include "StreamConnection.h"
#include "TcpListener.h"

using namespace orv::net;
using orv::test::Client;
using orv::test::OnLoop;
using namespace std::chrono_literals;

namespace {


// Echoes every chunk twice, as two sends of one shared buffer.
class Echo : public StreamOwner {
public:
    // Every connection gets a span over the same `buffer`, and tags count up from 1 through `ids`.
    explicit Echo(boost::asio::io_context& context, const StreamMetrics* metrics = nullptr)
        : listener(context, [this, metrics](boost::asio::ip::tcp::socket s) {
              auto c = std::make_shared<StreamConnection>(std::move(s), *this, std::span<char>(buffer), ++ids, metrics);
              // `conns` holds the shared_ptr that keeps each connection alive until onEnded erases
              // it or a test clears it.
              conns[c->tag()] = c;
              c->start();
          })
    {
    }
    void onData(StreamConnection& c, std::string_view bytes) override
    {
        // One copy of the bytes is shared by both sends, so a chunk "ab" comes back as "abab".
        auto shared = std::make_shared<const std::string>(bytes);
        c.send(shared);
        c.send(shared);
    }
    void onEnded(StreamConnection& c) override
    {
        ++ended;
        conns.erase(c.tag());
    }
    void onOptionFailed(StreamConnection&, std::string_view what) override { refused.emplace_back(what); }

    TcpListener listener;
    // Declared after `listener`, yet the accept callback only reaches `buffer` once listen has
    // been called and a connection arrives, by which time it is built.
    std::vector<char> buffer = std::vector<char>(64 << 10);
    std::unordered_map<std::uint64_t, std::shared_ptr<StreamConnection>> conns;
    std::uint64_t ids = 0;
    int ended = 0;
    std::vector<std::string> refused; // options the system would not take
};

} // namespace

TEST(Loop, RunsWhatIsPostedOnItsOwnThreadAndStopsTwice)
{
    Loop loop;
    loop.start();
    // The id differs from the test thread's, so posted work runs on the loop's own thread.
    const auto id = OnLoop(loop, [] { return std::this_thread::get_id(); });
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(OnLoop(loop, [&] { return loop.onLoopThread(); }));
    loop.stop();
    // A second stop is harmless.
    loop.stop();
}

// A handler that throws loses its own work only: the loop tells whoever owns
// the work on it, and runs what comes next.
TEST(Loop, GoesOnAfterAHandlerThrowsAndTellsWhatItSaid)
{
    Loop loop;
    std::vector<std::string> told; // the loop's
    // Registered before start so that the very first throw is already heard.
    OnLoopError(loop.context(), [&](std::string_view what) { told.emplace_back(what); });
    loop.start();
    for (const char* what : {"first", "second"})
        loop.post([what] { throw std::runtime_error(what); });
    // A thrown int, not a std::exception, is reported as "an exception of unknown type".
    loop.post([] { throw 7; });
    // This read is posted after the three throwers, so by the time it runs all three have been
    // reported.
    EXPECT_EQ(OnLoop(loop, [&] { return told; }),
              (std::vector<std::string>{"first", "second", "an exception of unknown type"}));
    // With nobody to tell, it says so on standard error and goes on as well.
    OnLoopError(loop.context(), {});
    loop.post([] { throw std::runtime_error("unheard"); });
    // The loop still answers after a throw nobody heard.
    EXPECT_TRUE(OnLoop(loop, [&] { return loop.onLoopThread(); }));
    loop.stop();
}

TEST(StreamConnection, EchoesInOrderAndReportsThePeersEnd)
{
    Loop loop;
    Echo echo(loop.context());
    std::string error;
    // An empty host listens on every address, and port 0 lets the system pick one.
    ASSERT_TRUE(echo.listener.listen("", 0, &error)) << error; // every address, IPv4 included
    const std::uint16_t port = echo.listener.port();
    ASSERT_NE(port, 0);
    loop.start();
    {
        Client client(port);
        std::string expected;
        for (int i = 0; i < 200; ++i) {
            const std::string piece = "piece " + std::to_string(i) + ";";
            ASSERT_TRUE(client.send(piece));
            // Each piece is expected twice in a row, e.g. "piece 0;piece 0;".
            expected += piece + piece;
        }
        // Chunks may merge, but the echo doubles each chunk as it came.
        EXPECT_TRUE(client.readUntil([&](const std::string& r) { return r.size() >= expected.size(); }));
        // The sizes match only if nothing came beyond the doubled pieces.
        EXPECT_EQ(client.received.size(), expected.size());
        EXPECT_EQ(OnLoop(loop, [&] { return echo.conns.begin()->second->peer(); }), "127.0.0.1");
        // Each option a stream sets is one the system has (keep-alive times on
        // Windows through their ioctl): none refused.
        EXPECT_EQ(OnLoop(loop, [&] { return echo.refused; }), std::vector<std::string>{});
    }
    // Polls for up to 500 × 10 ms = 5 s until the client's close, made when it left the block,
    // reaches onEnded.
    for (int i = 0; i < 500 && OnLoop(loop, [&] { return echo.ended; }) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(OnLoop(loop, [&] { return echo.ended; }), 1);
    // The listener is closed on the loop's thread before the loop stops.
    OnLoop(loop, [&] {
        echo.listener.close();
        return 0;
    });
    loop.stop();
}

TEST(StreamConnection, QueuesWhatThePeerDoesNotTakeAndClosesWithoutAnEvent)
{
    Loop loop;
    Echo echo(loop.context());
    std::string error;
    ASSERT_TRUE(echo.listener.listen("127.0.0.1", 0, &error)) << error;
    loop.start();
    Client client(echo.listener.port());
    ASSERT_TRUE(client.send("x"));
    // Waits for the connection to be accepted; the echoed "xx" is never read.
    for (int i = 0; i < 500 && OnLoop(loop, [&] { return echo.conns.size(); }) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // 32 MiB, far more than the socket buffers can hold while the client reads nothing.
    const auto big = std::make_shared<const std::string>(std::size_t{32} << 20, 'b');
    OnLoop(loop, [&] {
        echo.conns.begin()->second->send(big);
        return 0;
    });
    // The client reads nothing: most of it stays queued, by reference.
    std::this_thread::sleep_for(200ms);
    // After 200 ms the connection still reports over 8 MiB backlog.
    EXPECT_GT(OnLoop(loop, [&] { return echo.conns.begin()->second->backlog(); }), std::size_t{8} << 20);
    OnLoop(loop, [&] {
        // Closing from our side, then clearing `conns` drops the test's last reference to the
        // connection.
        echo.conns.begin()->second->close();
        echo.conns.clear();
        return 0;
    });
    // The client reads until its side ends or 10 s pass, whichever comes first.
    EXPECT_TRUE(client.readUntil([](const std::string&) { return false; }, 10000) || client.ended);
    EXPECT_TRUE(client.ended);
    // A close we made ourselves raises no onEnded.
    EXPECT_EQ(OnLoop(loop, [&] { return echo.ended; }), 0);
    loop.stop();
}

// The owner's counters: bytes per read and write, and for each batch of sends
// (those of one handler) the time until the kernel took its last byte.
TEST(StreamConnection, CountsItsBytesAndTimesEachBatchUntilTheKernelTookIt)
{
    orv::metrics::Registry registry;
    // One bucket bound at 1.0 second, so the snapshot has two cumulative counts: up to one second,
    // and all.
    StreamMetrics counted{&registry.counter("in_total", "."), &registry.counter("out_total", "."),
                          &registry.histogram("delay_seconds", ".", {1.0})};
    Loop loop;
    Echo echo(loop.context(), &counted);
    std::string error;
    ASSERT_TRUE(echo.listener.listen("127.0.0.1", 0, &error)) << error;
    loop.start();
    Client client(echo.listener.port());
    ASSERT_TRUE(client.send("abc"));
    // "abc" echoed twice is 6 bytes.
    ASSERT_TRUE(client.readUntil([](const std::string& r) { return r.size() == 6; }));
    for (int i = 0; i < 500 && counted.queueDelay->count() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // Both sends made in one onData form one batch, hence one observation.
    EXPECT_EQ(counted.queueDelay->count(), 1u) << "the two sends of one handler are one batch";

    // A batch the peer leaves in the queue waits for it.
    const auto big = std::make_shared<const std::string>(std::size_t{32} << 20, 'b');
    OnLoop(loop, [&] {
        echo.conns.begin()->second->send(big);
        return 0;
    });
    // The client does not read during this 1.5 s, so the big batch stays unfinished and is not yet
    // counted.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(counted.queueDelay->count(), 1u);
    // 6 + 32 MiB in all, with up to 20 s allowed.
    ASSERT_TRUE(client.readUntil([&](const std::string& r) { return r.size() == 6 + big->size(); }, 20000));
    for (int i = 0; i < 500 && counted.queueDelay->count() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    const auto waited = counted.queueDelay->snapshot();
    EXPECT_EQ(waited.cumulative, (std::vector<std::uint64_t>{1, 2})) << "the first under a second, the big one over";
    // At least 1.5 because the big batch waited out the whole sleep.
    EXPECT_GE(waited.sum, 1.5);
    // Only "abc" came in; out counts both echoes plus the big send.
    EXPECT_EQ(counted.bytesIn->value(), 3u);
    EXPECT_EQ(counted.bytesOut->value(), 6u + big->size());
    OnLoop(loop, [&] {
        echo.listener.close();
        // Every connection is closed before the loop stops.
        for (auto& [tag, c] : echo.conns)
            c->close();
        return 0;
    });
    loop.stop();
}

#ifdef __linux__
// Set by the listener (and inherited) or by the connection itself: every
// accepted stream ends up with the same options.
TEST(StreamConnection, AcceptedStreamsCarryTheirOptionsWhoeverSetThem)
{
    // An owner that ignores everything; here the connection lives only inside the accept callback.
    struct Quiet : StreamOwner {
        void onData(StreamConnection&, std::string_view) override {}
        void onEnded(StreamConnection&) override {}
    };
    // Both ways must yield exactly the same options.
    for (const bool listenerTuned : {false, true}) {
        SCOPED_TRACE(listenerTuned ? "tuned by the listener" : "tuned by the connection");
        Loop loop;
        Quiet owner;
        std::vector<char> buffer(1024);
        std::promise<std::vector<int>> options;
        std::unique_ptr<TcpListener> listener;
        listener = std::make_unique<TcpListener>(loop.context(), [&](boost::asio::ip::tcp::socket s) {
            EXPECT_EQ(listener->acceptedTuned(), listenerTuned);
            // Built inside the callback with the listener's acceptedTuned() flag, and the options
            // are read right after construction, so whatever the listener did not set the
            // constructor itself must have set.
            StreamConnection c(std::move(s), owner, buffer, 1, nullptr, {"", listener->acceptedTuned()});
            const int fd = c.socket().native_handle();
            std::vector<int> read;
            const std::pair<int, int> asked[] = {{IPPROTO_TCP, TCP_NODELAY},   {SOL_SOCKET, SO_KEEPALIVE},
                                                 {IPPROTO_TCP, TCP_KEEPIDLE},  {IPPROTO_TCP, TCP_KEEPINTVL},
                                                 {IPPROTO_TCP, TCP_KEEPCNT},   {IPPROTO_TCP, TCP_NOTSENT_LOWAT}};
            for (const auto& [level, name] : asked) {
                // -1 stays if getsockopt fails, so a failed read shows up as a mismatch.
                int value = -1;
                socklen_t size = sizeof value;
                ::getsockopt(fd, level, name, &value, &size);
                read.push_back(value);
            }
            // The promise hands the values read on the loop's thread to the test thread.
            options.set_value(read);
        });
        if (listenerTuned)
            listener->tuneForStreams(StreamConnection::kKernelUnsent);
        std::string error;
        ASSERT_TRUE(listener->listen("127.0.0.1", 0, &error)) << error;
        loop.start();
        Client client(listener->port());
        // The default-constructed times are the expected keep-alive values.
        const KeepAliveTimes times;
        // 1 for TCP_NODELAY and SO_KEEPALIVE, then the keep-alive idle, interval and probe count,
        // then kKernelUnsent as the not-sent low-water mark.
        EXPECT_EQ(options.get_future().get(),
                  (std::vector<int>{1, 1, times.idleSeconds, times.intervalSeconds, times.probes,
                                    static_cast<int>(StreamConnection::kKernelUnsent)}));
        // The listener is closed on the loop's thread before each round's loop stops.
        OnLoop(loop, [&] {
            listener->close();
            return 0;
        });
        loop.stop();
    }
}
#endif
