#include "HttpServer.h"

#include "LogThrottle.h"
#include "SocketTuning.h"
#include "TcpListener.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

namespace orv::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a closing connection may take to send its end, while we read and
// drop what it still sends (closing with unread bytes would reset the
// connection and could destroy the answer before the peer has read it).
constexpr auto kLinger = std::chrono::seconds(2);

// How often lines held back by the throttle are looked at.
constexpr auto kLogFlush = std::chrono::seconds(1);

const char* ReasonKey(HttpRefusal r)
{
    switch (r) {
    case HttpRefusal::Full: return "full";
    case HttpRefusal::PerAddress: return "per_address";
    case HttpRefusal::AcceptFailed: return "accept_failed";
    case HttpRefusal::Deadline: return "deadline";
    }
    return "";
}

} // namespace

namespace {
class Session;
}

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    Core(asio::io_context& c, HttpLimits l, HttpHandler h)
        : context(c), limits(std::move(l)), handler(std::move(h)),
          listener(c, [this](tcp::socket s) { accept(std::move(s)); }), logTimer(c),
          throttle(limits.logInterval.count())
    {
        TcpListener::Reports reports;
        reports.line = [this](std::string line) {
            if (log)
                log(std::move(line));
        };
        reports.acceptFailed = [this](const boost::system::error_code& ec) { refused(HttpRefusal::AcceptFailed, ec.message()); };
        listener.report(std::move(reports));
        // The same address however it is written.
        for (std::string& e : limits.exempt) {
            boost::system::error_code ec;
            const auto a = asio::ip::make_address(e, ec);
            if (!ec)
                e = AddressText(a);
        }
    }

    void accept(tcp::socket socket);
    void remove(Session* s, const std::string& peer, bool counted);
    // Counted, and told in a line unless one for this reason went out lately.
    void refused(HttpRefusal reason, const std::string& detail = {});
    std::string refusalText(HttpRefusal reason, const std::string& detail) const;
    void flushLog();
    void armFlush();
    std::int64_t nowMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }

    asio::io_context& context;
    HttpLimits limits;
    HttpHandler handler;
    TcpListener listener;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
    std::unordered_map<std::string, std::size_t> perAddress;
    HttpMetrics* metrics = nullptr;
    std::function<void(std::string)> log;
    asio::steady_timer logTimer;
    metrics::LogThrottle throttle;
    bool flushArmed = false;
    std::int64_t lastHeldMs = 0; // when the throttle last held a line back
    bool closed = false;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core, std::string peer, bool counted)
        : socket_(std::move(socket)), readTimer_(socket_.get_executor()), writeTimer_(socket_.get_executor()),
          answerTimer_(socket_.get_executor()), core_(std::move(core)), limits_(core_->limits), peer_(std::move(peer)),
          counted_(counted), buffer_(limits_.requestLine + limits_.headers + 4)
    {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
    }

    void start() { maybeRead(); }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        boost::system::error_code ignored;
        readTimer_.cancel();
        writeTimer_.cancel();
        answerTimer_.cancel();
        socket_.close(ignored);
        out_.clear();
        unpark();
        const auto keep = shared_from_this();
        core_->remove(this, peer_, counted_);
    }

