// The relay's HTTP side: the bounded HTTP server on the relay's loop, its
// requests answered by FragmentService from the engine's store, and the
// operator's pages (RelayStatus: /metrics, /status.json, /status). Without
// fragments it serves those pages alone (METRICSPORT). Runs on the thread of
// the loop that owns the engine.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include <cstdint>
#include <string>

#include "FragmentService.h"
#include "HttpServer.h"
#include "RelayStatus.h"

namespace orv::server {

class FragmentServer {
public:
    // What the relay's HTTP port allows: no bodies, a complete request
    // within 10 s, half a minute of keep-alive, 32 connections an address
    // (the relay lifts that for its caches: HTTPMAXPERADDRESS, HTTPCACHE).
    static net::HttpLimits Limits();
    // How often held requests are checked for a hold that ran out.
    static constexpr std::chrono::milliseconds kTick{250};

    struct Options {
        bool fragments = true;                // false: the operator's pages alone
        const RelayStatus* status = nullptr;  // the operator's pages; it outlives the server
        net::HttpMetrics* metrics = nullptr;  // it outlives the server
        std::function<void(std::string)> log; // refusals, on the loop's thread
    };

    FragmentServer(boost::asio::io_context& context, const RelayEngine& engine, net::HttpLimits limits = Limits());
    FragmentServer(boost::asio::io_context& context, const RelayEngine& engine, net::HttpLimits limits,
                   Options options);
    ~FragmentServer();

    // `host`: a literal address, or "" / "any" for every address.
    bool listen(const std::string& host, std::uint16_t port, std::string* error);
    bool listen(std::uint16_t port, std::string* error) { return listen("", port, error); }
    std::uint16_t port() const { return http_.port(); }
    void close();
    std::size_t openConnections() const { return http_.connections(); }

    FragmentService& service() { return service_; }

    // The relay calls it, on the loop's thread, after an engine event that
    // may have stored a frame or begun, changed or ended the broadcast.
    // Held requests whose frame is there, or will not come, are answered.
    void onBroadcastChanged() { service_.BroadcastChanged(); }

private:
    // Every request goes through here.
    void serve(net::HttpRequest request, net::HttpRespond respond);
    void onTick();
    Millis now() const;

    Options options_;
    FragmentService service_;
    net::HttpServer http_;
    std::chrono::steady_clock::time_point start_;
    boost::asio::steady_timer tick_;
    std::shared_ptr<bool> alive_; // the timer's handler checks it
};

// 16 random bytes as hex: a broadcast id no one can guess or meet twice.
std::string RandomBroadcastId();

} // namespace orv::server
