/*
 * Performs one HTTP/1.1 GET over plain TCP or, in TLS builds, TLS, behind a pimpl. Impl lives in a
 * shared_ptr that every pending handler holds, so it outlives the HttpGet that created it. Control
 * runs start, resolve, connect, optional handshake and send. After that a loop of readMore and
 * onRead feeds pull, whose parse state machine decodes the head and a sized, chunked or
 * until-close body into `body`. `piece` bounds both the undecoded and the decoded buffers, so
 * reading stops until the owner takes data through read or skip. Taking posts a new pull. Events
 * to the owner are always posted to a later loop turn, and abort marks the Impl silent so none run
 * afterwards.
 */
#include "HttpGet.h"

#include "HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#ifdef ORVANTA_TLS
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace orv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// kMinPiece is the smallest buffer a request works with. kMaxHead caps how large a response head
// may grow before it is refused.
constexpr std::size_t kMinPiece = 4096;
constexpr std::size_t kMaxHead = 64 << 10;

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// At most 15 characters are accepted, so even a 15-digit hex size (under 2^60) fits in int64. The
// whole trimmed text must parse, and negatives are refused.
bool ParseSize(std::string_view text, int base, std::int64_t& out)
{
    text = Trim(text);
    if (text.empty() || text.size() > 15)
        return false;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

#ifdef ORVANTA_TLS
// One context for every request: the system's certificates are loaded once.
asio::ssl::context& TlsContext()
{
    // A function-local static is built on first use only, with verification of the peer against
    // the system's certificate store.
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}
#endif

} // namespace

// `in` holds raw bytes not yet decoded, and `body` holds decoded bytes the owner has not taken.
// readMore stops while either one reaches `piece`.
struct HttpGet::Impl : std::enable_shared_from_this<HttpGet::Impl> {
    Impl(asio::io_context& context, std::size_t piece, std::chrono::milliseconds noByte, Events events)
        : context(context), resolver(context), socket(context), timer(context), piece(std::max(piece, kMinPiece)),
          noByte(noByte), events(std::move(events))
    {
    }

    asio::io_context& context;
    tcp::resolver resolver;
    tcp::socket socket;
#ifdef ORVANTA_TLS
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
#endif
    asio::steady_timer timer;
    std::size_t piece;
    std::chrono::milliseconds noByte;
    Events events;
    HttpUrl url;
    std::string request;

    std::string in;   // from the socket, not decoded yet
    std::string body; // decoded, not read by the owner yet
    std::vector<char> buffer;
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done } state = State::Head;
    std::int64_t left = 0; // of the body or of this chunk
    std::uint64_t received = 0;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::int64_t length = -1;
    bool finished = false;
    bool silent = false;  // destroyed or aborted: no event runs
    bool reading = false; // a read is under way
    bool closed = false;  // the peer closed
    bool notifyPosted = false;
    bool pullPosted = false;
    bool headSignalled = false;
    bool finishSignalled = false;
    bool timedOut = false;
    std::string error;

    // A failure here calls finish, which posts a `finished` event instead of running it inside the
    // constructor.
    void start(std::string_view text, std::string_view userAgent)
    {
        const std::optional<HttpUrl> parsed = ParseWebUrl(text);
        if (!parsed)
            return finish("Not an http or https URL: " + std::string(text));
#ifndef ORVANTA_TLS
        if (parsed->tls)
            return finish("https is not supported by this build");
#endif
        url = *parsed;
        const bool v6 = url.host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + url.host + "]" : url.host;
        // The Host header carries the port only when it is not the scheme's default, and an IPv6
        // host in brackets.
        if (url.port != (url.tls ? 443 : 80))
            host += ":" + std::to_string(url.port);
        request = "GET " + url.target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!userAgent.empty())
            request += "User-Agent: " + std::string(userAgent) + "\r\n";
        // Asking for the identity encoding means the body needs no decoding. Connection: close
        // makes the peer's close the end of a body with no length, which is what UntilClose relies
        // on.
        request += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
        // The timer is armed before resolving, so a slow lookup or connect counts against the same
        // no-byte limit.
        arm();
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [self = shared_from_this()](boost::system::error_code ec,
                                                           const tcp::resolver::results_type& results) {
                                   self->onResolved(ec, results);
                               });
    }

    // No byte for noByte: the request failed. Every byte taken moves it.
    void arm()
    {
        timer.expires_after(noByte);
        // A weak pointer lets the Impl go away while the timer waits.
        timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished)
                return;
            // Re-arming cancels a pending wait, but a wait that had already expired may have its
            // handler queued with success. An expiry that is still in the future shows the timer
            // was moved since, so the timeout is ignored.
            if (self->timer.expiry() > asio::steady_timer::clock_type::now())
                return;
            self->timedOut = true;
            self->finish("Operation timed out");
        });
    }

    void onResolved(boost::system::error_code ec, const tcp::resolver::results_type& results)
    {
        if (finished)
            return;
        if (ec)
            return finish("Host " + url.host + " not found: " + ec.message());
        asio::async_connect(socket, results, [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
            self->onConnected(ec);
        });
    }

    void onConnected(boost::system::error_code ec)
    {
        if (finished)
            return;
        if (ec)
            return finish(ec.message());
#ifdef ORVANTA_TLS
        if (url.tls) {
            tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, TlsContext());
            boost::system::error_code ignored;
            asio::ip::make_address(url.host, ignored);
            // Server Name Indication is sent only for a host name, never for an IP literal. The
            // certificate is checked against the host either way.
            if (ignored) // a name, not an address: sent for the server to choose its certificate
                SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str());
            tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
            tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code ec) {
                if (self->finished)
                    return;
                if (ec)
                    return self->finish("TLS handshake failed: " + ec.message());
                self->send();
            });
            return;
        }
