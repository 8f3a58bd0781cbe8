#include "HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <charconv>

namespace orv::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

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
    const std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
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

struct HttpClient::Request : std::enable_shared_from_this<HttpClient::Request> {
    Request(asio::io_context& context) : resolver(context), socket(context), timer(context) {}

    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    std::chrono::milliseconds timeout{};
    HttpUrl url;
    std::string userAgent;
    http::request<http::empty_body> request;
    boost::beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    Done done;
    bool finished = false;
    bool timedOut = false;

    void start()
    {
        arm();
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [self = shared_from_this()](boost::system::error_code ec,
                                                           const tcp::resolver::results_type& results) {
                                   self->onResolved(ec, results);
                               });
    }

    // The deadline moves with every sign of progress.
    void arm()
    {
        timer.expires_after(timeout);
        timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished)
                return;
            if (self->timer.expiry() > asio::steady_timer::clock_type::now())
                return; // re-armed meanwhile; that wait is the one that counts
            self->timedOut = true;
            boost::system::error_code ignored;
            self->resolver.cancel();
            self->socket.close(ignored);
        });
    }

    void onResolved(boost::system::error_code ec, const tcp::resolver::results_type& results)
    {
        if (finished)
            return;
        if (ec)
            return fail("cannot resolve " + url.host + ": " + ec.message());
        arm();
        asio::async_connect(socket, results,
                            [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
                                self->onConnected(ec);
                            });
    }

    void onConnected(boost::system::error_code ec)
    {
        if (finished)
            return;
        if (ec)
            return fail("cannot connect: " + ec.message());
        request.version(11);
        request.method(http::verb::get);
        request.target(url.target);
        const bool v6 = url.host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + url.host + "]" : url.host;
        if (url.port != 80)
            host += ":" + std::to_string(url.port);
        request.set(http::field::host, host);
        request.set(http::field::user_agent, userAgent);
        request.set(http::field::connection, "close");
        arm();
        http::async_write(socket, request, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->onWritten(ec);
        });
    }

    void onWritten(boost::system::error_code ec)
    {
        if (finished)
            return;
        if (ec)
            return fail("cannot send: " + ec.message());
        arm();
        readSome();
    }

    void readSome()
    {
        http::async_read_some(socket, buffer, *parser,
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
    }

    void onRead(boost::system::error_code ec, std::size_t bytes)
    {
        if (finished)
            return;
        if (ec == http::error::body_limit)
            return fail("answer body over the limit");
        if (ec)
            return fail(ec.message());
        if (parser->is_done()) {
            auto& response = parser->get();
            HttpAnswer answer;
            answer.status = static_cast<int>(response.result_int());
            answer.reason = std::string(response.reason());
            if (auto it = response.find(http::field::retry_after); it != response.end())
                answer.retryAfter = std::string(it->value());
            answer.body = std::move(response.body());
            return complete(std::move(answer));
        }
        if (bytes > 0)
            arm();
        readSome();
    }

    void fail(std::string why)
    {
        HttpAnswer answer;
        answer.error = timedOut ? "no answer in time" : std::move(why);
        complete(std::move(answer));
    }

    void complete(HttpAnswer answer)
    {
        finished = true;
        stop();
        // Moved out first: the completion may start the client's next request.
        Done callback = std::move(done);
        done = nullptr;
        if (callback)
            callback(std::move(answer));
    }

    void stop()
    {
        boost::system::error_code ignored;
        timer.cancel();
        resolver.cancel();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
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
    current_->stop();
    current_.reset();
}

void HttpClient::get(std::string_view url, std::size_t bodyLimit, std::chrono::milliseconds timeout, Done done,
                     std::string_view userAgent)
{
    cancel();
    auto request = std::make_shared<Request>(context_);
    current_ = request;
    // The client forgets a request once it ends, whichever way.
    request->done = [this, weak = std::weak_ptr<Request>(request), done = std::move(done)](HttpAnswer answer) {
        if (current_ == weak.lock())
            current_.reset();
        done(std::move(answer));
    };
    const std::optional<HttpUrl> parsed = ParseHttpUrl(url);
    if (!parsed) {
        asio::post(context_, [request, text = std::string(url)] {
            if (!request->finished)
                request->fail("not an http:// URL: " + text);
        });
        return;
    }
    request->url = *parsed;
    request->timeout = timeout;
    request->userAgent = std::string(userAgent);
    request->parser.emplace();
    request->parser->body_limit(bodyLimit);
    request->start();
}

} // namespace orv::net
