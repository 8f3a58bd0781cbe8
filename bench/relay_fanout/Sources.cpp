/*
 * Works out how many loopback connections a run can open and from which source addresses, using
 * limits read from /proc. ReadKernelLimits supplies the ephemeral port range and fs.nr_open. The
 * range feeds ConnectionsPerSource and DefaultViewersPerSource, which together with
 * SourceAddressFor and SourcesNeeded map each connection index to a 127.x address. SpreadViewers
 * splits viewers over servers and generator processes, and RaiseFileLimitTo lifts RLIMIT_NOFILE to
 * FilesNeeded for that count, capped by nr_open.
 */
#include "Sources.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace orv::bench {
namespace {

constexpr std::uint32_t kFirstSource = (127u << 24) | 2u; // 127.0.0.2

// Skips spaces, tabs and newlines, then parses one unsigned decimal and moves `text` past it. It
// returns nullopt when no digit follows or the value overflows 64 bits. For "32768\t60999\n" it
// returns 32768 and leaves "\t60999\n", so a second call reads 60999.
std::optional<std::uint64_t> NextNumber(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

std::string ReadProc(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns 0 when the file holds no leading number; callers read 0 as unknown (RaiseFileLimitTo
// skips the nr_open cap on 0).
std::uint64_t ReadProcNumber(const char* path)
{
    const std::string text = ReadProc(path);
    std::string_view rest(text);
    return NextNumber(rest).value_or(0);
}

} // namespace

std::optional<PortRange> ParsePortRange(std::string_view text)
{
    // Anything after the two numbers is ignored. A range that includes port 0, goes past 65535 or
    // has low above high is rejected.
    const auto low = NextNumber(text);
    const auto high = NextNumber(text);
    if (!low || !high || *low < 1 || *high > 65535 || *low > *high)
        return std::nullopt;
    return PortRange{static_cast<std::uint32_t>(*low), static_cast<std::uint32_t>(*high)};
}

std::size_t ConnectionsPerSource(const PortRange& range)
{
    // Integer arithmetic, never below 1: the range 32768–60999 has 28232 ports, so 28232*3/4 =
    // 21174. A one-port range gives 0, which is raised to 1.
    return std::max<std::size_t>(range.size() * 3 / 4, 1);
}

std::size_t DefaultViewersPerSource(const std::optional<PortRange>& range)
{
    constexpr std::size_t kMost = 5000;
    // With that range this is min(5000, 21174) = 5000; when the range is unknown it is 5000 as
    // well.
    return range ? std::min(kMost, ConnectionsPerSource(*range)) : kMost;
}

std::uint32_t SourceAddressFor(std::size_t index, std::size_t perSource)
{
    // A perSource of 0 counts as 1. With perSource 5000, index 12345 falls in block 2, so it gets
    // 127.0.0.4.
    return kFirstSource + static_cast<std::uint32_t>(index / std::max<std::size_t>(perSource, 1));
}

std::size_t SourcesNeeded(std::size_t connections, std::size_t perSource)
{
    perSource = std::max<std::size_t>(perSource, 1);
    // Ceiling division: 12345 connections at 5000 each need 3 addresses, and 0 connections need
    // none.
    return (connections + perSource - 1) / perSource;
}

std::string AddressText(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

KernelLimits ReadKernelLimits()
{
    // Any value that cannot be read stays 0, or nullopt for the port range.
    KernelLimits k;
    k.ports = ParsePortRange(ReadProc("/proc/sys/net/ipv4/ip_local_port_range"));
    k.somaxconn = ReadProcNumber("/proc/sys/net/core/somaxconn");
    k.nrOpen = ReadProcNumber("/proc/sys/fs/nr_open");
    k.fileMax = ReadProcNumber("/proc/sys/fs/file-max");
    return k;
}

std::vector<GeneratorShare> SpreadViewers(std::size_t viewers, std::size_t servers, std::size_t processes)
{
    servers = std::max<std::size_t>(servers, 1);
    // Processes per server, rounded up and at least 1. With viewers 10, servers 3 and processes 4,
    // each is 2, the server shares are 4, 3 and 3, and the result is
    // {0,2},{0,2},{1,2},{1,1},{2,2},{2,1}.
    const std::size_t each = std::max<std::size_t>((processes + servers - 1) / servers, 1);
    std::vector<GeneratorShare> shares;
    for (std::size_t s = 0; s < servers; ++s) {
        // The first viewers % servers servers take one extra viewer; the same rule splits a share
        // over its processes.
        const std::size_t share = viewers / servers + (s < viewers % servers ? 1 : 0);
        for (std::size_t k = 0; k < each; ++k)
            shares.push_back({s, share / each + (k < share % each ? 1 : 0)});
    }
    return shares;
}

std::uint64_t FilesNeeded(std::size_t connections)
{
    // The 256 extra cover the process's own descriptors besides its sockets.
    return static_cast<std::uint64_t>(connections) + 256;
}

std::uint64_t RaiseFileLimitTo(std::uint64_t want, std::uint64_t nrOpen)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An nrOpen of 0 means it is unknown, so `want` is not capped.
    if (nrOpen > 0)
        want = std::min<std::uint64_t>(want, nrOpen);
    // Only a finite hard limit below `want` is raised. Both the soft and the hard limit are set to
    // `want`.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
        // Past the hard limit only with CAP_SYS_RESOURCE; without it this fails and the old limits stay.
        rlimit raised{static_cast<rlim_t>(want), static_cast<rlim_t>(want)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // The soft limit then goes up to whatever hard limit is in force, whether or not the raise
    // above succeeded. The value returned is read back from the kernel.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

} // namespace orv::bench
