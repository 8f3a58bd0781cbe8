// relay_fanout: the relay's fan-out benchmark, with Redis publish/subscribe and
// the loopback limit beside it in the same run. See --help.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <algorithm>

#include "Report.h"
#include "Scenarios.h"
#include "Scraper.h"
#include "Sources.h"

using namespace orv::bench;

namespace {

// Printed to standard output for --help, after which the program exits with status 0. It is also
// printed to standard error after an unexpected argument, an unknown option, or a run that names
// neither or both of --server and --connect. Being a raw string, it prints exactly as written, so
// the defaults shown in brackets have to be kept in step with Config by hand.
constexpr const char* kUsage =
    R"(usage: relay_fanout (--server OrvantaS | --connect PORT [--password P] [--pid PID]) [options]

Runs (--scenario, comma-separated; default all):
  latency     N viewers, frames at a fixed rate: delivery latency p50/p99/max, beside the
              bare fan-out floor of N connections on this machine
  scale       the same with many viewers: every frame to all, memory per idle viewer
  huge        the same with 50,000 viewers, spread over loopback source addresses
              (127.0.0.2, 127.0.0.3, ...); raises the open-file limits first (see below)
  saturation  frames as fast as the server takes them: delivered bytes a second, beside
              iperf3 (min(N, 128) streams) and a non-blocking writev fan-out of the same copies
  catchup     K viewers join a broadcast of F stored frames at once: time until all have 303
  slowlinks   S fast viewers alone, beside L viewers reading at full speed, then beside L that
              read at a modem's pace: the fast ones' latency p50/p99 each time, slow viewers the
              relay closed, the relay's RSS
  store       the catch-up from the relay's store: K joiners, F stored frames, with the frames in
              memory (ARCHIVEDIR empty), on disk as recorded, and read back from the files after a
              restart, page cache warm and dropped (fdatasync + POSIX_FADV_DONTNEED); R runs each
  match       a long match fed at a compressed pace (M frames at RATE/s), the relay's RSS read every
              100 frames: on disk and in memory only
  scrape      N viewers streaming C frames twice, on a relay of its own each time (HTTPPORT=AUTO):
              without and with a scraper taking its /metrics S times a second: the relay's CPU
              and the frames' delay of both, and how long a scrape takes
  smoke       all of the relay's runs at small sizes, no Redis: checks every frame arrives intact
  all         latency, scale, saturation, catchup, store, match, slowlinks, scrape, huge, with
              Redis and the loopback limit

Options (defaults in brackets):
  --viewers N [500]            --frame-size BYTES [4096]     --rate FRAMES/S [1]   --frames C [10]
  --scale-viewers N [10000]    --scale-frames C [5]          --register-runs R [3]
  --huge-viewers N [50000]     --huge-frames C [5]           --huge-register-seconds S [150]
  --viewers-per-source N       huge: viewers per source address [5,000, or 3/4 of a smaller ephemeral range]
  --saturation-frames C [1000] --window FRAMES [32]
  --joiners K [100]            --stored F [3600]             --stored-frame-size BYTES [2048]
  --slowlinks-viewers S [200]  --slow-viewers L [1000]      --slow-bytes-per-second B [6000]
  --slowlinks-frames C [20]    (slowlinks uses --frame-size and --rate too)
  --store-joiners K [100]      --store-frames F [1800]       --store-frame-size BYTES [5000]
  --store-runs R [7]           --match-frames M [7200]       --match-frame-size BYTES [5000]
  --match-rate RATE [200]
  --scrape-viewers N [10000]   --scrape-frames C [20]        --scrapes-per-second S [100]
  --generators G [1 per 15,000 viewers]  processes the viewers of a run are spread over
  --loopback-mib MIB [2048]    --redis PATH [redis-server]   --no-redis
  --report                     exit 0 whenever the table is printed (make bench)
Exit status 0 when every run delivered every frame intact; targets are reported, never enforced.

Open files: N viewers take N descriptors in the generator and N in the server (the relay,
redis-server, the floor's two processes), which inherit the generator's limit. The generator
raises its soft limit to the hard one, and past the hard one when it may (root with
CAP_SYS_RESOURCE, up to fs.nr_open). When it may not, it says what it needs and runs the huge
scenario with as many viewers as the limit allows.
)";

// Every value option that ParseArgs accepts lands in exactly one field here. Only the fields an
// option names change, so anything not given keeps the default written below. Bench takes the
// whole struct by value and may still rewrite scenarios and useRedis when a smoke run starts.
struct Config {
    std::string server;
    // Set by --connect and left empty by --server. ParseArgs requires exactly one of server and
    // connectPort; with a port, relay() attaches to the running relay instead of launching one.
    std::optional<int> connectPort;
    std::string password = std::string(kBenchPassword);
    // Passed on to RelayServer::Attach together with the port and password, and only used with
    // --connect; -1 when no --pid is given.
    pid_t pid = -1;
    std::string redis = "redis-server";
    bool useRedis = true;
    bool report = false;
    // Filled from the comma-separated --scenario list. ParseArgs turns an empty set into "all" and
    // then expands "all" into nine names. A name no run checks for is kept but has no effect.
    std::set<std::string> scenarios;
    std::size_t viewers = 500;
    std::size_t frameBytes = 4096;
    double rate = 1;
    std::int32_t frames = 10;
    std::size_t scaleViewers = 10000;
    std::int32_t scaleFrames = 5;
    std::int32_t registerRuns = 3; // scale: times the registration is compared with Redis's
    std::size_t hugeViewers = 50000;
    std::int32_t hugeFrames = 5;
    double hugeRegisterSeconds = 150;
    std::size_t perSource = 0; // 0: from the ephemeral port range
    std::int32_t saturationFrames = 1000;
    std::int32_t window = 32;
    std::size_t joiners = 100;
    std::int32_t stored = 3600;
    std::size_t storedFrameBytes = 2048;
    std::uint64_t loopbackMiB = 2048;
    std::size_t slowlinksViewers = 200;
    std::size_t slowViewers = 1000;
    std::size_t slowBytesPerSecond = 6000;
    std::int32_t slowlinksFrames = 20;
    std::size_t scrapeViewers = 10000;
    std::int32_t scrapeFrames = 20;
    double scrapesPerSecond = 100;
    // 30 minutes and 2 hours of a match at 5 KB a second, a frame a second.
    std::size_t storeJoiners = 100;
    std::int32_t storeFrames = 1800;
    std::size_t storeFrameBytes = 5000;
    int storeRuns = 7;
    std::int32_t matchFrames = 7200;
    std::size_t matchFrameBytes = 5000;
    // At the default 200 frames a second, the default 7,200 match frames take about 36 seconds of
    // wall time, instead of the two hours the frames stand for.
    double matchRate = 200;
    std::size_t generators = 0; // 0: one process for every 15,000 viewers
};

// Only asks the event loop to stop. run() later sees EventLoop::stopRequested() and exits with 1
// even under --report, so an interrupted table never passes for a complete one.
void OnSignal(int)
{
    EventLoop::requestStop();
}

// Works in two passes. The first handles the flags that take no value (--help, --no-redis,
// --report) and gathers every other "--key value" pair into a map. The second converts each value
// into its Config field. Any error prints a message and returns nullopt, which main turns into
// exit status 2.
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
        if (arg == "--report") {
            c.report = true;
            continue;
        }
        // An option must begin with "--" and have a following argument to serve as its value. A
        // bare word, or an option at the very end of the line, stops parsing here.
        if (!arg.starts_with("--") || i + 1 >= argc) {
            std::cerr << "relay_fanout: unexpected argument " << arg << "\n" << kUsage;
            return std::nullopt;
        }
        // The key is stored without its leading dashes, and the value consumes the next argument.
        // Giving an option twice keeps the last value, because the second assignment overwrites
        // the first. The map visits keys in sorted order, which is harmless since each key sets
        // its own field.
        values[arg.substr(2)] = argv[++i];
    }
    // std::stoull, std::stol, std::stoi and std::stod throw invalid_argument for text that is not
    // a number and out_of_range for one too large. Both are caught below under a single message.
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
                // Splits the list on commas, so "latency,scale" adds two names. A repeated name
                // collapses into one entry because scenarios is a set.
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
            else if (key == "register-runs")
                c.registerRuns = number();
            else if (key == "huge-viewers")
                c.hugeViewers = count();
            else if (key == "huge-frames")
                c.hugeFrames = number();
            else if (key == "viewers-per-source")
                c.perSource = count();
            else if (key == "huge-register-seconds")
                c.hugeRegisterSeconds = std::stod(value);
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
            else if (key == "slowlinks-viewers")
                c.slowlinksViewers = count();
            else if (key == "slow-viewers")
                c.slowViewers = count();
            else if (key == "slow-bytes-per-second")
                c.slowBytesPerSecond = count();
            else if (key == "slowlinks-frames")
                c.slowlinksFrames = number();
            else if (key == "scrape-viewers")
                c.scrapeViewers = count();
            else if (key == "scrape-frames")
                c.scrapeFrames = number();
            else if (key == "scrapes-per-second")
                c.scrapesPerSecond = std::stod(value);
            else if (key == "store-joiners")
                c.storeJoiners = count();
            else if (key == "store-frames")
                c.storeFrames = number();
            else if (key == "store-frame-size")
                c.storeFrameBytes = count();
            else if (key == "store-runs")
                c.storeRuns = number();
            else if (key == "match-frames")
                c.matchFrames = number();
            else if (key == "match-frame-size")
                c.matchFrameBytes = count();
            else if (key == "match-rate")
                c.matchRate = std::stod(value);
            else if (key == "generators")
                c.generators = count();
            else {
                // Any key not matched above ends parsing, even when its value would have been a
                // valid number.
                std::cerr << "relay_fanout: unknown option --" << key << "\n" << kUsage;
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        std::cerr << "relay_fanout: a number was expected\n";
        return std::nullopt;
    }
    // The two sides are equal exactly when the choice is wrong. With neither option, empty() is
    // true and !connectPort is true; with both, both sides are false. Only one of the two makes
    // them differ.
    if (c.server.empty() == !c.connectPort) {
        std::cerr << "relay_fanout: give --server or --connect\n" << kUsage;
        return std::nullopt;
    }
    // With no --scenario at all, the run becomes "all".
    if (c.scenarios.empty())
        c.scenarios.insert("all");
    // "all" wins over anything listed beside it: "latency,all" runs all nine scenarios. smoke is
    // not among the nine, so it is only chosen when named on its own.
    if (c.scenarios.contains("all"))
        c.scenarios = {"latency", "scale", "saturation", "catchup", "store", "match", "slowlinks", "scrape", "huge"};
    // Lower bounds only: frame sizes and slow readers' bytes a second must be at least 64, frame
    // and run counts at least 1. Rates are tested as !(x > 0), which also rejects NaN because
    // every comparison with NaN is false. Viewer counts and --rate itself are not bounded here.
    if (c.frameBytes < 64 || c.storedFrameBytes < 64 || c.frames < 1 || c.scaleFrames < 1 || c.registerRuns < 1 || c.hugeFrames < 1 || c.saturationFrames < 1 ||
        c.stored < 1 || c.slowlinksFrames < 1 || c.slowBytesPerSecond < 64 || c.storeFrameBytes < 64 ||
        c.matchFrameBytes < 64 || c.storeFrames < 1 || c.storeRuns < 1 || c.matchFrames < 1 || !(c.matchRate > 0) || c.scrapeFrames < 1 ||
        !(c.scrapesPerSecond > 0)) {
        std::cerr << "relay_fanout: frame sizes and slow readers' bytes a second start at 64 and counts at 1\n";
        return std::nullopt;
    }
    return c;
}

