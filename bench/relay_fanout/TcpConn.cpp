/*
 * A non-blocking TCP client of a loopback server, driven by the EventLoop's readiness callbacks.
 * connect, which can bind a chosen source address, starts the handshake; handle sees it complete
 * and then dispatches reads to readAll and writes to flush. Outgoing shared buffers queue up and
 * go out by writev; reads are capped per event and can be paced by a token bucket that drops
 * EPOLLIN interest and restores it on a timer. In deferred mode, reads are held and handed to
 * onData from an idle callback. close resets all per-connection state, and fail also marks the
 * connection broken and calls onClosed.
 */
#include "TcpConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orv::bench {
namespace {

// Small enough that the read buffer and each connection's receive buffer stay
// in the cache while a message is checked (256 KiB reads were slower).
constexpr std::size_t kReadChunk = 64 << 10;
// One readiness event reads at most this much, so that one busy socket does
// not starve the others of a loop turn.
constexpr std::size_t kReadBudget = 1 << 20;

// One per thread: a run may spread its connections over several loops.
thread_local char gReadBuffer[kReadChunk];

} // namespace

// close removes the descriptor and the idle callback from the loop, and pending pace timers check
// alive_, so nothing runs on a destroyed connection.
TcpConn::~TcpConn()
{
    close();
}

// An object can connect again: any old socket is closed and broken_ cleared. The destination is
// always 127.0.0.1. EINPROGRESS is the normal non-blocking result, and handle sees the outcome
// later.
bool TcpConn::connect(std::uint16_t port, std::uint32_t source)
{
    close();
    broken_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        broken_ = true;
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Before connect(): the window scale is agreed in the handshake.
    if (receiveBuffer_ > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    // The bucket starts full at each connect, so the first reads are not held back.
    tokens_ = static_cast<double>(paceBurst_);
    tokensAtNs_ = NowNs();
    pacedOut_ = false;
    if (source != 0 && !BindSource(fd_, source)) {
        ::close(fd_);
        fd_ = -1;
        broken_ = true;
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd_);
        fd_ = -1;
        broken_ = true;
        return false;
    }
    // EPOLLOUT is watched from the start because that is how a finished connect is reported.
    watchingWrites_ = true;
    loop_.add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, [this](std::uint32_t events) { handle(events); });
    return true;
}

void TcpConn::send(SharedBytes bytes)
{
    if (fd_ < 0 || !bytes || bytes->empty())
        return;
    // Bytes stay queued while the connect is pending or EPOLLOUT is already watched; handle or the
    // next writable event flushes them.
    queuedBytes_ += bytes->size();
    queue_.push_back(std::move(bytes));
    if (connected_ && !watchingWrites_)
        flush();
}

void TcpConn::setReadPace(std::size_t bytesPerSecond, std::size_t burstBytes, int receiveBuffer)
{
    // A rate of 0 turns pacing off. The burst is at least 2, so half a burst is at least one byte.
    // The burst tokens and the receive buffer take effect at the next connect.
    paceBytesPerSecond_ = bytesPerSecond;
    paceBurst_ = std::max<std::size_t>(burstBytes, 2);
    receiveBuffer_ = receiveBuffer;
}

std::uint32_t TcpConn::interest() const
{
    return (pacedOut_ ? 0u : EPOLLIN | EPOLLRDHUP) | (watchingWrites_ ? EPOLLOUT : 0u);
}

// Refills the bucket by elapsed time, capped at the burst. Example: at 7000 B/s with a 1400-byte
// burst and 300 tokens, no read is allowed, and interest is restored after (1400-300)/7000 s,
// about 157 ms, which is the time to a full burst, not a half one.
bool TcpConn::mayRead(std::int64_t nowNs)
{
    const double rate = static_cast<double>(paceBytesPerSecond_);
    const double burst = static_cast<double>(paceBurst_);
    tokens_ = std::min(burst, tokens_ + rate * static_cast<double>(nowNs - tokensAtNs_) / 1e9);
    tokensAtNs_ = nowNs;
    // Reads of half a burst at least: a modem's bytes come in lumps, not one by one.
    if (tokens_ >= burst / 2)
        return true;
    if (!pacedOut_) {
        pacedOut_ = true;
        loop_.modify(fd_, interest());
        const auto wait = static_cast<std::int64_t>((burst - tokens_) * 1e9 / rate);
        // The weak pointer makes a timer that fires after destruction do nothing, and the
        // pacedOut_ test covers a close or reconnect in the meantime.
        loop_.addTimer(nowNs + wait, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.lock() || !pacedOut_)
                return;
            pacedOut_ = false;
            if (fd_ >= 0)
                loop_.modify(fd_, interest());
        });
    }
    return false;
}

void TcpConn::setDeferred(bool on)
{
    // Turning deferral off hands over anything held at once.
    deferred_ = on;
    if (!on)
        deliverDeferred();
}

void TcpConn::deliverDeferred()
{
    // held_ and heldReads_ are swapped out first, so onData may run readAll again and hold new
    // bytes. heldReads_ stores each read's cumulative end offset and time, so every original read
    // is delivered separately with its own timestamp.
    loop_.cancelIdle(this);
    std::string held;
    std::vector<std::pair<std::size_t, std::int64_t>> reads;
    held.swap(held_);
    reads.swap(heldReads_);
    std::size_t start = 0;
    for (const auto& [end, nowNs] : reads) {
        if (fd_ < 0 || !onData)
            break; // closed on the way: the rest is dropped, as unread bytes are
        onData(std::string_view(held).substr(start, end - start), nowNs);
        start = end;
    }
    // Keep the room for the next reads.
    held.clear();
    reads.clear();
    // The emptied buffers return only when nothing new was held during delivery; otherwise the new
    // data stays in place.
    if (held_.empty()) {
        held_.swap(held);
        heldReads_.swap(reads);
    }
}

