/*
 * Exercises the event loop and its TCP connection against a local Sink that runs on the same loop,
 * so everything happens on one thread. Each check drives the loop with `runUntil` until a
 * predicate holds or a deadline passes. The cases cover ordered delivery of owned and shared send
 * buffers, incoming bytes and close reporting, and deferred delivery that keeps read times. A
 * paced reader must keep its token bucket, and a refused connect must show as broken. Timers must
 * fire in deadline order, and two whole scenario runs are checked for complete results.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Process.h"
#include "Scenarios.h"
#include "TcpConn.h"

namespace orv::bench {
namespace {

// Ten seconds in nanoseconds, added to NowNs() as the deadline for every `runUntil`.
constexpr std::int64_t kGenerous = 10'000'000'000;

// A listening socket on the loop that keeps what its one peer sends.
class Sink {
public:
    // A nonblocking listener on a kernel-chosen loopback port; its accept handler registers the
    // accepted peer for reads, keeping only the latest peer in `peer`.
    explicit Sink(EventLoop& loop) : loop_(loop)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        loop_.add(listener_, EPOLLIN, [this](std::uint32_t) {
            peer = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer >= 0)
                loop_.add(peer, EPOLLIN, [this](std::uint32_t) { read(); });
        });
    }
    // Sockets are removed from the loop before they are closed, so the loop never holds a closed
    // descriptor.
    ~Sink()
    {
        closePeer();
        loop_.remove(listener_);
        ::close(listener_);
    }
    // Returns at once when no peer is held, so a second call, or the destructor after a test's own
    // close, does nothing.
    void closePeer()
    {
        if (peer < 0)
            return;
        loop_.remove(peer);
        ::close(peer);
        peer = -1;
    }

    std::uint16_t port = 0;
    int peer = -1;
    std::string received;

private:
    void read()
    {
        char buffer[65536];
        // One read per readiness call; end of stream and errors are not acted on here.
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    }

    EventLoop& loop_;
    int listener_ = -1;
};

TEST(TcpConn, QueuedSharedBuffersArriveWholeAndInOrder)
{
    EventLoop loop;
    Sink sink(loop);
    // The connection is created before `connect`, so its callbacks can be set first.
    TcpConn conn(loop);
    bool connected = false;
    conn.onConnected = [&] { connected = true; };
    ASSERT_TRUE(conn.connect(sink.port));
    // Queued before the connection is up, then far more than the socket takes at once.
    std::string expected;
    // The same 100,000-byte buffer is queued 100 times between owned strings of 1000+i bytes,
    // about 10 MB in all, to show shared and owned buffers interleave without loss or reordering.
    auto shared = std::make_shared<const std::string>(std::string(100000, 's'));
    for (int i = 0; i < 100; ++i) {
        std::string own(1000 + i, static_cast<char>('a' + i % 26));
        expected += own;
        conn.send(std::move(own));
        conn.send(shared);
        expected += *shared;
    }
    // Right after queuing, the socket cannot have taken everything, so bytes must still be held.
    EXPECT_GT(conn.queuedBytes(), 0u);
    ASSERT_TRUE(loop.runUntil([&] { return sink.received.size() >= expected.size(); }, NowNs() + kGenerous));
    EXPECT_TRUE(connected);
    EXPECT_EQ(sink.received, expected);
    // Once all bytes have arrived, nothing may remain queued.
    EXPECT_EQ(conn.queuedBytes(), 0u);
}

TEST(TcpConn, PeerBytesArriveAndItsCloseIsReported)
{
    EventLoop loop;
    Sink sink(loop);
    TcpConn conn(loop);
    std::string got;
    bool closed = false;
    conn.onData = [&](std::string_view bytes, std::int64_t) { got.append(bytes); };
    conn.onClosed = [&] { closed = true; };
    ASSERT_TRUE(conn.connect(sink.port));
    // Waits until the sink has accepted and the connection reports itself up, so the peer's write
    // has a socket to go to.
    ASSERT_TRUE(loop.runUntil([&] { return sink.peer >= 0 && conn.connected(); }, NowNs() + kGenerous));
    const std::string text = "hello from the peer";
    ASSERT_EQ(::write(sink.peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(loop.runUntil([&] { return got == text; }, NowNs() + kGenerous));
    sink.closePeer();
    ASSERT_TRUE(loop.runUntil([&] { return closed; }, NowNs() + kGenerous));
    // A peer's close leaves the connection broken and no longer open.
    EXPECT_TRUE(conn.broken());
    EXPECT_FALSE(conn.open());
}

TEST(TcpConn, DeferredReadsArriveInTheQuietWithTheTimeOfTheirReadAndBeforeTheClose)
{
    EventLoop loop;
    Sink sink(loop);
    TcpConn conn(loop);
    struct Chunk {
        std::string bytes;
        std::int64_t readNs;
        std::int64_t deliveredNs;
    };
    std::vector<Chunk> chunks;
    std::string atClose;
    conn.onData = [&](std::string_view bytes, std::int64_t nowNs) {
        chunks.push_back({std::string(bytes), nowNs, NowNs()});
    };
    conn.onClosed = [&] {
        for (const Chunk& c : chunks)
            atClose += c.bytes;
        atClose += "|closed";
    };
    ASSERT_TRUE(conn.connect(sink.port));
    ASSERT_TRUE(loop.runUntil([&] { return sink.peer >= 0 && conn.connected(); }, NowNs() + kGenerous));
    // From here, onData is called later than the read itself.
    conn.setDeferred(true);
    auto peerWrites = [&](std::string_view text) {
        // The helper waits on `bytesIn`, which counts a read at once, so it returns after the read
        // but possibly before delivery.
        const std::uint64_t before = conn.bytesIn();
        ASSERT_EQ(::write(sink.peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(loop.runUntil([&] { return conn.bytesIn() == before + text.size(); }, NowNs() + kGenerous));
    };

    // Read, but handed on only once the loop has nothing else to do.
    peerWrites("one");
    // Read but not yet delivered, since `runUntil` stopped as soon as the read was counted.
    EXPECT_TRUE(chunks.empty());
    ASSERT_TRUE(loop.runUntil([&] { return !chunks.empty(); }, NowNs() + kGenerous));
    EXPECT_EQ(chunks[0].bytes, "one");
    EXPECT_LT(chunks[0].readNs, chunks[0].deliveredNs); // the read's own time, not the delivery's

    // Reads still held when the peer closes are handed on before the close.
    peerWrites("two");
    peerWrites("three");
    // "two" and "three" have been read and are still held.
    EXPECT_EQ(chunks.size(), 1u);
    sink.closePeer();
    ASSERT_TRUE(loop.runUntil([&] { return !atClose.empty(); }, NowNs() + kGenerous));
    // onClosed builds its text from what was delivered, so every held chunk must come before the
    // close.
    EXPECT_EQ(atClose, "onetwothree|closed");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_LE(chunks[1].readNs, chunks[2].readNs);
}

// A reader on a modem's pace: never ahead of its token bucket, in reads no
// larger than a burst, yet it gets every byte and sees the peer's close that
// came while it was waiting for tokens.
TEST(TcpConn, PacedReaderKeepsItsPaceAndStillGetsEverythingAndTheClose)
{
    constexpr std::size_t kRate = 20000;
    constexpr std::size_t kBurst = 2000;
    EventLoop loop;
    Sink sink(loop);
    TcpConn conn(loop);
    // 20,000 bytes a second with bursts of at most 2,000 bytes.
    conn.setReadPace(kRate, kBurst, 4096);
    std::string got;
    std::vector<std::pair<std::int64_t, std::size_t>> reads; // when, bytes so far
    bool closed = false;
    std::string gotAtClose;
    conn.onData = [&](std::string_view bytes, std::int64_t nowNs) {
        got.append(bytes);
        reads.emplace_back(nowNs, bytes.size());
    };
    conn.onClosed = [&] {
        closed = true;
        gotAtClose = got;
    };
    // Taken before connecting, so the allowance at any read is generous: a full burst plus the
    // rate times the time since t0.
    const std::int64_t t0 = NowNs();
    ASSERT_TRUE(conn.connect(sink.port));
    ASSERT_TRUE(loop.runUntil([&] { return sink.peer >= 0 && conn.connected(); }, NowNs() + kGenerous));

    // More than the small window holds: the peer writes on as the reader lets it.
    std::string sent;
    // Numbered chunks up to 40,000 bytes, so a lost or reordered byte makes `got` differ from
    // `sent`.
    for (int i = 0; sent.size() < 40000; ++i)
        sent += "chunk " + std::to_string(i) + ";";
    std::size_t written = 0;
    // Writes from `written` until the nonblocking peer socket is full, then returns; it is given
    // to `runUntil` with the predicate so writing resumes as the reader drains.
    auto writeMore = [&] {
        while (written < sent.size()) {
            const ssize_t n = ::write(sink.peer, sent.data() + written, sent.size() - written);
            if (n <= 0)
                return;
            written += static_cast<std::size_t>(n);
        }
    };
    // At 20,000 B/s the 38,000 bytes past the first burst take about 1.9 s, well inside the 10 s
    // deadline.
    ASSERT_TRUE(loop.runUntil([&] { return got.size() == sent.size(); }, NowNs() + kGenerous, writeMore));
    EXPECT_EQ(got, sent);
    std::size_t total = 0;
    for (const auto& [at, bytes] : reads) {
        EXPECT_LE(bytes, kBurst);
        total += bytes;
        // For example, 0.5 s after t0 at most 2000 + 10000 = 12,000 bytes may have arrived.
        const double allowed = kBurst + kRate * static_cast<double>(at - t0) / 1e9;
        EXPECT_LE(static_cast<double>(total), allowed) << "ahead of the pace after " << total << " bytes";
    }

    // Bytes and the close in one go: the close waits behind the bytes' pace.
    const std::string last(10000, 'z');
    sent += last;
    // At this point `got` equals the earlier `sent`, so writing resumes at the new tail.
    written = got.size();
    writeMore();
    ASSERT_TRUE(loop.runUntil([&] { return written == sent.size(); }, NowNs() + kGenerous, writeMore));
    ::shutdown(sink.peer, SHUT_WR);
    // The FIN arrives while the reader is still waiting for tokens for the last bytes.
    ASSERT_TRUE(loop.runUntil([&] { return closed; }, NowNs() + kGenerous));
    EXPECT_EQ(gotAtClose, sent);
    EXPECT_TRUE(conn.broken());
}

TEST(TcpConn, RefusedConnectionIsBroken)
{
    EventLoop loop;
    TcpConn conn(loop);
    // The connect result is not checked: a refusal may be reported at once or later through the
    // loop, and either way the connection must end up broken.
    const std::uint16_t port = UnusedPort(); // nobody listens there
    conn.connect(port);
    EXPECT_TRUE(loop.runUntil([&] { return conn.broken(); }, NowNs() + kGenerous));
}

TEST(EventLoop, TimersRunInTimeOrder)
{
    EventLoop loop;
    std::string order;
    const std::int64_t now = NowNs();
    // Timers are added out of order, and the two with equal deadlines must fire in the order they
    // were added.
    loop.addTimer(now + 3'000'000, [&] { order += 'c'; });
    loop.addTimer(now + 1'000'000, [&] { order += 'a'; });
    loop.addTimer(now + 1'000'000, [&] { order += 'b'; });
    EXPECT_TRUE(loop.runUntil([&] { return order.size() == 3; }, now + kGenerous));
    EXPECT_EQ(order, "abc");
}

TEST(Loopback, MeasuresAPairOnThisMachine)
{
    // 8 MiB (8 << 20); the latency count equals the third argument.
    const auto r = RunLoopback(std::uint64_t{8} << 20, 4096, 10);
    ASSERT_TRUE(r.ok);
    EXPECT_GT(r.bytesPerSecond, 0);
    EXPECT_EQ(r.latency.count, 10u);
}

TEST(FanoutFloor, EveryMessageOfEveryRoundArrivesAtEveryConnection)
{
    // Back-to-back rounds of 40,000 bytes: one 64 KiB read ends inside a message.
    const auto r = RunFanoutFloor(20, 40'000, 3, 0);
    ASSERT_TRUE(r.ok);
    // 60 latency samples, the product of the first and third arguments.
    EXPECT_EQ(r.latency.count, 60u);
    EXPECT_LE(r.latency.p50Ms, r.latency.p99Ms);
    EXPECT_LE(r.latency.p99Ms, r.latency.maxMs);
    // Sending the rounds must take measurable time.
    EXPECT_GT(r.sendMs, 0);
}

} // namespace
} // namespace orv::bench
