/*
 * Turns raw measurements of a run into reported figures: nearest-rank latency percentiles, CPU
 * seconds and resident memory parsed from /proc/<pid>/stat and /proc/<pid>/status, the trend of
 * RSS over frames, a verdict on whether the load generator limited the run, and the receiver
 * throughput from an iperf3 JSON report. SampleProcess reads both /proc files and combines the two
 * parsers. RssPoint series collected during a broadcast feed the slope and fraction helpers.
 */
#include "Stats.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace orv::bench {
namespace {

// Returns nullopt when the file cannot be opened, for example once the process has exited.
std::optional<std::string> ReadText(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

Percentiles ComputePercentiles(std::vector<std::int64_t>& samples)
{
    Percentiles p;
    p.count = samples.size();
    if (samples.empty())
        return p;
    // Adding just under one to q*n rounds it up to a rank from 1. With 100 samples q=0.5 gives
    // rank 50, index 49; with 101 samples 50.5 becomes rank 51, index 50.
    auto rank = [&](double q) {
        // Nearest rank: the smallest sample with at least q of all at or below it.
        auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
        k = std::clamp<std::size_t>(k, 1, samples.size()) - 1;
        // nth_element only partly reorders the vector, but each call selects over the whole range,
        // so the p99 call works on whatever order the p50 call left.
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
        return static_cast<double>(samples[k]) / 1e6;
    };
    p.p50Ms = rank(0.50);
    p.p99Ms = rank(0.99);
    p.maxMs = static_cast<double>(*std::max_element(samples.begin(), samples.end())) / 1e6;
    return p;
}

GeneratorLoad JudgeGenerator(double generatorCpuSeconds, double serverCpuSeconds, double wallSeconds,
                             double roundP99Ms, double frameIntervalMs)
{
    GeneratorLoad g;
    // A wall time that is zero, negative or NaN leaves every figure at zero or false.
    if (!(wallSeconds > 0))
        return g;
    g.cpuShare = generatorCpuSeconds / wallSeconds;
    // A frame interval of 0 turns the lateness test off.
    g.roundsLate = frameIntervalMs > 0 && roundP99Ms >= frameIntervalMs;
    // Example: a cpuShare of 0.95 is bound on its own; late rounds with 12 s of generator CPU
    // against 8 s for the server are bound too, but not against 15 s.
    g.bound = g.cpuShare >= 0.9 || (g.roundsLate && generatorCpuSeconds > serverCpuSeconds);
    return g;
}

std::optional<double> ParseIperfReceivedBitsPerSecond(std::string_view json)
{
    // The search starts at the first "sum_received". The next '}' ends that object, so a
    // bits_per_second found past it belongs to another object and is refused.
    const auto sum = json.find("\"sum_received\"");
    if (sum == std::string_view::npos)
        return std::nullopt;
    const auto close = json.find('}', sum);
    constexpr std::string_view kKey = "\"bits_per_second\"";
    const auto key = json.find(kKey, sum);
    if (key == std::string_view::npos || key > close)
        return std::nullopt;
    std::size_t at = key + kKey.size();
    while (at < json.size() && (json[at] == ' ' || json[at] == '\t' || json[at] == ':'))
        ++at;
    // The number runs up to the next comma, newline or brace. strtod accepts forms such as 9.41e9.
    const std::string number(json.substr(at, json.find_first_of(",\n}", at) - at));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // Text with no number, and negative or NaN values, are refused.
    if (end == number.c_str() || !(value >= 0))
        return std::nullopt;
    return value;
}

std::optional<double> ParseProcStatCpu(std::string_view stat, long ticksPerSecond)
{
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // After ')' come field 3 (state) onwards; utime is field 14, stime field 15.
    std::uint64_t values[2] = {0, 0};
    int field = 2;
    std::size_t at = 0;
    // Only fields up to 15 are read, so a line that ends early gives nullopt while later fields
    // are never looked at.
    while (field < 15) {
        while (at < rest.size() && rest[at] == ' ')
            ++at;
        if (at >= rest.size())
            return std::nullopt;
        std::size_t end = rest.find(' ', at);
        if (end == std::string_view::npos)
            end = rest.size();
        ++field;
        if (field == 14 || field == 15) {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(rest.data() + at, rest.data() + end, v);
            // The whole field must be digits; a sign or any other character rejects the line.
            if (ec != std::errc() || p != rest.data() + end)
                return std::nullopt;
            values[field - 14] = v;
        }
        at = end;
    }
    // Example: utime 250 and stime 50 at 100 ticks per second give 3.0 seconds.
    return static_cast<double>(values[0] + values[1]) / static_cast<double>(ticksPerSecond);
}

std::optional<std::uint64_t> ParseStatusKb(std::string_view status, std::string_view name)
{
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos)
            end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // The length test keeps line[name.size()] in range, and the colon test stops "VmRSS" from
        // matching a longer name that starts the same way.
        if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':')
            continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        std::uint64_t kb = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
        // The value must be followed by exactly " kB". Once the named line is found, a bad value
        // returns nullopt and no later line is tried. "VmRSS:\t 12345 kB" gives 12641280 bytes.
        if (ec != std::errc() || std::string_view(p, static_cast<std::size_t>(line.data() + line.size() - p)) != " kB")
            return std::nullopt;
        return kb * 1024;
    }
    return std::nullopt;
}

std::optional<ProcSample> SampleProcess(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const auto stat = ReadText(dir + "stat");
    const auto status = ReadText(dir + "status");
    if (!stat || !status)
        return std::nullopt;
    // The clock tick rate comes from sysconf; if it is not positive, ParseProcStatCpu refuses the
    // sample.
    const auto cpu = ParseProcStatCpu(*stat, ::sysconf(_SC_CLK_TCK));
    const auto rss = ParseStatusKb(*status, "VmRSS");
    const auto hwm = ParseStatusKb(*status, "VmHWM");
    if (!cpu || !rss || !hwm)
        return std::nullopt;
    return ProcSample{*cpu, *rss, *hwm};
}

// An ordinary least-squares fit of bytes against frames, turned into KiB per 1000 frames. Points
// (0, B) and (1000, B+2048) give a slope of 2.048 bytes per frame, which is 2 KiB per 1000.
double RssSlopeKiBPerThousand(const std::vector<RssPoint>& points)
{
    if (points.size() < 2)
        return std::nan("");
    double meanX = 0;
    double meanY = 0;
    for (const RssPoint& p : points) {
        meanX += static_cast<double>(p.frames);
        meanY += static_cast<double>(p.rssBytes);
    }
    meanX /= static_cast<double>(points.size());
    meanY /= static_cast<double>(points.size());
    double sxy = 0;
    double sxx = 0;
    for (const RssPoint& p : points) {
        const double dx = static_cast<double>(p.frames) - meanX;
        sxy += dx * (static_cast<double>(p.rssBytes) - meanY);
        sxx += dx * dx;
    }
    // sxx is 0 when every point has the same frame count.
    if (sxx == 0)
        return std::nan("");
    return sxy / sxx * 1000 / 1024;
}

std::uint64_t RssAtFraction(const std::vector<RssPoint>& points, double fraction)
{
    if (points.empty())
        return 0;
    // Points are scanned in stored order and the first whose frames reach the target wins. For
    // frames 0, 500 and 1000, a fraction of 0.5 picks the second point. A fraction past 1 matches
    // no point and falls back to the last.
    const double at = fraction * static_cast<double>(points.back().frames);
    for (const RssPoint& p : points)
        if (static_cast<double>(p.frames) >= at)
            return p.rssBytes;
    return points.back().rssBytes;
}

} // namespace orv::bench
