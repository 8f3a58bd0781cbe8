#include <gtest/gtest.h>

#include <string>

#include "FindEol.h"

using orv::proto::FindEol;

TEST(FindEol, FindsTheFirstMarkerAtEveryPosition)
{
    // Lengths around the vector widths, the marker at every place, with near
    // misses ("EO", "OL", "EOEOL") before it.
    for (std::size_t length : {3u, 4u, 16u, 17u, 18u, 19u, 32u, 33u, 34u, 35u, 64u, 100u}) {
        for (std::size_t at = 0; at + 3 <= length; ++at) {
            std::string s(length, 'x');
            for (std::size_t i = 0; i + 2 < at; i += 3)
                s.replace(i, 2, "EO");
            s.replace(at, 3, "EOL");
            ASSERT_EQ(FindEol(s, 0), at) << "length " << length << " at " << at;
            ASSERT_EQ(FindEol(s, at), at);
            ASSERT_EQ(FindEol(s, at + 1), std::string::npos);
        }
    }
    EXPECT_EQ(FindEol("EOEOL", 0), 2u);
    EXPECT_EQ(FindEol("EO", 0), std::string::npos);
    EXPECT_EQ(FindEol("", 0), std::string::npos);
    EXPECT_EQ(FindEol(std::string(1000, 'E'), 0), std::string::npos);
}