#endif
        send();
    }

    void send()
    {
        auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (self->finished)
                return;
            if (ec)
                return self->finish(ec.message());
            self->readMore();
        };
#ifdef ORVANTA_TLS
        if (tls)
            return asio::async_write(*tls, asio::buffer(request), std::move(done));
#endif
        asio::async_write(socket, asio::buffer(request), std::move(done));
    }

    // Takes more from the socket while there is room for it.
    void readMore()
    {
        // This is the back-pressure point: no read starts while a read is pending, after the peer
        // closed, or while either buffer is full. take() restarts reading later.
        if (finished || reading || closed || in.size() >= piece || body.size() >= piece)
            return;
        // Reading only as much as fills `in` up to `piece` keeps the undecoded bytes within one
        // piece.
        buffer.resize(piece - in.size());
        reading = true;
        auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t n) { self->onRead(ec, n); };
#ifdef ORVANTA_TLS
        if (tls)
            return tls->async_read_some(asio::buffer(buffer), std::move(done));
#endif
        socket.async_read_some(asio::buffer(buffer), std::move(done));
    }

    void onRead(boost::system::error_code ec, std::size_t n)
    {
        reading = false;
        if (finished)
            return;
        if (n > 0) {
            in.append(buffer.data(), n);
            received += n;
            // Each received byte restarts the no-byte timer.
            arm();
        }
        // A TLS stream closed without close_notify counts as an ordinary close, so an until-close
        // body still ends cleanly.
        if (ec == asio::error::eof
#ifdef ORVANTA_TLS
            || ec == asio::ssl::error::stream_truncated
#endif
        ) {
            closed = true;
        } else if (ec) {
            return finish(ec.message());
        }
        pull();
    }

    void pull()
    {
        if (finished)
            return;
        const std::size_t before = body.size();
        const int statusBefore = status;
        // parse returns false only after it has already called finish.
        if (!parse())
            return;
        // Closed with room left to decode into: nothing more can come.
        if (state == State::Done || (closed && body.size() < piece)) {
            // Only a body delimited by close may end at close. Other states mean the response was
            // cut short.
            if (state == State::UntilClose || state == State::Done) {
                state = State::Done;
                finished = true;
                close(); // the connection is never reused
            } else {
                return finish("Connection closed before the response was complete");
            }
        }
        readMore();
        // The owner is notified only when something it can see changed: the status, the body, or
        // the end.
        if (status != statusBefore || body.size() != before || finished)
            notify();
    }

    bool parse()
    {
        for (;;) {
            switch (state) {
            case State::Head: {
                const std::size_t end = in.find("\r\n\r\n");
                // Without the blank line that ends the head, only the size cap is checked and the
                // code waits for more bytes.
                if (end == std::string::npos) {
                    if (in.size() > kMaxHead)
                        return fail("Response head too large");
                    // Growing `piece` lets readMore go on past a full piece for a long head.
                    // Example: a piece of 4096 and 4096 bytes with no end become a piece of 8192.
                    if (in.size() >= piece) // the head goes on past one piece: keep it all up to its cap
                        piece = std::max(piece, in.size() + kMinPiece);
                    return true;
                }
                const std::string head = in.substr(0, end);
                in.erase(0, end + 4);
                if (!parseHead(head))
                    return false;
                break;
            }
            case State::Length:
            case State::ChunkData:
            case State::UntilClose: {
                // The amount moved is bounded by free room in `body` and, for sized data, by what
                // is left. Example: piece 4096, body 1000, in 5000 and left 2000 gives min(5000,
                // 3096) = 3096, then 2000.
                std::size_t take = std::min(in.size(), piece > body.size() ? piece - body.size() : 0);
                if (state != State::UntilClose)
                    take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(take), left));
                if (take == 0)
                    return true;
                body.append(in, 0, take);
                in.erase(0, take);
                // An until-close body has no end marker. pull ends it when the peer closes.
                if (state == State::UntilClose)
                    return true;
                left -= static_cast<std::int64_t>(take);
                if (left == 0)
                    state = state == State::Length ? State::Done : State::ChunkEnd;
                break;
            }
            case State::ChunkSize: {
                const std::size_t end = in.find("\r\n");
                if (end == std::string::npos) {
                    if (in.size() > 1024)
                        return fail("Malformed chunk");
                    return true;
                }
                std::string_view line(in.data(), end);
                // Chunk extensions after ';' are ignored.
                if (const std::size_t semi = line.find(';'); semi != std::string_view::npos)
                    line = line.substr(0, semi);
                const bool ok = ParseSize(line, 16, left);
                in.erase(0, end + 2);
                if (!ok)
                    return fail("Malformed chunk");
                // A chunk of size 0 is the last one; trailer lines follow it.
                state = left == 0 ? State::Trailer : State::ChunkData;
                break;
            }
            case State::ChunkEnd:
                if (in.size() < 2)
                    return true;
                if (in.compare(0, 2, "\r\n") != 0)
                    return fail("Malformed chunk");
                in.erase(0, 2);
                state = State::ChunkSize;
                break;
            case State::Trailer: {
                const std::size_t end = in.find("\r\n");
                if (end == std::string::npos) {
                    // Trailer fields are skipped line by line until the empty line that ends them.
                    if (in.size() > 4096)
                        return fail("Malformed chunk");
                    return true;
                }
                in.erase(0, end + 2);
                if (end == 0)
                    state = State::Done;
                break;
            }
            case State::Done:
                return true;
            }
        }
    }

    bool parseHead(std::string_view head)
    {
        std::vector<std::string_view> lines;
        for (std::size_t at = 0;;) {
            const std::size_t nl = head.find('\n', at);
            // Lines are split on '\n' and trimmed, which also drops each line's '\r'.
            lines.push_back(Trim(head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at)));
            if (nl == std::string_view::npos)
                break;
            at = nl + 1;
        }
        // "HTTP/1.x NNN reason"
        const std::string_view first = lines[0];
        const std::size_t sp = first.find(' ');
        if (first.substr(0, 7) != "HTTP/1." || sp == std::string_view::npos)
            return fail("Malformed response");
        std::string_view rest = first.substr(sp + 1);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t sp2 = rest.find(' ');
        const std::string_view code = rest.substr(0, sp2);
        int value = 0;
        const auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
        // The status must be exactly three digits between 100 and 999.
        if (ec != std::errc() || p != code.data() + code.size() || value < 100 || value > 999)
            return fail("Malformed response");
        // The state stays Head and `status` is not set, so parse's loop reads the next head from
        // the remaining input.
        if (value < 200)
            return true; // an interim answer: the real one follows
        bool chunked = false;
        std::vector<std::pair<std::string, std::string>> fields;
        std::int64_t contentLength = -1;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            const std::size_t colon = line.find(':');
            // A line with no colon, or an empty name, is skipped.
            if (colon == std::string_view::npos || colon == 0)
                continue;
            std::string name = Lower(Trim(line.substr(0, colon)));
            const std::string_view text = Trim(line.substr(colon + 1));
            // If the head says chunked, that framing wins over Content-Length, and length is reset
            // to -1 just below.
            if (name == "transfer-encoding" && Lower(text).find("chunked") != std::string::npos)
                chunked = true;
            else if (name == "content-length" && !ParseSize(text, 10, contentLength))
                return fail("Malformed Content-Length");
            fields.emplace_back(std::move(name), std::string(text));
        }
        status = value; // a head that is refused has none
        reason = sp2 == std::string_view::npos ? std::string() : std::string(Trim(rest.substr(sp2 + 1)));
        headers = std::move(fields);
        length = contentLength;
        // 204 and 304 never have a body, whatever the headers say.
        if (value == 204 || value == 304) {
            state = State::Done;
        } else if (chunked) {
            length = -1;
            state = State::ChunkSize;
        } else if (length >= 0) {
            left = length;
            state = left == 0 ? State::Done : State::Length;
        } else {
            state = State::UntilClose;
        }
        return true;
    }

    bool fail(const std::string& why)
    {
        finish(why);
        return false;
    }

    void finish(const std::string& why)
    {
        if (finished)
            return;
        // finish records only the first error. An empty reason becomes "Network error" so failed()
        // still reports a failure.
        error = why.empty() ? "Network error" : why;
        finished = true;
        close();
        notify();
    }

    void close()
    {
        boost::system::error_code ignored;
        // Closing the socket stops pending reads and writes. Their handlers find `finished`
        // already set and return.
        timer.cancel();
        resolver.cancel();
        socket.close(ignored);
    }

    // Events go out on a later turn: the owner may be inside a call now.
    void notify()
    {
        // notifyPosted merges many changes into one posted event.
        if (notifyPosted || silent)
            return;
        notifyPosted = true;
        asio::post(context, [self = shared_from_this()] {
            self->notifyPosted = false;
            if (self->silent)
                return;
            // metaDataChanged runs once, before any readyRead or finished. `silent` is checked
            // again after it because the owner may abort inside that callback.
            if (self->status != 0 && !self->headSignalled) {
                self->headSignalled = true;
                if (self->events.metaDataChanged)
                    self->events.metaDataChanged();
                if (self->silent)
                    return;
            }
            // Once finished, only the single `finished` event goes out. readyRead runs only while
            // the transfer is still going and decoded data is waiting.
            if (self->finished) {
                if (!self->finishSignalled) {
                    self->finishSignalled = true;
                    if (self->events.finished)
                        self->events.finished();
                }
            } else if (!self->body.empty() && self->events.readyRead) {
                self->events.readyRead();
            }
        });
    }

    std::size_t take(std::string* out, std::size_t most)
    {
        const std::size_t n = std::min(most, body.size());
        if (out)
            out->assign(body, 0, n);
        body.erase(0, n);
        // Posting the pull means a read() never decodes or raises events inside the owner's call.
        // pullPosted keeps it to one pending pull.
        if (!finished && body.size() < piece && !pullPosted) {
            // More may wait undecoded or in the socket: taken on a later turn, not here.
            pullPosted = true;
            asio::post(context, [self = shared_from_this()] {
                self->pullPosted = false;
                if (!self->silent)
                    self->pull();
            });
        }
        return n;
    }
};

