// Figures of a run: latency percentiles and what a process spent (from /proc).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orv::bench {

struct Percentiles {
    std::size_t count = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

// Nearest-rank percentiles of nanosecond samples (the samples are reordered).
Percentiles ComputePercentiles(std::vector<std::int64_t>& samplesNs);

struct ProcSample {
    double cpuSeconds = 0;          // user + system
    std::uint64_t rssBytes = 0;     // VmRSS
    std::uint64_t peakRssBytes = 0; // VmHWM
};

// The CPU seconds from the text of /proc/<pid>/stat; nullopt when malformed.
std::optional<double> ParseProcStatCpu(std::string_view stat, long ticksPerSecond);
// A "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> ParseStatusKb(std::string_view status, std::string_view name);

std::optional<ProcSample> SampleProcess(pid_t pid);

// A process's memory as a broadcast goes on: RSS after `frames` frames.
struct RssPoint {
    std::int64_t frames = 0;
    std::uint64_t rssBytes = 0;
};
// The least-squares slope of RSS over frames, in KiB per 1000 frames; NaN
// with fewer than two distinct frame counts.
double RssSlopeKiBPerThousand(const std::vector<RssPoint>& points);
// The RSS of the first point at or past `fraction` of the last point's frames
// (0: the first point); 0 when there are none.
std::uint64_t RssAtFraction(const std::vector<RssPoint>& points, double fraction);

// Whether the load generator, not the server, set a run's pace. A round is
// one frame read from every viewer; its time spans the server's writes and
// the generator's reads, so it only points at the generator when that spent
// more CPU than the server. A process on one core at 90% of the wall is
// saturated whatever the rounds say.
struct GeneratorLoad {
    double cpuShare = 0; // the generator's CPU seconds over the wall seconds
    bool roundsLate = false; // a round's read (p99) took at least the frame interval
    bool bound = false;
};
GeneratorLoad JudgeGenerator(double generatorCpuSeconds, double serverCpuSeconds, double wallSeconds,
                             double roundP99Ms, double frameIntervalMs);

// The receiver's throughput of all streams from iperf3's JSON report (-J):
// end.sum_received.bits_per_second; nullopt when it is not there.
std::optional<double> ParseIperfReceivedBitsPerSecond(std::string_view json);

} // namespace orv::bench
