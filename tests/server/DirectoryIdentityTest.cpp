// Who the relay is to the directory: a new id's form, the address it advertises.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "DirectoryIdentity.h"

namespace orv::server {
namespace {

TEST(DirectoryIdentity, ANewIdIsABracedUpperCaseRandomGuid)
{
    // The form requires braces, upper-case hex, a 4 to open the third group, and 8, 9, A or B to
    // open the fourth: the shape of a random (version 4) UUID.
    const std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
    std::set<std::string> made;
    for (int i = 0; i < 50; ++i) {
        const std::string id = NewGUIDText();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        made.insert(id);
    }
    // All 50 ids went into a set, so a size of 50 means none repeated.
    EXPECT_EQ(made.size(), 50u); // none twice
}

TEST(DirectoryIdentity, TheAdvertisedAddressIsTheFirstReachableIPv4)
{
    const InterfaceAddress lo{true, true, true, "127.0.0.1"};
    const InterfaceAddress debianHost{true, false, true, "127.0.1.1"};
    const InterfaceAddress down{false, false, true, "10.9.9.9"};
    const InterfaceAddress v6{true, false, false, "2001:db8::5"};
    const InterfaceAddress eth{true, false, true, "192.168.1.20"};
    const InterfaceAddress wlan{true, false, true, "10.0.0.7"};
    EXPECT_EQ(PickLocalAddress({lo, debianHost, down, v6, eth, wlan}), "192.168.1.20");
    // With no usable entry, whether the list is empty or not, the answer is 0.0.0.0.
    EXPECT_EQ(PickLocalAddress({lo, v6, down}), "0.0.0.0");
    EXPECT_EQ(PickLocalAddress({}), "0.0.0.0");
}

TEST(DirectoryIdentity, TheIniAddressAsWrittenElseTheMachinesWithItsPort)
{
    const struct {
        std::string localHost;
        int localPort;
        std::string advertised;
    } cases[] = {
        {"", 36125, LocalIPAddress()},
        {"", 5000, LocalIPAddress() + ":5000"},
        {"MYHOST.EXAMPLE", 5000, "MYHOST.EXAMPLE"}, // from the ini: as written, no port
    };
    // Port 36125 gives the bare address, while any other port is appended, as in ":5000". A host
    // that is given comes back exactly as written, with no port added.
    for (const auto& c : cases)
        EXPECT_EQ(AdvertisedAddress(c.localHost, c.localPort), c.advertised) << c.localHost << " " << c.localPort;
    // The machine's own address is expected never to be a 127.x one.
    EXPECT_FALSE(LocalIPAddress().starts_with("127."));
}

} // namespace
} // namespace orv::server