private:
    // ---- Reading ----------------------------------------------------------

    void maybeRead()
    {
        if (closed_ || reading_ || parked_ || closing_ || out_.bytes() >= limits_.highWater)
            return;
        reading_ = true;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.requestLine + limits_.headers + 4));
        if (buffer_.size() > 0) {
            // A pipelined request has begun already.
            arm(Clock::now() + limits_.requestTimeout);
            readHeader();
            return;
        }
        // Idle until the first byte; from it, the time to a complete request.
        // While answers are still going out the connection is not idle: the
        // stall timeout judges it, and the idle time starts once they are out.
        awaitingRequest_ = true;
        if (out_.empty())
            arm(Clock::now() + limits_.idleTimeout);
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            self->awaitingRequest_ = false;
            if (self->closed_)
                return;
            if (ec)
                return self->close();
            self->arm(Clock::now() + self->limits_.requestTimeout);
            self->readHeader();
        });
    }

    void arm(Clock::time_point deadline)
    {
        readTimer_.expires_at(deadline);
        readTimer_.async_wait([self = shared_from_this(), generation = ++readGeneration_](boost::system::error_code ec) {
            if (!ec && !self->closed_ && generation == self->readGeneration_)
                self->close();
        });
    }

    void disarm()
    {
        ++readGeneration_;
        readTimer_.cancel();
    }

    void readHeader()
    {
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    self->onHeader(ec, n);
                                });
    }

    void onHeader(boost::system::error_code ec, std::size_t headerBytes)
    {
        reading_ = false;
        disarm();
        if (closed_)
            return;
        if (ec) {
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
                return refuse(RequestLineEnded() ? 431 : 414);
            if (ec == http::error::bad_version && !RequestLineVersionOne())
                return refuse(505);
            if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                return refuse(400);
            return close(); // the peer went away, with or without half a request
        }
        const auto& message = parser_->get();
        const std::size_t requestLine = message.method_string().size() + message.target().size() + 10;
        if (requestLine > limits_.requestLine)
            return refuse(414);
        if (headerBytes > requestLine + 2 + limits_.headers)
            return refuse(431);
        if (message.version() != 10 && message.version() != 11)
            return refuse(505);
        if (message.version() == 11 && message.find(boost::beast::http::field::host) == message.end())
            return refuse(400);
        // No route here takes a body; reading one would only hold the connection.
        const auto length = parser_->content_length();
        if (parser_->chunked() || (length && *length > 0))
            return refuse(413);

        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.keepAlive = message.keep_alive();
        request.peer = peer_;
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        parser_.reset();

        keepAlive_ = request.keepAlive;
        parked_ = true;
        requestAt_ = Clock::now();
        const std::uint64_t number = ++requests_;
        HttpRespond respond = [weak = weak_from_this(), number](HttpResponse response) {
            if (auto self = weak.lock())
                self->respond(number, std::move(response));
        };
        core_->handler(std::move(request), std::move(respond));
        if (parked_ && !closed_) {
            watchWhileParked();
            parkedCounted_ = true;
            if (core_->metrics)
                core_->metrics->parked.add(1);
            awaitAnswer(number);
        }
    }

    // A handler that never answers would hold the connection for good, and
    // enough of them every connection the server has.
    void awaitAnswer(std::uint64_t number)
    {
        answerTimer_.expires_after(limits_.answerTimeout);
        answerTimer_.async_wait([self = shared_from_this(), number](boost::system::error_code ec) {
            if (ec || self->closed_ || !self->parked_ || number != self->requests_)
                return;
            self->core_->refused(HttpRefusal::Deadline);
            self->keepAlive_ = false;
            self->respond(number,
                          MakeResponse(503, "text/plain; charset=utf-8", "Service Unavailable\n", "no-store", false,
                                       "Retry-After: " + std::to_string(HttpServer::kRetryAfterSeconds) + "\r\n"));
        });
    }

    void unpark()
    {
        if (!parkedCounted_)
            return;
        parkedCounted_ = false;
        if (core_->metrics)
            core_->metrics->parked.sub(1);
    }

    // Whether the bytes held have a whole request line (so the headers are at fault).
    bool RequestLineEnded() const
    {
        if (parser_ && !parser_->get().target().empty())
            return true; // the parser has taken it already
        const auto data = buffer_.cdata();
        const std::string_view held(static_cast<const char*>(data.data()), data.size());
        const std::size_t end = held.find("\r\n");
        return end != std::string_view::npos && end <= limits_.requestLine + 2;
    }

    // Whether the request line names HTTP/1.x (or no version we could take).
    bool RequestLineVersionOne() const
    {
        const auto data = buffer_.cdata();
        std::string_view held(static_cast<const char*>(data.data()), data.size());
        held = held.substr(0, held.find("\r\n"));
        const std::size_t at = held.rfind(" HTTP/");
        return at == std::string_view::npos || at + 6 >= held.size() || held[at + 6] == '1' ||
               held[at + 6] < '0' || held[at + 6] > '9';
    }

    // A parked request reads nothing; a peer that leaves meanwhile is noticed
    // here, so its slot does not wait for the answer.
    void watchWhileParked()
    {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->closed_ || !self->parked_)
                return;
            if (ec)
                return self->close();
            // A peek that must not block: a wake-up without data would
            // otherwise hold the loop.
            char byte;
            boost::system::error_code peek;
            const bool wasNonBlocking = self->socket_.non_blocking();
            self->socket_.non_blocking(true, peek);
            self->socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
            boost::system::error_code ignored;
            self->socket_.non_blocking(wasNonBlocking, ignored);
            if (peek && peek != asio::error::would_block && peek != asio::error::try_again &&
                peek != asio::error::interrupted)
                self->close(); // the end (eof) or a reset
            // Else the next request is already there: it waits its turn.
        });
    }

    void respond(std::uint64_t number, HttpResponse response)
    {
        if (closed_ || !parked_ || number != requests_)
            return; // gone, or answered already
        parked_ = false;
        unpark();
        answerTimer_.cancel();
        if (HttpMetrics* m = core_->metrics) {
            m->requests.inc(response.status);
            m->duration.observe(std::chrono::duration<double>(Clock::now() - requestAt_).count());
        }
        queue(response);
        if (!keepAlive_)
            closing_ = true;
        write();
        maybeRead();
    }

    void refuse(int status)
    {
        if (core_->metrics)
            core_->metrics->requests.inc(status);
        queue(MakeResponse(status, "text/plain; charset=utf-8", std::string(ReasonPhrase(status)) + "\n", "no-store",
                           false));
        closing_ = true;
        write();
    }

    // ---- Writing ----------------------------------------------------------

    void queue(const HttpResponse& response)
    {
        out_.push(response.head);
        for (const SharedBytes& piece : response.body)
            out_.push(piece);
    }

    void write()
    {
        if (closed_ || writing_)
            return;
        if (out_.empty()) {
            if (closing_)
                linger();
            return;
        }
        writing_ = true;
        std::array<std::string_view, 64> pieces;
        const std::size_t count = out_.gather(pieces);
        buffers_.clear();
        for (std::size_t i = 0; i < count; ++i)
            buffers_.emplace_back(pieces[i].data(), pieces[i].size());
        watchStall(++writeGeneration_);
        socket_.async_write_some(buffers_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            self->writing_ = false;
            ++self->writeGeneration_;
            self->writeTimer_.cancel();
            if (self->closed_)
                return;
            if (ec)
                return self->close();
            self->out_.consume(n);
            if (self->out_.empty() && self->awaitingRequest_)
                self->arm(Clock::now() + self->limits_.idleTimeout);
            self->write();
            self->maybeRead();
        });
    }

    // The peer must take some of what is queued within the stall timeout. The
    // kernel reports room only once a good part of its buffer is free, which a
    // modem takes many seconds to drain: so what left the kernel's queue in the
    // meantime counts as progress too, not only our completed writes.
    void watchStall(std::uint64_t generation)
    {
        stallQueued_ = KernelQueued();
        writeTimer_.expires_after(limits_.stallTimeout);
        writeTimer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (ec || self->closed_ || generation != self->writeGeneration_)
                return;
            if (self->KernelQueued() < self->stallQueued_)
                return self->watchStall(generation);
            self->close();
        });
    }

    // Bytes in the kernel's send queue the peer has not acknowledged yet.
    std::uint64_t KernelQueued() { return KernelOutstanding(socket_.native_handle()).value_or(0); }

    // Everything is sent: end our side, and drop what the peer still sends
    // until it ends its side too (or the linger time is over).
    void linger()
    {
        if (lingering_)
            return;
        lingering_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(Clock::now() + kLinger);
        drain();
    }

    void drain()
    {
        socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (self->closed_)
                return;
            if (ec)
                return self->close();
            self->drain();
        });
    }

    tcp::socket socket_;
    asio::steady_timer readTimer_;
    asio::steady_timer writeTimer_;
    asio::steady_timer answerTimer_;
    std::shared_ptr<HttpServer::Core> core_;
    const HttpLimits& limits_;
    std::string peer_;
    bool counted_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    SendQueue out_;
    std::vector<asio::const_buffer> buffers_;
    std::array<char, 512> sink_{};
    std::uint64_t readGeneration_ = 0;
    std::uint64_t writeGeneration_ = 0;
    std::uint64_t requests_ = 0;
    std::uint64_t stallQueued_ = 0; // the kernel's send queue when the stall timer was set
    Clock::time_point requestAt_;   // when the request being answered was complete
    bool closed_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool parked_ = false;
    bool parkedCounted_ = false; // in the metrics' parked requests
    bool keepAlive_ = true;
    bool closing_ = false;   // no further request: close once the answers are out
    bool lingering_ = false;
    bool awaitingRequest_ = false; // waiting for the first byte of the next request
};

} // namespace

