// edge_fanout: one origin relay, nginx or Varnish as the cache, 1 to 8 edge
// relays that follow the origin through it, and TCP viewers on every edge. Prints what
// the origin sends and spends as the audience grows, and the latency of an
// edge's viewer beside that of a viewer of the origin itself. See --help.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Audience.h"
#include "Nginx.h"
#include "Report.h"
#include "Scenarios.h"
#include "Tier.h"
#include "Varnish.h"

using namespace orv::bench;

namespace {

constexpr const char* kUsage =
    R"(usage: edge_fanout --server OrvantaS [options]

One origin relay with a camera, a cache in front of it (nginx, then Varnish),
and E edge relays (OrvantaS --upstream) reading through the cache, with V
viewers on each edge; every viewer checks that it gets every frame intact. For
each cache and E: the origin's bytes out a second of broadcast and its requests
(the cache's log of what it fetched from the origin), the origin's CPU, and the
viewers' latency from the camera's send, beside a run of V viewers on the
origin alone: the difference is what the cache hop adds.

Runs (--scenario, comma-separated; default growth):
  growth      the above, for each cache and E in --edges
  edges50k    a whole audience on this machine: N viewers (50,000) spread evenly over E edge
              relays (3) behind each cache, and over generator processes of their own (one an
              edge for every 15,000 of its viewers) and loopback source addresses; first one
              relay alone with one edge's share (N/E viewers, the same frames) as the
              reference, then each cache with 1 edge and with E: every frame at every viewer,
              p50/p99 from the camera's send per edge and over all, the origin's egress with
              1 edge and with E, each relay's CPU and RSS, the generators' CPU and load average.
              At 50,000 about 3 minutes on a 2-core machine (allow up to 20 when loaded)

Options (defaults in brackets):
  --edges LIST [1,2,4,8]        --viewers-per-edge V [50]
  --frame-size BYTES [4096]     --rate FRAMES/S [4]     --frames C [48]
  --caches LIST [nginx,varnish] --nginx PATH [from PATH]   --varnishd PATH [/usr/sbin]
  --cache-config FILE [the shipped nginx config]   --vcl FILE [the shipped VCL]
  --smoke                       growth at tiny sizes (1,2 edges, 3 viewers, 8 frames of 1 KiB)
  --edges50k-viewers N [50000]  --edges50k-edges E [3]     --edges50k-frames C [10]
  --edges50k-frame-size BYTES [5000]   --edges50k-rate FRAMES/S [1]
  --generators G [1 an edge per 15,000 of its viewers]   --viewers-per-source N [5000]
  --report                      exit 0 whenever the table is printed (make bench)
Exit status 0 when every viewer got every frame intact, 77 without any of the
caches; the goals are reported, never enforced.
)";

// The exit status of a run without a cache, which ctest reads as skipped.
constexpr int kSkipped = 77;

// The settings of both runs: growth reads the top-level fields, and edges50k reads audience, into
// which Bench::run copies the server and the cache paths. The cache config and VCL defaults come
// from build-time macros.
struct Config {
    std::string server;
    std::string nginx;
    std::string varnishd;
    std::string cacheConfig = ORVANTA_NGINX_CONF;
    std::string vcl = ORVANTA_VARNISH_VCL;
    std::vector<std::string> caches{"nginx", "varnish"};
    std::vector<int> edges{1, 2, 4, 8};
    std::size_t viewersPerEdge = 50;
    std::size_t frameBytes = 4096;
    double rate = 4;
    std::int32_t frames = 48;
    bool report = false;
    std::vector<std::string> scenarios{"growth"};
    AudienceConfig audience;
};

void OnSignal(int)
{
    // Only asks the event loop to stop; Bench::run checks stopRequested between rows and then
    // returns 1.
    EventLoop::requestStop();
}

// Flags without a value take effect at once, but every "--key value" pair is collected into a map
// and applied after all arguments are read. So the last of duplicate options wins, and a value
// option beats --smoke in either order: "--edges 3 --smoke" runs 3 edges with smoke's other sizes.
std::optional<Config> ParseArgs(int argc, char** argv)
{
    Config c;
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (arg == "--report") {
            c.report = true;
            continue;
        }
        if (arg == "--smoke") {
            c.edges = {1, 2};
            c.viewersPerEdge = 3;
            c.frameBytes = 1024;
            c.frames = 8;
            continue;
        }
        // Any other argument must start with "--" and be followed by a value; a trailing option
        // without one is rejected.
        if (!arg.starts_with("--") || i + 1 >= argc) {
            std::cerr << "edge_fanout: unexpected argument " << arg << "\n" << kUsage;
            return std::nullopt;
        }
        values[arg.substr(2)] = argv[++i];
    }
    // stoi, stoull, stol and stod throw on text that is not a number or is out of range, and this
    // catch turns all of them into one message.
    try {
        for (const auto& [key, value] : values) {
            if (key == "server")
                c.server = value;
            else if (key == "nginx")
                c.nginx = value;
            else if (key == "cache-config")
                c.cacheConfig = value;
            else if (key == "varnishd")
                c.varnishd = value;
            else if (key == "vcl")
                c.vcl = value;
            else if (key == "caches") {
                c.caches.clear();
                std::stringstream list(value);
                for (std::string e; std::getline(list, e, ',');)
                    c.caches.push_back(e);
            }
            else if (key == "edges") {
                c.edges.clear();
                std::stringstream list(value);
                for (std::string e; std::getline(list, e, ',');)
                    c.edges.push_back(std::stoi(e));
            } else if (key == "viewers-per-edge")
                c.viewersPerEdge = static_cast<std::size_t>(std::stoull(value));
            else if (key == "frame-size")
                c.frameBytes = static_cast<std::size_t>(std::stoull(value));
            else if (key == "rate")
                c.rate = std::stod(value);
            else if (key == "frames")
                c.frames = static_cast<std::int32_t>(std::stol(value));
            else if (key == "scenario") {
                c.scenarios.clear();
                std::stringstream list(value);
                for (std::string e; std::getline(list, e, ',');)
                    c.scenarios.push_back(e);
            } else if (key == "edges50k-viewers")
                c.audience.viewers = static_cast<std::size_t>(std::stoull(value));
            else if (key == "edges50k-edges")
                c.audience.edges = std::stoi(value);
            else if (key == "edges50k-frames")
                c.audience.frames = static_cast<std::int32_t>(std::stol(value));
            else if (key == "edges50k-frame-size")
                c.audience.frameBytes = static_cast<std::size_t>(std::stoull(value));
            else if (key == "edges50k-rate")
                c.audience.rate = std::stod(value);
            else if (key == "generators")
                c.audience.generators = static_cast<std::size_t>(std::stoull(value));
            else if (key == "viewers-per-source")
                c.audience.perSource = static_cast<std::size_t>(std::stoull(value));
            else {
                std::cerr << "edge_fanout: unknown option --" << key << "\n" << kUsage;
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        std::cerr << "edge_fanout: a number was expected\n";
        return std::nullopt;
    }
    if (c.server.empty()) {
        std::cerr << "edge_fanout: give --server\n" << kUsage;
        return std::nullopt;
    }
    // A cache path left unset is looked up; an empty result is not an error here, since run skips
    // a cache that is not installed.
    if (c.nginx.empty())
        c.nginx = FindNginx();
    if (c.varnishd.empty())
        c.varnishd = FindVarnishd();
    for (const std::string& cache : c.caches)
        if (cache != "nginx" && cache != "varnish") {
            std::cerr << "edge_fanout: the caches are nginx and varnish, not " << cache << "\n";
            return std::nullopt;
        }
    for (const std::string& scenario : c.scenarios)
        if (scenario != "growth" && scenario != "edges50k") {
            std::cerr << "edge_fanout: the runs are growth and edges50k, not " << scenario << "\n";
            return std::nullopt;
        }
    // The edges50k settings are checked even when only growth runs, so a bad edges50k option fails
    // every run.
    const AudienceConfig& a = c.audience;
    if (a.edges < 1 || a.viewers < static_cast<std::size_t>(a.edges) || a.frameBytes < 64 || !(a.rate > 0) ||
        a.frames < 1) {
        std::cerr << "edge_fanout: edges50k needs an edge, a viewer an edge, frames of 64 bytes, a rate above 0\n";
        return std::nullopt;
    }
    if (c.edges.empty() || std::any_of(c.edges.begin(), c.edges.end(), [](int e) { return e < 1; }) ||
        c.viewersPerEdge < 1 || c.frameBytes < 64 || !(c.rate > 0) || c.frames < 1) {
        std::cerr << "edge_fanout: edges and viewers start at 1, frames at 64 bytes, the rate above 0\n";
        return std::nullopt;
    }
    return c;
}

// One setup measured: E edges (0: the viewers on the origin itself).
struct Measured {
    // Empty, with edges 0, for the origin-alone row, which print labels by its edge count.
    std::string cache; // empty: the origin alone
    int edges = 0;
    std::size_t viewers = 0;
    FanoutResult fanout;
    // Set for every run behind a cache, nginx or Varnish, and empty for the origin alone;
    // egressPerSecond uses it to pick fetched bytes over delivered bytes.
    std::optional<UpstreamTotals> fetched; // through nginx
    // A setup error; finish fills it from the fanout's error when the setup itself came up.
    std::string error;
};

class Bench {
public:
    explicit Bench(Config config) : c_(std::move(config)) {}

    int run()
    {
        std::cerr << "edge_fanout: open-files limit " << RaiseFileLimit() << "\n";
        std::vector<std::string> caches;
        for (const std::string& cache : c_.caches) {
            // A cache whose binary was neither given nor found is skipped with a message rather
            // than failing the run.
            if ((cache == "nginx" ? c_.nginx : c_.varnishd).empty())
                std::cerr << "edge_fanout: " << cache << " is not installed (make deps installs it)\n";
            else
                caches.push_back(cache);
        }
        // With no cache installed the exit is 77, which ctest reads as skipped, or 0 with
        // --report.
        if (caches.empty())
            return c_.report ? 0 : kSkipped;
        const bool growth = std::find(c_.scenarios.begin(), c_.scenarios.end(), "growth") != c_.scenarios.end();
        if (growth) {
            // The origin-alone row goes first, because print takes its baseline latencies from
            // results_.front().
            results_.push_back(single());
            for (const std::string& cache : caches)
                for (int edges : c_.edges) {
                    // A stop breaks only the inner loop, but each later cache's loop breaks at
                    // once too, so the table still prints with the rows measured so far.
                    if (EventLoop::stopRequested())
                        break;
                    // A port taken between its choice and the relay's bind: the row again.
                    Measured m = behindCache(cache, edges);
                    // Up to ten reruns; finish had already counted each failed attempt, so that
                    // count is taken back before trying again.
                    for (int again = 0; again < 10 && m.error.find("already in use") != std::string::npos; ++again) {
                        --failures_;
                        m = behindCache(cache, edges);
                    }
                    results_.push_back(std::move(m));
                }
            print();
        }
        if (std::find(c_.scenarios.begin(), c_.scenarios.end(), "edges50k") != c_.scenarios.end() &&
            !EventLoop::stopRequested()) {
            AudienceConfig a = c_.audience;
            a.server = c_.server;
            // Varnish first: the cache recommended, and the one whose figures the capacity plan uses.
            std::stable_sort(caches.begin(), caches.end(),
                             [](const std::string& x, const std::string& y) { return x == "varnish" && y != "varnish"; });
            for (const std::string& cache : caches) {
                a.caches.push_back(cache);
                a.cacheBinaries.push_back(cache == "nginx" ? c_.nginx : c_.varnishd);
                a.cacheConfigs.push_back(cache == "nginx" ? c_.cacheConfig : c_.vcl);
            }
            // RunAudience returns the number of its failed setups, which are added to the growth
            // failures.
            failures_ += RunAudience(a);
        }
        if (EventLoop::stopRequested())
            return 1;
        // A stop exits 1 even with --report; otherwise --report turns any failures into 0.
        return failures_ == 0 || c_.report ? 0 : 1;
    }

private:
    // Only the viewer count differs between setups; frame size, rate and frame count are those of
    // the growth run.
    FanoutOptions options(std::size_t viewers) const
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = c_.rate;
        o.frames = c_.frames;
        return o;
    }

    void finish(Measured& m, const std::string& what)
    {
        // A setup error takes precedence over the fanout's own error.
        if (m.error.empty() && !m.fanout.ok)
            m.error = m.fanout.error;
        if (!m.error.empty()) {
            ++failures_;
            std::cerr << "edge_fanout: " << what << ": " << m.error << "\n";
        }
    }

    // The viewers on the origin relay itself, over TCP: the latency without the cache hop.
    Measured single()
    {
        Measured m;
        m.viewers = c_.viewersPerEdge;
        std::cerr << "edge_fanout: the origin alone, " << m.viewers << " viewers\n";
        std::string error;
        auto origin = RelayServer::Launch(c_.server, static_cast<int>(m.viewers + 16), error);
        if (!origin)
            m.error = error;
        else
            m.fanout = RunFanout(*origin, options(m.viewers));
        finish(m, "origin alone");
        return m;
    }

    Measured behindCache(const std::string& kind, int edges)
    {
        Measured m;
        m.cache = kind;
        m.edges = edges;
        // Viewers grow with the edges: 50 an edge and 4 edges give 200.
        m.viewers = c_.viewersPerEdge * static_cast<std::size_t>(edges);
        std::cerr << "edge_fanout: " << edges << " edges behind " << kind << ", " << m.viewers << " viewers\n";
        TierOptions t;
        t.server = c_.server;
        t.cache = kind;
        t.cacheBinary = kind == "nginx" ? c_.nginx : c_.varnishd;
        t.cacheConfig = kind == "nginx" ? c_.cacheConfig : c_.vcl;
        t.edges = edges;
        t.viewersPerEdge = c_.viewersPerEdge;
        auto tier = EdgeTier::Launch(t, m.error);
        if (!tier) {
            finish(m, kind);
            return m;
        }
        FanoutOptions o = options(m.viewers);
        o.anyOrder = true;
        // The viewers connect to the edges, whose pointers stay valid because tier lives until
        // this method returns.
        o.viewerServers = tier->edges();
        // Only what the origin sent while the frames streamed: not the edges'
        // polls while the viewers connected.
        UpstreamTotals before;
        // If onStreaming is never called, before stays all zeros, and the difference below is the
        // whole log.
        o.onStreaming = [&] { before = tier->upstream(); };
        m.fanout = RunFanout(tier->origin(), o);
        // Taken even when the fanout failed, so a failed row still shows what was fetched.
        m.fetched = tier->upstream() - before;
        std::cerr << "edge_fanout: fetched most from the origin: " << m.fetched->mostAsked << " ("
                  << m.fetched->mostOfOneFragment << " times)\n";
        if (!m.fanout.ok)
            m.fanout.error += tier->endedEdges();
        finish(m, std::to_string(edges) + " edges behind " + kind);
        return m;
    }

    // The origin's bytes out a second of broadcast (the frames' send times
    // span frames/rate seconds): behind the cache, every byte nginx fetched
    // from it, headers and broadcast.json polls included; alone, the frame
    // bytes its own viewers got.
    double egressPerSecond(const Measured& m) const
    {
        // A failed run gives NaN rather than a figure.
        if (!m.fanout.ok)
            return std::nan("");
        const auto bytes = m.fetched ? m.fetched->bytes : m.fanout.deliveredBytes;
        // 48 frames at 4 a second span 12 s, so 120,000 bytes fetched give 10,000 B/s, shown in
        // the table as 10.0 KB/s.
        return static_cast<double>(bytes) / (c_.frames / c_.rate);
    }

    void print()
    {
        // If the origin-alone run failed, both baselines are NaN, and so is every added latency
        // derived from them.
        const double single50 = results_.front().fanout.ok ? results_.front().fanout.latency.p50Ms : std::nan("");
        const double single99 = results_.front().fanout.ok ? results_.front().fanout.latency.p99Ms : std::nan("");
        std::vector<std::vector<std::string>> rows;
        for (const Measured& m : results_) {
            const FanoutResult& r = m.fanout;
            // The latencies of a failed row print as "-".
            const auto latency = [&](double ms) { return r.ok ? Fixed(ms, 1) : std::string("-"); };
            std::vector<std::string> row{
                m.edges == 0 ? "origin alone" : m.cache,
                m.edges == 0 ? "-" : std::to_string(m.edges),
                std::to_string(m.viewers),
                std::to_string(r.delivered) + "/" + std::to_string(r.expected) + (r.bad ? " BAD" : ""),
                Fixed(egressPerSecond(m) / 1e3, 1),
                m.fetched ? std::to_string(m.fetched->fragmentRequests) + " / " +
                                std::to_string(m.fetched->mostOfOneFragment) + " / " +
                                std::to_string(m.fetched->stateRequests)
                          : "-",
                m.fetched ? Fixed(static_cast<double>(m.fetched->bytes) / 1e3, 1) : "-",
                r.ok && r.server.known ? Fixed(r.server.cpuSeconds, 2) : "-",
                latency(r.latency.p50Ms),
                latency(r.latency.p99Ms),
                m.edges == 0 || !r.ok ? "" : Fixed(r.latency.p50Ms - single50, 1) + " / " + Fixed(r.latency.p99Ms - single99, 1),
            };
            rows.push_back(row);
        }
        std::cout << "\nedge fan-out: " << c_.frames << " frames of " << c_.frameBytes << " B at " << Fixed(c_.rate, 1)
                  << "/s from a camera on the origin; " << c_.viewersPerEdge << " TCP viewers a relay\n\n";
        PrintColumns(std::cout,
                     {"cache", "edges", "viewers", "frames delivered intact", "origin out KB/s", "origin fragments / most of one / polls",
                      "fetched KB", "origin CPU s", "latency p50 ms", "p99 ms", "added by the cache hop p50 / p99 ms"},
                     rows);

        // The goals: the origin's egress stays flat while the audience grows,
        // and the cache hop stays short.
        std::cout << "\n";
        double bestP50 = std::nan("");
        double bestP99 = std::nan("");
        std::string best;
        // Goes over the requested caches, including any skipped as not installed; those have no
        // rows, and the any check passes over them.
        for (const std::string& kind : c_.caches) {
            const Measured* one = nullptr;
            const Measured* most = nullptr;
            // The worst added latencies start at 0, so a cache hop that comes out faster than the
            // origin alone reports 0 rather than a negative figure.
            double worstRatio = 0;
            double worstP50 = 0;
            double worstP99 = 0;
            bool known = true;
            bool any = false;
            for (const Measured& m : results_) {
                if (m.cache != kind)
                    continue;
                any = true;
                // known stays true only when every row of this cache succeeded.
                known = known && m.fanout.ok;
                if (m.fanout.ok) {
                    worstP50 = std::max(worstP50, m.fanout.latency.p50Ms - single50);
                    worstP99 = std::max(worstP99, m.fanout.latency.p99Ms - single99);
                }
                if (m.edges == 1)
                    one = &m;
                // most is the row with the largest edge count; on a tie the first such row is
                // kept.
                if (!most || m.edges > most->edges)
                    most = &m;
            }
            if (!any)
                continue;
            // The egress goal needs both a one-edge row and a larger one, so with --edges 4 alone
            // it is not printed.
            if (one && most && most != one) {
                for (const Measured& m : results_)
                    if (m.cache == kind && m.edges > 1)
                        worstRatio = std::max(worstRatio, egressPerSecond(m) / egressPerSecond(*one));
                // 8 edges of 50 viewers over 1 edge of 50 gives 8x.
                const double growth = static_cast<double>(most->viewers) / static_cast<double>(one->viewers);
                const bool ratioKnown = std::isfinite(worstRatio);
                std::cout << "goal (" << kind << "): origin egress within 1.1x of the one-edge figure while viewers grow "
                          << Fixed(growth, 0) << "x: largest ratio " << (ratioKnown ? Fixed(worstRatio, 2) : "-") << ", "
                          << (ratioKnown && worstRatio <= 1.1 ? "met" : "missed") << "\n";
            }
            if (kind == "nginx")
                std::cout << "goal (nginx): the cache hop adds at most 600 ms at p99: worst "
                          << (known ? Fixed(worstP99, 1) : "-") << " ms, " << (known && worstP99 <= 600 ? "met" : "missed")
                          << "\n";
            // Among caches whose rows all succeeded, the one with the smallest worst p99 wins; a
            // tie keeps the earlier cache in --caches.
            if (known && (best.empty() || worstP99 < bestP99)) {
                best = kind;
                bestP50 = worstP50;
                bestP99 = worstP99;
            }
        }
        if (!best.empty())
            std::cout << "goal (the better cache, " << best << "): the cache hop adds at most 50 ms at the median and 250 ms at p99: worst "
                      << Fixed(bestP50, 1) << " / " << Fixed(bestP99, 1) << " ms, "
                      << (bestP50 <= 50 && bestP99 <= 250 ? "met" : "missed") << "\n";
        // At this point failures_ counts only the growth rows, since edges50k runs after the table
        // is printed.
        std::cout << (failures_ == 0 ? "every viewer got every frame intact" : "some runs FAILED") << "\n";
    }

    Config c_;
    std::vector<Measured> results_;
    int failures_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // The viewers of a spread run, in processes of their own (this program again).
    if (const auto status = GeneratorMain(argc, argv, "edge_fanout"))
        return *status;
    auto config = ParseArgs(argc, argv);
    // Bad arguments exit 2, apart from 77 for a skipped run and 1 for failures.
    if (!config)
        return 2;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Ignoring SIGPIPE makes a write to a connection the peer has closed fail with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Bench(std::move(*config)).run();
    } catch (const std::exception& e) {
        std::cerr << "edge_fanout: " << e.what() << "\n";
        return 1;
    }
}
