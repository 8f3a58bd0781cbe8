// Varnish as the cache between the origin and the edges: the shipped VCL with
// the origin of one run put in, varnishd in the foreground on a port it picks
// (it binds 0 and varnishadm tells which), and varnishncsa writing what it
// fetched from the origin in the same lines as the nginx log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Nginx.h"
#include "Process.h"

namespace orv::bench {

class VarnishCache {
public:
    static std::unique_ptr<VarnishCache> Launch(const std::string& varnishd, const std::string& shippedVcl,
                                                std::uint16_t originPort, std::string& error);
    ~VarnishCache();

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    UpstreamTotals upstream() const;
    std::string logTail() const;

private:
    VarnishCache() = default;
    std::uint16_t port_ = 0;
    TempDir dir_;
    ChildProcess child_;
    ChildProcess log_;
};

// varnishd from the usual places; empty when it is not installed.
std::string FindVarnishd();

} // namespace orv::bench