void HttpServer::Core::accept(tcp::socket socket)
{
    if (closed)
        return;
    std::string peer = PeerText(socket);
    if (peer.empty())
        return; // gone already; the socket closes as it goes out of scope
    if (sessions.size() >= limits.maxConnections)
        return refused(HttpRefusal::Full);
    const bool exempt = std::find(limits.exempt.begin(), limits.exempt.end(), peer) != limits.exempt.end();
    const bool counted = limits.perAddress > 0 && !exempt;
    if (counted) {
        std::size_t& held = perAddress[peer];
        if (held >= limits.perAddress) {
            if (held == 0)
                perAddress.erase(peer);
            return refused(HttpRefusal::PerAddress, peer);
        }
        ++held;
    }
    auto session = std::make_shared<Session>(std::move(socket), shared_from_this(), std::move(peer), counted);
    sessions.emplace(session.get(), session);
    if (metrics)
        metrics->connections.add(1);
    session->start();
}

std::string HttpServer::Core::refusalText(HttpRefusal reason, const std::string& detail) const
{
    switch (reason) {
    case HttpRefusal::Full:
        return "HTTP: connection refused: " + std::to_string(limits.maxConnections) +
               " connections open, the most allowed";
    case HttpRefusal::PerAddress:
        return "HTTP: connection refused: " + (detail.empty() ? std::string("an address") : detail) + " holds " +
               std::to_string(limits.perAddress) + " connections, the most one address may";
    case HttpRefusal::AcceptFailed:
        return "HTTP: cannot accept connections" + (detail.empty() ? std::string() : " (" + detail + ")") +
               "; trying again in " + std::to_string(TcpListener::kAcceptRetry.count()) + " s";
    case HttpRefusal::Deadline:
        return "HTTP: a request got no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.answerTimeout).count()) +
               " s; answered 503";
    }
    return {};
}

