/*
 * Checks the metrics registry end to end. Each metric kind is rendered to the text exposition
 * format, and the lines are checked as substrings. Numbers must be formatted the way the format
 * reads them, and names that break the naming rules must be refused with std::invalid_argument.
 * Counts from several threads must all be kept while the registry is rendered concurrently. On
 * Linux, promtool must accept a full rendering, and the process figures must be read from the
 * running process.
 */
#include "Metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#if defined(__linux__)
#include "PromTool.h"
#endif

using namespace orv::metrics;

namespace {

bool Contains(const std::string& text, const std::string& line)
{
    return text.find(line) != std::string::npos;
}

} // namespace

TEST(Metrics, RendersEachKindInTheTextFormat)
{
    Registry r;
    r.counter("orvanta_test_frames_total", "Frames.").inc(3);
    r.gauge("orvanta_test_viewers", "Viewers.").set(2);
    auto& reasons = r.counters("orvanta_test_closes_total", "Closes.", "reason", {"queue_cap", "other"});
    reasons[0].inc();
    // A value that is not listed lands on "other": the expected line shows 5 there.
    reasons.at("nonsense").inc(5);
    // Buckets are cumulative: 0.05 and 0.1 fall in le="0.1" (2), le="1" also holds 2, and +Inf
    // holds all 3. The sum is 0.05 + 0.1 + 7 = 7.15.
    auto& h = r.histogram("orvanta_test_delay_seconds", "Delay.", {0.1, 1});
    h.observe(0.05);
    h.observe(0.1); // on a bound: counted in that bucket (le)
    h.observe(7);
    // The expected output lists code 200 before 404, although 404 was counted first.
    auto& codes = r.statusCounters("orvanta_test_requests_total", "Requests.");
    codes.inc(404);
    codes.inc(200);
    codes.inc(200);
    codes.inc(42); // out of range: dropped
    // Within the label value, the quote and the backslash must each come out escaped.
    r.info("orvanta_build_info", "The build.", {{"version", "1.2 \"beta\"\\x"}});
    // The function is called when the registry renders, and its 0.25 appears as the value.
    r.gaugeFunction("orvanta_test_read", "Read when scraped.", [] { return 0.25; });

    const std::string text = r.render();
    // Each fragment is checked as a substring, so the order of the families is not checked.
    for (const char* line : {
             "# HELP orvanta_test_frames_total Frames.\n# TYPE orvanta_test_frames_total counter\n"
             "orvanta_test_frames_total 3\n",
             "# TYPE orvanta_test_viewers gauge\norvanta_test_viewers 2\n",
             "orvanta_test_closes_total{reason=\"queue_cap\"} 1\norvanta_test_closes_total{reason=\"other\"} 5\n",
             "orvanta_test_delay_seconds_bucket{le=\"0.1\"} 2\n"
             "orvanta_test_delay_seconds_bucket{le=\"1\"} 2\n"
             "orvanta_test_delay_seconds_bucket{le=\"+Inf\"} 3\n"
             "orvanta_test_delay_seconds_sum 7.15\n"
             "orvanta_test_delay_seconds_count 3\n",
             "orvanta_test_requests_total{code=\"200\"} 2\norvanta_test_requests_total{code=\"404\"} 1\n",
             "orvanta_build_info{version=\"1.2 \\\"beta\\\"\\\\x\"} 1\n",
             "orvanta_test_read 0.25\n",
         })
        EXPECT_TRUE(Contains(text, line)) << line << "\nnot in:\n" << text;
    EXPECT_FALSE(Contains(text, "code=\"42\""));
}

// Integers are written without a decimal point, even 12345678901. Infinities are written as +Inf
// and -Inf, NaN as NaN, and 1e20 in exponent form.
TEST(Metrics, NumbersAreWrittenAsTheFormatReadsThem)
{
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0, "0"}, {12345678901, "12345678901"}, {-3, "-3"}, {0.001, "0.001"}, {2.5, "2.5"},
        {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"}, {1e20, "1e+20"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendNumber(out, c.v);
        EXPECT_EQ(out, c.text) << c.v;
    }
}

// In order: a duplicate name, a counter without _total, a gauge with _total, a leading digit, a
// dash, the reserved label le, an empty value list, an info name without _info, and bucket bounds
// that are not ascending.
TEST(Metrics, NamesThatBreakTheRulesAreRefused)
{
    Registry r;
    r.counter("orvanta_ok_total", "Fine.");
    EXPECT_THROW(r.counter("orvanta_ok_total", "Twice."), std::invalid_argument);
    EXPECT_THROW(r.counter("orvanta_frames", "A counter without _total."), std::invalid_argument);
    EXPECT_THROW(r.gauge("orvanta_viewers_total", "A gauge with _total."), std::invalid_argument);
    EXPECT_THROW(r.gauge("9lives", "Starts with a digit."), std::invalid_argument);
    EXPECT_THROW(r.gauge("orvanta-viewers", "A dash."), std::invalid_argument);
    EXPECT_THROW(r.counters("orvanta_a_total", "Reserved label.", "le", {"x"}), std::invalid_argument);
    EXPECT_THROW(r.counters("orvanta_b_total", "No values.", "reason", {}), std::invalid_argument);
    EXPECT_THROW(r.info("orvanta_build", "Not _info.", {}), std::invalid_argument);
    EXPECT_THROW(r.histogram("orvanta_c_seconds", "Unordered.", {1, 0.5}), std::invalid_argument);
}

// Four threads each add 10000 to the counter and observe 1 ten thousand times, so both counts are
// 40000 and the sum is 40000.0.
TEST(Metrics, CountsFromManyThreadsAreAllKept)
{
    Registry r;
    auto& c = r.counter("orvanta_test_total", "Counted.");
    auto& h = r.histogram("orvanta_test_seconds", "Observed.", {0.5});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                c.inc();
                h.observe(1);
            }
        });
    }
    std::string scrapes;
    for (int i = 0; i < 50; ++i)
        r.render(scrapes); // while they count: never torn, never blocked
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(c.value(), 40000u);
    EXPECT_EQ(h.count(), 40000u);
    EXPECT_DOUBLE_EQ(h.snapshot().sum, 40000.0);
}

#if defined(__linux__)
// PromtoolCheck runs promtool on the rendered text; `clean` must hold, and its output is shown on
// failure.
TEST(Metrics, PromtoolFindsNothingToSay)
{
    Registry r;
    r.info("orvanta_build_info", "The build.", {{"program", "test"}, {"version", "1.0"}});
    r.counter("orvanta_test_frames_total", "Frames relayed.");
    r.gauge("orvanta_test_viewers", "Viewers connected.");
    r.counters("orvanta_test_closes_total", "Connections closed, by reason.", "reason", {"queue_cap", "peer_closed"});
    r.histogram("orvanta_test_delay_seconds", "Time in a queue.", LatencyBuckets()).observe(0.2);
    r.statusCounters("orvanta_test_http_requests_total", "HTTP requests by status.").inc(200);
    AddProcessMetrics(r);
    const auto result = orv::test::PromtoolCheck(r.render());
    EXPECT_TRUE(result.clean) << result.output;
}

// Memory and start time must not render as 0, which shows they were read. For CPU only the line's
// presence is checked.
TEST(Metrics, ProcessFiguresAreRead)
{
    Registry r;
    AddProcessMetrics(r);
    const std::string text = r.render();
    EXPECT_TRUE(Contains(text, "process_cpu_seconds_total "));
    EXPECT_FALSE(Contains(text, "process_resident_memory_bytes 0\n"));
    EXPECT_FALSE(Contains(text, "process_start_time_seconds 0\n"));
}
#endif
