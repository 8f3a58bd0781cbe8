#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Nginx.h"

namespace orv::bench {
namespace {

std::string Shipped()
{
    std::ifstream in(ORVANTA_NGINX_CONF);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CacheSite, TheShippedConfigTakesTheRunsPortsAndFolder)
{
    const std::string shipped = Shipped();
    ASSERT_FALSE(shipped.empty());
    const auto site = MakeCacheSite(shipped, "/tmp/run/cache", 40001, 40002);
    ASSERT_TRUE(site);
    EXPECT_NE(site->find("proxy_cache_path /tmp/run/cache "), std::string::npos);
    EXPECT_NE(site->find("listen 127.0.0.1:40001;"), std::string::npos);
    EXPECT_NE(site->find("server 127.0.0.1:40002;"), std::string::npos);
    // Nothing of the installed setup is left to reach beyond the run.
    EXPECT_EQ(site->find("/var/cache"), std::string::npos);
    EXPECT_EQ(site->find("36126"), std::string::npos);
    EXPECT_EQ(site->find("listen 8080"), std::string::npos);

    // A shipped file that moved on is refused, not measured as something else.
    for (const char* anchor : {"/var/cache/nginx/orvanta", "127.0.0.1:36126", "listen 8080;"}) {
        std::string changed = shipped;
        for (auto at = changed.find(anchor); at != std::string::npos; at = changed.find(anchor))
            changed.erase(at, std::string(anchor).size());
        EXPECT_FALSE(MakeCacheSite(changed, "/tmp/run/cache", 40001, 40002)) << anchor;
    }
}

TEST(UpstreamLog, CountsOnlyWhatReachedTheOrigin)
{
    struct Case {
        const char* log;
        UpstreamTotals want; // requests, bytes, state, fragments, most of one fragment
    };
    const Case cases[] = {
        {"", {0, 0, 0, 0, 0}},
        {"-|-|/b/x/1\n", {0, 0, 0, 0, 0}},                                      // a cache hit
        {"127.0.0.1:5|4300|/b/x/1\n-|-|/b/x/1\n-|-|/b/x/1", {1, 4300, 0, 1, 1}}, // no final newline
        {"127.0.0.1:5|300|/broadcast.json\n127.0.0.1:5|4300|/b/x/2\n127.0.0.1:5|300|/broadcast.json\n",
         {3, 4900, 2, 1, 1}},
        {"127.0.0.1:5, 127.0.0.1:5|0, 4300|/b/x/3\n", {1, 4300, 0, 1, 1}}, // nginx tried twice
        {"127.0.0.1:5|-|/b/x/4\n127.0.0.1:5|4300|/b/x/4\n127.0.0.1:5|9000|/b/x/1-2\n",
         {3, 13300, 0, 3, 2}}, // no answer the first time
        {"127.0.0.1:5|100|/other\n", {1, 100, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto got = SumUpstreamLog(c.log);
        EXPECT_EQ(got.requests, c.want.requests) << c.log;
        EXPECT_EQ(got.bytes, c.want.bytes) << c.log;
        EXPECT_EQ(got.stateRequests, c.want.stateRequests) << c.log;
        EXPECT_EQ(got.fragmentRequests, c.want.fragmentRequests) << c.log;
        EXPECT_EQ(got.mostOfOneFragment, c.want.mostOfOneFragment) << c.log;
    }
}

} // namespace
} // namespace orv::bench
