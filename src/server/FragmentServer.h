// The relay's HTTP side: the bounded HTTP server on the relay's loop, its
// requests answered by FragmentService from the engine's store. Runs on the
// thread of the loop that owns the engine.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>

#include "FragmentService.h"
#include "HttpServer.h"

namespace orv::server {

class FragmentServer {
public:
    // What the relay's HTTP port allows: no bodies, a complete request
    // within 10 s, a minute of keep-alive; no cap per address yet (a cache in
    // front holds many).
    static net::HttpLimits Limits();

    FragmentServer(boost::asio::io_context& context, const RelayEngine& engine, net::HttpLimits limits = Limits());

    bool listen(std::uint16_t port, std::string* error);
    std::uint16_t port() const { return http_.port(); }
    void close() { http_.close(); }
    std::size_t openConnections() const { return http_.connections(); }

    FragmentService& service() { return service_; }

    // The relay calls it, on the loop's thread, after an engine event that
    // may have stored a frame or begun, changed or ended the broadcast.
    void onBroadcastChanged() {}

private:
    // Every request goes through here.
    void serve(net::HttpRequest request, net::HttpRespond respond);

    FragmentService service_;
    net::HttpServer http_;
};

// 16 random bytes as hex: a broadcast id no one can guess or meet twice.
std::string RandomBroadcastId();

} // namespace orv::server
