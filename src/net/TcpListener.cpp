#include "TcpListener.h"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <optional>

#include "SocketTuning.h"

namespace orv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Linux reports a peer gone during the handshake as EPROTO; Winsock has no such code.
bool ProtocolErrorOnAccept(const boost::system::error_code& ec)
{
#ifdef _WIN32
    (void)ec;
    return false;
#else
    return ec.category() == boost::system::system_category() && ec.value() == EPROTO;
#endif
}
} // namespace

struct TcpListener::State : std::enable_shared_from_this<TcpListener::State> {
    State(asio::io_context& context, Accepted a) : acceptor(context), retry(context), accepted(std::move(a)) {}

    void accept()
    {
        acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            if (self->closed || ec == asio::error::operation_aborted)
                return;
            if (ec) {
                if (ec == asio::error::connection_aborted || ProtocolErrorOnAccept(ec)) {
                    self->accept(); // the peer gave up before we took it
                    return;
                }
                // Out of descriptors or memory, and the like: the connection
                // stays queued, and accepting again at once would spin.
                if (self->reports.acceptFailed)
                    self->reports.acceptFailed(ec);
                if (self->closed)
                    return;
                self->retry.expires_after(kAcceptRetry);
                self->retry.async_wait([self](boost::system::error_code wec) {
                    if (!wec && !self->closed)
                        self->accept();
                });
                return;
            }
            self->accepted(std::move(socket));
            // A crowd arrives at once: take what is waiting now, as many as one
            // pass allows, before the other connections' events run.
            for (int i = 1; i < kAcceptsPerPass && !self->closed; ++i) {
                boost::system::error_code more;
                tcp::socket next = self->acceptor.accept(more);
                if (more)
                    break; // nothing waiting (would block), or an error the next wait reports
                self->accepted(std::move(next));
            }
            if (!self->closed)
                self->accept();
        });
    }

    static constexpr int kAcceptsPerPass = 64;

    void option(const char* what, const boost::system::error_code& ec) const
    {
        if (ec && reports.line)
            reports.line(std::string("Listening socket: cannot set ") + what + ": " + ec.message());
    }

    tcp::acceptor acceptor;
    asio::steady_timer retry;
    Accepted accepted;
    Reports reports;
    std::optional<std::uint32_t> streamUnsent; // tune for streams, with this TCP_NOTSENT_LOWAT
    bool tuned = false;                       // and it took
    bool closed = false;
};

TcpListener::TcpListener(asio::io_context& context, Accepted accepted)
    : state_(std::make_shared<State>(context, std::move(accepted)))
{
}

TcpListener::~TcpListener()
{
    close();
}

void TcpListener::report(Reports reports)
{
    state_->reports = std::move(reports);
}

bool TcpListener::listen(const std::string& address, std::uint16_t port, std::string* error)
{
    boost::system::error_code ec;
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + ec.message();
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
        return false;
    };
    auto open = [&](const tcp::endpoint& endpoint, bool dual) {
        state_->acceptor.open(endpoint.protocol(), ec);
        if (ec)
            return false;
        if (dual) {
            state_->acceptor.set_option(asio::ip::v6_only(false), ec);
            state_->option("IPV6_V6ONLY off (IPv4 peers may not reach it)", ec);
        }
#ifdef _WIN32
        // SO_REUSEADDR on Windows lets another program bind the same port and
        // take our connections; exclusive use is what it means elsewhere.
        state_->acceptor.set_option(asio::socket_base::reuse_address(false), ec);
        state_->option("SO_REUSEADDR off", ec);
        state_->acceptor.set_option(
            asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
        state_->option("SO_EXCLUSIVEADDRUSE", ec);
#else
        // A restarted relay binds its port again while old connections linger.
        state_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        state_->option("SO_REUSEADDR", ec);
#endif
        state_->acceptor.bind(endpoint, ec);
        return !ec;
    };

    tcp::endpoint endpoint;
    bool ok = false;
    if (address.empty() || address == "any") {
        ok = open(tcp::endpoint(tcp::v6(), port), true);
        if (!ok) {
            // No IPv6 on this host: IPv4 alone.
            boost::system::error_code ignored;
            state_->acceptor.close(ignored);
            ok = open(tcp::endpoint(tcp::v4(), port), false);
        }
    } else {
        const auto literal = asio::ip::make_address(address, ec);
        if (ec)
            return fail("not an address");
        ok = open(tcp::endpoint(literal, port), false);
    }
    if (!ok)
        return fail("bind");
    state_->tuned = false;
    if (state_->streamUnsent) {
        std::string failure;
        state_->tuned = TuneStream(static_cast<NativeSocket>(state_->acceptor.native_handle()), *state_->streamUnsent,
                                   &failure);
        if (!failure.empty() && state_->reports.line)
            state_->reports.line("Listening socket: cannot set " + failure);
    }
    state_->acceptor.listen(kBacklog, ec);
    if (ec)
        return fail("listen");
    state_->acceptor.non_blocking(true, ec); // accepts beyond the first of a pass never wait
    state_->option("non-blocking mode", ec);
    port_ = state_->acceptor.local_endpoint(ec).port();
    state_->closed = false;
    state_->accept();
    return true;
}

void TcpListener::tuneForStreams(std::uint32_t unsent)
{
    state_->streamUnsent = unsent;
}

bool TcpListener::acceptedTuned() const
{
    return kAcceptedKeepListenerTuning && state_->tuned;
}

bool TcpListener::listening() const
{
    return state_->acceptor.is_open();
}

void TcpListener::close()
{
    state_->closed = true;
    boost::system::error_code ignored;
    state_->retry.cancel();
    state_->acceptor.close(ignored);
}

std::string AddressText(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

std::string PeerText(const tcp::socket& socket)
{
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : AddressText(endpoint.address());
}

} // namespace orv::net
