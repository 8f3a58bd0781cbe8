// Spreading viewers over loopback source addresses, and reading the port a
// server reports: the pieces the 50,000-viewer run and every server start rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "Process.h"
#include "Sources.h"

using namespace orv::bench;

TEST(Sources, ReadsTheEphemeralPortRange)
{
    const struct {
        const char* text;
        bool ok;
        std::size_t size;
    } cases[] = {
        {"32768\t60999\n", true, 28232},
        {"1024 65535", true, 64512},
        {"40000\t40000\n", true, 1},
        {"60999\t32768\n", false, 0},
        {"32768", false, 0},
        {"", false, 0},
        {"0\t100\n", false, 0},
        {"1024\t70000\n", false, 0},
    };
    for (const auto& c : cases) {
        const auto range = ParsePortRange(c.text);
        EXPECT_EQ(range.has_value(), c.ok) << c.text;
        if (range) {
            EXPECT_EQ(range->size(), c.size) << c.text;
        }
    }
}

// By default an address carries 5,000 viewers, fewer where the range is small,
// so that ports other programs hold leave it room.
TEST(Sources, ADefaultShareLeavesTheRangeRoom)
{
    const struct {
        std::optional<PortRange> range;
        std::size_t per;
    } cases[] = {
        {PortRange{32768, 60999}, 5000}, // Linux's default range: 28,232 ports
        {PortRange{50000, 55999}, 4500}, // 6,000 ports: three quarters
        {PortRange{60000, 60000}, 1},    // a single port
        {std::nullopt, 5000},            // the range could not be read
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultViewersPerSource(c.range), c.per);
}

// No address carries more connections than its share, none is skipped, and the
// count of addresses matches what is used.
TEST(Sources, EachAddressCarriesAtMostItsShare)
{
    const PortRange range{32768, 60999};
    const std::size_t per = ConnectionsPerSource(range);
    EXPECT_EQ(per, 21174u);
    EXPECT_LT(per, range.size());

    const std::size_t viewers = 50000;
    std::map<std::uint32_t, std::size_t> perAddress;
    for (std::size_t i = 0; i < viewers; ++i)
        ++perAddress[SourceAddressFor(i, per)];
    ASSERT_EQ(perAddress.size(), SourcesNeeded(viewers, per));
    EXPECT_EQ(AddressText(perAddress.begin()->first), "127.0.0.2");
    EXPECT_EQ(AddressText(perAddress.rbegin()->first), "127.0.0.4");
    std::uint32_t expected = perAddress.begin()->first;
    for (const auto& [address, count] : perAddress) {
        EXPECT_EQ(address, expected++);
        EXPECT_LE(count, per);
    }
    EXPECT_EQ(SourcesNeeded(per, per), 1u);
    EXPECT_EQ(SourcesNeeded(per + 1, per), 2u);
    EXPECT_EQ(SourcesNeeded(0, per), 0u);
    // Past 127.0.0.255 the addresses go on in 127.0.1.x, still loopback.
    EXPECT_EQ(AddressText(SourceAddressFor(254, 1)), "127.0.1.0");
    EXPECT_EQ(AddressText(SourceAddressFor(5, 0)), "127.0.0.7"); // a share of 0 counts as 1
}

TEST(ReportedPort, FindsTheNumberAtTheEndOfItsLine)
{
    const struct {
        const char* log;
        std::uint16_t port;
    } cases[] = {
        {"[2026-12-13 20:00:00] Listening on port 41234\n", 41234},
        {"[x] Listening on port 41234\r\n", 41234},
        {"[x] Listening on port 4123", 0}, // the line may not be complete yet
        {"[x] Listening on port 0\n", 0},
        {"[x] Listening on port 70000\n", 0},
        {"[x] Listening on port 412345\n", 0},
        {"[x] Listening on port 12ab\n", 0},
        {"noise\n[x] Listening on port 5\nListening on port 6\n", 5},
        {"Unable to listen on port 36125: in use\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReportedPort(c.log, "Listening on port "), c.port) << c.log;
}

// Every viewer goes to exactly one process, each process serves one server,
// the servers' shares differ by one at most, and so do the processes' of one server.
TEST(Sources, SpreadsViewersOverServersAndProcesses)
{
    const struct {
        std::size_t viewers, servers, processes;
        std::size_t expectProcesses;
    } cases[] = {
        {50000, 3, 6, 6},  // 16,667 / 16,667 / 16,666, two processes each
        {50000, 3, 2, 3},  // fewer processes than servers: one each
        {60, 3, 3, 3},
        {16667, 1, 2, 2},
        {2, 3, 3, 3},      // fewer viewers than servers: a server and its process may have none
        {7, 2, 5, 6},      // rounded up to a multiple of the servers
        {10, 1, 0, 1},     // at least one process
    };
    for (const auto& c : cases) {
        const auto shares = SpreadViewers(c.viewers, c.servers, c.processes);
        const std::string what = std::to_string(c.viewers) + " over " + std::to_string(c.servers) + " servers, " +
                                 std::to_string(c.processes) + " processes";
        ASSERT_EQ(shares.size(), c.expectProcesses) << what;
        std::vector<std::size_t> perServer(c.servers, 0);
        std::map<std::size_t, std::vector<std::size_t>> processesOf;
        std::size_t last = 0;
        for (const auto& s : shares) {
            ASSERT_LT(s.server, c.servers) << what;
            EXPECT_GE(s.server, last) << what << ": in server order";
            last = s.server;
            perServer[s.server] += s.viewers;
            processesOf[s.server].push_back(s.viewers);
        }
        std::size_t total = 0;
        for (std::size_t n : perServer)
            total += n;
        EXPECT_EQ(total, c.viewers) << what;
        const auto [few, many] = std::minmax_element(perServer.begin(), perServer.end());
        EXPECT_LE(*many - *few, 1u) << what;
        for (const auto& [server, counts] : processesOf) {
            EXPECT_EQ(counts.size(), c.expectProcesses / c.servers) << what << ", server " << server;
            const auto [least, most] = std::minmax_element(counts.begin(), counts.end());
            EXPECT_LE(*most - *least, 1u) << what << ", server " << server;
        }
    }
}
