// The edges50k run: a whole audience (50,000 viewers by default) on one
// machine through an origin, a cache and edge relays, beside one relay
// carrying a single edge's share on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::bench {

struct AudienceConfig {
    std::string server;
    std::vector<std::string> caches;        // "nginx", "varnish", in the order run
    std::vector<std::string> cacheBinaries; // one for each cache
    std::vector<std::string> cacheConfigs;
    std::size_t viewers = 50000;
    int edges = 3;
    std::size_t frameBytes = 5000; // a 5 KB/s match, a frame a second
    double rate = 1;
    std::int32_t frames = 10;
    std::size_t generators = 0;  // 0: one process for every 15,000 viewers of an edge
    std::size_t perSource = 0;   // viewers a loopback source address; 0: from the ephemeral range
};

// Runs every setup and prints the tables and goals to standard output.
// Returns the number of setups that failed (a viewer short of a frame, a
// process that did not come up).
int RunAudience(const AudienceConfig& config);

} // namespace orv::bench
