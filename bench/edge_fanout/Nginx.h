// nginx as the cache between the origin relay and the edges: the shipped
// cache config with the ports and folders of one run put in, one process on
// loopback, and what its log says reached the origin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "Process.h"

namespace orv::bench {

// The shipped site config with its cache folder, listen port and origin
// address replaced; nullopt when one of them is not where it was, so that a
// change to the shipped file fails the run instead of measuring another setup.
std::optional<std::string> MakeCacheSite(std::string shipped, const std::string& cacheFolder, std::uint16_t port,
                                         std::uint16_t originPort);

// What reached the origin through the cache, from the log lines the
// benchmark's log format writes ("<upstream address>|<bytes received>|<uri>").
struct UpstreamTotals {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    std::uint64_t stateRequests = 0;    // /broadcast.json
    std::uint64_t fragmentRequests = 0; // /b/...
    std::uint64_t mostOfOneFragment = 0; // the origin's answers for the fragment asked most
    std::string mostAsked;               // that fragment
};
UpstreamTotals SumUpstreamLog(std::string_view log);
// What was added between two readings of the log (the largest count of one
// fragment is that of the later reading).
UpstreamTotals operator-(const UpstreamTotals& later, const UpstreamTotals& earlier);

class NginxCache {
public:
    static std::unique_ptr<NginxCache> Launch(const std::string& binary, const std::string& shippedConfig,
                                              std::uint16_t originPort, std::string& error);

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    UpstreamTotals upstream() const;
    std::string logTail() const;

private:
    NginxCache() = default;
    std::uint16_t port_ = 0;
    TempDir dir_;
    ChildProcess child_;
};

// nginx from the usual places or PATH; empty when it is not installed.
std::string FindNginx();

} // namespace orv::bench
