// A TCP connection that reads into its owner's buffer and sends from a queue
// of shared buffers. Reading waits for readiness and then reads into one
// buffer the owner shares between all its connections, so an idle
// connection holds no read buffer. Sends are queued and written together at
// the end of the current handler, in gathered non-blocking writes: a message
// that goes to many connections is queued by reference and copied by nobody
// but the kernel. Timeouts are the owner's: it reads backlog() and
// lastProgress() on a coarse timer of its own. What goes through is counted
// where the owner asks: bytes per read and write, and the time queued
// messages waited for the kernel to take them.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Metrics.h"
#include "SendQueue.h"

namespace orv::net {

class StreamConnection;

// Called on the loop's thread, never from inside send() or close().
class StreamOwner {
public:
    virtual void onData(StreamConnection& c, std::string_view bytes) = 0;
    // The peer closed, or the connection broke. Not called after close().
    virtual void onEnded(StreamConnection& c) = 0;
    // Queued bytes went out.
    virtual void onWritten(StreamConnection&) {}
    // A socket option could not be set: the connection works, less well.
    virtual void onOptionFailed(StreamConnection&, std::string_view /*what*/) {}

protected:
    ~StreamOwner() = default;
};

// What the owner counts for all its connections (any of them may be null).
struct StreamMetrics {
    metrics::Counter* bytesIn = nullptr;
    metrics::Counter* bytesOut = nullptr;
    // Seconds from a batch of sends (those of one handler, or queued between
    // two writes) to the kernel taking the last of its bytes.
    metrics::Histogram* queueDelay = nullptr;
};

// What the owner already knows of an accepted socket, each saving a system
// call per connection: the peer's address (PeerText; empty: asked of the
// socket), and that it carries TuneStream's options with
// StreamConnection::kKernelUnsent (from a listener tuned for streams, where
// accepted sockets inherit them).
struct StreamKnown {
    std::string peer;
    bool tuned = false;
};

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kGather = 64; // pieces one write takes at most
    static constexpr int kReadsPerWake = 4;    // then other connections get their turn
    // What waits for a slow peer waits in our queue, where it can be judged,
    // rather than in megabytes of kernel buffer.
    static constexpr std::uint32_t kKernelUnsent = 128 << 10;

    // `buffer`: where reads land, shared with the owner's other connections.
    StreamConnection(boost::asio::ip::tcp::socket socket, StreamOwner& owner, std::span<char> buffer,
                     std::uint64_t tag = 0, const StreamMetrics* metrics = nullptr, StreamKnown known = {});
    ~StreamConnection();

    void start();
    // Queues `bytes`; they go out after the current handler returns.
    void send(SharedBytes bytes);
    // Ends the connection; no event follows. With `flushFirst` the queued
    // bytes the kernel takes at once go out before it.
    void close(bool flushFirst = false);
    // Stops or resumes reading.
    void pauseReading(bool paused);

    bool open() const { return !closed_; }
    std::uint64_t tag() const { return tag_; }
    const std::string& peer() const { return peer_; }
    std::size_t backlog() const { return queue_.bytes(); }
    // When the peer last took bytes, or the queue last filled from empty.
    Clock::time_point lastProgress() const { return lastProgress_; }
    // Looks whether the peer took bytes out of the kernel's queue since the
    // last look (a slow link drains it long before the kernel asks for more);
    // if so, that is progress, and lastProgress() moves to now.
    bool peerTookMore();
    // Since when the queue has held bytes without emptying (now when empty).
    Clock::time_point queuedSince() const { return queue_.empty() ? Clock::now() : queuedSince_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Why the connection ended, once onEnded came: empty for the peer's close,
    // else the error (timed_out: the keep-alive probes went unanswered).
    const boost::system::error_code& endedBy() const { return endedBy_; }

private:
    // Messages up to number `last` (counted from the first ever queued) were
    // queued from `at` on.
    struct Batch {
        std::uint64_t last = 0;
        Clock::time_point at;
    };

    void waitReadable();
    void onReadable();
    void scheduleFlush();
    void flush();
    void fail(boost::system::error_code ec);
    void stamp(Clock::time_point now);
    void taken(std::size_t messages, Clock::time_point now);

    boost::asio::ip::tcp::socket socket_;
    StreamOwner& owner_;
    std::span<char> buffer_;
    std::uint64_t tag_;
    std::string peer_;
    SendQueue queue_;
    Clock::time_point lastProgress_;
    Clock::time_point queuedSince_;
    std::uint64_t handed_ = 0;      // bytes given to the kernel
    std::uint64_t takenAtLook_ = 0; // what the peer had taken at the last look
    const StreamMetrics* metrics_;
    boost::system::error_code endedBy_;
    // A ring of batches not yet wholly taken, oldest first: a steady stream
    // allocates nothing, as in the send queue.
    std::vector<Batch> batches_;
    std::size_t batchHead_ = 0;
    std::size_t batchCount_ = 0;
    std::uint64_t pushed_ = 0;  // messages queued
    std::uint64_t written_ = 0; // of those, messages the kernel took whole
    bool batchOpen_ = false;    // sends join the newest batch until the next write
    bool closed_ = false;
    bool reading_ = false;   // a readiness wait is pending
    bool paused_ = false;
    bool flushPosted_ = false;
    bool waitingWritable_ = false;
};

} // namespace orv::net
