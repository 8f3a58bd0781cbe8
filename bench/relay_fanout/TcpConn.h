// A non-blocking TCP client connection on the event loop, with a queue of
// shared buffers so that one encoded message can go to many connections.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EventLoop.h"

namespace orv::bench {

using SharedBytes = std::shared_ptr<const std::string>;

class TcpConn {
public:
    // Incoming bytes and the time the read that brought them returned.
    using DataHandler = std::function<void(std::string_view bytes, std::int64_t nowNs)>;

    explicit TcpConn(EventLoop& loop) : loop_(loop) {}
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // Starts connecting to 127.0.0.1:port, from the loopback address `source`
    // (host byte order; 0: the system's choice). False when no socket could be made.
    bool connect(std::uint16_t port, std::uint32_t source = 0);
    void send(SharedBytes bytes);
    void send(std::string bytes) { send(std::make_shared<const std::string>(std::move(bytes))); }
    void close();

    bool open() const { return fd_ >= 0; }
    bool connected() const { return connected_; }
    // True once the connection failed or the peer closed it.
    bool broken() const { return broken_; }
    std::size_t queuedBytes() const { return queuedBytes_; }
    std::uint64_t bytesIn() const { return bytesIn_; }

    // While on, reads only keep their bytes and the time each read returned;
    // onData sees them, with those times, when the loop has a quiet moment.
    // The time of arrival is then all that the reading costs while many
    // connections are being read at once.
    void setDeferred(bool on);

    // A slow link's reader: at most `bytesPerSecond`, in reads of up to
    // `burstBytes`, through a receive buffer of `receiveBuffer` bytes (0: the
    // system's). The rest waits in the kernel, whose small window then holds
    // the sender back, as a modem's line does. Set before connect().
    void setReadPace(std::size_t bytesPerSecond, std::size_t burstBytes, int receiveBuffer);

    std::function<void()> onConnected;
    DataHandler onData;
    std::function<void()> onClosed;

private:
    void handle(std::uint32_t events);
    void readAll(bool hangup);
    // What the loop watches for: reads unless paced out, writes while queued.
    std::uint32_t interest() const;
    // Whether the pace allows a read now; when not, stops reading until it does.
    bool mayRead(std::int64_t nowNs);
    void flush();
    void fail();
    void watchWrites(bool on);
    void deliverDeferred();

    EventLoop& loop_;
    int fd_ = -1;
    bool connected_ = false;
    bool broken_ = false;
    bool watchingWrites_ = false;
    std::deque<SharedBytes> queue_;
    std::size_t headOffset_ = 0;
    std::size_t queuedBytes_ = 0;
    std::uint64_t bytesIn_ = 0;
    bool deferred_ = false;
    std::string held_;                                            // bytes read, not yet delivered
    std::vector<std::pair<std::size_t, std::int64_t>> heldReads_; // end of each read in held_, its time
    // The pace, a token bucket; 0 bytes a second: none.
    std::size_t paceBytesPerSecond_ = 0;
    std::size_t paceBurst_ = 0;
    int receiveBuffer_ = 0;
    double tokens_ = 0;
    std::int64_t tokensAtNs_ = 0;
    bool pacedOut_ = false;
    // Timers cannot be cancelled: a resume holds this weakly.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Binds a socket about to connect to the loopback address `source` (host byte order).
bool BindSource(int fd, std::uint32_t source);

// Writes every byte to a blocking descriptor, retrying after signals.
bool WriteAll(int fd, const char* data, std::size_t size);

// Raises the soft open-files limit to the hard one; returns the new soft limit.
std::uint64_t RaiseFileLimit();

} // namespace orv::bench
