/*
 * Table-driven checks of how the viewer reads addresses: splitting host and port, keeping a
 * newest-first list of recent addresses, taking an address from /COMMAND= parameters, and telling
 * ovt links to a live broadcast from links to a past match. Each case streams its input on
 * failure, so a broken row is named at once. The link tests also round-trip: the text the address
 * box would show for a link must parse back to the same address and match.
 */
#include <gtest/gtest.h>

#include "Address.h"

using namespace orv::viewer;

TEST(ParseAddress, HostAndPort)
{
    // The rows show a missing, empty or non-numeric port falling back to 36125, while a number
    // outside 1..65535 refuses the whole text.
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
        // A refused text must give an empty optional, and its host and port are then not checked.
        if (c.port == 0) {
            EXPECT_FALSE(address) << c.text;
            continue;
        }
        // ASSERT stops this case before the optional is dereferenced below.
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

TEST(AddRecentAddress, NewestFirstTenAtMostFirstEntryNotRepeated)
{
    std::vector<std::string> recent;
    // Ten distinct entries fill the list to its cap, with h9 on top and h0 at the bottom.
    for (int i = 0; i < 10; ++i)
        AddRecentAddress(recent, "h" + std::to_string(i));
    ASSERT_EQ(recent.size(), 10u);
    // An eleventh entry pushes the oldest, h0, off the end, so h1 becomes last.
    AddRecentAddress(recent, "new");
    EXPECT_EQ(recent.size(), 10u);
    EXPECT_EQ(recent.front(), "new");
    EXPECT_EQ(recent.back(), "h1");
    // Adding the entry already on top leaves the list as it was instead of stacking a duplicate.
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
    // address is nullopt when no /COMMAND= parameter is given and empty when one is given but
    // holds no ovt link; the rows show the key read in any letter case, backslashes read as
    // slashes, leading blanks and one trailing slash dropped, and the last of several parameters
    // winning.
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

TEST(TargetFromUrl, TheLiveBroadcastOrAPastMatch)
{
    // Sixty-four characters is the longest match name the rows accept; one more turns the link
    // back into a plain address.
    const std::string longest(64, 'x');
    const struct Case {
        std::string link;
        std::string address;
        std::string match; // empty: the live broadcast
    } cases[] = {
        {"ovt://10.0.0.5:36125/", "10.0.0.5:36125", ""},
        {"ovt://host:4000", "host:4000", ""},
        {"ovt://host:4000/match/b-7f3a_9", "host:4000", "b-7f3a_9"},
        {"ovt://host:4000/match/b1/", "host:4000", "b1"},
        {"ovt://host/match/b1", "host", "b1"},
        {"  ovt://host:4000/match/b1  ", "host:4000", "b1"},
        {"ovt:\\\\host:4000\\match\\b1", "host:4000", "b1"},
        {"ovt:\\\\host:4000\\match\\b1\\", "host:4000", "b1"},
        {"OVT://host:4000/MATCH/b1", "host:4000", "b1"},
        {"ovt://host:4000/match/b1/extra/parts", "host:4000", "b1"}, // the rest is ignored
        {"ovt://host:4000/match/b1?x=1", "host:4000/match/b1?x=1", ""},
        {"ovt://host:4000/match/" + longest, "host:4000", longest},
        // Not a match's link: the address as it always was.
        {"ovt://host:4000/match/" + longest + "y", "host:4000/match/" + longest + "y", ""},
        {"ovt://host:4000/match/", "host:4000/match", ""},
        {"ovt://host:4000/match//b1", "host:4000/match//b1", ""},
        {"ovt://host:4000/matches/b1", "host:4000/matches/b1", ""},
        {"ovt://host:4000/other/b1", "host:4000/other/b1", ""},
        {"ovt://host//", "host/", ""},
        {"host:4000/match/b1", "", ""}, // not a link
    };
    for (const auto& c : cases) {
        const WatchTarget target = TargetFromUrl(c.link);
        EXPECT_EQ(target.address, c.address) << c.link;
        EXPECT_EQ(target.match, c.match) << c.link;
        // The link the box shows for it leads to the same place.
        const std::string text = AddressTextFromUrl(c.link);
        // A live link shows as its bare address, a match link in MatchLink's form, which the next
        // two checks parse back to the same address and match.
        EXPECT_EQ(text, c.match.empty() ? c.address : MatchLink(c.address, c.match)) << c.link;
        if (!c.match.empty()) {
            EXPECT_EQ(TargetFromUrl(text).address, c.address) << c.link;
            EXPECT_EQ(TargetFromUrl(text).match, c.match) << c.link;
        }
    }
}

// Only the ovt scheme, in either slash form, counts as a link; http, https in any case and a plain
// host:port do not.
TEST(IsLink, OvtLinksNotWebAddressesNorPlainAddresses)
{
    EXPECT_TRUE(IsLink("ovt://host:4000/match/b1"));
    EXPECT_TRUE(IsLink("ovt:\\\\host\\"));
    EXPECT_FALSE(IsLink("http://cache.example.org/b/"));
    EXPECT_FALSE(IsLink("HTTPS://cache.example.org/b/"));
    EXPECT_FALSE(IsLink("host:4000"));
}

// A match link keeps its link form, normalised to forward slashes with no trailing slash, so the
// match survives; a name with a dot is no match name, and the text falls back to the bare-address
// form.
TEST(AddressFromCommandLine, AMatchLinkStaysALink)
{
    EXPECT_EQ(AddressFromCommandLine({"/COMMAND=ovt://host:4000/match/b1/"}), "ovt://host:4000/match/b1");
    EXPECT_EQ(AddressFromCommandLine({"/COMMAND=ovt:\\\\host\\match\\b1"}), "ovt://host/match/b1");
    EXPECT_EQ(AddressFromCommandLine({"/COMMAND=ovt://host:4000/match/b.1"}), "host:4000/match/b.1");
}