void HttpServer::Core::refused(HttpRefusal reason, const std::string& detail)
{
    if (metrics)
        metrics->refusals[HttpMetrics::At(reason)].inc();
    if (!log)
        return;
    const std::int64_t now = nowMs();
    if (const std::uint64_t count = throttle.hit(ReasonKey(reason), now)) {
        log(throttle.line(refusalText(reason, detail), count));
        return;
    }
    lastHeldMs = now;
    if (!flushArmed)
        armFlush();
}

void HttpServer::Core::armFlush()
{
    flushArmed = true;
    logTimer.expires_after(std::min<std::chrono::milliseconds>(kLogFlush, limits.logInterval));
    logTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock()) {
            self->flushArmed = false;
            if (!ec && !self->closed)
                self->flushLog();
        }
    });
}

// What the throttle held back is told once its interval is over, not only
// when the next such event comes (which may be never).
void HttpServer::Core::flushLog()
{
    const std::int64_t now = nowMs();
    for (const metrics::LogThrottle::Held& held : throttle.due(now)) {
        for (HttpRefusal r :
             {HttpRefusal::Full, HttpRefusal::PerAddress, HttpRefusal::AcceptFailed, HttpRefusal::Deadline}) {
            if (held.reason == ReasonKey(r) && log)
                log(throttle.line(refusalText(r, {}), held.count));
        }
    }
    // Until the last line held back is surely told.
    if (now - lastHeldMs <= 2 * limits.logInterval.count() + std::chrono::milliseconds(kLogFlush).count())
        armFlush();
}

void HttpServer::Core::remove(Session* s, const std::string& peer, bool counted)
{
    if (counted) {
        const auto it = perAddress.find(peer);
        if (it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
    }
    sessions.erase(s);
    if (metrics)
        metrics->connections.sub(1);
}

HttpServer::HttpServer(asio::io_context& context, HttpLimits limits, HttpHandler handler)
    : core_(std::make_shared<Core>(context, std::move(limits), std::move(handler)))
{
}

HttpServer::~HttpServer()
{
    close();
}

bool HttpServer::listen(const std::string& address, std::uint16_t port, std::string* error)
{
    core_->closed = false;
    return core_->listener.listen(address, port, error);
}

void HttpServer::setMetrics(HttpMetrics* metrics)
{
    core_->metrics = metrics;
}

void HttpServer::setLog(std::function<void(std::string)> log)
{
    core_->log = std::move(log);
}

std::uint16_t HttpServer::port() const
{
    return core_->listener.port();
}

void HttpServer::close()
{
    core_->closed = true;
    core_->listener.close();
    core_->logTimer.cancel();
    std::vector<std::shared_ptr<Session>> open;
    for (auto& [p, s] : core_->sessions)
        open.push_back(s);
    for (auto& s : open)
        s->close();
}

std::size_t HttpServer::connections() const
{
    return core_->sessions.size();
}

} // namespace orv::net
