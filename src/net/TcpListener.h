// A listening TCP socket that only accepts and hands each connection over.
// An accept that fails (out of descriptors, EMFILE and the like) is reported
// and tried again after a short pause instead of at once, which would spin:
// the connection waiting stays in the kernel's queue.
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
    static constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

    using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

    // What the owner hears of, on the loop's thread; either may be empty.
    struct Reports {
        // A console line: a socket option of the listening socket that could not be set.
        std::function<void(std::string line)> line;
        // An accept failed; the next is tried kAcceptRetry later. (A peer that
        // gave up before it was taken is no failure and is not reported.)
        std::function<void(const boost::system::error_code& error)> acceptFailed;
    };

    TcpListener(boost::asio::io_context& context, Accepted accepted);
    ~TcpListener();

    // Before listen().
    void report(Reports reports);
    // Before listen(): the listening socket gets TuneStream's options with
    // `unsent`, which accepted sockets inherit where the system copies them.
    void tuneForStreams(std::uint32_t unsent);
    // Whether each accepted socket already carries those options.
    bool acceptedTuned() const;

    // `address`: "" or "any" for every address (IPv4 and IPv6), else a literal.
    // Port 0 lets the system choose.
    bool listen(const std::string& address, std::uint16_t port, std::string* error);
    std::uint16_t port() const { return port_; }
    bool listening() const;
    void close();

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
