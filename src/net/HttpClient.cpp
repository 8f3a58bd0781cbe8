/*
 * Runs one GET at a time: each request's state lives in a Request held by current_, which owns an
 * HttpGet. Every event from the HttpGet (head, data, end) goes to onProgress. onProgress drains
 * the decoded body into the Request, enforces the size limit and, at the end, hands an HttpAnswer
 * to complete. complete clears current_ before calling the completion, so that callback may start
 * the next request. cancel marks the Request finished and drops both its callback and its HttpGet,
 * so neither a posted error nor a transfer event can reach the owner afterwards.
 */
#include "HttpClient.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "HttpGet.h"

namespace orv::net {

namespace asio = boost::asio;

namespace {

// Only `text` is lowered, so `prefix` must already be in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

// Uses the same parser as ParseWebUrl but refuses https.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url)
{
    std::optional<HttpUrl> out = ParseWebUrl(url);
    if (out && out->tls)
        return std::nullopt;
    return out;
}

std::optional<HttpUrl> ParseWebUrl(std::string_view url)
{
    HttpUrl out;
    if (StartsWithNoCase(url, "http://")) {
        url.remove_prefix(7);
    } else if (StartsWithNoCase(url, "https://")) {
        url.remove_prefix(8);
        out.tls = true;
        out.port = 443;
    } else {
        return std::nullopt;
    }
    // The authority ends at the first '/', '?' or '#'. Any fragment is cut from the rest, since it
    // is never sent.
    const std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    // A URL with user information (user@host) is refused outright.
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // rfind takes the last ':' as the port separator. A trailing colon with no digits leaves
        // the default port in place.
        const std::size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return std::nullopt;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The port must be all digits and between 1 and 65535. A partial parse such as "80x" is
        // refused.
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }
    if (rest.empty())
        out.target = "/";
    else if (rest.front() == '?')
        out.target = "/" + std::string(rest);
    else
        out.target = std::string(rest);
    return out;
}

// One parser for both: a request is an HttpGet whose pieces are gathered up
// to the limit.
struct HttpClient::Request {
    std::unique_ptr<HttpGet> get;
    std::size_t limit = 0;
    std::string body;
    Done done;
    bool finished = false;
};

HttpClient::HttpClient(asio::io_context& context) : context_(context) {}

HttpClient::~HttpClient()
{
    cancel();
}

void HttpClient::cancel()
{
    if (!current_)
        return;
    current_->finished = true;
    current_->done = nullptr;
    current_->get.reset();
    current_.reset();
}

void HttpClient::get(std::string_view url, std::size_t bodyLimit, std::chrono::milliseconds timeout, Done done,
                     std::string_view userAgent)
{
    // Cancelling first means a completion from the earlier request never runs after this call.
    cancel();
    auto request = std::make_shared<Request>();
    current_ = request;
    request->done = std::move(done);
    request->limit = bodyLimit;
    if (!ParseHttpUrl(url)) {
        // The error is posted so the completion never runs inside get() itself. The `finished`
        // test drops it if the request was cancelled or replaced before the post ran.
        asio::post(context_, [this, request, text = std::string(url)] {
            if (!request->finished)
                complete(*request, {"not an http:// URL: " + text, 0, {}, {}, {}});
        });
        return;
    }
    // The raw pointer stays valid while the HttpGet exists, because the Request owns the HttpGet
    // and destroying the HttpGet silences its events. All three events share one handler.
    const auto progress = [this, r = request.get()] { onProgress(*r); };
    // The HttpGet buffers at most bodyLimit + 1 bytes (capped at 64 KiB), so one byte past the
    // limit can show up in onProgress's check. HttpGet raises any piece below 4096 to 4096.
    request->get = std::make_unique<HttpGet>(context_, url, std::min<std::size_t>(bodyLimit + 1, 64 << 10), timeout,
                                             HttpGet::Events{progress, progress, progress}, userAgent);
}

void HttpClient::onProgress(Request& r)
{
    HttpGet& get = *r.get;
    const std::size_t available = get.bytesAvailable();
    // A declared Content-Length over the limit fails as soon as the head arrives, before any body
    // is read. Example: limit 1000 with Content-Length 5000 fails at once.
    if ((get.contentLength() >= 0 && static_cast<std::uint64_t>(get.contentLength()) > r.limit) ||
        r.body.size() + available > r.limit)
        return complete(r, {"answer body over the limit", 0, {}, {}, {}});
    // Draining everything available lets the HttpGet pull more from the socket.
    r.body += get.read(available);
    // The answer is complete only once the transfer has ended and nothing decoded is still
    // waiting.
    if (!get.isFinished() || get.bytesAvailable() > 0)
        return;
    if (get.failed())
        return complete(r, {get.timedOut() ? "no answer in time" : get.errorString(), 0, {}, {}, {}});
    // A non-2xx status is still an answer with an empty error; HttpAnswer::ok() is what tells
    // success.
    complete(r, {{}, get.status(), get.reason(), get.header("Retry-After"), std::move(r.body)});
}

void HttpClient::complete(Request& r, HttpAnswer answer)
{
    // The client forgets the request first: the completion may start the next one.
    r.finished = true;
    Done callback = std::move(r.done);
    r.done = nullptr;
    const std::shared_ptr<Request> keep = std::move(current_); // goes at the end (the reply allows it in its event)
    if (callback)
        callback(std::move(answer));
}

} // namespace orv::net