void TcpConn::close()
{
    // close never calls onClosed and leaves broken_ as it is; queued writes and held reads are
    // dropped.
    if (fd_ < 0)
        return;
    loop_.cancelIdle(this);
    held_.clear();
    heldReads_.clear();
    loop_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
    connected_ = false;
    watchingWrites_ = false;
    pacedOut_ = false;
    queue_.clear();
    headOffset_ = 0;
    queuedBytes_ = 0;
}

void TcpConn::fail()
{
    // onClosed fires only for a connection that was open, so a second fail does not report it
    // again.
    const bool wasOpen = fd_ >= 0;
    close();
    broken_ = true;
    if (wasOpen && onClosed)
        onClosed();
}

void TcpConn::watchWrites(bool on)
{
    if (on == watchingWrites_ || fd_ < 0)
        return;
    watchingWrites_ = on;
    loop_.modify(fd_, interest());
}

void TcpConn::handle(std::uint32_t events)
{
    // The first event after connect carries the handshake result in SO_ERROR. onConnected may
    // close the connection, which is why fd_ is checked again afterwards.
    if (!connected_) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            fail();
            return;
        }
        if (!(events & (EPOLLOUT | EPOLLIN)))
            return;
        connected_ = true;
        if (onConnected)
            onConnected();
        if (fd_ < 0)
            return;
    }
    // Reads come before writes. A hangup or error is passed on so the last bytes are read without
    // pacing.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        readAll((events & (EPOLLHUP | EPOLLERR)) != 0);
        if (fd_ < 0)
            return;
    }
    if (events & EPOLLOUT)
        flush();
    else if (fd_ >= 0 && !queue_.empty() && !watchingWrites_)
        flush();
    // EPOLLOUT is dropped once the queue is empty, for example right after connecting with nothing
    // to send.
    if (fd_ >= 0 && queue_.empty())
        watchWrites(false);
}

void TcpConn::readAll(bool hangup)
{
    std::size_t taken = 0;
    // Reads in chunks of up to 64 KiB and at most about 1 MiB per event; a pending pace timer or
    // EAGAIN also ends the loop.
    while (fd_ >= 0 && taken < kReadBudget) {
        std::size_t want = kReadChunk;
        // A connection that is gone has nothing left to pace.
        if (paceBytesPerSecond_ > 0 && !hangup) {
            if (!mayRead(NowNs()))
                return;
            // mayRead has just ensured at least half a burst, so `want` is at least 1 byte.
            want = std::min(want, static_cast<std::size_t>(tokens_));
        }
        const ssize_t n = ::read(fd_, gReadBuffer, want);
        if (n > 0) {
            tokens_ -= static_cast<double>(n);
            taken += static_cast<std::size_t>(n);
            bytesIn_ += static_cast<std::uint64_t>(n);
            const std::int64_t now = NowNs();
            if (deferred_) {
                if (held_.empty())
                    loop_.addIdle(this, [this] { deliverDeferred(); });
                held_.append(gReadBuffer, static_cast<std::size_t>(n));
                heldReads_.emplace_back(held_.size(), now);
            } else if (onData) {
                onData(std::string_view(gReadBuffer, static_cast<std::size_t>(n)), now);
            }
            // A read shorter than requested is taken to mean the socket is empty, which saves a
            // read that would only return EAGAIN.
            if (static_cast<std::size_t>(n) < want)
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        // Here read returned 0 or a hard error.
        if (!held_.empty())
            deliverDeferred(); // what came before the end still counts
        if (fd_ >= 0)
            fail(); // end of stream or a hard error
        return;
    }
}

void TcpConn::flush()
{
    constexpr int kMaxIov = 64;
    while (fd_ >= 0 && !queue_.empty()) {
        // Up to 64 queued buffers go out in each writev; only the first skips the bytes already
        // sent.
        iovec iov[kMaxIov];
        int count = 0;
        for (auto it = queue_.begin(); it != queue_.end() && count < kMaxIov; ++it, ++count) {
            const std::size_t skip = count == 0 ? headOffset_ : 0;
            iov[count].iov_base = const_cast<char*>((*it)->data() + skip);
            iov[count].iov_len = (*it)->size() - skip;
        }
        const ssize_t n = ::writev(fd_, iov, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watchWrites(true);
                return;
            }
            if (errno == EINTR)
                continue;
            fail();
            return;
        }
        // Example: with buffers of 100 and 200 bytes, headOffset_ 30 and 150 bytes written, the
        // first buffer's remaining 70 pop it and the other 80 become the new head offset.
        auto left = static_cast<std::size_t>(n);
        queuedBytes_ -= left;
        while (left > 0) {
            const std::size_t headLeft = queue_.front()->size() - headOffset_;
            if (left >= headLeft) {
                left -= headLeft;
                queue_.pop_front();
                headOffset_ = 0;
            } else {
                headOffset_ += left;
                left = 0;
            }
        }
    }
    // EPOLLOUT stays watched only while unsent bytes remain.
    if (fd_ >= 0)
        watchWrites(!queue_.empty());
}

// Raises only the soft limit, up to the hard limit, and returns the soft limit in force, or 0 when
// it cannot be read.
std::uint64_t RaiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

bool BindSource(int fd, std::uint32_t source)
{
    // The port is chosen at connect(), per destination, not at bind(): so one
    // source address is not limited to one connection per ephemeral port overall.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Port 0 with the address converted from host order; the port is picked at connect.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// Loops over partial writes and retries EINTR. Any other error, EAGAIN included, or a write of 0
// bytes returns false.
bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace orv::bench