HttpGet::HttpGet(asio::io_context& context, std::string_view url, std::size_t piece, std::chrono::milliseconds noByte,
                 Events events, std::string_view userAgent)
    : impl_(std::make_shared<Impl>(context, piece, noByte, std::move(events)))
{
    // The constructor and Impl together stay alive until start has queued its first handler, which
    // holds its own reference to Impl.
    impl_->start(url, userAgent);
}

HttpGet::~HttpGet()
{
    // Pending handlers keep Impl alive after this, but `silent` keeps them from reaching the
    // owner.
    abort();
}

int HttpGet::status() const
{
    return impl_->status;
}

const std::string& HttpGet::reason() const
{
    return impl_->reason;
}

// Returns -1 when no Content-Length came or the body is chunked.
std::int64_t HttpGet::contentLength() const
{
    return impl_->length;
}

std::string HttpGet::header(std::string_view name) const
{
    // Header names are matched without regard to case, and the first match wins. A missing header
    // and an empty value both give an empty string.
    const std::string lower = Lower(name);
    for (const auto& [key, value] : impl_->headers)
        if (key == lower)
            return value;
    return {};
}

std::size_t HttpGet::bytesAvailable() const
{
    return impl_->body.size();
}

std::uint64_t HttpGet::bytesReceived() const
{
    return impl_->received;
}

std::string HttpGet::read(std::size_t most)
{
    std::string out;
    impl_->take(&out, most);
    return out;
}

void HttpGet::skip(std::size_t most)
{
    impl_->take(nullptr, most);
}

bool HttpGet::isFinished() const
{
    return impl_->finished;
}

bool HttpGet::failed() const
{
    return !impl_->error.empty();
}

const std::string& HttpGet::errorString() const
{
    return impl_->error;
}

bool HttpGet::timedOut() const
{
    return impl_->timedOut;
}

// Unlike finish, abort sets no error and posts no event.
void HttpGet::abort()
{
    impl_->silent = true;
    impl_->finished = true;
    impl_->close();
}

bool HttpGet::SupportsTls()
{
#ifdef ORVANTA_TLS
    return true;
#else
    return false;
#endif
}

} // namespace orv::net
