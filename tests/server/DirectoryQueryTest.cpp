// The camera name of a finished broadcast as the directory hears of it: cut at
// 64 UTF-16 units without splitting a pair, bad bytes made U+FFFD.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace orv::server
