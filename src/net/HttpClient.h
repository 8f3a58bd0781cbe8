// A plain-HTTP GET client on an Asio loop, one request at a time, its whole
// answer at once (an HttpGet underneath).
//
// The timeout counts from the last byte that came (or from the start while
// connecting), not from the request's age: a slow but moving answer goes on,
// a peer that has said nothing for that long is given up. The body is bounded
// by the caller; a longer one is an error, not a truncated success. The
// completion runs on the loop's thread, once per request; after cancel() it
// does not run at all, so an owner may go away right after.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::net {

struct HttpUrl {
    std::string host;
    std::uint16_t port = 80;
    std::string target = "/"; // path and query
    bool tls = false;         // https
};
// "http://host[:port][/path][?query]"; IPv6 literals in brackets. Nothing else.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);
// The same, and "https://..." (port 443 unless given).
std::optional<HttpUrl> ParseWebUrl(std::string_view url);

struct HttpAnswer {
    // Empty when an answer came (whatever its status); else why none did.
    std::string error;
    int status = 0;
    std::string reason;
    std::string retryAfter; // the header's text, empty without one
    std::string body;
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

class HttpClient {
public:
    using Done = std::function<void(HttpAnswer)>;

    explicit HttpClient(boost::asio::io_context& context);
    ~HttpClient(); // cancels
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a GET; one that is under way is cancelled first. A URL that does
    // not parse completes with an error on a later turn of the loop.
    void get(std::string_view url, std::size_t bodyLimit, std::chrono::milliseconds timeout, Done done,
             std::string_view userAgent = "OrvantaS");
    // Drops the request under way; its completion never runs.
    void cancel();
    bool busy() const { return current_ != nullptr; }

private:
    struct Request;
    void onProgress(Request& r);
    void complete(Request& r, HttpAnswer answer);

    boost::asio::io_context& context_;
    std::shared_ptr<Request> current_;
};

} // namespace orv::net
