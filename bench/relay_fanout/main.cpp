// relay_fanout: the relay's fan-out benchmark, with Redis publish/subscribe and
// the loopback limit beside it in the same run. See --help.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "Report.h"
#include "Scenarios.h"

using namespace orv::bench;

namespace {

constexpr const char* kUsage =
    R"(usage: relay_fanout (--server OrvantaS | --connect PORT [--password P] [--pid PID]) [options]

Runs (--scenario, comma-separated; default all):
  latency     N viewers, frames at a fixed rate: delivery latency p50/p99/max
  scale       the same with many viewers: every frame to all, memory per idle viewer
  saturation  frames as fast as the server takes them: delivered bytes a second
  catchup     K viewers join a broadcast of F stored frames at once: time until all have 303
  smoke       all of the relay's runs at small sizes, no Redis: checks every frame arrives intact
  all         latency, scale, saturation, catchup, with Redis and the loopback limit

Options (defaults in brackets):
  --viewers N [500]            --frame-size BYTES [4096]     --rate FRAMES/S [1]   --frames C [10]
  --scale-viewers N [10000]    --scale-frames C [5]
  --saturation-frames C [1000] --window FRAMES [32]
  --joiners K [100]            --stored F [3600]             --stored-frame-size BYTES [2048]
  --loopback-mib MIB [2048]    --redis PATH [redis-server]   --no-redis
Exit status 0 when every run delivered every frame intact; targets are reported, never enforced.
)";

