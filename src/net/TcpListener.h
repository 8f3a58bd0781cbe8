// A listening TCP socket that only accepts and hands each connection over.
// Out of descriptors (EMFILE and the like) it says so, waits a second and goes on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orv::net {

class TcpListener {
public:
    // Viewers come in crowds when a broadcast is announced; a short queue of
    // unaccepted connections makes each one beyond it wait for a retry. The
    // kernel caps it at its own maximum.
    static constexpr int kBacklog = 4096;

    using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;
    // An accept that failed for want of descriptors or memory: the error's text.
    using AcceptFailed = std::function<void(const std::string& why)>;
    static constexpr auto kAcceptRetry = std::chrono::seconds(1);

    TcpListener(boost::asio::io_context& context, Accepted accepted);
    ~TcpListener();

    // `address`: "" or "any" for every address (IPv4 and IPv6), else a literal.
    // Port 0 lets the system choose.
    bool listen(const std::string& address, std::uint16_t port, std::string* error);
    std::uint16_t port() const { return port_; }
    bool listening() const;
    void close();
    void setAcceptFailed(AcceptFailed failed);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// The peer's address as text: IPv4 peers of a dual-stack socket without their
// IPv6 mapping. Empty when the socket has no peer.
std::string PeerText(const boost::asio::ip::tcp::socket& socket);
std::string AddressText(const boost::asio::ip::address& address);

} // namespace orv::net
