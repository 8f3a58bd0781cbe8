// The tiers of a large audience on one machine: an origin relay serving its
// broadcast as HTTP fragments, a cache in front of it (nginx or Varnish with
// the shipped config) and edge relays following the cache. Both edge
// benchmarks start it here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Nginx.h"
#include "Servers.h"
#include "Varnish.h"

namespace orv::bench {

struct TierOptions {
    std::string server;      // OrvantaS
    std::string cache;       // "nginx" or "varnish"
    std::string cacheBinary; // nginx or varnishd
    std::string cacheConfig; // the shipped nginx site or VCL
    int edges = 1;
    std::size_t viewersPerEdge = 50;
};

class EdgeTier {
public:
    // Starts the origin, the cache and the edges, in that order; nullptr with
    // `error` when one of them does not come up.
    static std::unique_ptr<EdgeTier> Launch(const TierOptions& options, std::string& error);

    RelayServer& origin() { return *origin_; }
    std::vector<Server*> edges() const;
    std::string url() const { return nginx_ ? nginx_->url() : varnish_->url(); }
    // What the cache fetched from the origin so far, from the cache's own log.
    UpstreamTotals upstream() const { return nginx_ ? nginx_->upstream() : varnish_->upstream(); }
    // "; edge N ended: <its log>" for every edge that is no longer running.
    std::string endedEdges();

private:
    EdgeTier() = default;
    std::unique_ptr<RelayServer> origin_;
    std::unique_ptr<NginxCache> nginx_;
    std::unique_ptr<VarnishCache> varnish_;
    std::vector<std::unique_ptr<RelayServer>> edges_;
};

} // namespace orv::bench
