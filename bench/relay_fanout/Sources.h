// Spreading many loopback connections over source addresses, and what the
// machine allows: one source address reaches one server port at most once per
// ephemeral port, so 50,000 viewers of one relay need several (127.0.0.2,
// 127.0.0.3, ...; all of 127.0.0.0/8 is loopback on Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::bench {

struct PortRange {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::size_t size() const { return high >= low ? high - low + 1 : 0; }
};

// "32768\t60999\n" as in /proc/sys/net/ipv4/ip_local_port_range.
std::optional<PortRange> ParsePortRange(std::string_view text);

// Connections one source address may open to one server port: three quarters
// of the ephemeral range, the rest left to whatever else the machine runs.
std::size_t ConnectionsPerSource(const PortRange& range);

// How many viewers a run puts on one source address unless told: well under
// what the range allows (every port another program has bound, a listener on
// port 0 among them, is out of the range for every source address, and a
// connect that finds none free fails), 5,000 at most.
std::size_t DefaultViewersPerSource(const std::optional<PortRange>& range);

// The source address of connection `index` (host byte order) when each address
// carries `perSource` connections: 127.0.0.2 for the first `perSource`, then
// 127.0.0.3, ... (127.0.0.1 stays the servers' own).
std::uint32_t SourceAddressFor(std::size_t index, std::size_t perSource);
std::size_t SourcesNeeded(std::size_t connections, std::size_t perSource);
std::string AddressText(std::uint32_t address);

// One generator process of a run spread over servers: the server its viewers
// connect to (an index) and how many viewers it takes.
struct GeneratorShare {
    std::size_t server = 0;
    std::size_t viewers = 0;
};
// `viewers` over `servers` (their shares differ by one at most), and each
// server's share over as many processes (together at least `processes`, so
// the count is rounded up to a multiple of the servers), in server order.
std::vector<GeneratorShare> SpreadViewers(std::size_t viewers, std::size_t servers, std::size_t processes);

// The machine's limits that many connections meet, read from /proc.
struct KernelLimits {
    std::optional<PortRange> ports; // net.ipv4.ip_local_port_range
    std::uint64_t somaxconn = 0;    // net.core.somaxconn
    std::uint64_t nrOpen = 0;       // fs.nr_open: the most a process's open-file limit can be
    std::uint64_t fileMax = 0;      // fs.file-max: open files on the whole machine
};
KernelLimits ReadKernelLimits();

// The open-file limit a process needs for `connections` sockets and its own few.
std::uint64_t FilesNeeded(std::size_t connections);

// Raises this process's open-file limit (soft and, as root with
// CAP_SYS_RESOURCE, hard) to at least `want`, capped at fs.nr_open. Children
// started afterwards (the relay, Redis, the floor's writer) inherit it.
// Returns the soft limit now in force.
std::uint64_t RaiseFileLimitTo(std::uint64_t want, std::uint64_t nrOpen);

} // namespace orv::bench
