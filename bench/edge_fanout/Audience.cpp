/*
 * Runs the edges50k fanout benchmark. It measures one relay alone with a single edge's share of
 * the viewers, then, for each configured cache, a tier with one edge and, when more are
 * configured, one with all edges. Each run goes through RunFanout with generator processes spread
 * over the servers that take viewers. Each Setup keeps the fanout result, what the cache fetched
 * from the origin, the machine's network loss while frames streamed, and the load average before
 * and after. print() turns the setups into two tables and goal lines that compare every cached
 * setup with the lone relay's p99 and with the one-edge origin egress. RunAudience returns how
 * many setups ended with an error.
 */
#include "Audience.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "Report.h"
#include "Scenarios.h"
#include "Sources.h"
#include "Tier.h"

namespace orv::bench {
namespace {

// One process takes at most this many viewers, well under the 20,000 open
// files a process may hold here.
constexpr std::size_t kViewersPerGenerator = 15000;

// The first three fields of /proc/loadavg (the 1, 5 and 15 minute averages), or "unknown" when the
// file gives nothing.
std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

// Shown beside the backlog drop counts so the reader knows the queue length behind them; "unknown"
// when unreadable.
std::string NetdevMaxBacklog()
{
    std::ifstream in("/proc/sys/net/core/netdev_max_backlog");
    std::string value;
    in >> value;
    return value.empty() ? "unknown" : value;
}

// A comma goes before each digit that has a multiple of three digits after it: 1234567 has 7
// digits, so commas come before indices 1 and 4, giving 1,234,567.
std::string Thousands(std::uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// One setup measured: the single relay (no cache) or E edges behind a cache.
struct Setup {
    // Doubles as the setup's kind: print() and generatorBound() treat an empty cache as the
    // reference relay.
    std::string cache; // empty: one relay alone
    int edges = 0;
    std::size_t viewers = 0;
    std::size_t generators = 0;
    FanoutResult r;
    // Set only behind a cache, as the difference of the tier's upstream totals over the streaming
    // phase.
    std::optional<UpstreamTotals> fetched;
    NetLoss loss; // the whole machine's, while the frames streamed
    // Any text here counts the setup as failed in run() and in the final line of print().
    std::string error;
    std::string loadBefore, loadAfter;

    // For example "one relay", or a cache name followed by ", 1 edge" or ", 4 edges".
    std::string name() const
    {
        return cache.empty() ? "one relay" : cache + ", " + std::to_string(edges) + (edges == 1 ? " edge" : " edges");
    }
};

class Audience {
public:
    // perEdge_ is rounded up, so the edges together cover everyone: 50,000 viewers over 3 edges
    // gives 16,667 each. perSource_ falls back to a default derived from the kernel's port range
    // when none is configured.
    explicit Audience(const AudienceConfig& c) : c_(c)
    {
        perEdge_ = (c_.viewers + static_cast<std::size_t>(c_.edges) - 1) / static_cast<std::size_t>(c_.edges);
        const KernelLimits kernel = ReadKernelLimits();
        perSource_ = c_.perSource > 0 ? c_.perSource : DefaultViewersPerSource(kernel.ports);
    }

    int run()
    {
        std::cerr << "edge_fanout: edges50k: " << c_.viewers << " viewers over " << c_.edges << " edges ("
                  << perEdge_ << " each), " << perSource_ << " viewers a source address; load average "
                  << LoadAverage() << "\n";
        // Only a warning; the run goes on with the edges as configured.
        if (FilesNeeded(perEdge_) > 20000)
            std::cerr << "edge_fanout: edges50k: " << perEdge_
                      << " viewers an edge come near a process's open-file limit here (20,000); use more edges\n";
        // The reference runs first, so reference() finds it at setups_.front().
        setups_.push_back(single());
        // A stop request ends the loop between setups; the setups already measured are still
        // printed.
        for (std::size_t k = 0; k < c_.caches.size() && !EventLoop::stopRequested(); ++k) {
            std::vector<int> counts{1};
            if (c_.edges > 1)
                counts.push_back(c_.edges);
            for (int edges : counts) {
                if (EventLoop::stopRequested())
                    break;
                Setup s = behind(k, edges);
                // A port taken between its choice and a server's bind: the setup again.
                for (int again = 0; again < 5 && s.error.find("already in use") != std::string::npos; ++again)
                    s = behind(k, edges);
                // A setup that still fails after five retries is kept with its error and counted
                // below.
                setups_.push_back(std::move(s));
            }
        }
        print();
        int failures = 0;
        for (const Setup& s : setups_)
            failures += s.error.empty() ? 0 : 1;
        // The process result is the count of failed setups, 0 when every one succeeded.
        return failures;
    }

private:
    // With a generator count configured, it is split over the servers, rounding up; otherwise each
    // server gets one generator per kViewersPerGenerator of an edge's viewers. Example: perEdge_
    // 16,667 and 3 servers gives (16,667 + 14,999) / 15,000 = 2 each, 6 in all. The result is
    // never under 2.
    FanoutOptions options(std::size_t viewers, int servers) const
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = c_.rate;
        o.frames = c_.frames;
        o.perSource = perSource_;
        // Always over processes of their own, so every setup is measured the
        // same way and each edge's viewers have theirs.
        const auto n = static_cast<std::size_t>(std::max(servers, 1));
        const std::size_t perServer = c_.generators > 0 ? (c_.generators + n - 1) / n
                                                        : (perEdge_ + kViewersPerGenerator - 1) / kViewersPerGenerator;
        o.generators = std::max<std::size_t>(2, perServer * n);
        return o;
    }

    // loadAfter is read before any error is logged. A result marked not ok without its own text is
    // reported as "failed".
    void finish(Setup& s)
    {
        s.loadAfter = LoadAverage();
        if (s.error.empty() && !s.r.ok)
            s.error = s.r.error.empty() ? "failed" : s.r.error;
        if (!s.error.empty())
            std::cerr << "edge_fanout: edges50k: " << s.name() << ": " << s.error << "\n";
    }

    // A single edge's share of the audience on one relay with the camera:
    // what the edges' viewers are measured against.
    Setup single()
    {
        Setup s;
        s.viewers = perEdge_;
        s.loadBefore = LoadAverage();
        std::cerr << "edge_fanout: edges50k: one relay, " << s.viewers << " viewers\n";
        std::string error;
        auto relay = RelayServer::Launch(c_.server, static_cast<int>(s.viewers + 16), error);
        if (!relay) {
            s.error = error;
        } else {
            FanoutOptions o = options(s.viewers, 1);
            s.generators = o.generators;
            NetLoss before;
            // Net counters are read when the frames start, not at launch, so losses while viewers
            // connect stay out of the numbers.
            o.onStreaming = [&] { before = ReadNetLoss(); };
            s.r = RunFanout(*relay, o);
            s.loss = ReadNetLoss() - before;
        }
        finish(s);
        return s;
    }

    Setup behind(std::size_t cache, int edges)
    {
        Setup s;
        s.cache = c_.caches[cache];
        // With 50,000 viewers over 3 edges of 16,667, the 3-edge setup takes all 50,000, and the
        // 1-edge setup takes 16,667, the same load the reference relay had.
        s.edges = edges;
        // The whole audience over every edge (shares differ by one at most); one edge's share over fewer.
        s.viewers = edges == c_.edges ? c_.viewers : perEdge_ * static_cast<std::size_t>(edges);
        s.loadBefore = LoadAverage();
        std::cerr << "edge_fanout: edges50k: " << s.name() << ", " << s.viewers << " viewers\n";
        TierOptions t;
        t.server = c_.server;
        t.cache = s.cache;
        t.cacheBinary = c_.cacheBinaries[cache];
        t.cacheConfig = c_.cacheConfigs[cache];
        t.edges = edges;
        // Always one edge's share, even in the full setup, where the last edge may get fewer.
        t.viewersPerEdge = perEdge_;
        auto tier = EdgeTier::Launch(t, s.error);
        if (!tier) {
            finish(s);
            return s;
        }
        FanoutOptions o = options(s.viewers, edges);
        // Viewers connect to the edges, while the camera's frames go to the origin passed to
        // RunFanout below.
        o.viewerServers = tier->edges();
        o.anyOrder = true; // an edge hands on what it fetched as it comes
        s.generators = o.generators;
        // What the origin sent while the frames streamed, not the edges' polls while the viewers connected.
        UpstreamTotals before;
        NetLoss lossBefore;
        // The snapshot is taken when streaming starts, so the polls that edges made while viewers
        // connected are left out of fetched.
        o.onStreaming = [&] {
            before = tier->upstream();
            lossBefore = ReadNetLoss();
        };
        s.r = RunFanout(tier->origin(), o);
        s.loss = ReadNetLoss() - lossBefore;
        s.fetched = tier->upstream() - before;
        if (!s.r.ok)
            s.r.error += tier->endedEdges();
        finish(s);
        return s;
    }

    // Only a first setup without a cache counts as the reference; otherwise nullptr, and every
    // comparison with it becomes NaN.
    const Setup* reference() const
    {
        return setups_.empty() || !setups_.front().cache.empty() ? nullptr : &setups_.front();
    }

    // Bytes the origin sent a second of broadcast: behind a cache, what the
    // cache fetched from it (headers and broadcast.json included); alone,
    // the frame bytes its viewers got.
    double egressPerSecond(const Setup& s) const
    {
        // NaN for a failed run, so any ratio built on it is not finite and its goal shows "-".
        if (!s.r.ok)
            return std::nan("");
        const auto bytes = s.fetched ? s.fetched->bytes : s.r.deliveredBytes;
        // The broadcast lasts frames / rate seconds: 300 frames at 10/s divide the bytes by 30.
        return static_cast<double>(bytes) / (c_.frames / c_.rate);
    }

    void print()
    {
        const Setup* single = reference();
        // NaN when the reference is missing or failed, which makes every "over one relay"
        // difference NaN.
        const double singleP99 = single && single->r.ok ? single->r.latency.p99Ms : std::nan("");
        std::cout << "\nedges50k: " << Thousands(c_.viewers) << " viewers over " << c_.edges << " edges of "
                  << Thousands(perEdge_) << ", " << c_.frames << " frames of " << c_.frameBytes << " B at "
                  << Fixed(c_.rate, 1) << "/s from a camera on the origin; every process (generators, origin, "
                  << "cache, edges) shares this machine's " << std::thread::hardware_concurrency() << " cores\n\n";
        std::vector<std::vector<std::string>> rows;
        for (const Setup& s : setups_) {
            const FanoutResult& r = s.r;
            const auto ms = [&](double v) { return r.ok ? Fixed(v, 1) : std::string("-"); };
            const double wall = r.streamSeconds;
            // Latency cells read "-" for a failed run. The "p99 over one relay's" cell is this
            // setup's p99 minus the reference's, shown only behind a cache.
            rows.push_back({
                s.name(),
                Thousands(s.viewers),
                Thousands(r.delivered) + "/" + Thousands(r.expected) + (r.bad ? " BAD" : ""),
                ms(r.latency.p50Ms) + " / " + ms(r.latency.p99Ms) + " / " + ms(r.latency.maxMs),
                ms(r.firstFrameP99Ms) + " / " + ms(r.laterLatency.p99Ms),
                s.cache.empty() || !r.ok ? "-" : Fixed(r.latency.p99Ms - singleP99, 1),
                Fixed(egressPerSecond(s) / 1e3, 1),
                s.fetched ? std::to_string(s.fetched->fragmentRequests) + " / " +
                                std::to_string(s.fetched->mostOfOneFragment) + " / " +
                                std::to_string(s.fetched->stateRequests)
                          : "-",
                r.server.known ? Fixed(r.server.cpuSeconds, 2) : "-",
                Fixed(r.registerSeconds, 1),
                std::to_string(s.generators) + ": " + Fixed(r.generatorCpu, 1) + " s, " +
                    (wall > 0 ? Fixed(100 * r.busiestGeneratorCpu / wall, 0) : std::string("-")) + "%",
                generatorBound(s),
                s.loss.known ? Thousands(s.loss.backlogDropped) + " / " + Thousands(s.loss.retransmitted) + " / " +
                                   Thousands(s.loss.timeouts)
                             : "-",
                s.loadBefore + " / " + s.loadAfter,
            });
        }
        PrintColumns(std::cout,
                     {"setup", "viewers", "frames delivered intact", "cut to viewer p50 / p99 / max ms",
                      "p99 of frame 1 / of the later ms",
                      "p99 over one relay's ms", "origin out KB/s", "origin fragments / most of one / polls",
                      "origin CPU s (alone: the relay's)", "register s", "generators: CPU, busiest % of wall", "generator the bound",
                      "machine: backlog drops / TCP resent / timeouts", "load average before / after"},
                     rows);

        std::cout << "\n(machine: what the kernel's per-CPU backlog dropped (net.core.netdev_max_backlog "
                  << NetdevMaxBacklog()
                  << "), the TCP segments sent again, and those sent after a retransmission timeout of 200 ms or more, "
                     "on the whole machine while the frames streamed)\n";

        // Each relay that had viewers: the single one, then every edge.
        std::cout << "\nper relay with viewers (CPU while the frames streamed; RSS with every viewer connected, before "
                     "the first frame):\n\n";
        rows.clear();
        for (const Setup& s : setups_)
            for (std::size_t e = 0; e < s.r.perServer.size(); ++e) {
                const ServerShare& p = s.r.perServer[e];
                const double wall = s.r.streamSeconds;
                const double viewerFrames = static_cast<double>(p.delivered);
                // The memory added by idle viewers, shared among them: 600 MiB against 100 MiB
                // before, with 16,000 viewers, is 500 MiB / 16,000, about 32 KiB each. This is NaN
                // when either value is missing.
                const double rssPerViewer =
                    p.rssIdleViewers > 0 && p.viewers > 0
                        ? (static_cast<double>(p.rssIdleViewers) - static_cast<double>(p.rssBeforeViewers)) /
                              static_cast<double>(p.viewers)
                        : std::nan("");
                // CPU per viewer-frame is the relay's CPU seconds times 10^6 over the frames it
                // delivered, shown in microseconds.
                rows.push_back({
                    s.name(),
                    s.cache.empty() ? "-" : std::to_string(e + 1),
                    Thousands(p.viewers),
                    Thousands(p.delivered) + "/" + Thousands(p.expected) + (p.bad ? " BAD" : ""),
                    s.r.ok ? Fixed(p.latency.p50Ms, 1) + " / " + Fixed(p.latency.p99Ms, 1) : "-",
                    p.cpu.known ? Fixed(p.cpu.cpuSeconds, 2) : "-",
                    p.cpu.known && wall > 0 ? Fixed(100 * p.cpu.cpuSeconds / wall, 0) : "-",
                    p.cpu.known && viewerFrames > 0 ? Fixed(1e6 * p.cpu.cpuSeconds / viewerFrames, 2) : "-",
                    p.rssIdleViewers > 0 ? Fixed(static_cast<double>(p.rssIdleViewers) / (1 << 20), 1) : "-",
                    Fixed(rssPerViewer / 1024, 2),
                });
            }
        PrintColumns(std::cout,
                     {"setup", "edge", "viewers", "frames intact", "p50 / p99 ms", "CPU s", "CPU % of wall",
                      "CPU us a viewer-frame", "RSS MiB", "RSS KiB a viewer"},
                     rows);

        // The goals, as ratios: reported, never enforced.
        std::cout << "\n";
        // For each cache, most is its setup with the most edges and one its one-edge setup. When
        // only one edge is configured, both are the same setup and the egress goal is skipped.
        for (const std::string& cache : c_.caches) {
            const Setup* one = nullptr;
            const Setup* most = nullptr;
            for (const Setup& s : setups_)
                if (s.cache == cache) {
                    if (s.edges == 1)
                        one = &s;
                    if (!most || s.edges > most->edges)
                        most = &s;
                }
            if (!most)
                continue;
            const std::string what = "goal (" + cache + ", " + Thousands(most->viewers) + " viewers over " +
                                     std::to_string(most->edges) + " edges): ";
            std::cout << what << "every frame intact at every viewer: "
                      << (most->r.ok ? "met" : "missed (" + most->error + ")") << "\n";
            const double p99 = most->r.ok ? most->r.latency.p99Ms : std::nan("");
            // NaN when either this setup or the reference failed, and the goal then prints "-"
            // instead of met or missed.
            const double over = p99 - singleP99;
            const bool known = std::isfinite(over);
            // The ratio compares p99 with the reference's p99 plus 1000 ms, so a value at or below
            // 1 is the same test as over <= 1000.
            std::cout << what << "p99 from the camera's send to the viewer at most 1 s above one relay's with "
                      << Thousands(perEdge_) << " viewers: " << Fixed(p99, 1) << " against " << Fixed(singleP99, 1)
                      << " ms, " << (known && over >= 0 ? "+" : "") << Fixed(over, 1) << " ms; ratio "
                      << Ratio(p99, singleP99 + 1000) << " of one relay's p99 + 1 s, "
                      << (known ? (over <= 1000 ? "met" : "missed") : "-") << "\n";
            if (one && one != most) {
                // Egress with all edges over egress with one: 1.1 or less meets the goal.
                const double ratio = egressPerSecond(*most) / egressPerSecond(*one);
                std::cout << what << "origin egress at most 1.1x that with one edge: " << Fixed(egressPerSecond(*most) / 1e3, 1)
                          << " against " << Fixed(egressPerSecond(*one) / 1e3, 1) << " KB/s, ratio " << Fixed(ratio, 2)
                          << ", " << (std::isfinite(ratio) ? (ratio <= 1.1 ? "met" : "missed") : "-") << "\n";
            }
        }
        bool all = true;
        for (const Setup& s : setups_)
            all = all && s.error.empty();
        std::cout << (all ? "every viewer got every frame intact" : "some setups FAILED") << "\n";
    }

    // Whether the generators, not the relays, set the pace: the busiest
    // process against the wall, its rounds against the frame interval.
    std::string generatorBound(const Setup& s) const
    {
        const FanoutResult& r = s.r;
        // Written as !(x > 0) so a NaN duration is rejected as well as zero.
        if (!r.ok || !(r.streamSeconds > 0))
            return "-";
        double busiestServer = 0;
        for (const ServerShare& p : r.perServer)
            busiestServer = std::max(busiestServer, p.cpu.cpuSeconds);
        // Behind a cache the edges get each frame at different times, so a
        // round's spread says nothing of the generators: only their CPU does.
        const GeneratorLoad g = JudgeGenerator(r.busiestGeneratorCpu, busiestServer, r.streamSeconds,
                                               s.cache.empty() ? r.roundRead.p99Ms : 0, r.frameIntervalMs);
        return g.bound ? "yes" : "no";
    }

    // A copy, so the caller's config need not outlive the Audience.
    AudienceConfig c_;
    std::size_t perEdge_ = 0;
    std::size_t perSource_ = 0;
    std::vector<Setup> setups_;
};

} // namespace

// The Audience lives only for this call, so its setups are gone once the failure count is
// returned.
int RunAudience(const AudienceConfig& config)
{
    return Audience(config).run();
}

} // namespace orv::bench
