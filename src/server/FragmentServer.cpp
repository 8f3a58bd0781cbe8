/*
 * Builds the relay's HTTP side around FragmentService. Each request first goes to the operator's
 * pages, then to a 404 when fragments are off, and otherwise to the service. When fragments are
 * served, a repeating timer calls the service's Tick every kTick with milliseconds since
 * construction. An alive_ flag shared with the timer's handler stops ticking once the server is
 * destroyed.
 */
#include "FragmentServer.h"

#include <random>

namespace orv::server {

std::string RandomBroadcastId()
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random; // the system's source
    std::string id;
    // Four 32-bit draws, each written as eight hex digits with the most significant first, give 32
    // characters.
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = random();
        for (int shift = 28; shift >= 0; shift -= 4)
            id += kHex[(word >> shift) & 15];
    }
    return id;
}

net::HttpLimits FragmentServer::Limits()
{
    net::HttpLimits limits;
    // Only a fault leaves a request unanswered this long: a held frame is
    // answered within FragmentService::kHoldMs (and the tick after it).
    limits.answerTimeout = std::chrono::seconds(60);
    // Holds the timeout to at least ten times the hold, so a held request is always answered
    // before the connection times out.
    static_assert(FragmentService::kHoldMs * 10 <= 60'000);
    return limits;
}

FragmentServer::FragmentServer(boost::asio::io_context& context, const RelayEngine& engine, net::HttpLimits limits)
    : FragmentServer(context, engine, std::move(limits), Options{})
{
}

FragmentServer::FragmentServer(boost::asio::io_context& context, const RelayEngine& engine, net::HttpLimits limits,
                               Options options)
    : options_(std::move(options)), service_(engine, RandomBroadcastId),
      http_(context, std::move(limits),
            [this](net::HttpRequest request, net::HttpRespond respond) {
                serve(std::move(request), std::move(respond));
            }),
      start_(std::chrono::steady_clock::now()), tick_(context), alive_(std::make_shared<bool>(true))
{
    // Metrics and log are attached only when given; both must outlive the server.
    if (options_.metrics)
        http_.setMetrics(options_.metrics);
    if (options_.log)
        http_.setLog(options_.log);
    if (options_.fragments)
        onTick(); // no requests are held where there are no fragments
}

FragmentServer::~FragmentServer()
{
    *alive_ = false;
    tick_.cancel();
}

void FragmentServer::close()
{
    // Stops ticking as well, so held requests are no longer timed out after close.
    tick_.cancel();
    http_.close();
}

Millis FragmentServer::now() const
{
    // Milliseconds since construction: held requests' ages and kHoldMs are measured on this clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void FragmentServer::onTick()
{
    service_.Tick(now());
    tick_.expires_after(kTick);
    tick_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (!ec && alive.lock() && *alive.lock())
            onTick();
    });
}

bool FragmentServer::listen(const std::string& host, std::uint16_t port, std::string* error)
{
    return http_.listen(host, port, error);
}

void FragmentServer::serve(net::HttpRequest request, net::HttpRespond respond)
{
    if (options_.status) {
        // The operator's pages take precedence over every fragment path.
        if (auto answer = options_.status->Answer(request)) {
            respond(std::move(*answer));
            return;
        }
    }
    if (!options_.fragments) {
        net::HttpResponse r =
            net::MakeResponse(404, "text/plain; charset=utf-8", "Not Found\n", "no-store", request.keepAlive);
        // For HEAD the head still carries the body's length; only the body is dropped.
        if (request.method == "HEAD")
            r.body.clear();
        respond(std::move(r));
        return;
    }
    service_.Answer(request, now(), std::move(respond));
}

} // namespace orv::server
