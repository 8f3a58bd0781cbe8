/*
 * Table-driven checks of the benchmark's statistics helpers. They cover nearest-rank percentiles
 * of nanosecond samples reported in milliseconds, and CPU time and memory read from /proc stat and
 * status text. A live sample of this process is taken, and an RSS trend is fitted by least squares
 * over frame-numbered points. The remaining checks judge whether the load generator limited a run
 * and read the receiver's throughput from iperf3 JSON. Apart from the live sample, each helper
 * gets only literal text or numbers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "Stats.h"

namespace orv::bench {
namespace {

TEST(Percentiles, NearestRank)
{
    struct Case {
        std::vector<std::int64_t> samplesMs;
        double p50, p99, max;
    };
    const Case cases[] = {
        {{7}, 7, 7, 7},
        {{3, 1, 2}, 2, 3, 3},
        {{1, 2, 3, 4}, 2, 4, 4},
        {[] {
             std::vector<std::int64_t> v(100);
             std::iota(v.begin(), v.end(), 1);
             std::reverse(v.begin(), v.end());
             return v;
         }(),
         50, 99, 100},
        {[] {
             std::vector<std::int64_t> v(1000, 1);
             // p99 of 1000 samples is rank 990, and only rank 1000 holds the 500, so p99 stays 1
             // while max is 500.
             v[0] = 500; // one outlier in a thousand stays out of p99
             return v;
         }(),
         1, 1, 500},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> ns;
        for (auto ms : c.samplesMs)
            ns.push_back(ms * 1'000'000);
        const auto p = ComputePercentiles(ns);
        EXPECT_EQ(p.count, c.samplesMs.size());
        EXPECT_DOUBLE_EQ(p.p50Ms, c.p50);
        EXPECT_DOUBLE_EQ(p.p99Ms, c.p99);
        EXPECT_DOUBLE_EQ(p.maxMs, c.max);
    }
    std::vector<std::int64_t> none;
    // Empty input only has its count checked.
    EXPECT_EQ(ComputePercentiles(none).count, 0u);
}

TEST(ProcStat, CpuFieldsCountFromTheLastParenthesis)
{
    // A command name with blanks and a ')' of its own must not shift the fields.
    const std::string stat = "4242 (Orv S) x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 3 0 100 "
                             "123456 789 18446744073709551615\n";
    // Fields are counted after the last ')': utime is 250 and stime is 50 ticks, and with 100
    // ticks a second (250+50)/100 gives 3.0.
    const auto cpu = ParseProcStatCpu(stat, 100);
    ASSERT_TRUE(cpu);
    EXPECT_DOUBLE_EQ(*cpu, 3.0);
    // Too few fields after the name, or no parenthesis at all, gives no value.
    EXPECT_FALSE(ParseProcStatCpu("4242 (x) S 1 2", 100));
    EXPECT_FALSE(ParseProcStatCpu("no parenthesis", 100));
}

TEST(ProcStatus, ReadsKilobyteLinesByName)
{
    // "VmRSSX" must not match a lookup of "VmRSS"; only kB lines count, and each kB is multiplied
    // by 1024.
    const std::string status = "Name:\tOrvantaS\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\nVmRSSX:\t 1 kB\n";
    EXPECT_EQ(ParseStatusKb(status, "VmRSS"), 10240u * 1024);
    EXPECT_EQ(ParseStatusKb(status, "VmHWM"), 20480u * 1024);
    EXPECT_FALSE(ParseStatusKb(status, "VmSwap"));
    EXPECT_FALSE(ParseStatusKb("VmRSS:\t12 MB\n", "VmRSS"));
}

TEST(ProcStatus, SamplesThisProcess)
{
    // Reads the live process, so only sanity holds: some resident memory, and a peak no lower than
    // the current figure.
    const auto sample = SampleProcess(::getpid());
    ASSERT_TRUE(sample);
    EXPECT_GT(sample->rssBytes, 0u);
    EXPECT_GE(sample->peakRssBytes, sample->rssBytes);
}

TEST(RssThroughAMatch, SlopeAndPointsAlongTheWay)
{
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        std::vector<RssPoint> points;
        double slopeKiB; // per 1000 frames; NaN: none
        std::uint64_t at0, at25, at50, at100;
    };
    const double none = std::nan("");
    // "one spike" fits to slope 0 because the spike sits at the mean frame (200), so it adds
    // nothing to the covariance.
    const Case cases[] = {
        {"flat", {{0, 20 * MiB}, {100, 20 * MiB}, {200, 20 * MiB}}, 0, 20 * MiB, 20 * MiB, 20 * MiB, 20 * MiB},
        // 5000 B kept per frame: 4882.8 KiB per 1000 frames.
        {"every frame kept",
         {{0, 20 * MiB}, {1000, 20 * MiB + 5'000'000}, {2000, 20 * MiB + 10'000'000}},
         5'000'000.0 / 1024, 20 * MiB, 20 * MiB + 5'000'000, 20 * MiB + 5'000'000, 20 * MiB + 10'000'000},
        // One spike does not make a flat run grow: the fit spreads it.
        {"one spike", {{0, 10 * MiB}, {100, 10 * MiB}, {200, 11 * MiB}, {300, 10 * MiB}, {400, 10 * MiB}}, 0,
         10 * MiB, 10 * MiB, 11 * MiB, 10 * MiB},
        // Uneven marks (the last comes when the match ends): 25% is the first at or past 75 frames.
        {"uneven", {{0, 1 * MiB}, {70, 2 * MiB}, {80, 3 * MiB}, {300, 4 * MiB}}, 455.0 / 50675 * 1024 * 1000, 1 * MiB,
         3 * MiB, 4 * MiB, 4 * MiB},
        {"one point", {{0, 7 * MiB}}, none, 7 * MiB, 7 * MiB, 7 * MiB, 7 * MiB},
        {"none", {}, none, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double slope = RssSlopeKiBPerThousand(c.points);
        if (std::isnan(c.slopeKiB))
            EXPECT_TRUE(std::isnan(slope)) << slope;
        else
            EXPECT_NEAR(slope, c.slopeKiB, 1e-6);
        EXPECT_EQ(RssAtFraction(c.points, 0), c.at0);
        // 0.25 of the last frame (300) is 75, and the first point at or past it is frame 80 → 3
        // MiB; 0.5 is 150 → frame 300 → 4 MiB.
        EXPECT_EQ(RssAtFraction(c.points, 0.25), c.at25);
        EXPECT_EQ(RssAtFraction(c.points, 0.5), c.at50);
        EXPECT_EQ(RssAtFraction(c.points, 1), c.at100);
    }
    // Equal frames make Sxx zero, so the slope is NaN, not an infinity.
    EXPECT_TRUE(std::isnan(RssSlopeKiBPerThousand({{5, MiB}, {5, 2 * MiB}}))); // no spread in frames
}

TEST(JudgeGenerator, BoundWhenSaturatedOrLateAndBusier)
{
    struct Case {
        const char* name;
        double generatorCpu, serverCpu, wall, roundP99Ms, intervalMs;
        bool late, bound;
    };
    // Per the cases, a round p99 equal to the interval already counts as late; late rounds make
    // the generator bound only when its CPU exceeds the server's, and an interval or wall time of
    // zero makes rounds say nothing.
    const Case cases[] = {
        {"idle generator, quick rounds", 0.5, 2.0, 10, 20, 1000, false, false},
        {"a core's worth of CPU", 9.5, 1.0, 10, 20, 1000, false, true},
        {"late rounds, server busier", 3.0, 8.0, 10, 1200, 1000, true, false},
        {"late rounds, generator busier", 6.0, 2.0, 10, 1000, 1000, true, true},
        {"as fast as taken: rounds say nothing", 6.0, 2.0, 10, 5000, 0, false, false},
        {"no wall time: nothing known", 6.0, 2.0, 0, 5000, 1000, false, false},
    };
    for (const auto& c : cases) {
        const auto g = JudgeGenerator(c.generatorCpu, c.serverCpu, c.wall, c.roundP99Ms, c.intervalMs);
        EXPECT_EQ(g.roundsLate, c.late) << c.name;
        EXPECT_EQ(g.bound, c.bound) << c.name;
    }
    // cpuShare is generator CPU seconds over wall seconds: 2.5 / 10 = 0.25.
    EXPECT_DOUBLE_EQ(JudgeGenerator(2.5, 0, 10, 0, 0).cpuShare, 0.25);
}

TEST(ParseIperf, ReceivedThroughputOfAllStreams)
{
    struct Case {
        const char* name;
        std::string json;
        std::optional<double> bitsPerSecond;
    };
    // Only a bits_per_second inside the sum_received object counts; the sender's sum, a figure in
    // a later object, an error report and a quoted string all give no value.
    const Case cases[] = {
        {"iperf3 -J, tabs after the colon",
         "{\"end\":\t{\n\t\t\"sum_sent\":\t{\n\t\t\t\"bits_per_second\":\t1.5e10,\n\t\t\t\"sender\":\ttrue\n\t\t},\n"
         "\t\t\"sum_received\":\t{\n\t\t\t\"bytes\":\t3012951958,\n\t\t\t\"bits_per_second\":\t24095230523.777725,\n"
         "\t\t\t\"sender\":\ttrue\n\t\t}\n\t}\n}",
         24095230523.777725},
        {"compact", R"({"sum_received":{"bits_per_second":800})", 800},
        {"the sender's figure only", R"({"sum_sent":{"bits_per_second":800}})", std::nullopt},
        {"no figure in the receiver's sum, one after it", R"({"sum_received":{"bytes":1},"x":{"bits_per_second":5}})",
         std::nullopt},
        {"an error report", R"({"error": "unable to connect to server"})", std::nullopt},
        {"not a number", R"({"sum_received":{"bits_per_second":"fast"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = ParseIperfReceivedBitsPerSecond(c.json);
        ASSERT_EQ(got.has_value(), c.bitsPerSecond.has_value()) << c.name;
        if (got)
            EXPECT_DOUBLE_EQ(*got, *c.bitsPerSecond) << c.name;
    }
}

} // namespace
} // namespace orv::bench
