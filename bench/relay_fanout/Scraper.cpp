/*
 * Runs a timed HTTP scrape loop on a thread of its own and parses each answer as it grows. start
 * stops any earlier thread, clears the result and launches run. run keeps one loopback connection,
 * sends the same GET at each due slot, appends recv data to a buffer and re-parses it with
 * ParseHttpAnswer until the answer is complete or malformed, the connection ends, or the 2 s
 * deadline passes. The scraping thread alone writes result_, and stop hands it out only after the
 * join.
 */
#include "Scraper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "EventLoop.h"

namespace orv::bench {
namespace {

// Budget for one scrape, from the send to the whole answer, measured against NowNs.
constexpr int kTimeoutMs = 2000;

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int Connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the socket to be readable until `deadlineNs`.
bool Readable(int fd, std::int64_t deadlineNs)
{
    // Whole milliseconds left, rounded down: a deadline 0.9 ms away counts as passed and returns
    // false without polling.
    const std::int64_t leftMs = (deadlineNs - NowNs()) / 1'000'000;
    if (leftMs <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    int n;
    // Retries poll when a signal interrupts it; n is 0 on timeout.
    while ((n = ::poll(&p, 1, static_cast<int>(leftMs))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

} // namespace

// Parses from the start of the buffer on every call; until the blank line after the head arrives
// it returns an answer with every field at its default.
HttpAnswer ParseHttpAnswer(const std::string& buffer)
{
    HttpAnswer a;
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos)
        return a;
    // The head's length includes its closing blank line, so a 38-character head gives headBytes
    // 42.
    a.headBytes = end + 4;
    const std::string head = buffer.substr(0, end);
    // "HTTP/1.1 200 OK"
    if (head.compare(0, 5, "HTTP/") != 0 || head.find(' ') == std::string::npos) {
        a.malformed = true;
        return a;
    }
    // atoi stops at the first non-digit, so "HTTP/1.1 200 OK" gives 200; a non-numeric status
    // gives 0 and is rejected below.
    a.status = std::atoi(head.c_str() + head.find(' ') + 1);
    if (a.status < 100 || a.status > 599) {
        a.malformed = true;
        return a;
    }
    bool haveLength = false;
    // Header lines start after the status line; the last one runs to the end of head, which
    // excludes the final CRLF.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // Only leading spaces and tabs are stripped; an all-blank value becomes empty.
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-length") {
            char* stop = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &stop, 10);
            // No digits at all is malformed; digits followed by other text are accepted. A
            // repeated Content-Length overwrites the earlier one.
            if (stop == value.c_str()) {
                a.malformed = true;
                return a;
            }
            a.bodyBytes = static_cast<std::size_t>(n);
            haveLength = true;
        } else if (name == "connection" && Lower(value).find("close") != std::string::npos) {
            a.close = true;
        } else if (name == "transfer-encoding") {
            a.malformed = true; // the servers scraped here send lengths
            return a;
        }
    }
    // Without a length the body is whatever has arrived so far and complete stays false, so the
    // caller reads on until the connection ends.
    if (!haveLength) {
        // Read to the end of the connection: complete when it ends.
        a.close = true;
        a.bodyBytes = buffer.size() - a.headBytes;
        return a;
    }
    // With headBytes 42 and bodyBytes 100 the answer is complete from 142 buffered bytes on.
    a.complete = buffer.size() >= a.headBytes + a.bodyBytes;
    return a;
}

// Calling stop first joins any thread still running, so two threads never write result_ at once.
void Scraper::start(std::uint16_t port, std::string path, double perSecond)
{
    stop();
    stop_ = false;
    result_ = {};
    thread_ = std::thread([this, port, path = std::move(path), perSecond] { run(port, path, perSecond); });
}

// run checks stop_ only at the top of its loop, so a scrape under way ends on its own terms before
// the join returns.
ScrapeResult Scraper::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return result_;
}

void Scraper::run(std::uint16_t port, std::string path, double perSecond)
{
    // With perSecond 2 the interval is 500,000,000 ns.
    const std::int64_t interval = static_cast<std::int64_t>(1e9 / perSecond);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: text/plain;version=0.0.4\r\nUser-Agent: relay_fanout\r\n\r\n";
    int fd = -1;
    auto fail = [&](std::string why) {
        ++result_.failed;
        result_.lastError = std::move(why);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    };
    // The first scrape is due at once.
    std::int64_t due = NowNs();
    std::string buffer;
    char chunk[65536];
    while (!stop_) {
        const std::int64_t now = NowNs();
        if (now < due) {
            // Sleeps at most 50 ms at a time, so a stop is seen within about that.
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(due - now, 50'000'000)));
            continue;
        }
        // Slots that passed while the last scrape was out are not made up.
        if (const std::int64_t missed = (now - due) / interval; missed > 0) {
            result_.skipped += static_cast<std::uint64_t>(missed);
            due += missed * interval;
        }
        due += interval;
        // The connection carries on across scrapes and is reopened only after a failure or a
        // close.
        if (fd < 0) {
            fd = Connect(port);
            if (fd < 0) {
                fail("connect: " + std::string(std::strerror(errno)));
                // A failed connect uses up this slot; the next try waits for the next due time.
                continue;
            }
            ++result_.connections;
        }
        const std::int64_t t0 = NowNs();
        const std::int64_t deadline = t0 + kTimeoutMs * 1'000'000LL;
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send also
        // counts as a failure.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            fail("send failed");
            continue;
        }
        buffer.clear();
        HttpAnswer a;
        bool ended = false;
        while (!a.complete && !a.malformed) {
            if (!Readable(fd, deadline))
                break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // An interrupted recv is retried; 0 or another error means the connection ended.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = true;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            a = ParseHttpAnswer(buffer);
        }
        // An answer without a length ends with its connection.
        if (ended && a.headBytes > 0 && a.close && !a.malformed) {
            a = ParseHttpAnswer(buffer);
            a.complete = true;
        }
        // Recorded for failed answers too; it stays 0 when no head arrived.
        result_.lastStatus = a.status;
        if (!a.complete) {
            fail(a.malformed ? "malformed answer" : ended ? "connection ended mid-answer" : "no answer in 2 s");
            continue;
        }
        // Only 200 answers add a duration; they are timed from just before the send.
        if (a.status == 200) {
            ++result_.ok;
            result_.bodyBytes = a.bodyBytes;
            result_.durationsNs.push_back(NowNs() - t0);
        } else {
            ++result_.failed;
            result_.lastError = "status " + std::to_string(a.status);
        }
        // Otherwise the connection is kept for the next scrape.
        if (a.close || ended) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
}

} // namespace orv::bench
