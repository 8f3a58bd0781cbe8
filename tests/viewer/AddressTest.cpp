#include <gtest/gtest.h>

#include "Address.h"

using namespace orv::viewer;

TEST(ParseAddress, HostAndPort)
{
    struct Case {
        const char* text;
        const char* host;
        int port; // 0: refused
    } cases[] = {
        {"relay.example.org", "relay.example.org", 36125},
        {"host:abc", "host", 36125},
        {"host:", "host", 36125},
        {"host:4000", "host", 4000},
        {"10.0.0.5:36125", "10.0.0.5", 36125},
        {" host :4000", " host ", 4000}, // no blanks trimmed
        {"host:4000:5", "host", 36125},  // only the first colon splits
        {"host:0", "", 0},
        {"host:70000", "", 0},
    };
    for (const auto& c : cases) {
        const auto address = ParseAddress(c.text);
        if (c.port == 0) {
            EXPECT_FALSE(address) << c.text;
            continue;
        }
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

TEST(AddRecentAddress, NewestFirstTenAtMostFirstEntryNotRepeated)
{
    std::vector<std::string> recent;
    for (int i = 0; i < 10; ++i)
        AddRecentAddress(recent, "h" + std::to_string(i));
    ASSERT_EQ(recent.size(), 10u);
    AddRecentAddress(recent, "new");
    EXPECT_EQ(recent.size(), 10u);
    EXPECT_EQ(recent.front(), "new");
    EXPECT_EQ(recent.back(), "h1");
    AddRecentAddress(recent, "new");
    EXPECT_EQ(recent.front(), "new");
    EXPECT_EQ(recent[1], "h9");
    // Only the first entry is compared: one further down comes again on top.
    AddRecentAddress(recent, "h5");
    EXPECT_EQ(recent.front(), "h5");
    EXPECT_EQ(std::count(recent.begin(), recent.end(), "h5"), 2);
}

TEST(AddressFromCommandLine, LinksAndTheCommandKey)
{
    struct Case {
        std::vector<std::string> parameters;
        std::optional<std::string> address;
    } cases[] = {
        {{"/COMMAND=ovt://10.0.0.5:36125/"}, "10.0.0.5:36125"},
        {{"/COMMAND=ovt://host:4000"}, "host:4000"},
        {{"/command=ovt://Host/"}, "Host"},
        {{"/COMMAND=ovt:\\\\host\\"}, "host"},
        {{"/COMMAND=host"}, ""},
        {{"/COMMAND=ovt://  spaced  /"}, "spaced  "},
        {{"/COMMAND=ovt://host//"}, "host/"},
        {{"/OTHER=ovt://host/"}, std::nullopt},
        {{}, std::nullopt},
        {{"/COMMAND=ovt://a/", "/COMMAND=ovt://b/"}, "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddressFromCommandLine(c.parameters), c.address) << (c.parameters.empty() ? "" : c.parameters[0]);
}
