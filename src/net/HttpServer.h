// A bounded HTTP/1.1 server on an Asio loop (Beast's parser): limits on the
// request line, the headers, bodies, the time to a complete request, idle
// keep-alive connections, connections per client address and in all. An
// answer has no deadline: only a peer that takes none of it for a while is cut.
// Responses are shared buffers written in gathered writes, never copied;
// pipelined requests are answered in order. A handler may answer later (a
// parked request); the connection then reads nothing further until it does,
// or until answerTimeout, when the server answers 503 itself.
// Every answer and refusal is counted in the HttpMetrics given; refusals are
// told through the log callback, one line per reason per 10 s at most.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HttpMessage.h"
#include "HttpMetrics.h"

namespace orv::net {

struct HttpLimits {
    std::size_t requestLine = 8 << 10;        // 414/400 and close past it
    std::size_t headers = 16 << 10;           // 431 and close past it
    bool bodies = false;                      // GET/HEAD only: a request with a body gets 413 and is closed
                                              // (no server here takes bodies yet: true refuses them as well)
    std::chrono::milliseconds requestTimeout{10'000}; // from the first byte to a complete request
    std::chrono::milliseconds idleTimeout{30'000};    // keep-alive with no request, once its answers are out
    std::chrono::milliseconds stallTimeout{5'000};    // queued bytes the peer takes none of: an answer has
                                                      // no deadline of its own, however long it lasts
    std::chrono::milliseconds answerTimeout{60'000};  // a parked request's handler has this long to answer;
                                                      // then 503 with Retry-After, and the connection closes
    std::chrono::milliseconds logInterval{10'000};    // at most one log line per refusal reason in this time
    std::size_t perAddress = 32;              // connections one client address (exactly as peer) may hold; 0: off
    std::vector<std::string> exempt;          // addresses the per-address cap does not apply to
    std::size_t maxConnections = 1024;
    std::size_t highWater = 4 << 20;          // a connection's next request waits while more is queued
};

class HttpServer {
public:
    HttpServer(boost::asio::io_context& context, HttpLimits limits, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // `address`: "" or "any" for every address (IPv4 and IPv6), else a literal address.
    // Port 0 lets the system choose; port() tells which.
    bool listen(const std::string& address, std::uint16_t port, std::string* error);
    std::uint16_t port() const;
    void close();                             // no new connections; open ones closed
    std::size_t connections() const;
    // Counted there from now on (before listen); it outlives the server.
    void setMetrics(HttpMetrics* metrics);
    // Refusals (full, per address, failed accepts, answers past their
    // deadline) are told here, on the loop's thread, without a time stamp.
    void setLog(std::function<void(std::string)> log);

    // What a 503 past the answer deadline tells the client to wait.
    static constexpr int kRetryAfterSeconds = 5;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace orv::net