// The results of one run on each server: ours, Redis, the raw fan-out.
struct Trio {
    // Always present, but left default-constructed with ok false when the relay could not be
    // started or attached.
    FanoutResult ours;
    // Empty when Redis is turned off (by --no-redis or a smoke run) or when redis-server failed to
    // launch.
    std::optional<FanoutResult> redis;
    // Empty in a smoke run or when the raw fan-out server failed to launch.
    std::optional<FanoutResult> raw;
};

using Figure = std::function<double(const FanoutResult&)>;

// Runs the chosen scenarios one after another and collects their figures into rows_, the side
// tables and goals_. It then prints everything at the end of run(). Each scenario starts and stops
// its own servers; failures_ counts every failed step and decides the exit status.
class Bench {
public:
    explicit Bench(Config config) : c_(std::move(config)) {}

    // The scenarios run in a fixed order whatever the order on the command line. registerAgain
    // depends on this because it reads goals_.at10k, which the scale run has just filled.
    int run()
    {
        // A smoke run swaps in its own list (without scale and huge) and turns Redis off, so the
        // later sizes and the Trio rows follow from this one decision.
        smoke_ = c_.scenarios.contains("smoke");
        if (smoke_) {
            c_.scenarios = {"latency", "saturation", "catchup", "store", "match", "slowlinks", "scrape"};
            c_.useRedis = false;
        }
        // Read once here. The same limits serve the file-limit raise below and huge()'s port-range
        // and fs.file-max checks.
        kernel_ = ReadKernelLimits();
        // The largest number of viewers that any chosen scenario will hold at once. For example,
        // the defaults with every scenario give max(500, 100, 100, 10,000, 50,000, 200 + 1,000,
        // 10,000) = 50,000. latency, catch-up and store counts take part even when those runs were
        // not chosen.
        std::size_t most = std::max({c_.viewers, c_.joiners, c_.storeJoiners});
        if (c_.scenarios.contains("scale"))
            most = std::max(most, c_.scaleViewers);
        if (c_.scenarios.contains("huge"))
            most = std::max(most, c_.hugeViewers);
        if (c_.scenarios.contains("slowlinks"))
            most = std::max(most, c_.slowlinksViewers + c_.slowViewers);
        if (c_.scenarios.contains("scrape"))
            most = std::max(most, c_.scrapeViewers);
        // The limit actually obtained is kept, because huge() compares it with what 50,000 viewers
        // need and shrinks the run when it falls short.
        fileLimit_ = RaiseFileLimitTo(FilesNeeded(most), kernel_.nrOpen);
        std::cerr << "relay_fanout: open-files limit " << fileLimit_ << "\n";
        // A smoke run has no loopback figures, so loopback_ stays as constructed, and the rows
        // that compare with it test loopback_.ok before using it.
        if (!smoke_)
            measureLoopback();
        // A smoke run uses 20 viewers, 50 frames a second and 20 frames. The p99 target is 5 ms,
        // and passing false leaves the registration and idle-memory rows without targets.
        if (c_.scenarios.contains("latency"))
            goals_.p99At500 = latency("latency", smoke_ ? 20 : c_.viewers, smoke_ ? 50 : c_.rate,
                                      smoke_ ? 20 : c_.frames, 5.0, false);
        // The scale run is judged against 100 ms at p99 and gets the registration and memory
        // targets. registerAgain then repeats the registration comparison with Redis.
        if (c_.scenarios.contains("scale")) {
            goals_.at10k = latency("scale", c_.scaleViewers, c_.rate, c_.scaleFrames, 100.0, true);
            registerAgain(c_.scaleViewers);
        }
        if (c_.scenarios.contains("saturation"))
            goals_.saturation = saturation(smoke_ ? 20 : c_.viewers, smoke_ ? 200 : c_.saturationFrames);
        if (c_.scenarios.contains("catchup"))
            catchUp(smoke_ ? 5 : c_.joiners, smoke_ ? 50 : c_.stored);
        // They compare relays of their own (in memory, on disk, restarted): not one already running.
        if (c_.connectPort &&
            (c_.scenarios.contains("store") || c_.scenarios.contains("match") || c_.scenarios.contains("scrape"))) {
            std::cerr << "relay_fanout: store, match and scrape start relays of their own; skipped with --connect\n";
            c_.scenarios.erase("store");
            c_.scenarios.erase("match");
            c_.scenarios.erase("scrape");
        }
        if (c_.scenarios.contains("store"))
            storeCatchUp(smoke_ ? 5 : c_.storeJoiners, smoke_ ? 50 : c_.storeFrames, smoke_ ? 1 : c_.storeRuns);
        if (c_.scenarios.contains("match"))
            match(smoke_ ? 300 : c_.matchFrames, smoke_ ? 1000 : c_.matchRate);
        if (c_.scenarios.contains("slowlinks"))
            slowLinks(smoke_ ? 10 : c_.slowlinksViewers, smoke_ ? 20 : c_.slowViewers, smoke_ ? 4 : c_.slowlinksFrames);
        if (c_.scenarios.contains("scrape"))
            scrape(smoke_ ? 20 : c_.scrapeViewers, smoke_ ? 20 : c_.scrapeFrames, smoke_ ? 10 : c_.rate,
                   c_.scrapesPerSecond);
        if (c_.scenarios.contains("huge"))
            huge();
        // Only the main table is cleared here. The store, match and goals sections turn off their
        // own goals where they read smoke_.
        if (smoke_) // small sizes: the targets do not apply
            for (auto& row : rows_)
                row.target = row.verdict = "";
        std::cout << "\n";
        PrintTable(std::cout, rows_);
        if (!slowRows_.empty()) {
            std::cout << "\nSlow links (S fast viewers' latency alone, beside L viewers reading at full speed, and "
                         "beside L reading at a modem's pace; ratios reported, never enforced):\n";
            PrintColumns(std::cout,
                         {"run", "fast p50 / p99 alone ms", "beside L full-speed p50 / p99 ms",
                          "beside L slow p50 / p99 ms", "p99 slow / alone (goal <= 1.2)", "p99 slow / full-speed",
                          "fast frames intact", "slow closed by relay (goal 0)", "slow frames",
                          "relay RSS MiB before / during"},
                         slowRows_);
        }
        if (!storeRows_.empty()) {
            std::cout << "\nCatch-up from the relay's store (" << storeSection_
                      << "; median of the runs, range in brackets; goals reported, never enforced):\n";
            PrintColumns(std::cout,
                         {"frames kept", "time to the last 303 s", "MB/s to the joiners", "/ memory", "goal", "verdict",
                          "files in page cache", "relay RSS stored / peak MiB", "relay CPU s", "intact"},
                         storeRows_);
        }
        if (!matchRows_.empty()) {
            std::cout << "\nThe relay's RSS through a match (" << matchSection_ << "; reported, never enforced):\n";
            PrintColumns(std::cout,
                         {"relay", "RSS start MiB", "25%", "50%", "75%", "100%", "slope KiB / 1000 frames", "last quarter's slope", "goal",
                          "verdict", "intact"},
                         matchRows_);
        }
        if (!scrapeRows_.empty()) {
            std::cout << "\nScraping /metrics while the viewers stream (" << scrapeSection_
                      << "; reported, never enforced):\n";
            PrintColumns(std::cout,
                         {"run", "relay CPU s", "% of a core", "frame delay p50 / p99 / max ms",
                          "scrapes ok / failed / skipped", "scrape p50 / p99 / max ms", "/metrics KiB",
                          "frames intact"},
                         scrapeRows_);
        }
        if (!smoke_)
            printGoals();
        // This sentence only reflects failures_, so it reads "FAILED" even when --report later
        // makes the exit status 0.
        std::cout << "\n" << (failures_ == 0 ? "every run delivered every frame intact" : "some runs FAILED") << "\n";
        if (EventLoop::stopRequested())
            return 1;
        // Failures give status 1 unless --report asked for 0 whenever the table was printed.
        return failures_ == 0 || c_.report ? 0 : 1;
    }

private:
    // With --connect, the same running relay is attached every time, and users and iniLines have
    // no effect. Otherwise a new relay is launched with room for users + 16 connections. A failure
    // is counted and returns nullptr, which every caller tests before use.
    std::unique_ptr<Server> relay(std::size_t users, const std::string& iniLines = {})
    {
        if (c_.connectPort)
            return RelayServer::Attach(static_cast<std::uint16_t>(*c_.connectPort), c_.password, c_.pid);
        std::string error;
        auto server = RelayServer::Launch(c_.server, static_cast<int>(users + 16), error, iniLines);
        if (!server)
            fail("relay", error);
        return server;
    }

    // Turned-off Redis returns nullptr without counting a failure, so callers simply skip that
    // column. A launch failure is counted. The room given is clients + 32.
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

    // The raw fan-out server is not used at smoke sizes.
    std::unique_ptr<Server> raw()
    {
        if (smoke_)
            return nullptr;
        std::string error;
        auto server = RawFanoutServer::Launch(error);
        if (!server)
            fail("raw fan-out", error);
        return server;
    }

    // Each call adds one failure and prints one line. run() reads failures_ for both the closing
    // sentence and the exit status.
    void fail(const std::string& what, const std::string& error)
    {
        ++failures_;
        std::cerr << "relay_fanout: " << what << ": " << error << "\n";
    }

