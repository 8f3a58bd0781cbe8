// The camera name of a finished broadcast as the directory hears of it: cut at
// 64 UTF-16 units without splitting a pair, bad bytes made U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirectoryQuery.h"

namespace orv::server {
namespace {

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(DirectoryQuery, MatchCameraNamesAreCutWholeAndEncoded)
{
    const std::string smile = "\xE2\x98\xBA";     // one unit
    const std::string face = "\xF0\x9F\x98\x80";  // a pair
    struct Case {
        std::string camera;
        std::string field;
    };
    const Case cases[] = {
        {Repeat(smile, 65), Repeat("%E2%98%BA", 64)},
        {Repeat("a", 63) + face, Repeat("a", 63)},                       // the pair would be cut: left out
        {Repeat("a", 62) + face + "b", Repeat("a", 62) + "%F0%9F%98%80"}, // exactly 64 units
        {"x\xFFy", "x%EF%BF%BDy"},                                       // a byte no sequence starts with
        {"a.b,c", "a%2Eb%2Cc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        RegistrationFields fields;
        fields.matches = {{"m1", c.camera, 1, 2, 3}, {"bad id!", "x", 1, 2, 3}};
        EXPECT_EQ(RegistrationQueryText(false, "{A}", "h", fields),
                  "?todo=modify;id={A};server_name=;camera_name=;ip=h;users=0/0;status=Offline;matches=m1.1.2.3." +
                      c.field);
    }
    EXPECT_EQ(DeleteQueryText("10.1.2.3:5000"), "?todo=delete;ip=10.1.2.3:5000");
}

TEST(DirectoryQuery, EncodedTextKeepsNamesIntact)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Cam 1;B", "Cam%201B"},    {"~a~b~", "ab"},              {"100%", "100%25"},           {"#1", "%231"},
        {"a&b+c/d=e", "a&b+c/d=e"}, {"tab\there", "tab%09here"}, {"caf\xC3\xA9", "caf%C3%A9"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeDirectoryText(c.in), c.out) << c.in;
}

TEST(DirectoryQuery, RequestsCarryTheFieldsInOrder)
{
    const RegistrationFields state{"MY SERVER", "CAM 1", 2, 500, true, {}};
    const std::string id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
    EXPECT_EQ(RegistrationQueryText(false, id, "10.1.2.3:5000", state),
              "?todo=modify;id={0F8FAD5B-D9CB-469F-A165-70867728950E};server_name=MY%20SERVER;camera_name=CAM%201;"
              "ip=10.1.2.3:5000;users=2/500;status=Online");
    EXPECT_EQ(RegistrationQueryText(true, id, "h", RegistrationFields{}),
              "?todo=add;id={0F8FAD5B-D9CB-469F-A165-70867728950E};server_name=;camera_name=;ip=h;users=0/0;"
              "status=Offline");
}

TEST(DirectoryQuery, PastMatchesFollowTheLiveFieldsOnlyWhenThereAreAny)
{
    const std::string live = "?todo=modify;id={A};server_name=S;camera_name=;ip=h;users=0/500;status=Offline";
    const struct {
        std::vector<RegistrationMatch> matches;
        std::string field; // what follows the live fields
    } cases[] = {
        {{}, ""},
        {{{"m2", "CAM 1", 1765711200, 1834, 4404019}, {"m1", "", 1765700000, 0, 0}},
         ";matches=m2.1765711200.1834.4404019.CAM%201,m1.1765700000.0.0."},
        // Separators inside a name are encoded; "~" and ";" left out as in every name.
        {{{"a", "Dr. Who, 100%~;#", 1, 2, 3}}, ";matches=a.1.2.3.Dr%2E%20Who%2C%20100%25%23"},
        // Ids a link could not name are left out.
        {{{"", "x", 1, 2, 3}, {"bad id", "x", 1, 2, 3}, {std::string(65, 'a'), "x", 1, 2, 3}, {"ok_-9", "x", 1, 2, 3}},
         ";matches=ok_-9.1.2.3.x"},
        {{{"bad/id", "x", 1, 2, 3}}, ""},
    };
    for (const auto& c : cases) {
        const RegistrationFields state{"S", "", 0, 500, false, c.matches};
        EXPECT_EQ(RegistrationQueryText(false, "{A}", "h", state), live + c.field) << c.field;
    }
}

} // namespace
} // namespace orv::server