struct Config {
    std::string server;
    std::optional<int> connectPort;
    std::string password = std::string(kBenchPassword);
    pid_t pid = -1;
    std::string redis = "redis-server";
    bool useRedis = true;
    std::set<std::string> scenarios;
    std::size_t viewers = 500;
    std::size_t frameBytes = 4096;
    double rate = 1;
    std::int32_t frames = 10;
    std::size_t scaleViewers = 10000;
    std::int32_t scaleFrames = 5;
    std::int32_t saturationFrames = 1000;
    std::int32_t window = 32;
    std::size_t joiners = 100;
    std::int32_t stored = 3600;
    std::size_t storedFrameBytes = 2048;
    std::uint64_t loopbackMiB = 2048;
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
        if (arg == "--no-redis") {
            c.useRedis = false;
            continue;
        }
        if (!arg.starts_with("--") || i + 1 >= argc) {
            std::cerr << "relay_fanout: unexpected argument " << arg << "\n" << kUsage;
            return std::nullopt;
        }
        values[arg.substr(2)] = argv[++i];
    }
    try {
        for (const auto& [key, value] : values) {
            auto count = [&] { return static_cast<std::size_t>(std::stoull(value)); };
            auto number = [&] { return static_cast<std::int32_t>(std::stol(value)); };
            if (key == "server")
                c.server = value;
            else if (key == "connect")
                c.connectPort = std::stoi(value);
            else if (key == "password")
                c.password = value;
            else if (key == "pid")
                c.pid = static_cast<pid_t>(std::stol(value));
            else if (key == "redis")
                c.redis = value;
            else if (key == "scenario") {
                std::stringstream list(value);
                for (std::string s; std::getline(list, s, ',');)
                    c.scenarios.insert(s);
            } else if (key == "viewers")
                c.viewers = count();
            else if (key == "frame-size")
                c.frameBytes = count();
            else if (key == "rate")
                c.rate = std::stod(value);
            else if (key == "frames")
                c.frames = number();
            else if (key == "scale-viewers")
                c.scaleViewers = count();
            else if (key == "scale-frames")
                c.scaleFrames = number();
            else if (key == "saturation-frames")
                c.saturationFrames = number();
            else if (key == "window")
                c.window = number();
            else if (key == "joiners")
                c.joiners = count();
            else if (key == "stored")
                c.stored = number();
            else if (key == "stored-frame-size")
                c.storedFrameBytes = count();
            else if (key == "loopback-mib")
                c.loopbackMiB = count();
            else {
                std::cerr << "relay_fanout: unknown option --" << key << "\n" << kUsage;
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        std::cerr << "relay_fanout: a number was expected\n";
        return std::nullopt;
    }
    if (c.server.empty() == !c.connectPort) {
        std::cerr << "relay_fanout: give --server or --connect\n" << kUsage;
        return std::nullopt;
    }
    if (c.scenarios.empty())
        c.scenarios.insert("all");
    if (c.scenarios.contains("all"))
        c.scenarios = {"latency", "scale", "saturation", "catchup"};
    if (c.frameBytes < 64 || c.storedFrameBytes < 64 || c.frames < 1 || c.scaleFrames < 1 || c.saturationFrames < 1 ||
        c.stored < 1) {
        std::cerr << "relay_fanout: frame sizes start at 64 bytes and counts at 1\n";
        return std::nullopt;
    }
    return c;
}

class Bench {
public:
    explicit Bench(Config config) : c_(std::move(config)) {}

    int run()
    {
        const bool smoke = c_.scenarios.contains("smoke");
        if (smoke) {
            c_.scenarios = {"latency", "saturation", "catchup"};
            c_.useRedis = false;
        }
        std::cerr << "relay_fanout: open-files limit " << RaiseFileLimit() << "\n";
        if (!smoke)
            measureLoopback();
        if (c_.scenarios.contains("latency"))
            latency("latency", smoke ? 20 : c_.viewers, c_.frameBytes, smoke ? 50 : c_.rate, smoke ? 20 : c_.frames,
                    5.0, false);
        if (c_.scenarios.contains("scale"))
            latency("scale", c_.scaleViewers, c_.frameBytes, c_.rate, c_.scaleFrames, 100.0, true);
        if (c_.scenarios.contains("saturation"))
            saturation(smoke ? 20 : c_.viewers, smoke ? 200 : c_.saturationFrames);
        if (c_.scenarios.contains("catchup"))
            catchUp(smoke ? 5 : c_.joiners, smoke ? 50 : c_.stored);
        if (smoke) // small sizes: the targets do not apply
            for (auto& row : rows_)
                row.target = row.verdict = "";
        std::cout << "\n";
        PrintTable(std::cout, rows_);
        std::cout << "\n" << (failures_ == 0 ? "every run delivered every frame intact" : "some runs FAILED") << "\n";
        return failures_ == 0 && !EventLoop::stopRequested() ? 0 : 1;
    }

private:
    std::unique_ptr<Server> relay(std::size_t users)
    {
        if (c_.connectPort)
            return RelayServer::Attach(static_cast<std::uint16_t>(*c_.connectPort), c_.password, c_.pid);
        std::string error;
        auto server = RelayServer::Launch(c_.server, static_cast<int>(users + 16), error);
        if (!server)
            fail("relay", error);
        return server;
    }

    std::unique_ptr<Server> redis(std::size_t clients)
    {
        if (!c_.useRedis)
            return nullptr;
        std::string error;
        auto server = RedisServer::Launch(c_.redis, static_cast<int>(clients + 32), error);
        if (!server)
            fail("redis", error);
        return server;
    }

    void fail(const std::string& what, const std::string& error)
    {
        ++failures_;
        std::cerr << "relay_fanout: " << what << ": " << error << "\n";
    }

    void measureLoopback()
    {
        std::cerr << "relay_fanout: loopback limit (" << c_.loopbackMiB << " MiB)\n";
        loopback_ = RunLoopback(c_.loopbackMiB << 20, c_.frameBytes, 500);
        if (!loopback_.ok)
            fail("loopback", "the loopback pair did not complete");
        rows_.push_back(
            {"loopback", "one TCP pair, MB/s", "", "", Fixed(loopback_.bytesPerSecond / 1e6, 0), "", "", "", ""});
    }

    FanoutResult fanout(Server& server, const FanoutOptions& o, const std::string& label)
    {
        std::cerr << "relay_fanout: " << label << " on " << server.name() << ": " << o.viewers << " viewers, "
                  << o.frames << " frames of " << o.frameBytes << " bytes"
                  << (o.rate > 0 ? " at " + Fixed(o.rate, 1) + "/s" : " as fast as taken") << "\n";
        auto r = RunFanout(server, o);
        if (!r.ok)
            fail(label + " on " + server.name(), r.error + " " + (server.alive() ? "" : server.logTail()));
        return r;
    }

    static std::string Delivered(const FanoutResult& r)
    {
        return std::to_string(r.delivered) + "/" + std::to_string(r.expected);
    }

    static std::string Verdict(bool met) { return met ? "met" : "missed"; }

    void latency(const std::string& label, std::size_t viewers, std::size_t frameBytes, double rate,
                 std::int32_t frames, double p99TargetMs, bool scale)
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = frameBytes;
        o.rate = rate;
        o.frames = frames;
        FanoutResult ours;
        if (auto server = relay(viewers + 2))
            ours = fanout(*server, o, label);
        std::optional<FanoutResult> theirs;
        if (auto server = redis(viewers + 2))
            theirs = fanout(*server, o, label);
        const std::string section = label + " N=" + std::to_string(viewers) + " " + std::to_string(frameBytes) + "B " +
                                    Fixed(rate, rate < 10 ? 1 : 0) + "/s";
        auto redisCell = [&](auto f) { return theirs ? f(*theirs) : std::string("-"); };
        const bool haveLimit = loopback_.ok && frameBytes == c_.frameBytes;
        rows_.push_back({section, "delivered intact", Delivered(ours), redisCell(Delivered), "", "", "",
                         scale ? "all" : "", scale ? Verdict(ours.ok) : ""});
        rows_.push_back({section, "latency p50 ms", Fixed(ours.latency.p50Ms, 2),
                         redisCell([](const FanoutResult& r) { return Fixed(r.latency.p50Ms, 2); }),
                         haveLimit ? Fixed(loopback_.latency.p50Ms, 3) : "",
                         theirs ? Ratio(ours.latency.p50Ms, theirs->latency.p50Ms) : "",
                         haveLimit ? Ratio(ours.latency.p50Ms, loopback_.latency.p50Ms) : "", "", ""});
        const bool p99Met = ours.ok && ours.latency.p99Ms < p99TargetMs;
        rows_.push_back({section, "latency p99 ms", Fixed(ours.latency.p99Ms, 2),
                         redisCell([](const FanoutResult& r) { return Fixed(r.latency.p99Ms, 2); }),
                         haveLimit ? Fixed(loopback_.latency.p99Ms, 3) : "",
                         theirs ? Ratio(ours.latency.p99Ms, theirs->latency.p99Ms) : "",
                         haveLimit ? Ratio(ours.latency.p99Ms, loopback_.latency.p99Ms) : "",
                         "< " + Fixed(p99TargetMs, 0), Verdict(p99Met)});
        rows_.push_back({section, "latency max ms", Fixed(ours.latency.maxMs, 2),
                         redisCell([](const FanoutResult& r) { return Fixed(r.latency.maxMs, 2); }),
                         haveLimit ? Fixed(loopback_.latency.maxMs, 3) : "",
                         theirs ? Ratio(ours.latency.maxMs, theirs->latency.maxMs) : "", "", "", ""});
        const double perViewerKiB = ours.idleBytesPerViewer / 1024;
        rows_.push_back({section, "server RSS per idle viewer KiB", Fixed(perViewerKiB, 1),
                         redisCell([](const FanoutResult& r) { return Fixed(r.idleBytesPerViewer / 1024, 1); }), "",
                         theirs ? Ratio(ours.idleBytesPerViewer, theirs->idleBytesPerViewer) : "", "",
                         scale ? "< 32" : "", scale ? Verdict(ours.server.known && perViewerKiB < 32) : ""});
        addProcRows(section, ours, theirs, viewers);
    }

    void addProcRows(const std::string& section, const FanoutResult& ours, const std::optional<FanoutResult>& theirs,
                     std::size_t viewers)
    {
        const double n = static_cast<double>(viewers);
        rows_.push_back(
            {section, "server CPU s (ms per viewer)",
             Fixed(ours.server.cpuSeconds, 2) + " (" + Fixed(ours.server.cpuSeconds * 1e3 / n, 3) + ")",
             theirs ? Fixed(theirs->server.cpuSeconds, 2) + " (" + Fixed(theirs->server.cpuSeconds * 1e3 / n, 3) + ")"
                    : "-",
             "", theirs ? Ratio(ours.server.cpuSeconds, theirs->server.cpuSeconds) : "", "", "", ""});
        rows_.push_back({section, "server peak RSS MiB (KiB per viewer)",
                         Fixed(ours.server.peakRssBytes / 1048576.0, 1) + " (" +
                             Fixed(ours.server.peakRssBytes / 1024.0 / n, 1) + ")",
                         theirs ? Fixed(theirs->server.peakRssBytes / 1048576.0, 1) + " (" +
                                      Fixed(theirs->server.peakRssBytes / 1024.0 / n, 1) + ")"
                                : "-",
                         "", theirs ? Ratio(ours.server.peakRssBytes, theirs->server.peakRssBytes) : "", "", "", ""});
        rows_.push_back({section, "generator CPU s", Fixed(ours.generatorCpu, 2),
                         theirs ? Fixed(theirs->generatorCpu, 2) : "-", "", "", "", "", ""});
    }

    void saturation(std::size_t viewers, std::int32_t frames)
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = 0;
        o.frames = frames;
        o.window = c_.window;
        FanoutResult ours;
        if (auto server = relay(viewers + 2))
            ours = fanout(*server, o, "saturation");
        std::optional<FanoutResult> theirs;
        if (auto server = redis(viewers + 2))
            theirs = fanout(*server, o, "saturation");
        const std::string section =
            "saturation N=" + std::to_string(viewers) + " " + std::to_string(c_.frameBytes) + "B";
        rows_.push_back(
            {section, "delivered intact", Delivered(ours), theirs ? Delivered(*theirs) : "-", "", "", "", "", ""});
        const double oursMBs = ours.ok ? ours.bytesPerSecond / 1e6 : 0;
        const double redisMBs = theirs && theirs->ok ? theirs->bytesPerSecond / 1e6 : 0;
        const double limitMBs = loopback_.ok ? loopback_.bytesPerSecond / 1e6 : 0;
        rows_.push_back({section, "delivered MB/s", Fixed(oursMBs, 0), theirs ? Fixed(redisMBs, 0) : "-",
                         loopback_.ok ? Fixed(limitMBs, 0) : "", Ratio(oursMBs, redisMBs), Ratio(oursMBs, limitMBs),
                         theirs ? "ours/redis >= 1.0" : "",
                         theirs ? Verdict(redisMBs > 0 && oursMBs >= redisMBs) : ""});
        addProcRows(section, ours, theirs, viewers);
    }

    void catchUp(std::size_t joiners, std::int32_t stored)
    {
        CatchUpOptions o;
        o.joiners = joiners;
        o.stored = stored;
        o.frameBytes = c_.storedFrameBytes;
        CatchUpResult r;
        std::cerr << "relay_fanout: catch-up: " << joiners << " joiners, " << stored << " stored frames of "
                  << o.frameBytes << " bytes\n";
        if (auto server = relay(joiners + 4)) {
            r = RunCatchUp(*server, o);
            if (!r.ok)
                fail("catch-up", r.error + " " + (server->alive() ? "" : server->logTail()));
        }
        const std::string section = "catch-up K=" + std::to_string(joiners) + " F=" + std::to_string(stored) + " " +
                                    std::to_string(o.frameBytes) + "B";
        rows_.push_back({section, "joiners with every frame, then 303",
                         std::to_string(r.joinersStarted) + "/" + std::to_string(joiners), "", "", "", "", "all",
                         Verdict(r.ok)});
        const double limitSeconds = loopback_.ok ? static_cast<double>(r.bytes) / loopback_.bytesPerSecond : 0;
        rows_.push_back({section, "time to the last 303 s", Fixed(r.seconds, 3), "-",
                         loopback_.ok ? Fixed(limitSeconds, 3) : "", "", Ratio(r.seconds, limitSeconds),
                         "ours/limit <= 2.0", Verdict(r.ok && limitSeconds > 0 && r.seconds <= 2 * limitSeconds)});
        rows_.push_back({section, "MB carried to the joiners", Fixed(r.bytes / 1e6, 1), "-", "", "", "", "", ""});
        const double storedMiB = r.storedBytes / 1048576.0;
        const double growthMiB = (static_cast<double>(r.peakRssDuring) - static_cast<double>(r.rssStored)) / 1048576.0;
        rows_.push_back({section, "relay RSS with the broadcast stored MiB (broadcast MiB)",
                         Fixed(r.rssStored / 1048576.0, 1) + " (" + Fixed(storedMiB, 1) + ")", "-", "", "", "", "",
                         ""});
        rows_.push_back({section, "relay RSS growth during catch-up MiB", Fixed(growthMiB, 1), "-", "", "", "",
                         "< " + std::to_string(joiners) + " (1 MiB a joiner)",
                         Verdict(r.ok && r.server.known && growthMiB < static_cast<double>(joiners))});
        rows_.push_back({section, "relay CPU s", Fixed(r.server.cpuSeconds, 2), "-", "", "", "", "", ""});
    }

    Config c_;
    LoopbackResult loopback_;
    std::vector<Row> rows_;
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
        std::cerr << "relay_fanout: " << e.what() << "\n";
        return 1;
    }
}
