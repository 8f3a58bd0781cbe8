// edge_fanout: one origin relay, nginx as the cache, 1 to 8 edge relays that
// follow the origin through it, and TCP viewers on every edge. Prints what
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

#include "Nginx.h"
#include "Report.h"
#include "Scenarios.h"

using namespace orv::bench;

namespace {

constexpr const char* kUsage =
    R"(usage: edge_fanout --server OrvantaS [options]

One origin relay with a camera, nginx in front of it, and E edge relays
(OrvantaS --upstream) reading through nginx, with V viewers on each edge; every
viewer checks that it gets every frame intact. For each E: the origin's bytes
out a second of broadcast and its requests (nginx's log of what it fetched from
the origin), the origin's CPU, and the viewers' latency from the camera's send,
beside a run of V viewers on the origin alone.

Options (defaults in brackets):
  --edges LIST [1,2,4,8]        --viewers-per-edge V [50]
  --frame-size BYTES [4096]     --rate FRAMES/S [4]     --frames C [48]
  --nginx PATH [from PATH]      --cache-config FILE [the shipped nginx config]
  --smoke                       tiny sizes (1,2 edges, 3 viewers, 8 frames of 1 KiB)
  --report                      exit 0 whenever the table is printed (make bench)
Exit status 0 when every viewer got every frame intact, 77 without nginx; the goal
is reported, never enforced.
)";

// The exit status of a run without nginx, which ctest reads as skipped.
constexpr int kSkipped = 77;

struct Config {
    std::string server;
    std::string nginx;
    std::string cacheConfig = ORVANTA_NGINX_CONF;
    std::vector<int> edges{1, 2, 4, 8};
    std::size_t viewersPerEdge = 50;
    std::size_t frameBytes = 4096;
    double rate = 4;
    std::int32_t frames = 48;
    bool report = false;
};

