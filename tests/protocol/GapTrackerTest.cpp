/*
 * Drives GapTracker through received, lost, due, clear, missing, outstanding and highest to check
 * which frame numbers it asks to have resent and when. A number counts as missing once a higher
 * one has been received or lost, and due(now) returns the numbers to request. With
 * GapTracker(2000, 256) the tests expect a number to be asked again only after 2000 time units,
 * and no more than 256 unanswered requests at once. Runs is checked on its own at the end.
 */
#include "GapTracker.h"

#include <gtest/gtest.h>

#include <vector>

using orv::proto::GapTracker;
using orv::proto::Runs;
using V = std::vector<std::int32_t>;

TEST(GapTrackerTest, AsksOnceForEachNumberAHigherFrameShowsMissing)
{
    GapTracker gaps(2000, 256);
    gaps.received(1);
    EXPECT_EQ(gaps.due(0), V{});
    gaps.received(4);
    EXPECT_EQ(gaps.due(10), (V{2, 3}));
    gaps.received(5);
    // 20 is only 10 after the request made at 10, well within the 2000 interval.
    EXPECT_EQ(gaps.due(20), V{}) << "asked already, the interval is not over";
    gaps.received(2);
    EXPECT_EQ(gaps.missing(), 1U);
    // 2010 is exactly 2000 after the request at 10, so an elapsed time equal to the interval
    // already makes 3 due again.
    EXPECT_EQ(gaps.due(2010), V{3}) << "still missing after the interval";
    gaps.received(3);
    EXPECT_EQ(gaps.due(5000), V{});
    EXPECT_EQ(gaps.missing(), 0U);
    EXPECT_EQ(gaps.outstanding(), 0U);
}

TEST(GapTrackerTest, AnAbsurdNumberCostsAWindowOfRequestsNotOnePerNumber)
{
    GapTracker gaps(2000, 256);
    // 1 << 17 is 131072, which leaves 131071 numbers missing, yet only 1 to 256 are asked.
    gaps.received(1 << 17);
    const V first = gaps.due(0);
    ASSERT_EQ(first.size(), 256U);
    EXPECT_EQ(first.front(), 1);
    EXPECT_EQ(first.back(), 256);
    // More frames like it cause no more requests until some arrive or time passes.
    for (int i = 0; i < 1000; ++i) {
        // These numbers lie above the window, so the 256 unanswered requests still fill it.
        gaps.received((1 << 17) - i);
        EXPECT_TRUE(gaps.due(1).empty());
    }
    // Answers free room in the window for the next numbers.
    for (std::int32_t n = 1; n <= 10; ++n)
        gaps.received(n);
    // Ten answers free ten slots, which are filled at once with the next ten numbers, without
    // waiting for the interval.
    EXPECT_EQ(gaps.due(2), (V{257, 258, 259, 260, 261, 262, 263, 264, 265, 266}));
    // After the interval the rest of the first window is asked again, oldest first.
    const V again = gaps.due(2000);
    // At 2000 the requests made at 0 are due again: 256 minus the 10 answered leaves 246, starting
    // at 11, while those made at 2 are not yet due.
    ASSERT_EQ(again.size(), 246U);
    EXPECT_EQ(again.front(), 11);
}

TEST(GapTrackerTest, ALostFrameIsAskedForAfterTheInterval)
{
    GapTracker gaps(2000, 256);
    gaps.received(1);
    // lost raises highest to 2 without marking it received and starts its interval at 100, so it
    // comes due at 2100.
    gaps.lost(2, 100);
    EXPECT_EQ(gaps.highest(), 2);
    EXPECT_FALSE(gaps.has(2));
    EXPECT_EQ(gaps.due(100), V{}) << "it has just been taken from the wire";
    EXPECT_EQ(gaps.due(2100), V{2});
    gaps.lost(2, 2200); // the write failed again: still one outstanding request
    EXPECT_EQ(gaps.outstanding(), 1U);
    gaps.received(2);
    EXPECT_EQ(gaps.due(9000), V{});
    gaps.lost(2, 9000); // a resend of a frame already kept changes nothing
    EXPECT_TRUE(gaps.has(2));
    EXPECT_EQ(gaps.missing(), 0U);
}

TEST(GapTrackerTest, ClearStartsANewBroadcast)
{
    GapTracker gaps(2000, 4);
    gaps.received(100);
    // With a window of 4, only 1 to 4 of the 99 missing numbers are asked.
    EXPECT_EQ(gaps.due(0), (V{1, 2, 3, 4}));
    gaps.clear();
    EXPECT_EQ(gaps.highest(), 0);
    EXPECT_EQ(gaps.due(5000), V{});
    gaps.received(3);
    // After clear, highest restarts from 0, so receiving 3 leaves only 1 and 2 missing.
    EXPECT_EQ(gaps.due(5000), (V{1, 2}));
}

TEST(GapTrackerTest, StartingOverAndOverDoesNotRenewTheWindow)
{
    GapTracker gaps(2000, 4);
    std::size_t asked = 0;
    for (int i = 0; i < 100; ++i) {
        gaps.clear();
        gaps.received(1000);
        // Each round asks at a time i below 2000, so the four requests from round 0 still fill the
        // window after every clear.
        asked += gaps.due(i).size();
    }
    EXPECT_EQ(asked, 4U) << "the requests of the last interval still count";
    gaps.clear();
    gaps.received(1000);
    // At 2000, a full interval after the first requests, the window is free again.
    EXPECT_EQ(gaps.due(2000).size(), 4U);
}

TEST(GapTrackerTest, NumbersOutsideTheTableAreIgnored)
{
    GapTracker gaps;
    // Numbers below 1 change nothing: highest stays 0 and nothing is asked.
    gaps.received(0);
    gaps.received(-5);
    gaps.lost(0, 0);
    EXPECT_EQ(gaps.highest(), 0);
    EXPECT_FALSE(gaps.has(0));
    EXPECT_FALSE(gaps.has(1));
    EXPECT_TRUE(gaps.due(0).empty());
}

TEST(GapTrackerTest, RunsJoinConsecutiveNumbers)
{
    using R = std::vector<std::pair<std::int32_t, std::int32_t>>;
    EXPECT_EQ(Runs({}), R{});
    EXPECT_EQ(Runs({7}), (R{{7, 7}}));
    // Sorted input is grouped into inclusive first-to-last pairs, and a lone number gives a pair
    // with itself.
    EXPECT_EQ(Runs({3, 4, 5, 9, 11, 12}), (R{{3, 5}, {9, 9}, {11, 12}}));
}