    // Measures the loopback pair once for the whole run. The shift turns MiB into bytes: the
    // default 2,048 MiB becomes 2,147,483,648 bytes. The frame size sets the message size for the
    // latency figures. The two rows fill only the limit column.
    void measureLoopback()
    {
        std::cerr << "relay_fanout: loopback limit (" << c_.loopbackMiB << " MiB)\n";
        loopback_ = RunLoopback(c_.loopbackMiB << 20, c_.frameBytes, 500);
        if (!loopback_.ok)
            fail("loopback", "the loopback pair did not complete");
        Row row;
        row.section = "loopback pair";
        row.metric = "MB/s";
        row.limit = Fixed(loopback_.bytesPerSecond / 1e6, 0);
        rows_.push_back(row);
        row.metric = "latency p50 / p99 / max ms (" + std::to_string(c_.frameBytes) + " B)";
        row.limit = Fixed(loopback_.latency.p50Ms, 3) + " / " + Fixed(loopback_.latency.p99Ms, 3) + " / " +
                    Fixed(loopback_.latency.maxMs, 3);
        rows_.push_back(row);
    }

    // The latency limit of N viewers on this machine: the bare fan-out, with no
    // protocol and no event loop on either side (none in a smoke run).
    FanoutFloorResult measureFloor(std::size_t viewers, std::int32_t frames, double rate, std::size_t perSource)
    {
        // Saturation runs with rate 0, so it has no frame interval for a floor, and smoke runs
        // skip the floor as well. Either case returns a default-constructed result.
        if (smoke_ || rate <= 0)
            return {};
        // Uses the encoded size FrameMaker gives for frame 1, so the floor's messages are the size
        // of a relay frame on the wire rather than the bare payload.
        const std::size_t wire = FrameMaker(c_.frameBytes).wireBytes(1);
        std::cerr << "relay_fanout: fan-out floor: " << viewers << " connections, " << frames << " rounds of " << wire
                  << " bytes\n";
        // The interval between rounds in nanoseconds: rate 1 gives 1,000,000,000 and rate 50 gives
        // 20,000,000.
        auto floor = RunFanoutFloor(viewers, wire, frames, static_cast<std::int64_t>(1e9 / rate), perSource);
        if (!floor.ok)
            fail("fan-out floor", "not every message arrived");
        else
            std::cerr << "relay_fanout:   p50 " << Fixed(floor.latency.p50Ms, 2) << " ms, p99 "
                      << Fixed(floor.latency.p99Ms, 2) << " ms, one round of writes " << Fixed(floor.sendMs, 2)
                      << " ms\n";
        return floor;
    }

    // Works on a copy of the options so that it can fill in the generator count without changing
    // the caller's FanoutOptions, which trio() passes unchanged to three servers.
    FanoutResult fanout(Server& server, const FanoutOptions& given, const std::string& label)
    {
        FanoutOptions o = given;
        // Each process stays well under the open-file limit (about 19,000 sockets).
        o.generators = c_.generators > 0 ? c_.generators : std::max<std::size_t>(1, (o.viewers + 14999) / 15000);
        std::cerr << "relay_fanout: " << label << " on " << server.name() << ": " << o.viewers << " viewers"
                  << (o.slow.viewers == 0            ? ""
                      : o.slow.bytesPerSecond == 0 ? " beside " + std::to_string(o.slow.viewers) + " at full speed"
                                                   : " beside " + std::to_string(o.slow.viewers) + " reading " +
                                                         std::to_string(o.slow.bytesPerSecond) + " B/s")
                  << ", "
                  << o.frames << " frames of " << o.frameBytes << " bytes"
                  << (o.rate > 0 ? " at " + Fixed(o.rate, 1) + "/s" : " as fast as taken")
                  << (o.generators > 1 ? ", " + std::to_string(o.generators) + " generator processes" : "") << "\n";
        // The server's log tail is appended to the error only when the server is no longer alive,
        // since a live server's log would say nothing about the failure.
        auto r = RunFanout(server, o);
        if (!r.ok)
            fail(label + " on " + server.name(), r.error + " " + (server.alive() ? "" : server.logTail()));
        else
            std::cerr << "relay_fanout:   p50 " << Fixed(r.latency.p50Ms, 2) << " ms, p99 " << Fixed(r.latency.p99Ms, 2)
                      << " ms, " << Fixed(r.bytesPerSecond / 1e6, 0) << " MB/s"
                      << (o.slow.viewers > 0 ? ", " + server.name() + " CPU " + Fixed(r.server.cpuSeconds, 2) +
                                                   " s, generator CPU " + Fixed(r.generatorCpu, 2) + " s"
                                             : "")
                      << "\n";
        return r;
    }

    // Relay, then Redis, then raw, each with room for viewers + 2. Each server lives only within
    // its if-statement, so it is destroyed before the next one starts and no two servers share the
    // machine during a run.
    Trio trio(const FanoutOptions& o, const std::string& label)
    {
        Trio t;
        if (auto server = relay(o.viewers + 2))
            t.ours = fanout(*server, o, label);
        if (auto server = redis(o.viewers + 2))
            t.redis = fanout(*server, o, label);
        if (auto server = raw())
            t.raw = fanout(*server, o, label);
        return t;
    }

    // Writes "met" or "missed" into a row's verdict cell.
    static std::string Verdict(bool met) { return met ? "met" : "missed"; }

