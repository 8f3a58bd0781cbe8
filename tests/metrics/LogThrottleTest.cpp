#include "LogThrottle.h"

#include <gtest/gtest.h>

using orv::metrics::LogThrottle;

TEST(LogThrottle, OneLinePerReasonPerIntervalWithTheCount)
{
    LogThrottle t(10'000);
    EXPECT_EQ(t.hit("full", 0), 1u);        // the first is told at once
    EXPECT_EQ(t.hit("full", 100), 0u);      // held back
    EXPECT_EQ(t.hit("full", 9'999), 0u);
    EXPECT_EQ(t.hit("per_address", 200), 1u); // each reason has its own interval
    EXPECT_EQ(t.hit("full", 10'000), 3u);   // this one and the two held back
    EXPECT_EQ(t.hit("full", 10'001), 0u);
    EXPECT_TRUE(t.due(19'999).empty());
    const auto due = t.due(20'000);        // the held one is told when its time comes, without a new event
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].reason, "full");
    EXPECT_EQ(due[0].count, 1u);
    EXPECT_TRUE(t.due(40'000).empty());     // told once
}

TEST(LogThrottle, TheLineTellsTheCountOnlyWhenMoreThanOne)
{
    LogThrottle t;
    EXPECT_EQ(t.line("Refused", 1), "Refused");
    EXPECT_EQ(t.line("Refused", 12), "Refused (12 times since the last such line)");
}
