#include <gtest/gtest.h>

#include "CatchUp.h"

using namespace orv::viewer;
using namespace std::chrono_literals;

TEST(CatchUp, StreamingTexts)
{
    const struct {
        std::string_view text;
        std::optional<std::pair<std::int32_t, std::int32_t>> parsed;
    } cases[] = {
        {"Streaming frame 120 of 410...", std::pair{120, 410}},
        {"Streaming frame 1 of 1...", std::pair{1, 1}},
        {"Streaming frame 120 of 410", std::nullopt},
        {"Streaming frame 120 of 410....", std::nullopt},
        {"Streaming frame x of 410...", std::nullopt},
        {"Streaming frame -1 of 410...", std::nullopt},
        {"Streaming frame 99999999999 of 4...", std::nullopt},
        {"Broadcast starting ...", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseStreamingStatus(c.text), c.parsed) << c.text;
}

TEST(CatchUp, Durations)
{
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "0 s"}, {50, "50 s"}, {119, "119 s"}, {120, "2 min"}, {289, "5 min"},
                 {7169, "119 min"}, {7170, "2 h 00 min"}, {3 * 3600 + 5 * 60, "3 h 05 min"}};
    for (const auto& c : cases)
        EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

// A relay streams the past at the link's pace, a streaming text before each
// frame, while the match goes on adding a frame a second (or not, when the
// relay names a fixed total). The time left is what it takes to close the gap
// at the rate taken in, less the rate the match adds.
TEST(CatchUp, TimeLeftAtTheMeasuredRate)
{
    const struct {
        const char* name;
        int framesPerSecond; // taken in over the link
        int totalGrowth;     // frames the match adds a second
    } cases[] = {
        {"modem, live match", 2, 1},
        {"modem, fixed total", 2, 0},
        {"as fast as the match grows", 1, 1},
        {"slower than the match grows", 1, 2},
        {"faster link", 5, 1},
    };
    for (const auto& c : cases) {
        CatchUpMeter meter;
        CatchUpMeter::Clock::time_point now{};
        std::int32_t k = 0;
        std::int32_t total = 400;
        // 20 seconds of it, 4 KiB a frame, frames spread over each second.
        for (int second = 0; second < 20; ++second) {
            for (int i = 0; i < c.framesPerSecond; ++i) {
                meter.status(now, ++k, total);
                now += std::chrono::milliseconds(1000 / c.framesPerSecond);
                meter.frame(now, 4096);
            }
            total += c.totalGrowth;
        }
        const CatchUpProgress p = meter.progress(now);
        EXPECT_EQ(p.frame, k) << c.name;
        EXPECT_EQ(p.bytes, std::int64_t{4096} * k) << c.name;
        EXPECT_EQ(p.elapsed, 20s) << c.name;
        ASSERT_TRUE(p.bytesPerSecond) << c.name;
        EXPECT_NEAR(*p.bytesPerSecond, 4096.0 * c.framesPerSecond, 4096.0 * c.framesPerSecond / 20) << c.name;
        const int gain = c.framesPerSecond - c.totalGrowth;
        if (gain > 0) {
            const double ideal = static_cast<double>(p.behind()) / gain;
            ASSERT_TRUE(p.secondsLeft) << c.name;
            EXPECT_NEAR(static_cast<double>(*p.secondsLeft), ideal, ideal * 0.15) << c.name;
        } else {
            EXPECT_FALSE(p.secondsLeft) << c.name << ": " << *p.secondsLeft;
            EXPECT_FALSE(p.gaining()) << c.name;
        }
    }
}

TEST(CatchUp, TheRateComesFromTheRecentPastAndTheEndForgetsIt)
{
    CatchUpMeter meter;
    CatchUpMeter::Clock::time_point now{};
    meter.frame(now, 1000); // before any streaming text: no catch-up
    EXPECT_FALSE(meter.active());

    meter.status(now, 1, 100);
    EXPECT_TRUE(meter.active());
    EXPECT_FALSE(meter.progress(now).bytesPerSecond) << "nothing measured yet";
    meter.frame(now + 500ms, 8192);
    EXPECT_FALSE(meter.progress(now + 500ms).bytesPerSecond) << "under a second is no rate";

    // Thirty seconds at 8 KiB/s, then thirty at 1 KiB/s: the last ten seconds count.
    std::int32_t k = 1;
    for (int s = 1; s <= 60; ++s) {
        now += 1s;
        meter.status(now, ++k, 100);
        meter.frame(now, s <= 30 ? 8192 : 1024);
    }
    EXPECT_NEAR(*meter.progress(now).bytesPerSecond, 1024.0, 120.0);

    meter.end();
    EXPECT_FALSE(meter.active());
    meter.status(now, 70, 100);
    EXPECT_EQ(meter.progress(now).bytes, 0);
    EXPECT_EQ(meter.progress(now).elapsed, 0ms);
}

TEST(CatchUp, Texts)
{
    CatchUpProgress p;
    p.frame = 120;
    p.total = 410;
    p.bytes = 460 * 1024 + 100;
    EXPECT_EQ(p.text(), "Catching up: frame 120 of 410, 460 KiB, 5 min behind live");
    p.bytesPerSecond = 5.8 * 1024;
    p.secondsLeft = 50;
    EXPECT_EQ(p.text(), "Catching up: frame 120 of 410, 460 KiB, 5.8 KiB/s, about 50 s left, 5 min behind live");
    p.secondsLeft.reset();
    p.bytes = 3 * 1024 * 1024 + 512 * 1024;
    p.frame = 380;
    EXPECT_EQ(p.text(), "Catching up: frame 380 of 410, 3.5 MiB, 5.8 KiB/s, not gaining on live, 30 s behind live");
    EXPECT_EQ(p.behindText(), "30 s behind live");
    EXPECT_FALSE(p.gaining());
}