void OnSignal(int)
{
    EventLoop::requestStop();
}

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
        if (!arg.starts_with("--") || i + 1 >= argc) {
            std::cerr << "edge_fanout: unexpected argument " << arg << "\n" << kUsage;
            return std::nullopt;
        }
        values[arg.substr(2)] = argv[++i];
    }
    try {
        for (const auto& [key, value] : values) {
            if (key == "server")
                c.server = value;
            else if (key == "nginx")
                c.nginx = value;
            else if (key == "cache-config")
                c.cacheConfig = value;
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
    if (c.nginx.empty())
        c.nginx = FindNginx();
    if (c.edges.empty() || std::any_of(c.edges.begin(), c.edges.end(), [](int e) { return e < 1; }) ||
        c.viewersPerEdge < 1 || c.frameBytes < 64 || !(c.rate > 0) || c.frames < 1) {
        std::cerr << "edge_fanout: edges and viewers start at 1, frames at 64 bytes, the rate above 0\n";
        return std::nullopt;
    }
    return c;
}

// One setup measured: E edges (0: the viewers on the origin itself).
struct Measured {
    int edges = 0;
    std::size_t viewers = 0;
    FanoutResult fanout;
    std::optional<UpstreamTotals> fetched; // through nginx
    std::string error;
};

class Bench {
public:
    explicit Bench(Config config) : c_(std::move(config)) {}

    int run()
    {
        std::cerr << "edge_fanout: open-files limit " << RaiseFileLimit() << "\n";
        if (c_.nginx.empty()) {
            std::cerr << "edge_fanout: nginx is not installed (make deps installs it)\n";
            return c_.report ? 0 : kSkipped;
        }
        results_.push_back(single());
        for (int edges : c_.edges) {
            if (EventLoop::stopRequested())
                break;
            results_.push_back(behindCache(edges));
        }
        print();
        if (EventLoop::stopRequested())
            return 1;
        return failures_ == 0 || c_.report ? 0 : 1;
    }

private:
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

    Measured behindCache(int edges)
    {
        Measured m;
        m.edges = edges;
        m.viewers = c_.viewersPerEdge * static_cast<std::size_t>(edges);
        std::cerr << "edge_fanout: " << edges << " edges behind nginx, " << m.viewers << " viewers\n";
        std::string error;
        auto origin = RelayServer::Launch(c_.server, 16, error, "HTTPPORT=AUTO\n");
        if (!origin) {
            m.error = error;
            finish(m, "origin");
            return m;
        }
        const std::uint16_t http = origin->httpPort();
        auto cache = NginxCache::Launch(c_.nginx, c_.cacheConfig, http, error);
        if (!cache) {
            m.error = error;
            finish(m, "nginx");
            return m;
        }
        std::vector<std::unique_ptr<RelayServer>> relays;
        FanoutOptions o = options(m.viewers);
        for (int e = 0; e < edges; ++e) {
            auto edge = RelayServer::Launch(c_.server, static_cast<int>(c_.viewersPerEdge + 16), error, "",
                                            {"--upstream", cache->url()});
            if (!edge) {
                m.error = "edge " + std::to_string(e + 1) + ": " + error;
                finish(m, "edges");
                return m;
            }
            o.viewerServers.push_back(edge.get());
            relays.push_back(std::move(edge));
        }
        // Only what the origin sent while the frames streamed: not the edges'
        // polls while the viewers connected.
        UpstreamTotals before;
        o.onStreaming = [&] { before = cache->upstream(); };
        m.fanout = RunFanout(*origin, o);
        m.fetched = cache->upstream() - before;
        if (!m.fanout.ok)
            for (std::size_t e = 0; e < relays.size(); ++e)
                if (!relays[e]->alive())
                    m.fanout.error += "; edge " + std::to_string(e + 1) + " ended: " + relays[e]->logTail();
        finish(m, std::to_string(edges) + " edges");
        return m;
    }

    // The origin's bytes out a second of broadcast (the frames' send times
    // span frames/rate seconds): behind the cache, every byte nginx fetched
    // from it, headers and broadcast.json polls included; alone, the frame
    // bytes its own viewers got.
    double egressPerSecond(const Measured& m) const
    {
        if (!m.fanout.ok)
            return std::nan("");
        const auto bytes = m.fetched ? m.fetched->bytes : m.fanout.deliveredBytes;
        return static_cast<double>(bytes) / (c_.frames / c_.rate);
    }

    void print()
    {
        const double single50 = results_.front().fanout.ok ? results_.front().fanout.latency.p50Ms : std::nan("");
        const double single99 = results_.front().fanout.ok ? results_.front().fanout.latency.p99Ms : std::nan("");
        std::vector<std::vector<std::string>> rows;
        for (const Measured& m : results_) {
            const FanoutResult& r = m.fanout;
            const auto latency = [&](double ms) { return r.ok ? Fixed(ms, 1) : std::string("-"); };
            std::vector<std::string> row{
                m.edges == 0 ? "origin alone" : std::to_string(m.edges),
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
                     {"edges", "viewers", "frames delivered intact", "origin out KB/s", "origin fragments / most of one / polls",
                      "fetched KB", "origin CPU s", "latency p50 ms", "p99 ms", "added by the cache hop p50 / p99 ms"},
                     rows);

        // The goal: the origin's egress stays flat while the audience grows.
        const Measured* one = nullptr;
        const Measured* most = nullptr;
        for (const Measured& m : results_) {
            if (m.edges == 1)
                one = &m;
            if (m.edges > 1 && (!most || m.edges > most->edges))
                most = &m;
        }
        std::cout << "\n";
        if (one && most) {
            double worst = 0;
            bool known = true;
            for (const Measured& m : results_)
                if (m.edges > 1) {
                    const double ratio = egressPerSecond(m) / egressPerSecond(*one);
                    known = known && std::isfinite(ratio);
                    worst = std::max(worst, ratio);
                }
            const double growth = static_cast<double>(most->viewers) / static_cast<double>(one->viewers);
            std::cout << "goal: origin egress within 1.1x of the one-edge figure while viewers grow "
                      << Fixed(growth, 0) << "x: largest ratio " << (known ? Fixed(worst, 2) : "-") << ", "
                      << (known && worst <= 1.1 ? "met" : "missed") << "\n";
        }
        std::cout << (failures_ == 0 ? "every viewer got every frame intact" : "some runs FAILED") << "\n";
    }

    Config c_;
    std::vector<Measured> results_;
    int failures_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    auto config = ParseArgs(argc, argv);
    if (!config)
        return 2;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Bench(std::move(*config)).run();
    } catch (const std::exception& e) {
        std::cerr << "edge_fanout: " << e.what() << "\n";
        return 1;
    }
}
