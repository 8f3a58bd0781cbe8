#include "FragmentServer.h"

#include <random>

namespace orv::server {

std::string RandomBroadcastId()
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random; // the system's source
    std::string id;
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
    limits.idleTimeout = std::chrono::seconds(60);
    limits.perAddress = 0;
    return limits;
}

FragmentServer::FragmentServer(boost::asio::io_context& context, const RelayEngine& engine, net::HttpLimits limits)
    : service_(engine, RandomBroadcastId),
      http_(context, std::move(limits), [this](net::HttpRequest request, net::HttpRespond respond) {
          serve(std::move(request), std::move(respond));
      })
{
}

bool FragmentServer::listen(std::uint16_t port, std::string* error)
{
    return http_.listen("", port, error);
}

void FragmentServer::serve(net::HttpRequest request, net::HttpRespond respond)
{
    respond(service_.Answer(request));
}

} // namespace orv::server
