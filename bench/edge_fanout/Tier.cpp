/*
 * Brings up one tier in a fixed order: an origin relay serving HTTP, a cache aimed at the origin's
 * HTTP port, then each edge relay with --upstream set to the cache's URL, which is why the cache
 * must be up first. Any part that fails returns nullptr, with the error prefixed by that part.
 * Parts already started are released along with the tier.
 */
#include "Tier.h"

namespace orv::bench {

std::unique_ptr<EdgeTier> EdgeTier::Launch(const TierOptions& o, std::string& error)
{
    auto tier = std::unique_ptr<EdgeTier>(new EdgeTier);
    // Its only viewers are the cache's connections.
    tier->origin_ = RelayServer::Launch(o.server, 16, error, "HTTPPORT=AUTO\nHTTPCACHE=127.0.0.1\n");
    if (!tier->origin_) {
        error = "origin: " + error;
        return nullptr;
    }
    const std::uint16_t http = tier->origin_->httpPort();
    // Any cache name other than "nginx" starts Varnish, so on success exactly one of the two
    // pointers is set.
    if (o.cache == "nginx")
        tier->nginx_ = NginxCache::Launch(o.cacheBinary, o.cacheConfig, http, error);
    else
        tier->varnish_ = VarnishCache::Launch(o.cacheBinary, o.cacheConfig, http, error);
    if (!tier->nginx_ && !tier->varnish_) {
        error = o.cache + ": " + error;
        return nullptr;
    }
    for (int e = 0; e < o.edges; ++e) {
        auto edge = RelayServer::Launch(o.server, static_cast<int>(o.viewersPerEdge + 16), error, "",
                                        {"--upstream", tier->url()});
        if (!edge) {
            error = "edge " + std::to_string(e + 1) + ": " + error;
            return nullptr;
        }
        tier->edges_.push_back(std::move(edge));
    }
    return tier;
}

std::vector<Server*> EdgeTier::edges() const
{
    std::vector<Server*> servers;
    // The pointers stay owned by the tier and are valid only while it lives.
    for (const auto& edge : edges_)
        servers.push_back(edge.get());
    return servers;
}

std::string EdgeTier::endedEdges()
{
    std::string ended;
    for (std::size_t e = 0; e < edges_.size(); ++e)
        if (!edges_[e]->alive())
            ended += "; edge " + std::to_string(e + 1) + " ended: " + edges_[e]->logTail();
    return ended;
}

} // namespace orv::bench