    // The registration is short and the machine shared: one comparison with
    // Redis proves little, so it is made again (relay, then Redis, each on a
    // fresh server, one frame to check the viewers are there) and every
    // run's ratio is kept.
    void registerAgain(std::size_t viewers)
    {
        // Needs a first pair in which both relay and Redis succeeded. Without it there is nothing
        // to compare, and neither a row nor any ratios are recorded.
        const Measured& first = goals_.at10k;
        if (!first.t.ours.ok || !first.t.redis || !first.t.redis->ok)
            return;
        // The scale run's own times count as the first of the registerRuns pairs.
        std::vector<double> ours{first.t.ours.registerSeconds};
        std::vector<double> theirs{first.t.redis->registerSeconds};
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = c_.rate;
        o.frames = 1;
        // Starts at 1 because the scale run was pair 0. With the default 3 runs this loop adds two
        // pairs, for three ratios in all.
        for (std::int32_t run = 1; run < c_.registerRuns; ++run) {
            std::optional<FanoutResult> a, b;
            if (auto server = relay(viewers + 2))
                a = fanout(*server, o, "register again");
            if (auto server = redis(viewers + 2))
                b = fanout(*server, o, "register again");
            // One failed side ends the repetition without a row, and goals_.registerRatios stays
            // empty. printGoals then shows only the single-run ratio.
            if (!a || !a->ok || !b || !b->ok)
                return;
            ours.push_back(a->registerSeconds);
            theirs.push_back(b->registerSeconds);
        }
        std::string oursText, theirsText, ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const std::string sep = i ? " / " : "";
            oursText += sep + Fixed(ours[i], 2);
            theirsText += sep + Fixed(theirs[i], 2);
            // Time ours over Redis's: 1.8 s against 2.0 s gives 0.90, and anything at or under 1.0
            // is met.
            goals_.registerRatios.push_back(ours[i] / theirs[i]);
            ratios += sep + Fixed(goals_.registerRatios.back(), 2);
        }
        Row row;
        row.section = "scale N=" + std::to_string(viewers) + " register x" + std::to_string(ours.size());
        row.metric = "time to register every viewer s, each run";
        row.ours = oursText;
        row.redis = theirsText;
        row.vsRedis = ratios;
        row.target = "<= 1.0x Redis each run";
        const auto met = std::count_if(goals_.registerRatios.begin(), goals_.registerRatios.end(),
                                       [](double r) { return r <= 1.0; });
        // count_if returns a signed difference type, hence the cast of the size. The verdict is
        // "met" only when every run's ratio is at or under 1.0.
        row.verdict = Verdict(met == static_cast<long>(goals_.registerRatios.size()));
        rows_.push_back(row);
    }

    // One figure of a trio; `limit` is the pair's figure when it has one (NaN: none).
    Row figure(const std::string& section, const std::string& metric, const Trio& t, const Figure& f, int decimals,
               double limit = std::nan(""))
    {
        Row row;
        row.section = section;
        row.metric = metric;
        // A run that failed has no figures: its cells read "-".
        const double nan = std::nan("");
        const double ours = t.ours.ok ? f(t.ours) : nan;
        row.ours = Fixed(ours, decimals);
        if (t.redis) {
            const double redis = t.redis->ok ? f(*t.redis) : nan;
            row.redis = Fixed(redis, decimals);
            row.vsRedis = Ratio(ours, redis);
        }
        if (t.raw) {
            const double raw = t.raw->ok ? f(*t.raw) : nan;
            row.raw = Fixed(raw, decimals);
            row.vsRaw = Ratio(ours, raw);
        }
        if (!std::isnan(limit)) {
            // The limit is printed with at least three decimals. For instance, latency figures
            // written with 2 decimals show their floor with 3, because loopback and floor values
            // can be well under a millisecond.
            row.limit = Fixed(limit, decimals < 3 ? 3 : decimals);
            row.vsLimit = Ratio(ours, limit);
        }
        return row;
    }

    // Shows delivered/expected for each server, for example "500/500", with " BAD" added when any
    // frame arrived damaged. The target and verdict apply only to ours, and only when asked for.
    void deliveredRow(const std::string& section, const Trio& t, bool withTarget)
    {
        auto text = [](const FanoutResult& r) {
            return std::to_string(r.delivered) + "/" + std::to_string(r.expected) + (r.bad ? " BAD" : "");
        };
        Row row;
        row.section = section;
        row.metric = "frames delivered intact";
        row.ours = text(t.ours);
        row.redis = t.redis ? text(*t.redis) : "";
        row.raw = t.raw ? text(*t.raw) : "";
        if (withTarget) {
            row.target = "all";
            row.verdict = Verdict(t.ours.ok);
        }
        rows_.push_back(row);
    }

    // One latency run: the trio and the floor, as the goals read them.
    struct Measured {
        bool run = false;
        std::size_t viewers = 0;
        Trio t;
        FanoutFloorResult floor;
    };

    // Runs the trio first, then the bare fan-out floor once all three servers are gone, and writes
    // about fifteen rows under one section name. The Measured it returns is what printGoals
    // compares against its goals.
    Measured latency(const std::string& label, std::size_t viewers, double rate, std::int32_t frames,
                     double p99TargetMs, bool scale, std::size_t perSource = 0, double registerSeconds = 0,
                     const std::string& note = {})
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = rate;
        o.frames = frames;
        o.perSource = perSource;
        o.registerSeconds = registerSeconds;
        const Trio t = trio(o, label);
        // The section names every parameter. With defaults it reads "latency N=500 4096B 1.0/s":
        // rates under 10 get one decimal and higher ones none. A huge run's note follows the
        // viewer count.
        const std::string section = label + " N=" + std::to_string(viewers) + note + " " +
                                    std::to_string(o.frameBytes) + "B " + Fixed(rate, rate < 10 ? 1 : 0) + "/s";
        const FanoutFloorResult floor = measureFloor(viewers, frames, rate, perSource);
        // Without a floor, every limit is NaN, so figure() leaves the limit and vs-limit cells
        // blank instead of comparing with garbage.
        const auto limit = [&](double value) { return floor.ok ? value : std::nan(""); };
        deliveredRow(section, t, scale);
        Row registered = figure(
            section, "time to register every viewer s", t, [](const auto& r) { return r.registerSeconds; }, 2);
        // The registration target applies only to scale and huge runs, and only when Redis ran. It
        // needs ours to have succeeded and to be no slower than Redis.
        if (scale && t.redis) {
            registered.target = "<= 1.0x Redis";
            registered.verdict = Verdict(t.ours.ok && t.ours.registerSeconds <= t.redis->registerSeconds);
        }
        rows_.push_back(registered);
        // The server CPU comes from figure(). Each server's generator CPU is then appended as
        // "server / generator" text, so the vs-Redis ratio in this row compares server CPU only.
        Row regCpu = figure(
            section, "server / generator CPU s while registering", t, [](const auto& r) { return r.registerServerCpu; },
            2);
        if (t.ours.ok)
            regCpu.ours += " / " + Fixed(t.ours.registerGeneratorCpu, 2);
        if (t.redis)
            regCpu.redis += " / " + Fixed(t.redis->registerGeneratorCpu, 2);
        if (t.raw)
            regCpu.raw += " / " + Fixed(t.raw->registerGeneratorCpu, 2);
        rows_.push_back(regCpu);
        rows_.push_back(figure(
            section, "latency p50 ms", t, [](const auto& r) { return r.latency.p50Ms; }, 2,
            limit(floor.latency.p50Ms)));
        Row p99 = figure(
            section, "latency p99 ms", t, [](const auto& r) { return r.latency.p99Ms; }, 2,
            limit(floor.latency.p99Ms));
        // The p99 target is the caller's: 5 ms for latency, 100 ms for scale and huge. A failed
        // run of ours is always "missed".
        p99.target = "< " + Fixed(p99TargetMs, 0);
        p99.verdict = Verdict(t.ours.ok && t.ours.latency.p99Ms < p99TargetMs);
        rows_.push_back(p99);
        rows_.push_back(figure(
            section, "latency max ms", t, [](const auto& r) { return r.latency.maxMs; }, 2,
            limit(floor.latency.maxMs)));
        // The floor also reports the median time one thread takes to write a round to every
        // viewer. It is shown only when the floor ran.
        if (floor.ok) {
            Row send;
            send.section = section;
            send.metric = "limit: one round of " + std::to_string(viewers) + " writes from one thread, median ms";
            send.limit = Fixed(floor.sendMs, 2);
            rows_.push_back(send);
        }
        rows_.push_back(figure(
            section, "latency p99 ms of frame 1 alone (opens the broadcast)", t,
            [](const auto& r) { return r.firstFrameP99Ms; }, 2));
        // With a single frame the "frames 2 and on" figures would have no samples, so they are
        // left out.
        if (frames > 1) {
            rows_.push_back(figure(
                section, "latency p50 ms of frames 2 and on", t, [](const auto& r) { return r.laterLatency.p50Ms; },
                2));
            rows_.push_back(figure(
                section, "latency p99 ms of frames 2 and on", t, [](const auto& r) { return r.laterLatency.p99Ms; },
                2));
        }
        // Bytes are turned into KiB here. The under-16 KiB target is set only on scale runs and
        // needs the server's memory to have been read.
        Row idle = figure(
            section, "server RSS per idle viewer KiB", t, [](const auto& r) { return r.idleBytesPerViewer / 1024; }, 1);
        if (scale) {
            idle.target = "< 16";
            idle.verdict = Verdict(t.ours.server.known && t.ours.idleBytesPerViewer / 1024 < 16);
        }
        rows_.push_back(idle);
        procRows(section, t, viewers);
        return Measured{true, viewers, t, floor};
    }

    // Rows common to latency and saturation runs. The per-viewer figures divide by N: 2.5 s of
    // server CPU over 10,000 viewers is 0.250 ms a viewer, and a 200 MiB peak RSS over 10,000
    // viewers is 20.5 KiB each.
    void procRows(const std::string& section, const Trio& t, std::size_t viewers)
    {
        const double n = static_cast<double>(viewers);
        rows_.push_back(figure(
            section, "server CPU s while streaming", t, [](const auto& r) { return r.server.cpuSeconds; }, 2));
        rows_.push_back(figure(
            section, "server CPU ms per viewer", t, [n](const auto& r) { return r.server.cpuSeconds * 1e3 / n; }, 3));
        rows_.push_back(figure(
            section, "server peak RSS MiB", t, [](const auto& r) { return r.server.peakRssBytes / 1048576.0; }, 1));
        rows_.push_back(figure(
            section, "server peak RSS KiB per viewer", t,
            [n](const auto& r) { return r.server.peakRssBytes / 1024.0 / n; }, 1));
        Row gen = figure(
            section, "generator CPU s while streaming", t, [](const auto& r) { return r.generatorCpu; }, 2);
        // The generator runs the same code against every server, so this row shows the figures
        // without ratio cells.
        gen.vsRedis = gen.vsRaw = "";
        rows_.push_back(gen);
        generatorRows(section, t);
    }

    // Whether the generator set the pace of each run of the trio.
    void generatorRows(const std::string& section, const Trio& t)
    {
        auto load = [](const FanoutResult& r) {
            return JudgeGenerator(r.busiestGeneratorCpu, r.server.cpuSeconds, r.streamSeconds, r.roundRead.p99Ms,
                                  r.frameIntervalMs);
        };
        Row share = figure(
            section, "busiest generator process CPU % of wall", t,
            [&](const auto& r) { return load(r).cpuShare * 100; }, 0);
        share.vsRedis = share.vsRaw = "";
        rows_.push_back(share);
        // The interval is taken from our relay's result and placed in the metric name. It is left
        // out when not positive, as in runs sending as fast as taken.
        const double interval = t.ours.frameIntervalMs;
        Row round = figure(
            section, interval > 0 ? "round read p99 ms (interval " + Fixed(interval, 0) + ")" : "round read p99 ms", t,
            [](const auto& r) { return r.roundRead.p99Ms; }, 1);
        round.vsRedis = round.vsRaw = "";
        rows_.push_back(round);
        Row bound;
        bound.section = section;
        bound.metric = "generator the bound";
        // A failed run reads "-", because its CPU and round times carry no meaning.
        auto said = [&](const FanoutResult& r) { return r.ok ? (load(r).bound ? "yes" : "no") : "-"; };
        bound.ours = said(t.ours);
        if (t.redis)
            bound.redis = said(*t.redis);
        if (t.raw)
            bound.raw = said(*t.raw);
        rows_.push_back(bound);
    }

    // Rate 0 sends frames as fast as the server takes them, with the window passed on to
    // RunFanout. The throughput is compared with Redis, raw, the loopback pair, iperf3 and a
    // writev fan-out.
    Trio saturation(std::size_t viewers, std::int32_t frames)
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = 0;
        o.frames = frames;
        o.window = c_.window;
        const Trio t = trio(o, "saturation");
        const std::string section =
            "saturation N=" + std::to_string(viewers) + " " + std::to_string(c_.frameBytes) + "B";
        deliveredRow(section, t, false);
        // A failed run counts as 0 MB/s here, so the Redis verdict needs Redis to have delivered
        // something and ours to be at least as fast.
        auto mbs = [](const FanoutResult& r) { return r.ok ? r.bytesPerSecond / 1e6 : 0.0; };
        Row rate = figure(section, "delivered MB/s (all viewers)", t, mbs, 0,
                          loopback_.ok ? loopback_.bytesPerSecond / 1e6 : std::nan(""));
        // Replaces the three-decimal limit figure() wrote with a whole number of MB/s, like the
        // other throughput cells.
        rate.limit = loopback_.ok ? Fixed(loopback_.bytesPerSecond / 1e6, 0) : "";
        if (t.redis) {
            rate.target = "ours/redis >= 1.0";
            rate.verdict = Verdict(mbs(*t.redis) > 0 && mbs(t.ours) >= mbs(*t.redis));
        }
        rows_.push_back(rate);
        if (const IperfResult* ip = iperf(viewers)) {
            Row floor = figure(section, "delivered MB/s beside iperf3, " + std::to_string(ip->streams) + " streams",
                               t, mbs, 0, ip->ok ? ip->bytesPerSecond / 1e6 : std::nan(""));
            floor.vsRedis = floor.vsRaw = "";
            floor.limit = ip->ok ? Fixed(ip->bytesPerSecond / 1e6, 0) : "-";
            rows_.push_back(floor);
        }
        // The relay's frames on the wire: the frame message and its end-of-line marker.
        const std::size_t wireBytes = t.ours.ok && t.ours.delivered > 0 ? t.ours.deliveredBytes / t.ours.delivered
                                                                        : c_.frameBytes;
        // Kept for printGoals, which shows ours as a share of this floor. The result is only
        // available when this floor ran, so it is not produced at smoke sizes.
        if (const auto w = writevFloor(viewers, wireBytes, frames)) {
            saturationWritev_ = *w;
            Row floor = figure(section, "delivered MB/s beside a writev fan-out", t, mbs, 0,
                               w->ok ? w->bytesPerSecond / 1e6 : std::nan(""));
            floor.vsRedis = floor.vsRaw = "";
            floor.limit = w->ok ? Fixed(w->bytesPerSecond / 1e6, 0) : "-";
            rows_.push_back(floor);
        }
        procRows(section, t, viewers);
        return t;
    }

    // The same fast viewers on a relay of their own, then beside viewers that
    // read at a modem's pace: what the slow ones cost the others. Between the
    // two, beside as many viewers reading at full speed: what a crowd of that
    // size costs anyway (the relay writes in connection order, and the crowd
    // connects first, so the fast viewers are served last each time).
    void slowLinks(std::size_t fast, std::size_t slow, std::int32_t frames)
    {
        FanoutOptions o;
        o.viewers = fast;
        o.frameBytes = c_.frameBytes;
        o.rate = c_.rate;
        o.frames = frames;
        // Sampling the server's RSS every 100,000,000 ns (a tenth of a second) gives the
        // before-viewers and streaming-peak figures used in the last column.
        o.rssSampleNs = 100'000'000;
        FanoutResult alone;
        FanoutResult beside;
        if (auto server = relay(fast + 2))
            alone = fanout(*server, o, "slowlinks, alone");
        o.slow.viewers = slow;
        // A rate of 0 leaves the crowd reading at full speed. The same crowd size then reads
        // slowly in the third run, so only the reading pace differs between the two.
        o.slow.bytesPerSecond = 0;
        o.slow.receiveBuffer = 0;
        FanoutResult crowd;
        if (auto server = relay(fast + slow + 2))
            crowd = fanout(*server, o, "slowlinks, beside full-speed viewers");
        o.slow.bytesPerSecond = c_.slowBytesPerSecond;
        // The slow run uses the receive buffer that SlowLinks defaults to, together with the
        // configured bytes a second.
        o.slow.receiveBuffer = SlowLinks{}.receiveBuffer;
        if (auto server = relay(fast + slow + 2)) {
            beside = fanout(*server, o, "slowlinks, beside slow viewers");
            std::cerr << "relay_fanout:   slow viewers: " << beside.slow.ready << " registered, "
                      << beside.slow.closed << " closed, " << beside.slow.delivered << "/" << beside.slow.expected
                      << " frames, " << beside.slow.bad << " bad\n";
        }
        const double nan = std::nan("");
        const auto pair = [](const FanoutResult& r) {
            return r.ok ? Fixed(r.latency.p50Ms, 2) + " / " + Fixed(r.latency.p99Ms, 2) : std::string("-");
        };
        const auto intact = [](const FanoutResult& r) {
            return std::to_string(r.delivered) + "/" + std::to_string(r.expected) + (r.bad ? " BAD" : "");
        };
        // The crowd run does not count towards "intact". Only the alone and slow-beside runs are
        // checked, since those two give the goal's ratio.
        const bool allIntact = alone.ok && beside.ok && alone.bad == 0 && beside.bad == 0;
        const double p99Crowd = crowd.ok ? crowd.latency.p99Ms : nan;
        // The closed count means something only when every slow viewer registered. Otherwise
        // slowClosed is NaN, and both the table and the goal show "-".
        const bool slowRan = beside.slow.ready == slow;
        // Slow-beside p99 over alone p99: 6.0 ms against 5.0 ms gives 1.20, the edge of the goal.
        // A zero or failed alone run leaves it NaN.
        goals_.slowRatio = alone.ok && beside.ok && alone.latency.p99Ms > 0
                               ? beside.latency.p99Ms / alone.latency.p99Ms
                               : nan;
        goals_.slowClosed = slowRan ? static_cast<double>(beside.slow.closed) : nan;
        goals_.slowFast = fast;
        goals_.slowCount = slow;
        // Ten cells, in the order of the column names in run(). A cell added or moved here must be
        // matched there.
        slowRows_.push_back({
            "S=" + std::to_string(fast) + " L=" + std::to_string(slow) + " at " +
                std::to_string(c_.slowBytesPerSecond) + " B/s, " + std::to_string(o.frameBytes) + "B " +
                Fixed(o.rate, o.rate < 10 ? 1 : 0) + "/s x" + std::to_string(frames),
            pair(alone),
            pair(crowd),
            pair(beside),
            Ratio(beside.ok ? beside.latency.p99Ms : nan, alone.ok ? alone.latency.p99Ms : nan),
            Ratio(beside.ok ? beside.latency.p99Ms : nan, p99Crowd),
            (allIntact ? "yes " : "NO ") + intact(alone) + ", " + intact(beside),
            slowRan ? std::to_string(beside.slow.closed) : "-",
            std::to_string(beside.slow.delivered) + "/" + std::to_string(beside.slow.expected) +
                (beside.slow.bad ? " BAD" : ""),
            beside.server.known ? Fixed(beside.rssBeforeViewers / 1048576.0, 1) + " / " +
                                      Fixed(beside.rssStreamingPeak / 1048576.0, 1)
                                : "-",
        });
    }

    // K joiners arrive together at a broadcast of F stored frames on one relay, and the time until
    // the last reply of 303 is compared with the loopback pair, iperf3 and a writev fan-out
    // carrying the same bytes. The relay's memory growth is judged at 1 MiB a joiner.
    void catchUp(std::size_t joiners, std::int32_t stored)
    {
        CatchUpOptions o;
        o.joiners = joiners;
        o.stored = stored;
        o.frameBytes = c_.storedFrameBytes;
        CatchUpResult r;
        std::cerr << "relay_fanout: catch-up: " << joiners << " joiners, " << stored << " stored frames of "
                  << o.frameBytes << " bytes\n";
        // Room for the joiners plus four more connections. If the relay cannot be had, r stays
        // default-constructed and the rows below show its zeros.
        if (auto server = relay(joiners + 4)) {
            r = RunCatchUp(*server, o);
            if (!r.ok)
                fail("catch-up", r.error + " " + (server->alive() ? "" : server->logTail()));
        }
        const std::string section = "catch-up K=" + std::to_string(joiners) + " F=" + std::to_string(stored) + " " +
                                    std::to_string(o.frameBytes) + "B";
        auto row = [&](std::string metric, std::string ours) {
            Row x;
            x.section = section;
            x.metric = std::move(metric);
            x.ours = std::move(ours);
            return x;
        };
        Row all =
            row("joiners with every frame, then 303", std::to_string(r.joinersStarted) + "/" + std::to_string(joiners));
        all.target = "all";
        all.verdict = Verdict(r.ok);
        rows_.push_back(all);
        // The time the loopback pair would need for the same bytes. For example, 737,280,000 bytes
        // at 2,000,000,000 B/s take 0.369 s. The target allows 1.2 times that.
        const double limitSeconds = loopback_.ok ? static_cast<double>(r.bytes) / loopback_.bytesPerSecond : 0;
        Row time = row("time to the last 303 s", Fixed(r.seconds, 3));
        if (loopback_.ok) {
            time.limit = Fixed(limitSeconds, 3);
            time.vsLimit = Ratio(r.seconds, limitSeconds);
            time.target = "ours/limit <= 1.2";
            time.verdict = Verdict(r.ok && limitSeconds > 0 && r.seconds <= 1.2 * limitSeconds);
            if (r.ok && limitSeconds > 0)
                goals_.catchUpVsLoopback = r.seconds / limitSeconds;
        }
        rows_.push_back(time);
        // iperf3 runs with one stream per joiner, at most 128. A failed iperf3 leaves the limit as
        // "-" and no goal figure.
        if (const IperfResult* ip = iperf(joiners)) {
            const double ipSeconds = ip->ok ? static_cast<double>(r.bytes) / ip->bytesPerSecond : 0;
            Row beside = row("time to the last 303 s beside iperf3, " + std::to_string(ip->streams) + " streams",
                             Fixed(r.seconds, 3));
            beside.limit = ip->ok ? Fixed(ipSeconds, 3) : "-";
            beside.vsLimit = Ratio(r.seconds, ipSeconds);
            rows_.push_back(beside);
            if (r.ok && ipSeconds > 0)
                goals_.catchUpVsIperf = r.seconds / ipSeconds;
        }
        // The size of one copy is the bytes carried divided by joiners and frames. For example,
        // 740,000,000 bytes over 100 joiners and 3,600 frames is about 2,055 bytes. std::max keeps
        // the divisor at least 1.
        if (r.ok)
            if (const auto w = writevFloor(joiners, static_cast<std::size_t>(r.bytes / joiners / std::max(stored, 1)),
                                           stored)) {
                Row beside = row("time to the last 303 s beside a writev fan-out", Fixed(r.seconds, 3));
                beside.limit = w->ok ? Fixed(w->seconds, 3) : "-";
                beside.vsLimit = w->ok ? Ratio(r.seconds, w->seconds) : "";
                rows_.push_back(beside);
                if (w->ok)
                    goals_.catchUpVsWritev = r.seconds / w->seconds;
            }
        rows_.push_back(row("time to the last greeting (100) s", Fixed(r.lastGreetingSeconds, 3)));
        rows_.push_back(row("time to the median 303 s", Fixed(r.medianStartSeconds, 3)));
        rows_.push_back(row("MB carried to the joiners", Fixed(r.bytes / 1e6, 1)));
        rows_.push_back(row("stored broadcast MiB", Fixed(r.storedBytes / 1048576.0, 1)));
        rows_.push_back(row("relay RSS, broadcast stored, MiB", Fixed(r.rssStored / 1048576.0, 1)));
        // Computed in doubles so that a peak below the stored RSS gives a negative growth instead
        // of wrapping around as an unsigned subtraction would.
        const double growthMiB = (static_cast<double>(r.peakRssDuring) - static_cast<double>(r.rssStored)) / 1048576.0;
        Row growth = row("relay RSS growth while catching up MiB", Fixed(growthMiB, 1));
        // One MiB a joiner: 100 joiners allow less than 100 MiB of growth.
        growth.target = "< " + std::to_string(joiners) + " (1 MiB a joiner)";
        growth.verdict = Verdict(r.ok && r.server.known && growthMiB < static_cast<double>(joiners));
        rows_.push_back(growth);
        rows_.push_back(row("relay CPU s", Fixed(r.server.cpuSeconds, 2)));
        rows_.push_back(row("generator CPU s", Fixed(r.generatorCpu, 2)));
    }

    // The same broadcast caught up from memory, from the store as recorded
    // (its cache of recent frames), and read back from the files after a
    // restart, with the page cache warm and dropped. The modes take turns, so
    // a busy moment of the machine spreads over all of them.
    void storeCatchUp(std::size_t joiners, std::int32_t stored, int runs)
    {
        // One way of serving the catch-up. It holds its ini lines and restart and drop flags, its
        // goal as the most time allowed over the in-memory median, and the timings and results
        // gathered across the runs.
        struct Mode {
            std::string label;
            std::string ini;
            bool restart = false;
            bool drop = false;
            double goal = 0; // the most time over memory's; 0: none
            std::vector<double> seconds;
            std::vector<CatchUpResult> results;
            int failed = 0;
        };
        // An empty ARCHIVEDIR keeps the frames only in memory. The other three keep the relay's
        // default ini, so the broadcast goes to disk. The goals are 1.1x for the store and the
        // warm restart and 1.5x with the page cache dropped.
        std::vector<Mode> modes = {
            {"in memory (ARCHIVEDIR empty)", "ARCHIVEDIR=\n", false, false, 0, {}, {}, 0},
            {"on disk, as recorded (the store's cache)", "", false, false, 1.1, {}, {}, 0},
            {"on disk after a restart, page cache warm", "", true, false, 1.1, {}, {}, 0},
            {"on disk after a restart, page cache dropped", "", true, true, 1.5, {}, {}, 0},
        };
        CatchUpOptions o;
        o.joiners = joiners;
        o.stored = stored;
        o.frameBytes = c_.storeFrameBytes;
        storeSection_ = "K=" + std::to_string(joiners) + " joiners, F=" + std::to_string(stored) + " frames of " +
                        std::to_string(o.frameBytes) + " B, " + std::to_string(runs) + (runs == 1 ? " run" : " runs");
        // A new broadcast name for every catch-up (bench-store-1 to bench-store-28 for 7 runs of 4
        // ways), so no run can find frames an earlier one stored.
        int serial = 0;
        for (int run = 0; run < runs; ++run) {
            for (Mode& m : modes) {
                std::cerr << "relay_fanout: store catch-up " << run + 1 << "/" << runs << ": " << m.label << "\n";
                o.broadcast = "bench-store-" + std::to_string(++serial);
                o.restart = m.restart;
                o.dropPageCache = m.drop;
                CatchUpResult r;
                if (auto server = relay(joiners + 4, m.ini)) {
                    r = RunCatchUp(*server, o);
                    if (!r.ok)
                        fail("store catch-up " + m.label, r.error + " " + (server->alive() ? "" : server->logTail()));
                }
                // Only successful runs give a time. A failed one is counted, and its result is
                // kept but skipped when the other medians are taken.
                if (r.ok) {
                    m.seconds.push_back(r.seconds);
                    std::cerr << "relay_fanout:   " << Fixed(r.seconds, 3) << " s"
                              << (r.archived ? ", files " + Fixed(100 * r.residentBefore, 0) + "% in page cache" : "")
                              << "\n";
                } else {
                    ++m.failed;
                }
                m.results.push_back(std::move(r));
            }
        }
        const double nan = std::nan("");
        // Takes its own copy to sort. {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5 and {1, 2, 3} gives 2.
        // An empty list gives NaN, which prints as "-".
        auto median = [](std::vector<double> v) {
            if (v.empty())
                return std::nan("");
            std::sort(v.begin(), v.end());
            return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        // The baseline for every ratio. It is NaN when every in-memory run failed, and the ratios
        // and verdicts are then "-".
        const double memory = median(modes.front().seconds);
        if (smoke_) // small sizes: the goals do not apply
            for (Mode& m : modes)
                m.goal = 0;
        for (const Mode& m : modes) {
            const double t = median(m.seconds);
            std::vector<double> rss, peak, cpu, resident, bytes;
            for (const CatchUpResult& r : m.results) {
                if (!r.ok)
                    continue;
                rss.push_back(static_cast<double>(r.rssStored) / 1048576.0);
                peak.push_back(static_cast<double>(r.peakRssDuring) / 1048576.0);
                cpu.push_back(r.server.cpuSeconds);
                resident.push_back(r.residentBefore);
                bytes.push_back(static_cast<double>(r.bytes));
            }
            // The fastest and slowest time of this way. They are shown in brackets only when there
            // was more than one run.
            const auto [lo, hi] = m.seconds.empty() ? std::pair{nan, nan}
                                                    : std::pair{*std::min_element(m.seconds.begin(), m.seconds.end()),
                                                                *std::max_element(m.seconds.begin(), m.seconds.end())};
            // The in-memory way has goal 0 and therefore no ratio. A store way at 0.55 s against
            // 0.50 s in memory gives 1.10.
            const double ratio = m.goal > 0 && memory > 0 ? t / memory : nan;
            // Read from the first run. It decides whether the page-cache share is shown at all.
            const bool archived = !m.results.empty() && m.results.front().archived;
            // Ten cells in the order of the store table's column names in run(). The MB/s figure
            // is the median bytes over the median time.
            storeRows_.push_back({
                m.label,
                Fixed(t, 3) + (m.seconds.size() > 1 ? " (" + Fixed(lo, 3) + "-" + Fixed(hi, 3) + ")" : ""),
                Fixed(median(bytes) / t / 1e6, 0),
                m.goal > 0 ? Fixed(ratio, 2) + "x" : "-",
                m.goal > 0 ? "<= " + Fixed(m.goal, 1) + "x" : "",
                m.goal > 0 ? (std::isfinite(ratio) ? Verdict(ratio <= m.goal) : "-") : "",
                archived ? Fixed(100 * median(resident), 0) + "%" : "-",
                Fixed(median(rss), 1) + " / " + Fixed(median(peak), 1),
                Fixed(median(cpu), 2),
                m.failed == 0 ? "yes" : "NO (" + std::to_string(m.failed) + " failed)",
            });
            // Store goals go into the same list that printGoals prints with "<=" against each
            // goal.
            if (m.goal > 0)
                goals_.store.push_back({m.label + ": time / in memory", ratio, m.goal});
        }
    }

    // A match of `frames` frames, on disk and in memory only: the relay's RSS
    // as it goes on, and its slope.
    void match(std::int32_t frames, double rate)
    {
        MatchOptions o;
        o.frames = frames;
        o.frameBytes = c_.matchFrameBytes;
        o.rate = rate;
        // About twenty samples, at most one every 100 frames and at least one every frame. 7,200
        // frames give 100, 300 (smoke) give 15, and 10 give 1.
        o.sampleEvery = std::max<std::int32_t>(1, std::min<std::int32_t>(100, frames / 20));
        matchSection_ = std::to_string(frames) + " frames of " + std::to_string(o.frameBytes) + " B at " +
                        Fixed(rate, 0) + "/s, RSS every " + std::to_string(o.sampleEvery) + " frames";
        // Flat: growing by under a tenth of what keeping every frame costs.
        const double keepAll = static_cast<double>(o.frameBytes) * 1000 / 1024;
        const double goal = keepAll / 10;
        for (const auto& [label, ini, flatGoal] : {std::tuple{"on disk", "", true},
                                               std::tuple{"in memory only (ARCHIVEDIR empty)", "ARCHIVEDIR=\n", false}}) {
            const bool flat = flatGoal && !smoke_; // small sizes: the goal does not apply
            std::cerr << "relay_fanout: match " << label << ": " << matchSection_ << "\n";
            MatchResult r;
            // A relay with room for four connections; the match needs no viewers beyond its own
            // feed.
            if (auto server = relay(4, ini)) {
                r = RunMatch(*server, o);
                if (!r.ok)
                    fail(std::string("match ") + label, r.error + " " + (server->alive() ? "" : server->logTail()));
            }
            const double slope = r.ok ? RssSlopeKiBPerThousand(r.rss) : std::nan("");
            // Where a bound on memory has been reached, the last quarter shows it.
            std::vector<RssPoint> lastQuarter;
            // Keeps the samples in the last quarter of the frames sent. It tests 4·frames ≥ 3·last
            // to stay in integers: with the last sample at 7,200, that keeps samples from frame
            // 5,400 on.
            for (const RssPoint& p : r.rss)
                if (4 * p.frames >= 3 * r.rss.back().frames)
                    lastQuarter.push_back(p);
            const double lastSlope = r.ok ? RssSlopeKiBPerThousand(lastQuarter) : std::nan("");
            // The RSS at a fraction of the match, in MiB. A failed run reads "-".
            auto at = [&](double f) { return r.ok ? Fixed(RssAtFraction(r.rss, f) / 1048576.0, 1) : "-"; };
            matchRows_.push_back({
                label,
                at(0),
                at(0.25),
                at(0.5),
                at(0.75),
                at(1),
                Fixed(slope, 0),
                Fixed(lastSlope, 0),
                flat ? "<= " + Fixed(goal, 0) + " (flat)" : "",
                flat ? (std::isfinite(slope) ? Verdict(slope <= goal) : "-") : "",
                r.ok ? "yes" : "NO",
            });
            if (flat)
                goals_.store.push_back({"relay RSS through the match on disk: KiB / 1000 frames", slope, goal});
        }
    }

    // The same fan-out twice, each on a relay of its own: without a scraper,
    // then with one taking /metrics from the relay's HTTP port at `perSecond`
    // while the frames go out. What the scrapes cost the relay's CPU, and
    // whether a frame ever waits for one (a scrape is answered on the loop
    // that sends the frames).
    void scrape(std::size_t viewers, std::int32_t frames, double rate, double perSecond)
    {
        FanoutOptions o;
        o.viewers = viewers;
        o.frameBytes = c_.frameBytes;
        o.rate = rate;
        o.frames = frames;
        scrapeSection_ = "N=" + std::to_string(viewers) + ", " + std::to_string(frames) + " frames of " +
                         std::to_string(o.frameBytes) + " B at " + Fixed(rate, rate < 10 ? 1 : 0) + "/s, /metrics " +
                         Fixed(perSecond, 0) + " times a second";
        // One of the two passes. cpuPercent is the relay's CPU over wall time from the start of
        // streaming: 3 s over 30 s gives 10%. With no wall time it is 0.
        struct Run {
            bool ran = false;
            FanoutResult r;
            ScrapeResult s;
            double wallSeconds = 0;
            double cpuPercent() const { return wallSeconds > 0 ? 100 * r.server.cpuSeconds / wallSeconds : 0; }
        };
        Run runs[2];
        for (int scraping = 0; scraping < 2; ++scraping) {
            Run& run = runs[scraping];
            const std::string label = scraping ? "scrape, /metrics " + Fixed(perSecond, 0) + "/s" : "scrape, none";
            std::string error;
            // Launched directly rather than through relay(), because it needs the HTTP port.
            // viewers + 18 gives the same room relay(viewers + 2) would.
            auto server = RelayServer::Launch(c_.server, static_cast<int>(viewers + 18), error, "HTTPPORT=AUTO\n");
            if (!server) {
                fail(label, error);
                continue;
            }
            // Port 0 means the relay did not name one, so nothing could be scraped. The pass is
            // counted as failed and skipped.
            if (server->httpPort() == 0) {
                fail(label, "the relay named no HTTP port " + server->logTail());
                continue;
            }
            Scraper scraper;
            std::int64_t streaming = 0;
            FanoutOptions ro = o;
            // Called once streaming begins. It marks the start of wall time for both passes but
            // starts the scraper only in the second, so both CPU shares cover the same stretch.
            ro.onStreaming = [&] {
                streaming = NowNs();
                if (scraping)
                    scraper.start(server->httpPort(), "/metrics", perSecond);
            };
            run.r = fanout(*server, ro, label);
            // Called in both passes. In the first, the scraper was never started, and its result
            // serves only as empty scrape cells.
            run.s = scraper.stop();
            run.wallSeconds = streaming > 0 ? static_cast<double>(NowNs() - streaming) / 1e9 : 0;
            run.ran = run.r.ok;
            // A scraping pass fails when no scrape was answered or when any failed. Skipped
            // scrapes are reported but do not count as failures.
            if (scraping && (run.s.ok == 0 || run.s.failed > 0))
                fail(label, std::to_string(run.s.ok) + " scrapes answered, " + std::to_string(run.s.failed) +
                                " failed (last status " + std::to_string(run.s.lastStatus) + ": " + run.s.lastError +
                                ")");
        }
        // Builds one scrape-table row for each pass, in the column order named in run(). The goals
        // are added only when both passes streamed and at least one scrape was answered.
        for (int scraping = 0; scraping < 2; ++scraping) {
            Run& run = runs[scraping];
            const Percentiles d = run.r.latency;
            Percentiles scrapeTimes = ComputePercentiles(run.s.durationsNs);
            scrapeRows_.push_back({
                scraping ? "with a scraper" : "without",
                run.ran ? Fixed(run.r.server.cpuSeconds, 2) : "-",
                run.ran ? Fixed(run.cpuPercent(), 1) + "%" : "-",
                run.ran ? Fixed(d.p50Ms, 2) + " / " + Fixed(d.p99Ms, 2) + " / " + Fixed(d.maxMs, 2) : "-",
                scraping ? std::to_string(run.s.ok) + " / " + std::to_string(run.s.failed) + " / " +
                               std::to_string(run.s.skipped)
                         : "",
                scraping && run.s.ok > 0 ? Fixed(scrapeTimes.p50Ms, 2) + " / " + Fixed(scrapeTimes.p99Ms, 2) +
                                               " / " + Fixed(scrapeTimes.maxMs, 2)
                                         : "",
                scraping && run.s.ok > 0 ? Fixed(static_cast<double>(run.s.bodyBytes) / 1024, 1) : "",
                std::to_string(run.r.delivered) + "/" + std::to_string(run.r.expected) + (run.r.bad ? " BAD" : ""),
            });
            // CPU added is measured in percentage points of a core, with a goal of 5. The delay
            // goal divides the added worst frame delay by the longest scrape: a worst delay of 12
            // ms against 8 ms without scrapes, with a longest scrape of 6 ms, gives 0.67 against
            // 1.0.
            if (scraping && runs[0].ran && run.ran && run.s.ok > 0) {
                const std::string n = "N=" + std::to_string(viewers);
                goals_.store.push_back({"scrape " + Fixed(perSecond, 0) + "/s " + n + ": relay CPU added, % of a core",
                                        run.cpuPercent() - runs[0].cpuPercent(), 5.0});
                // The longest a frame waited more than without scrapes, in
                // scrapes: one whole scrape's time at most.
                goals_.store.push_back({"scrape " + Fixed(perSecond, 0) + "/s " + n +
                                            ": frame delay max added / longest scrape",
                                        (d.maxMs - runs[0].r.latency.maxMs) / scrapeTimes.maxMs, 1.0});
            }
        }
    }

    // N viewers at once (50,000 by default): each holds a descriptor in the
    // generator and one in the server, and from one source address a server
    // port takes at most one connection per ephemeral port, so the viewers
    // come from 127.0.0.2, 127.0.0.3, ... as the port range requires.
    void huge()
    {
        std::size_t viewers = c_.hugeViewers;
        std::string note;
        if (fileLimit_ < FilesNeeded(viewers)) {
            // When the limit falls short, the headroom above what no viewers need is rounded down
            // to whole thousands. For example, 30,500 files of headroom give 30,000 viewers. With
            // no headroom the count is 0, and the run is counted as failed below.
            const std::size_t fits = fileLimit_ > FilesNeeded(0) ? (fileLimit_ - FilesNeeded(0)) / 1000 * 1000 : 0;
            std::cerr << "relay_fanout: huge: " << viewers << " viewers need an open-file limit of "
                      << FilesNeeded(viewers) << " in the generator and in each server it starts; it is " << fileLimit_
                      << " here and cannot be raised (that needs root with CAP_SYS_RESOURCE, and fs.nr_open of at "
                         "least that; fs.nr_open is "
                      << kernel_.nrOpen << "). Raise the hard limit before starting (ulimit -Hn "
                      << FilesNeeded(viewers) << ", or LimitNOFILE= for a service). Running " << fits
                      << " viewers instead.\n";
            // Appended to the section name, so the table shows both the viewers asked for and the
            // limit that cut them.
            note = " (of " + std::to_string(viewers) + ": open files " + std::to_string(fileLimit_) + ")";
            viewers = fits;
        }
        // --viewers-per-source wins. Otherwise DefaultViewersPerSource derives the number from the
        // kernel's ephemeral range, which may be unknown.
        const std::size_t perSource =
            c_.perSource > 0 ? c_.perSource : DefaultViewersPerSource(kernel_.ports);
        std::cerr << "relay_fanout: huge: ephemeral ports "
                  << (kernel_.ports ? std::to_string(kernel_.ports->low) + "-" + std::to_string(kernel_.ports->high)
                                    : std::string("unknown"))
                  << ", " << perSource << " viewers a source address, " << SourcesNeeded(viewers, perSource)
                  << " addresses from 127.0.0.2; somaxconn " << kernel_.somaxconn << ", fs.file-max "
                  << kernel_.fileMax << "\n";
        // The server, the generator and the floor's two processes each hold N at the floor's turn.
        if (kernel_.fileMax > 0 && kernel_.fileMax < 3 * FilesNeeded(viewers))
            std::cerr << "relay_fanout: huge: fs.file-max " << kernel_.fileMax << " is below the "
                      << 3 * FilesNeeded(viewers) << " files this run may hold at once (sysctl -w fs.file-max=...)\n";
        if (viewers == 0) {
            fail("huge", "the open-file limit leaves no room for viewers");
            return;
        }
        // A 100 ms p99 target with the scale targets, viewers spread perSource to a source
        // address, the registration time from --huge-register-seconds, and the note in the section
        // name.
        goals_.huge = latency("huge", viewers, c_.rate, c_.hugeFrames, 100.0, true, perSource,
                              c_.hugeRegisterSeconds, note);
        // One round (a frame to every viewer) beside what the floors take for the same bytes.
        const FanoutResult& ours = goals_.huge.t.ours;
        if (ours.ok && ours.delivered > 0) {
            // Bytes per frame as the relay sent them. The writev floor gives ms per round as total
            // seconds × 1,000 / frames. iperf3's round is viewers × bytes / rate: 50,000 × 4,100 B
            // = 205 MB at 5,000 MB/s is 41 ms.
            const std::size_t wire = ours.deliveredBytes / ours.delivered;
            if (const auto w = writevFloor(viewers, wire, c_.hugeFrames); w && w->ok)
                hugeWritevRoundMs_ = w->seconds * 1e3 / c_.hugeFrames;
            if (const IperfResult* ip = iperf(viewers); ip && ip->ok)
                hugeIperfRoundMs_ = static_cast<double>(viewers * wire) / ip->bytesPerSecond * 1e3;
        }
    }
    // NaN unless huge() measured them. printGoals shows a floor line only for a finite value.
    double hugeWritevRoundMs_ = std::nan("");
    double hugeIperfRoundMs_ = std::nan("");

    // The issue's goals in one place: each as a ratio beside its goal.
    void printGoals()
    {
        std::vector<std::vector<std::string>> cells;
        // Writes one goal line. Because comparisons with NaN are false, met would already be false
        // for a missing figure; the isfinite test makes the verdict "-" instead of "missed".
        auto add = [&](const std::string& what, double ratio, const std::string& goal, bool met) {
            cells.push_back({what, Fixed(ratio, 2), goal, std::isfinite(ratio) ? Verdict(met) : "-"});
        };
        // A scenario that was not asked for has no line.
        const double nan = std::nan("");
        auto ok = [](const Measured& m) { return m.run && m.t.ours.ok; };
        auto registerRatio = [&](const Measured& m) {
            return ok(m) && m.t.redis && m.t.redis->ok && m.t.redis->registerSeconds > 0
                       ? m.t.ours.registerSeconds / m.t.redis->registerSeconds
                       : nan;
        };
        auto floorRatio = [&](const Measured& m) {
            // Our p99 over the floor's p99. It is NaN when either run failed or the floor's p99 is
            // zero.
            return ok(m) && m.floor.ok && m.floor.latency.p99Ms > 0 ? m.t.ours.latency.p99Ms / m.floor.latency.p99Ms
                                                                    : nan;
        };
        auto idleKiB = [&](const Measured& m) {
            return ok(m) && m.t.ours.server.known ? m.t.ours.idleBytesPerViewer / 1024 : nan;
        };
        const std::string n10k = "N=" + std::to_string(goals_.at10k.viewers);
        const std::string nHuge = "N=" + std::to_string(goals_.huge.viewers);
        double r = nan;
        if (goals_.at10k.run) {
            r = registerRatio(goals_.at10k);
            add("register " + n10k + ": ours / Redis time", r, "<= 1.0", r <= 1.0);
            // The per-run line appears only when registerAgain gathered more than one ratio.
            // "worst" is the largest ratio, the one furthest from the goal.
            if (const auto& runs = goals_.registerRatios; runs.size() > 1) {
                const auto met = std::count_if(runs.begin(), runs.end(), [](double x) { return x <= 1.0; });
                cells.push_back({"register " + n10k + ": runs at most 1.0x Redis (worst " +
                                     Fixed(*std::max_element(runs.begin(), runs.end()), 2) + "x)",
                                 std::to_string(met) + " of " + std::to_string(runs.size()),
                                 "all", Verdict(met == static_cast<long>(runs.size()))});
            }
        }
        if (goals_.huge.run) {
            r = registerRatio(goals_.huge);
            add("register " + nHuge + ": ours / Redis time", r, "<= 1.0", r <= 1.0);
            r = floorRatio(goals_.huge);
            add("p99 " + nHuge + " 4 KiB 1/s: ours / fan-out floor", r, "<= 1.3", r <= 1.3);
            // The same judgement as the "generator the bound" row, restated as a goal: "no" is
            // met, meaning the relay rather than the load generator set the pace.
            if (ok(goals_.huge)) {
                const FanoutResult& h = goals_.huge.t.ours;
                const GeneratorLoad g = JudgeGenerator(h.busiestGeneratorCpu, h.server.cpuSeconds, h.streamSeconds,
                                                       h.roundRead.p99Ms, h.frameIntervalMs);
                cells.push_back({"generator the bound, " + nHuge + " (busiest process at " +
                                     Fixed(g.cpuShare * 100, 0) + "% of a core)",
                                 g.bound ? "yes" : "no", "no", Verdict(!g.bound)});
            }
            const double round = goals_.huge.t.ours.ok ? goals_.huge.t.ours.roundRead.p99Ms : nan;
            for (const auto& [what, floorMs] : {std::pair{"writev fan-out", hugeWritevRoundMs_},
                                                std::pair{"iperf3, 128 streams", hugeIperfRoundMs_}})
                if (std::isfinite(floorMs))
                    cells.push_back({"round " + nHuge + ": ours p99 / " + what + " (" + Fixed(floorMs, 1) + " ms)",
                                     Ratio(round, floorMs), "(floor)", ""});
        }
        if (goals_.p99At500.run) {
            r = floorRatio(goals_.p99At500);
            add("p99 N=" + std::to_string(goals_.p99At500.viewers) + ": ours / fan-out floor", r, "<= 1.3",
                r <= 1.3);
        }
        if (const Measured& s = goals_.at10k; s.run) {
            // A ratio of total CPU seconds. Both servers served the same N viewers, so it equals
            // the ratio per viewer that the line names.
            r = ok(s) && s.t.redis && s.t.redis->ok && s.t.ours.server.known && s.t.redis->server.known &&
                        s.t.redis->server.cpuSeconds > 0
                    ? s.t.ours.server.cpuSeconds / s.t.redis->server.cpuSeconds
                    : nan;
            add("server CPU per viewer streaming " + n10k + ": ours / Redis", r, "<= 1.0", r <= 1.0);
        }
        if (c_.scenarios.contains("saturation")) {
            const Trio& sat = goals_.saturation;
            r = sat.ours.ok && sat.raw && sat.raw->ok && sat.raw->bytesPerSecond > 0
                    ? sat.ours.bytesPerSecond / sat.raw->bytesPerSecond
                    : nan;
            add("saturation N=" + std::to_string(c_.viewers) + ": ours / raw fan-out", r, ">= 0.95", r >= 0.95);
            // Looks up the iperf3 run that saturation made, keyed the same way iperf() keys it, so
            // no new iperf3 run is started here.
            if (const auto found = iperf_.find(std::clamp<std::size_t>(c_.viewers, 1, 128)); found != iperf_.end()) {
                r = found->second.ok && sat.ours.ok && found->second.bytesPerSecond > 0
                        ? sat.ours.bytesPerSecond / found->second.bytesPerSecond
                        : nan;
                add("saturation N=" + std::to_string(c_.viewers) + ": ours / the kernel's loopback (iperf3, " +
                        std::to_string(found->second.streams) + " streams)",
                    r, ">= 0.9", r >= 0.9);
            }
        }
        if (c_.scenarios.contains("saturation") && saturationWritev_.ok && goals_.saturation.ours.ok)
            cells.push_back({"saturation N=" + std::to_string(c_.viewers) + ": ours / writev fan-out",
                             Ratio(goals_.saturation.ours.bytesPerSecond, saturationWritev_.bytesPerSecond), "(floor)",
                             ""});
        if (c_.scenarios.contains("catchup") && loopback_.ok) {
            r = goals_.catchUpVsLoopback;
            add("catch-up K=" + std::to_string(c_.joiners) + ": ours / loopback limit time", r, "<= 1.2", r <= 1.2);
        }
        // Inverted, so the line reads as the share of the floor reached: ours at 0.5 s against a
        // writev time of 0.4 s is stored as 1.25 and printed as 0.80.
        if (std::isfinite(goals_.catchUpVsWritev))
            cells.push_back({"catch-up: writev fan-out time / ours (share of the floor reached)",
                             Fixed(1 / goals_.catchUpVsWritev, 2), "(floor)", ""});
        if (std::isfinite(goals_.catchUpVsIperf))
            cells.push_back({"catch-up: iperf3 time / ours (share of the floor reached)",
                             Fixed(1 / goals_.catchUpVsIperf, 2), "(floor)", ""});
        // One idle-memory line for each of the scale and huge runs that ran.
        for (const Measured* m : {&goals_.at10k, &goals_.huge}) {
            if (!m->run)
                continue;
            const double kib = idleKiB(*m);
            cells.push_back({"server RSS per idle viewer N=" + std::to_string(m->viewers) + " KiB", Fixed(kib, 1),
                             "< 16", std::isfinite(kib) ? Verdict(kib < 16) : "-"});
        }
        if (c_.scenarios.contains("slowlinks")) {
            const std::string beside = "N=" + std::to_string(goals_.slowFast) + " beside " +
                                       std::to_string(goals_.slowCount) + " slow";
            r = goals_.slowRatio;
            add("p99 " + beside + ": beside / alone", r, "<= 1.2", r <= 1.2);
            r = goals_.slowClosed;
            cells.push_back({"slow viewers the relay closed, " + beside, Fixed(r, 0), "0",
                             std::isfinite(r) ? Verdict(r == 0) : "-"});
        }
        // Store, match and scrape goals all read "figure <= goal". Goals under 10 are printed with
        // one decimal, larger ones with none.
        for (const StoreGoal& g : goals_.store)
            add(g.what, g.figure, "<= " + Fixed(g.goal, g.goal < 10 ? 1 : 0), g.figure <= g.goal);
        std::cout << "\nGoals (reported, never enforced):\n";
        PrintColumns(std::cout, {"goal", "figure", "goal", "verdict"}, cells);
    }

    // One figure against an upper bound. The store, match and scrape runs all add them to
    // goals_.store.
    struct StoreGoal {
        std::string what;
        double figure;
        double goal;
    };
    // Everything printGoals reads, filled in by the scenarios as they run. The NaN and run = false
    // defaults stand for a scenario that did not run or could not produce its figure.
    struct Goals {
        std::vector<StoreGoal> store;
        Measured p99At500;
        Measured at10k;
        Measured huge;
        Trio saturation;
        double slowRatio = std::nan("");
        double slowClosed = std::nan("");
        std::size_t slowFast = 0;
        std::size_t slowCount = 0;
        std::vector<double> registerRatios;      // scale: ours / Redis, each run
        double catchUpVsLoopback = std::nan(""); // ours / the loopback pair's time for the same bytes
        double catchUpVsIperf = std::nan(""); // ours / iperf3's time for the same bytes
        double catchUpVsWritev = std::nan(""); // ours / the writev fan-out's
    };

    Config c_;
    bool smoke_ = false;
    KernelLimits kernel_;
    std::uint64_t fileLimit_ = 0;
    Goals goals_;
    LoopbackResult loopback_;
    // Caches iperf3 results by stream count, so saturation, catch-up and huge run iperf3 only once
    // for each count between them.
    std::map<std::size_t, IperfResult> iperf_; // by streams
    // Left default-constructed unless saturation ran its writev floor. printGoals tests its ok
    // before use.
    WritevFloorResult saturationWritev_;

    // The non-blocking writev fan-out of the same copies; not at smoke sizes.
    std::optional<WritevFloorResult> writevFloor(std::size_t connections, std::size_t bytes, std::int32_t rounds)
    {
        if (smoke_)
            return std::nullopt;
        std::cerr << "relay_fanout: writev fan-out: " << connections << " connections, " << rounds << " copies of "
                  << bytes << " bytes\n";
        const auto r = RunWritevFloor(connections, bytes, rounds);
        std::cerr << "relay_fanout:   " << (r.ok ? Fixed(r.bytesPerSecond / 1e6, 0) + " MB/s" : "failed") << "\n";
        return r;
    }

    // iperf3 on loopback with as many streams as viewers (at most 128), once
    // for each count; not at smoke sizes.
    const IperfResult* iperf(std::size_t viewers)
    {
        if (smoke_)
            return nullptr;
        const std::size_t streams = std::clamp<std::size_t>(viewers, 1, 128);
        auto found = iperf_.find(streams);
        if (found == iperf_.end()) {
            std::cerr << "relay_fanout: iperf3 on loopback, " << streams << " streams\n";
            found = iperf_.emplace(streams, RunIperf(streams, 3)).first;
            if (found->second.ok)
                std::cerr << "relay_fanout:   " << Fixed(found->second.bytesPerSecond / 1e6, 0) << " MB/s\n";
            else
                std::cerr << "relay_fanout:   " << found->second.error << "\n";
        }
        // The pointer stays valid for later callers, because std::map never moves its elements
        // when others are inserted.
        return &found->second;
    }
    // The main table, printed by PrintTable in the order the scenarios added rows.
    std::vector<Row> rows_;
    std::vector<std::vector<std::string>> slowRows_;
    std::vector<std::vector<std::string>> storeRows_;
    std::string storeSection_;
    std::vector<std::vector<std::string>> matchRows_;
    std::string matchSection_;
    std::vector<std::vector<std::string>> scrapeRows_;
    std::string scrapeSection_;
    // Counts every failed step of the run: a server that could not start, a run that lost frames,
    // a failed floor. Any non-zero value makes the exit status 1 unless --report is given.
    int failures_ = 0;
};

} // namespace

// The same program also serves as the generator processes: GeneratorMain returns a status when
// this process is one of them, and main returns it at once. Otherwise bad arguments give 2, and an
// escaping exception prints its message and gives 1.
int main(int argc, char** argv)
{
    // The viewers of a spread run, in processes of their own (this program again).
    if (const auto status = GeneratorMain(argc, argv, "relay_fanout"))
        return *status;
    auto config = ParseArgs(argc, argv);
    if (!config)
        return 2;
    // INT and TERM only ask the event loop to stop, so run() can still print what it has and then
    // return 1.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
    // ending the whole benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Bench(std::move(*config)).run();
    } catch (const std::exception& e) {
        std::cerr << "relay_fanout: " << e.what() << "\n";
        return 1;
    }
}
