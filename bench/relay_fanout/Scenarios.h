// The measured runs: fan-out at a fixed rate or as fast as the server takes
// frames, a late joiners' catch-up, and the loopback limit of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Servers.h"
#include "Stats.h"

namespace orv::bench {

// Viewers on slow links, beside the measured ones: each reads through a small
// receive buffer at a modem's pace, checks every frame and records no latency.
struct SlowLinks {
    std::size_t viewers = 0;
    std::size_t bytesPerSecond = 6000; // 0: as fast as they come
    std::size_t burstBytes = 1500; // a read takes half of this to all of it
    int receiveBuffer = 4096;      // SO_RCVBUF (the kernel doubles it); 0: the system's
};

struct FanoutOptions {
    std::size_t viewers = 500;
    std::size_t frameBytes = 4096;
    double rate = 1.0; // frames a second; 0: as fast as the server takes them
    std::int32_t frames = 10;
    std::int32_t window = 32;      // at most this many frames ahead of the slowest viewer (rate 0)
    std::size_t connectBatch = 32; // connections being set up at once (below a listen backlog of 50)
    double drainSeconds = 30;      // after the last send, for every frame to arrive
    double registerSeconds = 0;    // the most connecting every viewer may take; 0: 30 s + 5 ms a viewer
    // Viewers per loopback source address (127.0.0.2, .3, ...); 0: all from
    // 127.0.0.1, ports as the system chooses (enough below ~20,000 viewers).
    std::size_t perSource = 0;
    // Where the viewers connect, in turn; empty: the publisher's server.
    std::vector<Server*> viewerServers;
    // The viewers may get the frames in any order (each once): an edge hands
    // on what it fetched as it comes, as a viewer writes at offsets.
    bool anyOrder = false;
    // Called when every viewer is registered, just before the first frame.
    std::function<void()> onStreaming;
    // Connected and registered first, on a loop and thread of their own.
    SlowLinks slow;
    // How often the server's RSS is read while streaming (0: never).
    std::int64_t rssSampleNs = 0;
    // Generator processes the viewers are spread over (this program again, in
    // its --generator role); 1: all on this process's loop. Not with slow
    // viewers. With viewerServers, each process takes the viewers of one
    // server (the count rounded up to a multiple of the servers), so that the
    // figures of each server are its own.
    std::size_t generators = 1;
};

struct ProcDelta {
    bool known = false;
    double cpuSeconds = 0;
    std::uint64_t peakRssBytes = 0;
};

// The viewers of one server of a spread run (the publisher's, or each of
// viewerServers) and what that server spent while the frames streamed.
struct ServerShare {
    std::size_t viewers = 0;
    std::uint64_t delivered = 0;
    std::uint64_t expected = 0;
    std::uint64_t bad = 0;
    Percentiles latency;
    ProcDelta cpu;                // while streaming
    std::uint64_t rssBeforeViewers = 0;
    std::uint64_t rssIdleViewers = 0;
};

struct FanoutResult {
    bool ok = false;
    std::string error;
    std::size_t viewersReady = 0;
    std::uint64_t delivered = 0;
    std::uint64_t expected = 0;
    std::uint64_t bad = 0;
    Percentiles latency;
    double seconds = 0; // first send to last arrival
    double bytesPerSecond = 0;
    std::uint64_t deliveredBytes = 0; // frame messages, all viewers
    double registerSeconds = 0;      // connecting and registering every viewer
    double registerServerCpu = 0;    // the server's CPU seconds meanwhile
    double registerGeneratorCpu = 0; // the generator's
    std::uint64_t rssBeforeViewers = 0;
    std::uint64_t rssIdleViewers = 0;
    double idleBytesPerViewer = 0;
    ProcDelta server;           // while streaming
    double generatorCpu = 0;    // while streaming, every generator process together
    double busiestGeneratorCpu = 0; // the one process of them that spent the most
    double streamSeconds = 0;   // wall time of that CPU
    Percentiles roundRead;      // per frame: first viewer's read to the last one's
    double frameIntervalMs = 0; // 0: frames as fast as taken
    double firstFrameP99Ms = 0; // frame 1 alone (it opens the broadcast)
    Percentiles laterLatency;   // frames 2 and on
    std::uint64_t rssStreamingPeak = 0; // the most RSS read while streaming (rssSampleNs)
    // A spread run (generators > 1): one entry for each server the viewers
    // were on, in the order of viewerServers (or the publisher's alone).
    std::vector<ServerShare> perServer;
    struct Slow {
        std::size_t ready = 0;
        std::size_t closed = 0; // connections lost, the relay's closes among them
        std::uint64_t delivered = 0;
        std::uint64_t expected = 0;
        std::uint64_t bad = 0;
    } slow;
};

FanoutResult RunFanout(Server& server, const FanoutOptions& options);

struct CatchUpOptions {
    std::size_t joiners = 100;
    std::int32_t stored = 3600;
    std::size_t frameBytes = 2048;
    double timeoutSeconds = 120;
    // The camera's name for its broadcast (empty: none), which lets it go on
    // with the broadcast after a restart.
    std::string broadcast;
    // Once the broadcast is stored, the relay is restarted and the camera
    // comes back with it, so every frame is read back from the relay's files.
    bool restart = false;
    // Then the files are dropped from the page cache before the joiners come.
    bool dropPageCache = false;
};

struct CatchUpResult {
    bool ok = false;
    std::string error;
    std::size_t joinersStarted = 0; // reached 303 with every stored frame before it
    double seconds = 0;             // the first connect to the last 303
    double lastGreetingSeconds = 0; // the first connect to the last joiner's greeting (100)
    double medianStartSeconds = 0;  // the first connect to the median joiner's 303
    std::uint64_t bytes = 0;        // frame bytes carried to the joiners
    std::uint64_t storedBytes = 0;  // the broadcast's frame messages
    std::uint64_t rssStored = 0;    // the relay with the broadcast stored, before the joiners
    std::uint64_t peakRssDuring = 0;
    ProcDelta server;
    double generatorCpu = 0;
    // The relay's files and how much of them the page cache held as the
    // joiners came (not known without files).
    bool archived = false;
    std::uint64_t archiveBytes = 0;
    double residentBefore = 0;
};

CatchUpResult RunCatchUp(Server& relay, const CatchUpOptions& options);

// A long match fed to the relay at a compressed pace, one live viewer taking
// every frame, and the relay's RSS read every `sampleEvery` frames.
struct MatchOptions {
    std::int32_t frames = 7200;
    std::size_t frameBytes = 5000;
    double rate = 200; // frames a second
    std::int32_t sampleEvery = 100;
};

struct MatchResult {
    bool ok = false;
    std::string error;
    std::vector<RssPoint> rss; // frames 0 (the camera on, before frame 1) to the last
    double seconds = 0;
    std::uint64_t bytes = 0; // the camera's frame messages
    ProcDelta server;
};

MatchResult RunMatch(Server& relay, const MatchOptions& options);

struct LoopbackResult {
    bool ok = false;
    double bytesPerSecond = 0;
    Percentiles latency; // one message of `messageBytes` from write to complete read
};

// One writer process, one reader, one TCP connection on 127.0.0.1.
LoopbackResult RunLoopback(std::uint64_t totalBytes, std::size_t messageBytes, int latencySamples);

struct FanoutFloorResult {
    bool ok = false;
    Percentiles latency; // each message from the start of its round to its complete read
    double sendMs = 0;   // the writer's median time for one round of `connections` writes
};

// The least any single-threaded server can do on this machine: a writer
// process that writes each message to every one of `connections` loopback
// connections in a tight loop, and a reader that only reads and timestamps,
// with no protocol on either side. Rounds start `intervalNs` apart.
FanoutFloorResult RunFanoutFloor(std::size_t connections, std::size_t messageBytes, int rounds,
                                 std::int64_t intervalNs, std::size_t perSource = 0);

struct WritevFloorResult {
    bool ok = false;
    double bytesPerSecond = 0; // all connections together, go to the last byte read
    double seconds = 0;
};

// A server's fan-out with nothing but the fan-out: one process, every socket
// non-blocking, each connection sent `rounds` copies of one message with
// writev (an 8-byte header and the shared payload, never copied), epoll
// telling which sockets have room; another process only reads.
WritevFloorResult RunWritevFloor(std::size_t connections, std::size_t messageBytes, int rounds,
                                 std::size_t perSource = 0);

struct IperfResult {
    bool ok = false;
    double bytesPerSecond = 0; // received, all streams together
    std::size_t streams = 0;
    std::string error;
};

// iperf3 over 127.0.0.1 with `streams` parallel connections for `seconds`:
// what the kernel carries on loopback with the fewest copies a tool makes.
IperfResult RunIperf(std::size_t streams, double seconds, const std::string& binary = "iperf3");

// The --generator role: a share of a run's viewers, its results written to
// standard output for the process that started it. Returns the exit status.
int RunGeneratorRole(int argc, char** argv);
// A benchmark's main() starts with this: the exit status of the generator
// role when `argv` asks for it (`program` names the benchmark in its errors),
// nothing otherwise.
std::optional<int> GeneratorMain(int argc, char** argv, std::string_view program);

} // namespace orv::bench
