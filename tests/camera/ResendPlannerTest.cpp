// The camera's plan for resend requests: time and frames are the test's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ResendPlanner.h"

namespace orv::camera {
namespace {

ResendPlanner::Wire WireOf(std::size_t size)
{
    return std::make_shared<const proto::Bytes>(size, 'w');
}

TEST(ResendPlannerTest, EachFrameWaitsOnceAndInTheOrderAsked)
{
    ResendPlanner plan;
    EXPECT_TRUE(plan.request(3, 0));
    EXPECT_TRUE(plan.request(1, 0));
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(plan.request(i % 2 == 0 ? 3 : 1, i));
    EXPECT_EQ(plan.waiting(), 2u);
    EXPECT_EQ(plan.next(0), 3u);
    EXPECT_EQ(plan.next(0), 1u);
    EXPECT_EQ(plan.next(0), std::nullopt);
    // Taken out, it may be asked for again.
    EXPECT_TRUE(plan.request(3, 0));
}

TEST(ResendPlannerTest, AFrameGoesOutAtMostOnceASecond)
{
    ResendPlanner plan;
    plan.answered(5, 1000);
    // Asked within the second: it waits until the second has passed.
    EXPECT_TRUE(plan.request(5, 1500));
    EXPECT_FALSE(plan.request(5, 1600));
    EXPECT_EQ(plan.next(1999), std::nullopt);
    EXPECT_EQ(plan.nextDueAt(), 2000);
    EXPECT_EQ(plan.next(2000), 5u);
    EXPECT_EQ(plan.nextDueAt(), std::nullopt);
    // Asked later than a second after: at once.
    plan.answered(5, 2000);
    EXPECT_TRUE(plan.request(5, 3000));
    EXPECT_EQ(plan.next(3000), 5u);
}

TEST(ResendPlannerTest, ARequestServedMeanwhileIsDropped)
{
    ResendPlanner plan;
    EXPECT_TRUE(plan.request(7, 0));
    plan.answered(7, 10); // went out (as a new frame, say) after the request
    EXPECT_EQ(plan.next(20), std::nullopt);
    EXPECT_EQ(plan.waiting(), 0u);
}

TEST(ResendPlannerTest, ANewConnectionForgetsWhatTheLastOneWasSentAndAsked)
{
    ResendPlanner plan;
    plan.answered(1, 0);
    EXPECT_TRUE(plan.request(2, 0));
    EXPECT_TRUE(plan.request(1, 0));
    plan.newConnection();
    EXPECT_EQ(plan.waiting(), 0u);
    EXPECT_TRUE(plan.request(1, 10));
    EXPECT_EQ(plan.next(10), 1u);
}

TEST(ResendPlannerTest, KeptMessagesStayWithinTheBudgetLeastRecentlyUsedGoFirst)
{
    ResendPlanner plan({.cacheBytes = 100});
    plan.remember(1, WireOf(40));
    plan.remember(2, WireOf(40));
    ASSERT_NE(plan.cached(1), nullptr); // 1 is now the more recent
    plan.remember(3, WireOf(40));
    EXPECT_NE(plan.cached(1), nullptr);
    EXPECT_EQ(plan.cached(2), nullptr);
    EXPECT_NE(plan.cached(3), nullptr);
    EXPECT_EQ(plan.cachedBytes(), 80u);
    // One larger than the whole budget is not kept, and pushes nothing out.
    plan.remember(4, WireOf(101));
    EXPECT_EQ(plan.cached(4), nullptr);
    EXPECT_EQ(plan.cachedBytes(), 80u);
    // Kept again under the same serial: counted once.
    plan.remember(3, WireOf(20));
    EXPECT_EQ(plan.cachedBytes(), 60u);
}

TEST(ResendPlannerTest, CompressingIsRationedPerSecond)
{
    ResendPlanner plan({.compressPerSecond = 100});
    const struct {
        std::size_t bytes;
        std::int64_t now;
        bool allowed;
    } steps[] = {
        {60, 0, true},     {40, 10, true},   {1, 20, false}, // the second's ration is spent
        {150, 1000, true},                                   // alone in its second, a larger one goes
        {1, 1500, false},  {50, 2000, true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(plan.mayCompress(s.bytes, s.now), s.allowed) << s.bytes << " at " << s.now;
    EXPECT_EQ(plan.compressAgainAt(), 3000);
}

TEST(ResendPlannerTest, FramesOfAReplacedRecordingAreForgotten)
{
    ResendPlanner plan;
    plan.remember(1, WireOf(10));
    plan.remember(5, WireOf(10));
    plan.answered(2, 0);
    EXPECT_TRUE(plan.request(2, 100)); // waits for its second
    EXPECT_TRUE(plan.request(3, 100));
    EXPECT_TRUE(plan.request(6, 100));
    plan.forgetBelow(5);
    EXPECT_EQ(plan.cached(1), nullptr);
    EXPECT_NE(plan.cached(5), nullptr);
    EXPECT_EQ(plan.cachedBytes(), 10u);
    EXPECT_EQ(plan.nextDueAt(), std::nullopt);
    EXPECT_EQ(plan.next(5000), 6u);
    EXPECT_EQ(plan.next(5000), std::nullopt);
}

} // namespace
} // namespace orv::camera

namespace orv::camera {
namespace {

// Time in ms, bytes, and a link sampled every quarter second.
TEST(ResendPlannerTest, TheLinksPaceComesFromTheTimesItWasTheLimit)
{
    ResendPlanner plan;
    plan.linkSample(0, 0, 0);
    EXPECT_EQ(plan.linkRate(), std::nullopt);
    plan.linkSample(250, 1000, 0); // ran dry: says nothing of the pace yet
    EXPECT_EQ(plan.linkRate(), std::nullopt);
    plan.linkSample(500, 1000, 200'000);
    plan.linkSample(750, 13'500, 187'500); // 12.5 KB of 200 KB waiting: 50 KB/s
    EXPECT_EQ(plan.linkRate(), 50'000u);
    plan.linkSample(800, 100'000, 0);  // too soon after the last sample: ignored
    plan.linkSample(1000, 26'000, 12'500);
    EXPECT_EQ(plan.linkRate(), 50'000u);
    plan.linkSample(1250, 38'500, 0); // the last of it, then idle: no news
    plan.linkSample(1500, 39'000, 0);
    EXPECT_EQ(plan.linkRate(), 50'000u);
    plan.linkSample(1750, 139'000, 0); // ran dry, but carried 400 KB/s meanwhile
    EXPECT_EQ(plan.linkRate(), 400'000u);
    plan.newConnection(); // another link, perhaps another path
    EXPECT_EQ(plan.linkRate(), std::nullopt);
}

TEST(ResendPlannerTest, AFrameAlreadySentGoesAgainOnlyWhenItWouldBeThroughWithinTheBudget)
{
    const struct {
        const char* what;
        bool delivered;           // sent on this connection after the peer accepted
        bool paced;               // the link showed 50 KB/s
        std::size_t size;
        std::size_t unsent;
        std::int64_t sinceSentMs;
        bool goes;
    } cases[] = {
        {"never sent here: the peer lacks it", false, true, 200'000, 0, 1000, true},
        {"pace not known yet", true, false, 200'000, 0, 1000, true},
        {"four seconds of the link", true, true, 200'000, 0, 1000, false},
        {"fits a second", true, true, 40'000, 0, 1000, true},
        {"fits, but behind what waits", true, true, 40'000, 20'000, 1000, false},
        {"a minute after its last copy", true, true, 200'000, 0, 60'000, true},
        {"just under a minute", true, true, 200'000, 0, 59'999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResendPlanner plan;
        if (c.paced) {
            plan.linkSample(0, 0, 100'000);
            plan.linkSample(1000, 50'000, 50'000);
        }
        plan.answered(7, 1000, c.delivered);
        EXPECT_EQ(plan.mayRepeat(7, c.size, c.unsent, 1000 + c.sinceSentMs), c.goes);
        EXPECT_TRUE(plan.mayRepeat(8, c.size, c.unsent, 1000 + c.sinceSentMs)); // never sent
        plan.newConnection();
        EXPECT_TRUE(plan.mayRepeat(7, c.size, c.unsent, 1000 + c.sinceSentMs)); // a new peer
    }
}

} // namespace
} // namespace orv::camera
