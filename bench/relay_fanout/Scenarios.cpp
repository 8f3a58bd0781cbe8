/*
 * Runs the benchmark scenarios: frames from one publisher fanned out to many viewers, either on
 * this process's loops or spread over generator processes started from this same binary; joiners
 * catching up on a stored broadcast; the relay's memory over a match; and baselines from iperf3,
 * one loopback TCP pair, a blocking fan-out floor and a writev floor. Each scenario drives an
 * EventLoop with runUntil, passing a stop predicate, a deadline and often a step run on each turn.
 * It samples the server's CPU and memory between phases and fills a result struct, with an error
 * text when a check fails. Generator processes report to the coordinator through pipes, in text
 * lines followed by binary samples.
 */
#include "Scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "PageCache.h"
#include "Report.h"
#include "Process.h"
#include "Sources.h"
#include "TcpConn.h"

namespace orv::bench {
namespace {

// NowNs and every deadline here are in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// The machine has two cores; the relay needs about half of one during catch-up.
constexpr std::size_t kCatchUpThreads = 2;

// CPU of this whole process, all threads, user plus system time, in seconds.
double SelfCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Over a phase, CPU is after minus before, while the peak RSS is the after sample's own figure,
// not a difference. If either sample is missing, the result stays marked unknown.
ProcDelta Delta(const std::optional<ProcSample>& before, const std::optional<ProcSample>& after)
{
    ProcDelta d;
    if (!before || !after)
        return d;
    d.known = true;
    d.cpuSeconds = after->cpuSeconds - before->cpuSeconds;
    d.peakRssBytes = after->peakRssBytes;
    return d;
}

// A pid of zero or less means there is no process to read, so nothing is sampled.
std::optional<ProcSample> Sample(pid_t pid)
{
    return pid > 0 ? SampleProcess(pid) : std::nullopt;
}

// Lets the loop run for a while with nothing to wait for.
void Settle(EventLoop& loop, std::int64_t ns)
{
    // The predicate is always false, so this runs the loop's events and timers until the deadline.
    loop.runUntil([] { return false; }, NowNs() + ns);
}

// Waits up to 10 s for the publisher to become ready or broken; the error text is set only when it
// did not become ready.
bool StartPublisher(EventLoop& loop, Server& server, Publisher& publisher, std::string& error)
{
    publisher.start(server.port());
    loop.runUntil([&] { return publisher.ready() || publisher.broken(); }, NowNs() + 10 * kSecond);
    if (!publisher.ready())
        error = "the " + server.name() + " did not take the publisher";
    return publisher.ready();
}

// The server's memory before the viewers and with them all connected, idle.
void NoteIdleMemory(FanoutResult& r, const std::optional<ProcSample>& before, const std::optional<ProcSample>& idle,
                    std::size_t viewers)
{
    // Example: 100 MB before the viewers and 150 MB with 1000 of them idle gives 50,000 bytes per
    // viewer.
    if (!before || !idle)
        return;
    r.rssBeforeViewers = before->rssBytes;
    r.rssIdleViewers = idle->rssBytes;
    r.idleBytesPerViewer = (static_cast<double>(idle->rssBytes) - static_cast<double>(before->rssBytes)) /
                           static_cast<double>(viewers);
}

// The server's highest RSS while a run streams: read now and every `everyNs`
// until stop(), which reads it a last time (everyNs 0 or no pid: never).
class PeakRss {
public:
    // The first reading is taken here. Each reading schedules the next one, so only one timer is
    // pending at a time; when on_ is false, sample does nothing.
    PeakRss(EventLoop& loop, pid_t pid, std::int64_t everyNs, std::uint64_t& peak)
        : loop_(loop), pid_(pid), everyNs_(everyNs), peak_(peak), on_(everyNs > 0 && pid > 0)
    {
        sample();
    }
    void stop()
    {
        // A final reading captures the RSS at the end of streaming. A timer still queued calls
        // sample afterwards, which returns at once because on_ is false.
        sample();
        on_ = false;
    }

private:
    void sample()
    {
        if (!on_)
            return;
        if (const auto s = Sample(pid_))
            peak_ = std::max<std::uint64_t>(peak_, s->rssBytes);
        loop_.addTimer(NowNs() + everyNs_, [this] { sample(); });
    }

    EventLoop& loop_;
    pid_t pid_;
    std::int64_t everyNs_;
    std::uint64_t& peak_;
    bool on_;
};

// Sends a run's frames: at a fixed rate from the loop's timers, or, at full
// speed, on each step of the loop as many as keep the sender at most `window`
// frames ahead of the slowest viewer (`frontier`) and 1 MiB queued.
class FramePacer {
public:
    // At a fixed rate every frame's timer is queued now, starting 10 ms from now, with frame i
    // sent at t0 + i/rate s. Example: 300 frames at 30 per second puts the last one 299/30, about
    // 9.97 s, after t0. At full speed lastPlannedSend_ stays at the construction time.
    FramePacer(EventLoop& loop, Publisher& publisher, const FrameMaker& maker, const FanoutOptions& o,
               std::function<std::int32_t()> frontier)
        : publisher_(publisher), maker_(maker), o_(o), frontier_(std::move(frontier)), lastPlannedSend_(NowNs())
    {
        if (o.rate <= 0)
            return;
        const std::int64_t t0 = NowNs() + 10'000'000;
        for (std::int32_t i = 0; i < o.frames; ++i)
            loop.addTimer(t0 + static_cast<std::int64_t>(i * 1e9 / o.rate), [this] { publishNext(); });
        lastPlannedSend_ = t0 + static_cast<std::int64_t>((o.frames - 1) * 1e9 / o.rate);
    }

    void step()
    {
        // At a fixed rate the timers send the frames, so stepping does nothing.
        if (o_.rate > 0)
            return;
        // Example: with window 8 and frontier 3, frames go out until sent_ reaches 11, since 11 -
        // 3 is no longer below 8. A window of 0 or less removes that bound, but not the 1 MiB
        // queue bound.
        while (sent_ < o_.frames && (o_.window <= 0 || sent_ - frontier_() < o_.window) &&
               publisher_.queuedBytes() < (std::size_t{1} << 20))
            publishNext();
    }

    std::int32_t sent() const { return sent_; }
    std::int64_t firstSendNs() const { return firstSendNs_; }
    // When the last frame goes at a fixed rate; the start at full speed.
    std::int64_t lastPlannedSend() const { return lastPlannedSend_; }

private:
    // Frames are numbered from 1; the send time of frame 1 is where the run's throughput is
    // measured from.
    void publishNext()
    {
        if (sent_ >= o_.frames)
            return;
        ++sent_;
        const std::int64_t now = NowNs();
        if (sent_ == 1)
            firstSendNs_ = now;
        publisher_.publish(std::make_shared<const std::string>(maker_.encode(sent_, now)));
    }

    Publisher& publisher_;
    const FrameMaker& maker_;
    const FanoutOptions& o_;
    std::function<std::int32_t()> frontier_;
    std::int32_t sent_ = 0;
    std::int64_t firstSendNs_ = 0;
    std::int64_t lastPlannedSend_;
};

// The slow viewers of a fan-out, on a loop and thread of their own so that
// pacing a thousand readers does not delay reading the measured viewers. The
// other thread sees how far they are through the atomics alone.
class SlowCrowd {
public:
    // Each slow viewer paces its reading at the configured bytes per second and burst, with its
    // own receive buffer size.
    SlowCrowd(Server& server, const FrameMaker& maker, const FanoutOptions& o)
        : tally_(maker, o.frames, o.slow.viewers, false, o.anyOrder)
    {
        viewers_.reserve(o.slow.viewers);
        for (std::size_t i = 0; i < o.slow.viewers; ++i) {
            viewers_.push_back(server.makeSubscriber(loop_, tally_));
            viewers_.back()->paceReading(o.slow.bytesPerSecond, o.slow.burstBytes, o.slow.receiveBuffer);
        }
    }

    // Stopping here joins the thread before the loop, tally and viewers it uses are destroyed.
    ~SlowCrowd() { stop(); }

    void start(std::uint16_t port, std::size_t batch, std::int64_t deadlineNs)
    {
        // Once started, only this thread touches loop_, tally_ and viewers_; other threads read
        // the atomics, and result() reads the tally only after stop() has joined.
        thread_ = std::thread([this, port, batch, deadlineNs] {
            std::size_t started = 0;
            auto step = [&] {
                // Keeps at most `batch` connections pending, neither ready nor broken. Example:
                // batch 50 with 120 started, 60 ready and 5 broken leaves 55 pending, so none are
                // started until more register.
                while (started < viewers_.size() && started - tally_.ready - tally_.broken < batch)
                    viewers_[started++]->start(port);
                ready_ = tally_.ready;
                broken_ = tally_.broken;
                // A viewer counts as finished when it is broken or its `next` has passed the
                // tally's frame count.
                finished_ = std::all_of(viewers_.begin(), viewers_.end(), [&](const auto& v) {
                    return v->broken() || v->next > tally_.frames();
                });
            };
            try {
                // Ends on stop(), when every viewer has finished, or at the deadline; an exception
                // from the loop is kept as the error text.
                loop_.runUntil([&] { return stop_.load() || finished_.load(); }, deadlineNs, step);
            } catch (const std::exception& e) {
                error_ = e.what();
            }
            // Set however the loop ended, so a caller waiting on finished() is not left waiting
            // for the deadline.
            finished_ = true;
        });
    }

    // Every viewer registered or lost.
    bool settled() const { return ready_.load() + broken_.load() >= viewers_.size(); }
    // Every viewer has every frame or is lost (or the thread gave up).
    bool finished() const { return finished_.load(); }
    std::size_t ready() const { return ready_.load(); }

    void stop()
    {
        // The thread's predicate reads stop_ on its next turn; join then waits for the loop to
        // return.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // After stop().
    FanoutResult::Slow result() const
    {
        return {tally_.ready, tally_.broken, tally_.delivered(), tally_.expected(), tally_.bad()};
    }
    const std::string& error() const { return error_; }

private:
    EventLoop loop_;
    Tally tally_;
    std::vector<std::unique_ptr<Subscriber>> viewers_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::size_t> ready_{0};
    std::atomic<std::size_t> broken_{0};
    std::string error_;
};

} // namespace

namespace {

// Writes everything, resuming after partial writes and EINTR; it stops quietly on any other error
// or a zero-byte write.
void PipeWrite(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void WriteLine(int fd, const std::string& line)
{
    PipeWrite(fd, line.data(), line.size());
}

// Raw int64 values in host byte order; the coordinator on the same machine copies them back with
// memcpy in Child::parse.
void WriteSamples(int fd, const std::vector<std::int64_t>& v)
{
    PipeWrite(fd, v.data(), v.size() * sizeof(std::int64_t));
}

// One generator process of a spread run, as the coordinator sees it: lines
// "R ready broken cpu" once its viewers registered, "F frontier settled" as
// frames reach all of them, then "D delivered bad broken bytes lastArrival cpu
// firstCount laterCount" and the samples in binary: the latencies of frame 1,
// of the later frames, and the first and last arrival of every frame.
struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
    int in = -1;  // its standard input: closed to end the run
    std::string buffer;
    bool registered = false;
    std::size_t ready = 0, broken = 0;
    double registerCpu = 0;
    std::int32_t frontier = 0;
    bool settled = false;
    // Set from the D line's counts; while nonzero, parse waits for this many bytes of samples
    // instead of reading lines.
    std::size_t needBytes = 0; // of samples, after the D line
    bool done = false;
    bool eof = false;
    std::uint64_t delivered = 0, bad = 0, bytes = 0;
    std::int64_t lastArrivalNs = 0;
    double cpu = 0;
    std::size_t firstCount = 0, laterCount = 0;
    std::vector<std::int64_t> first, later, spans;

    // Takes every complete line from the buffer; after a D line it waits for the whole binary
    // block, copies the three arrays, and marks the child done. Example: 100 frames, 10 first and
    // 990 later samples need (10 + 990 + 202) * 8 = 9616 bytes.
    void parse(std::int32_t frames)
    {
        while (!done) {
            if (needBytes > 0) {
                if (buffer.size() < needBytes)
                    return;
                auto take = [&](std::vector<std::int64_t>& v, std::size_t count, std::size_t& at) {
                    v.resize(count);
                    std::memcpy(v.data(), buffer.data() + at, count * sizeof(std::int64_t));
                    at += count * sizeof(std::int64_t);
                };
                std::size_t at = 0;
                take(first, firstCount, at);
                take(later, laterCount, at);
                // Two values per frame index from 0 to frames: the first and the last arrival of
                // that frame at this child's viewers.
                take(spans, 2 * (static_cast<std::size_t>(frames) + 1), at);
                buffer.erase(0, at);
                done = true;
                return;
            }
            const auto eol = buffer.find('\n');
            if (eol == std::string::npos)
                return;
            // The line is removed before it is read, so a line of any other kind is simply
            // dropped.
            std::istringstream line(buffer.substr(0, eol));
            buffer.erase(0, eol + 1);
            char kind = 0;
            line >> kind;
            if (kind == 'R') {
                line >> ready >> broken >> registerCpu;
                registered = true;
            } else if (kind == 'F') {
                int s = 0;
                line >> frontier >> s;
                settled = s != 0;
            } else if (kind == 'D') {
                line >> delivered >> bad >> broken >> bytes >> lastArrivalNs >> cpu >> firstCount >> laterCount;
                // The block holds both latency lists, then the span pairs, in the order
                // RunGeneratorRole writes them.
                needBytes = (firstCount + laterCount + 2 * (static_cast<std::size_t>(frames) + 1)) *
                            sizeof(std::int64_t);
            }
        }
    }
};

// Both pipes are close-on-exec. The child's dup2 copies at fds 0 and 1 do not carry that flag, so
// the new program keeps exactly its stdin and stdout. The parent's remaining ends are the child's
// stdout, which it reads, and its stdin, which it closes to end the run.
bool SpawnGenerator(Child& c, const std::vector<std::string>& args)
{
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    // The argument pointers are built before the fork, so the child only calls dup2, prctl and
    // execv before running the new program.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child runs this same binary again with "--generator" in argv[1], which GeneratorMain
    // picks up; it gets SIGTERM if its parent dies, and exits with 127 if exec fails.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has already closed the child's pipe ends, so end-of-file on `out` comes when the
    // child exits.
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    // Its stdout is made non-blocking so the loop handler can read until EAGAIN.
    c.pid = pid;
    c.out = out[0];
    c.in = in[1];
    ::fcntl(c.out, F_SETFL, ::fcntl(c.out, F_GETFL) | O_NONBLOCK);
    return true;
}

// The viewers of one run spread over o.generators processes; this one sends
// the frames and gathers what the others received.
FanoutResult RunFanoutSpread(Server& server, const FanoutOptions& o)
{
    FanoutResult r;
    EventLoop loop;
    const FrameMaker maker(o.frameBytes);
    // Expected deliveries are every frame to every viewer, over all processes.
    r.expected = static_cast<std::uint64_t>(o.frames) * o.viewers;
    auto publisher = server.makePublisher(loop);
    if (!StartPublisher(loop, server, *publisher, r.error))
        return r;
    const pid_t pid = server.pid();
    const auto before = Sample(pid);

    // Without a set time, registration gets 30 s plus 5 ms per viewer; for example, 10,000 viewers
    // get 80 s.
    const std::int64_t registerNs = o.registerSeconds > 0
                                        ? static_cast<std::int64_t>(o.registerSeconds * 1e9)
                                        : 30 * kSecond + static_cast<std::int64_t>(o.viewers) * 5'000'000;
    // Each server's viewers, and the processes that take them: as many for
    // each server, so that a process's samples are one server's.
    std::vector<Server*> servers = o.viewerServers;
    // With no separate viewer servers, every viewer connects to the publisher's server.
    if (servers.empty())
        servers.push_back(&server);
    const std::vector<GeneratorShare> shares = SpreadViewers(o.viewers, servers.size(), o.generators);
    std::vector<Child> children(shares.size());
    r.perServer.resize(servers.size());
    // Per-server totals of viewers and expected deliveries, summed over the processes that serve
    // each one.
    for (const GeneratorShare& g : shares) {
        r.perServer[g.server].viewers += g.viewers;
        r.perServer[g.server].expected += static_cast<std::uint64_t>(o.frames) * g.viewers;
    }
    std::vector<std::optional<ProcSample>> serversBefore;
    for (Server* s : servers)
        serversBefore.push_back(s == &server ? before : Sample(s->pid()));
    // Running index of each process's first viewer; SourceAddressFor continues across processes
    // with it, so two processes never pick the same source address for the same place.
    std::size_t firstIndex = 0;
    const std::int64_t connectStart = NowNs();
    const double connectCpu = SelfCpuSeconds();
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::size_t share = shares[i].viewers;
        // These thirteen arguments must stay in the order RunGeneratorRole reads from argv[1] to
        // argv[12]; the viewer kind follows the publisher's server name, while the port is that of
        // the share's own server.
        const std::vector<std::string> args = {"relay_fanout",
                                               "--generator",
                                               server.name() == "redis" ? "redis" : "relay",
                                               std::to_string(servers[shares[i].server]->port()),
                                               std::to_string(share),
                                               std::to_string(o.frameBytes),
                                               std::to_string(o.frames),
                                               std::to_string(firstIndex),
                                               std::to_string(o.perSource),
                                               o.anyOrder ? "1" : "0",
                                               o.rate > 0 ? "1" : "0",
                                               std::to_string(o.connectBatch),
                                               std::to_string(registerNs)};
        firstIndex += share;
        Child& c = children[i];
        if (!SpawnGenerator(c, args)) {
            r.error = "could not start a generator process";
            // The list is cut to the processes actually started, so finish waits only for real
            // pids; it is only ever shrunk, which keeps the references the handlers captured
            // valid.
            children.resize(i);
            break;
        }
        // Reads until EAGAIN on each wakeup; a zero read or a real error marks end-of-file and
        // drops the fd from the loop, and whatever is buffered is then parsed.
        loop.add(c.out, EPOLLIN, [&c, &loop, frames = o.frames](std::uint32_t) {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(c.out, chunk, sizeof chunk);
                if (n > 0) {
                    c.buffer.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.eof = true;
                    loop.remove(c.out);
                }
                break;
            }
            c.parse(frames);
        });
    }
    // Closing a child's stdin makes its generator end its streaming loop and write its D report.
    // finish waits up to 30 s for every report or end-of-file, sends SIGTERM to any child still
    // silent, then reaps every child and closes its pipe.
    auto finish = [&] {
        for (Child& c : children) {
            if (c.in >= 0)
                ::close(c.in);
            c.in = -1;
        }
        loop.runUntil([&] { return std::all_of(children.begin(), children.end(), [](const Child& c) { return c.done || c.eof; }); },
                      NowNs() + 30 * kSecond);
        for (Child& c : children) {
            if (!c.done && !c.eof)
                ::kill(c.pid, SIGTERM);
            int status = 0;
            ::waitpid(c.pid, &status, 0);
            if (!c.eof)
                loop.remove(c.out);
            ::close(c.out);
        }
    };
    // A process is lost when its output ended before the D block was complete.
    auto anyLost = [&] {
        return std::any_of(children.begin(), children.end(), [](const Child& c) { return c.eof && !c.done; });
    };
    if (!r.error.empty()) {
        finish();
        return r;
    }
    // Each process gives up registering at registerNs by itself, so the extra 10 s is time for its
    // R line to arrive.
    loop.runUntil(
        [&] {
            return anyLost() ||
                   std::all_of(children.begin(), children.end(), [](const Child& c) { return c.registered; });
        },
        NowNs() + registerNs + 10 * kSecond);
    std::size_t broken = 0;
    double childCpu = 0;
    for (const Child& c : children) {
        r.viewersReady += c.ready;
        broken += c.broken;
        childCpu += c.registerCpu;
    }
    r.registerSeconds = static_cast<double>(NowNs() - connectStart) / 1e9;
    // Registration CPU adds this process's own time to the figure each child reported on its R
    // line.
    r.registerGeneratorCpu = SelfCpuSeconds() - connectCpu + childCpu;
    if (const auto registered = Sample(pid); registered && before)
        r.registerServerCpu = registered->cpuSeconds - before->cpuSeconds;
    // Any viewer that did not register ends the run before a frame is sent.
    if (r.viewersReady != o.viewers) {
        r.error = std::to_string(r.viewersReady) + " of " + std::to_string(o.viewers) + " viewers registered, " +
                  std::to_string(broken) + " connections lost";
        finish();
        return r;
    }
    // Half a second lets the servers finish work started by the last registrations before the idle
    // memory is read.
    Settle(loop, 500'000'000);
    if (o.onStreaming)
        o.onStreaming();
    const auto idle = Sample(pid);
    NoteIdleMemory(r, before, idle, o.viewers);
    std::vector<std::optional<ProcSample>> serversIdle;
    for (std::size_t s = 0; s < servers.size(); ++s) {
        serversIdle.push_back(servers[s] == &server ? idle : Sample(servers[s]->pid()));
        if (serversBefore[s] && serversIdle[s]) {
            r.perServer[s].rssBeforeViewers = serversBefore[s]->rssBytes;
            r.perServer[s].rssIdleViewers = serversIdle[s]->rssBytes;
        }
    }
    const double cpu0 = SelfCpuSeconds();
    const std::int64_t wall0 = NowNs();
    PeakRss peakRss(loop, pid, o.rssSampleNs, r.rssStreamingPeak);
    // The slowest process sets the pace at full speed; a process that has sent no F line yet
    // counts as frontier 0, and the result never exceeds the frame count.
    auto frontier = [&] {
        std::int32_t f = o.frames;
        for (const Child& c : children)
            f = std::min(f, c.frontier);
        return f;
    };
    FramePacer pacer(loop, *publisher, maker, o, frontier);
    const std::function<void()> step = [&] { pacer.step(); };
    // At full speed lastPlannedSend is the pacer's construction time, so the whole run has to fit
    // within the drain time.
    const std::int64_t deadline = pacer.lastPlannedSend() + static_cast<std::int64_t>(o.drainSeconds * 1e9);
    // Ends when a process or the publisher is lost, or once every frame is sent and every process
    // reported itself settled.
    loop.runUntil(
        [&] {
            return anyLost() || publisher->broken() ||
                   (pacer.sent() == o.frames &&
                    std::all_of(children.begin(), children.end(), [](const Child& c) { return c.settled; }));
        },
        deadline, step);
    peakRss.stop();
    // Server figures cover streaming only, from the idle sample to now.
    r.server = Delta(idle, Sample(pid));
    for (std::size_t s = 0; s < servers.size(); ++s)
        r.perServer[s].cpu = servers[s] == &server ? r.server : Delta(serversIdle[s], Sample(servers[s]->pid()));
    const double ownCpu = SelfCpuSeconds() - cpu0;
    r.streamSeconds = static_cast<double>(NowNs() - wall0) / 1e9;
    // Shutting the generators down comes after the streaming figures are taken, so it is counted
    // in none of them.
    finish();

    std::vector<std::int64_t> all, firsts, laters;
    std::vector<std::int64_t> rounds;
    // Per frame number: the earliest first arrival and the latest last arrival over all processes;
    // index 0 is left unused.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(static_cast<std::size_t>(o.frames) + 1, {0, 0});
    std::vector<bool> whole(spans.size(), true);
    r.generatorCpu = ownCpu;
    r.busiestGeneratorCpu = ownCpu;
    std::int64_t lastArrival = 0;
    bool allDone = true;
    broken = 0;
    std::vector<std::vector<std::int64_t>> serverSamples(servers.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Child& c = children[i];
        ServerShare& share = r.perServer[shares[i].server];
        share.delivered += c.delivered;
        share.bad += c.bad;
        auto& samples = serverSamples[shares[i].server];
        samples.insert(samples.end(), c.first.begin(), c.first.end());
        samples.insert(samples.end(), c.later.begin(), c.later.end());
        allDone = allDone && c.done;
        r.delivered += c.delivered;
        r.bad += c.bad;
        r.deliveredBytes += c.bytes;
        broken += c.broken;
        lastArrival = std::max(lastArrival, c.lastArrivalNs);
        r.generatorCpu += c.cpu;
        r.busiestGeneratorCpu = std::max(r.busiestGeneratorCpu, c.cpu);
        firsts.insert(firsts.end(), c.first.begin(), c.first.end());
        laters.insert(laters.end(), c.later.begin(), c.later.end());
        // The index bound skips any child whose span array is shorter than expected, such as one
        // that sent no samples.
        for (std::size_t n = 1; n < spans.size() && 2 * n + 1 < c.spans.size(); ++n) {
            const std::int64_t a = c.spans[2 * n], b = c.spans[2 * n + 1];
            // A last arrival of 0 means one process's viewers did not all receive this frame, so
            // it is left out of the round times.
            if (b == 0) {
                whole[n] = false;
                continue;
            }
            // A first value of 0 marks the slot as not yet filled.
            spans[n].first = spans[n].first == 0 ? a : std::min(spans[n].first, a);
            spans[n].second = std::max(spans[n].second, b);
        }
    }
    // A round is the time from the first viewer anywhere getting frame n to the last viewer
    // anywhere getting it.
    for (std::size_t n = 1; n < spans.size(); ++n)
        if (whole[n] && spans[n].second > 0)
            rounds.push_back(spans[n].second - spans[n].first);
    r.roundRead = ComputePercentiles(rounds);
    for (std::size_t s = 0; s < servers.size(); ++s)
        r.perServer[s].latency = ComputePercentiles(serverSamples[s]);
    // Example: 50 frames per second gives a 20 ms interval; at full speed this is 0.
    r.frameIntervalMs = o.rate > 0 ? 1e3 / o.rate : 0;
    all = firsts;
    all.insert(all.end(), laters.begin(), laters.end());
    r.latency = ComputePercentiles(all);
    r.firstFrameP99Ms = ComputePercentiles(firsts).p99Ms;
    r.laterLatency = ComputePercentiles(laters);
    // Throughput runs from the first frame's send to the last arrival in any process.
    if (pacer.firstSendNs() > 0 && lastArrival > pacer.firstSendNs()) {
        r.seconds = static_cast<double>(lastArrival - pacer.firstSendNs()) / 1e9;
        r.bytesPerSecond = static_cast<double>(r.deliveredBytes) / r.seconds;
    }
    // Every generator has to have reported, and every delivery has to be there with nothing bad or
    // lost.
    r.ok = allDone && r.delivered == r.expected && r.bad == 0 && broken == 0 && pacer.sent() == o.frames;
    if (!r.ok)
        r.error = std::to_string(r.delivered) + " of " + std::to_string(r.expected) + " deliveries, " +
                  std::to_string(r.bad) + " bad, " + std::to_string(broken) + " connections lost, " +
                  std::to_string(pacer.sent()) + " frames sent" + (publisher->broken() ? ", publisher lost" : "") +
                  (allDone ? "" : ", a generator process lost");
    return r;
}

} // namespace

// Runs the iperf3 client against its own server on loopback and returns the received rate in bytes
// per second.
IperfResult RunIperf(std::size_t streams, double seconds, const std::string& binary)
{
    IperfResult r;
    // The stream count is held to between 1 and 128.
    r.streams = std::clamp<std::size_t>(streams, 1, 128); // iperf3 takes at most 128
    TempDir dir;
    ChildProcess server;
    // Each attempt stops the previous server first, so a server that lost its port to another
    // process is not left running when a new port is tried.
    const std::uint16_t port = StartOnUnusedPort(
        [&](std::uint16_t p) {
            server.stop();
            return server.start({binary, "-s", "-B", "127.0.0.1", "-p", std::to_string(p)}, dir.path() + "/server.log")
                       ? &server
                       : nullptr;
        },
        [](std::uint16_t p, ChildProcess& child) { return WaitForPort(p, child, 5000); });
    if (port == 0) {
        r.error = "iperf3 -s did not come up (" + ReadFileTail(dir.path() + "/server.log", 300) + ")";
        return r;
    }
    ChildProcess client;
    const std::string log = dir.path() + "/client.json";
    if (!client.start({binary, "-c", "127.0.0.1", "-p", std::to_string(port), "-P", std::to_string(r.streams), "-t",
                       Fixed(seconds, 1), "-J"},
                      log)) {
        r.error = "could not start iperf3";
        return r;
    }
    // The client gets its run time plus 20 s, polled every 50 ms, and ends early on a stop
    // request.
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>((seconds + 20) * 1e9);
    while (client.running() && NowNs() < deadline && !EventLoop::stopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.stop();
    server.stop();
    // Up to 4 MiB of the JSON report is read, enough for the whole report.
    const auto bits = ParseIperfReceivedBitsPerSecond(ReadFileTail(log, 1 << 22));
    if (!bits) {
        const std::string report = ReadFileTail(log, 1 << 22);
        // If the report has an "error" field, 200 characters from it go into the error text;
        // otherwise the start of the report.
        const auto error = report.find("\"error\"");
        r.error = "no throughput in iperf3's report: " +
                  (error != std::string::npos ? report.substr(error, 200) : report.substr(0, 200));
        return r;
    }
    // iperf3 reports bits, the result is bytes.
    r.bytesPerSecond = *bits / 8;
    r.ok = true;
    return r;
}

// Returns nothing unless argv[1] is "--generator", so a normal run goes on; a generator process
// runs its role and exits with the code it returns.
std::optional<int> GeneratorMain(int argc, char** argv, std::string_view program)
{
    if (argc < 2 || std::string_view(argv[1]) != "--generator")
        return std::nullopt;
    // Ignoring SIGPIPE makes a write to a closed socket or pipe fail with an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM from finish, or from the parent dying, only asks the loop to stop, so the process
    // can still write what it has.
    std::signal(SIGTERM, [](int) { EventLoop::requestStop(); });
    try {
        return RunGeneratorRole(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << program << " --generator: " << e.what() << "\n";
        return 1;
    }
}

int RunGeneratorRole(int argc, char** argv)
{
    // Takes the thirteen arguments RunFanoutSpread builds; a malformed number makes stoi or stoull
    // throw, which GeneratorMain reports.
    if (argc != 13)
        return 2;
    const std::string kind = argv[2];
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    const std::size_t viewers = std::stoull(argv[4]);
    const std::size_t frameBytes = std::stoull(argv[5]);
    const auto frames = static_cast<std::int32_t>(std::stol(argv[6]));
    const std::size_t firstIndex = std::stoull(argv[7]);
    const std::size_t perSource = std::stoull(argv[8]);
    const bool anyOrder = std::string(argv[9]) == "1";
    const bool defer = std::string(argv[10]) == "1";
    // A batch of 0 would never start a connection, so it is raised to 1.
    const std::size_t batch = std::max<std::size_t>(1, std::stoull(argv[11]));
    const std::int64_t registerNs = std::stoll(argv[12]);

    EventLoop loop;
    const FrameMaker maker(frameBytes);
    Tally tally(maker, frames, viewers, true, anyOrder);
    std::vector<std::unique_ptr<Subscriber>> subs;
    subs.reserve(viewers);
    auto connectMore = [&] {
        // Keeps at most `batch` connections pending, neither ready nor broken, as SlowCrowd does.
        while (subs.size() < viewers && subs.size() - tally.ready - tally.broken < batch) {
            if (kind == "redis")
                subs.push_back(std::make_unique<RedisSubscriber>(loop, tally));
            else
                subs.push_back(std::make_unique<RelayViewer>(loop, tally));
            if (perSource > 0)
                subs.back()->source = SourceAddressFor(firstIndex + subs.size() - 1, perSource);
            subs.back()->start(port);
        }
    };
    loop.runUntil([&] { return subs.size() == viewers && tally.ready + tally.broken >= viewers; },
                  NowNs() + registerNs, connectMore);
    // The R line reports this process's CPU since it started, which the coordinator adds to its
    // own registration CPU.
    WriteLine(1, "R " + std::to_string(tally.ready) + " " + std::to_string(tally.broken) + " " +
                     std::to_string(SelfCpuSeconds()) + "\n");
    // At a fixed rate, reading is deferred as in RunFanout.
    if (defer)
        for (const auto& s : subs)
            s->deferReading(true);
    bool stop = false;
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    // Standard input is only a signal: end-of-file, or an error other than EAGAIN or EINTR, ends
    // streaming; any bytes read are ignored.
    loop.add(0, EPOLLIN, [&](std::uint32_t) {
        char b[64];
        const ssize_t n = ::read(0, b, sizeof b);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            stop = true;
            loop.remove(0);
        }
    });
    const double cpu0 = SelfCpuSeconds();
    std::int32_t reported = -1;
    bool settledSaid = false;
    // The 24-hour deadline only bounds the run; it ends on stdin closing or SIGTERM. An F line is
    // written only when the frontier or the settled flag changes.
    loop.runUntil([&] { return stop || EventLoop::stopRequested(); }, NowNs() + 24 * 3600 * kSecond, [&] {
        // Settled means every expected delivery is accounted for as good or bad, or some
        // connection was lost.
        const bool settled = tally.delivered() + tally.bad() >= tally.expected() || tally.broken > 0;
        if (tally.frontier() != reported || settled != settledSaid) {
            reported = tally.frontier();
            settledSaid = settled;
            WriteLine(1, "F " + std::to_string(reported) + " " + (settled ? "1" : "0") + "\n");
        }
    });
    const double cpu = SelfCpuSeconds() - cpu0;
    std::ostringstream done;
    // The D line, then first-frame latencies, later latencies and span pairs, in the order
    // Child::parse reads them; the coordinator expects 2*(frames+1) span values.
    done << "D " << tally.delivered() << ' ' << tally.bad() << ' ' << tally.broken << ' ' << tally.deliveredBytes()
         << ' ' << tally.lastArrivalNs() << ' ' << cpu << ' ' << tally.firstFrameLatencies().size() << ' '
         << tally.laterLatencies().size() << '\n';
    WriteLine(1, done.str());
    WriteSamples(1, tally.firstFrameLatencies());
    WriteSamples(1, tally.laterLatencies());
    std::vector<std::int64_t> spans;
    for (const auto& [a, b] : tally.roundSpans()) {
        spans.push_back(a);
        spans.push_back(b);
    }
    WriteSamples(1, spans);
    return 0;
}

// Spreads viewers over generator processes only when more than one is asked for and there are no
// slow viewers; otherwise everything runs in this process, with slow viewers on a thread of their
// own.
FanoutResult RunFanout(Server& server, const FanoutOptions& o)
{
    if (o.generators > 1 && o.slow.viewers == 0)
        return RunFanoutSpread(server, o);
    FanoutResult r;
    EventLoop loop;
    const FrameMaker maker(o.frameBytes);
    Tally tally(maker, o.frames, o.viewers, true, o.anyOrder);
    r.expected = tally.expected();
    auto publisher = server.makePublisher(loop);
    if (!StartPublisher(loop, server, *publisher, r.error))
        return r;

    const pid_t pid = server.pid();
    const auto before = Sample(pid);
    std::unique_ptr<SlowCrowd> slow;
    if (o.slow.viewers > 0) {
        slow = std::make_unique<SlowCrowd>(server, maker, o);
        // The slow crowd's thread gets 30 s, plus 5 ms per viewer, plus the streaming time and the
        // drain time. At full speed the rate is taken as 0.1, so 1000 frames allow 10,000 s.
        const std::int64_t bound =
            30 * kSecond + static_cast<std::int64_t>(o.slow.viewers + o.viewers) * 5'000'000 +
            static_cast<std::int64_t>((o.frames / std::max(o.rate, 0.1) + o.drainSeconds) * 1e9);
        slow->start(server.port(), o.connectBatch, NowNs() + bound);
        // Waits for every slow viewer to register or be lost before the measured viewers connect.
        loop.runUntil([&] { return slow->settled() || slow->finished(); },
                      NowNs() + 30 * kSecond + static_cast<std::int64_t>(o.slow.viewers) * 5'000'000);
        if (slow->ready() != o.slow.viewers) {
            slow->stop();
            r.slow = slow->result();
            r.error = std::to_string(r.slow.ready) + " of " + std::to_string(o.slow.viewers) +
                      " slow viewers registered, " + std::to_string(r.slow.closed) + " connections lost" +
                      (slow->error().empty() ? "" : ", " + slow->error());
            return r;
        }
    }
    std::vector<std::unique_ptr<Subscriber>> viewers;
    viewers.reserve(o.viewers);
    auto connectMore = [&] {
        while (viewers.size() < o.viewers && viewers.size() - tally.ready - tally.broken < o.connectBatch) {
            // With several viewer servers, viewers are dealt out round-robin: viewer k goes to
            // server k modulo their count.
            Server& to = o.viewerServers.empty() ? server : *o.viewerServers[viewers.size() % o.viewerServers.size()];
            viewers.push_back(to.makeSubscriber(loop, tally));
            if (o.perSource > 0)
                viewers.back()->source = SourceAddressFor(viewers.size() - 1, o.perSource);
            viewers.back()->start(to.port());
        }
    };
    const std::int64_t connectStart = NowNs();
    const double connectCpu = SelfCpuSeconds();
    const std::int64_t connectDeadline =
        NowNs() + (o.registerSeconds > 0 ? static_cast<std::int64_t>(o.registerSeconds * 1e9)
                                         : 30 * kSecond + static_cast<std::int64_t>(o.viewers) * 5'000'000);
    // Ends once every viewer has started and each one is ready or broken, or at the deadline.
    loop.runUntil([&] { return viewers.size() == o.viewers && tally.ready + tally.broken >= o.viewers; },
                  connectDeadline, connectMore);
    r.viewersReady = tally.ready;
    r.registerSeconds = static_cast<double>(NowNs() - connectStart) / 1e9;
    r.registerGeneratorCpu = SelfCpuSeconds() - connectCpu;
    if (const auto registered = Sample(pid); registered && before)
        r.registerServerCpu = registered->cpuSeconds - before->cpuSeconds;
    // Any viewer that did not register ends the run before a frame is sent.
    if (tally.ready != o.viewers) {
        r.error = std::to_string(tally.ready) + " of " + std::to_string(o.viewers) + " viewers registered, " +
                  std::to_string(tally.broken) + " connections lost";
        return r;
    }
    // The server may still be busy with what the last hellos started.
    Settle(loop, 500'000'000);
    if (o.onStreaming)
        o.onStreaming();
    const auto idle = Sample(pid);
    NoteIdleMemory(r, before, idle, o.viewers);

    // Frames at a fixed rate leave quiet moments between them: the viewers
    // then only note when each read returned, and check what they got in the
    // quiet, so that checking one viewer's frame does not delay reading the
    // next one's. As fast as taken, they check at once.
    if (o.rate > 0)
        for (const auto& viewer : viewers)
            viewer->deferReading(true);
    const double cpu0 = SelfCpuSeconds();
    const std::int64_t wall0 = NowNs();
    PeakRss peakRss(loop, pid, o.rssSampleNs, r.rssStreamingPeak);
    // At full speed the pacer stays within the window of the slowest measured viewer; slow viewers
    // do not hold it back.
    FramePacer pacer(loop, *publisher, maker, o, [&] { return tally.frontier(); });
    const std::function<void()> step = [&] { pacer.step(); };
    const std::int64_t deadline = pacer.lastPlannedSend() + static_cast<std::int64_t>(o.drainSeconds * 1e9);
    // Ends when every delivery is accounted for, or on the first lost viewer or a broken
    // publisher.
    loop.runUntil(
        [&] { return tally.delivered() + tally.bad() >= tally.expected() || tally.broken > 0 || publisher->broken(); },
        deadline, step);
    if (slow) {
        // Slow viewers may go on reading until the same deadline; losing a measured viewer ends
        // that wait.
        loop.runUntil([&] { return slow->finished() || tally.broken > 0; }, deadline);
        slow->stop();
        r.slow = slow->result();
    }
    peakRss.stop();

    r.server = Delta(idle, Sample(pid));
    r.generatorCpu = SelfCpuSeconds() - cpu0;
    r.busiestGeneratorCpu = r.generatorCpu;
    r.streamSeconds = static_cast<double>(NowNs() - wall0) / 1e9;
    {
        // Round read times come from the measured viewers only.
        auto rounds = tally.roundReadTimes();
        r.roundRead = ComputePercentiles(rounds);
    }
    r.frameIntervalMs = o.rate > 0 ? 1e3 / o.rate : 0;
    r.delivered = tally.delivered();
    r.bad = tally.bad();
    r.deliveredBytes = tally.deliveredBytes();
    r.latency = ComputePercentiles(tally.latencies());
    r.firstFrameP99Ms = ComputePercentiles(tally.firstFrameLatencies()).p99Ms;
    r.laterLatency = ComputePercentiles(tally.laterLatencies());
    if (pacer.firstSendNs() > 0 && tally.lastArrivalNs() > pacer.firstSendNs()) {
        r.seconds = static_cast<double>(tally.lastArrivalNs() - pacer.firstSendNs()) / 1e9;
        r.bytesPerSecond = static_cast<double>(tally.deliveredBytes()) / r.seconds;
    }
    // A slow viewer the relay closes is a figure of the run; a wrong frame is a fault.
    const bool slowOk = !slow || (r.slow.bad == 0 && slow->error().empty());
    // Slow viewers that were closed do not fail the run; only bad frames or a thread error do.
    r.ok = tally.complete() && tally.broken == 0 && pacer.sent() == o.frames && slowOk;
    if (!r.ok)
        r.error = std::to_string(r.delivered) + " of " + std::to_string(r.expected) + " deliveries, " +
                  std::to_string(r.bad) + " bad, " + std::to_string(tally.broken) + " connections lost, " +
                  std::to_string(pacer.sent()) + " frames sent" + (publisher->broken() ? ", publisher lost" : "") +
                  (slow ? "; slow viewers: " + std::to_string(r.slow.delivered) + " of " +
                              std::to_string(r.slow.expected) + " deliveries, " + std::to_string(r.slow.bad) +
                              " bad" + (slow->error().empty() ? "" : ", " + slow->error())
                        : "");
    return r;
}

// Stores a broadcast of o.stored frames on the relay, optionally restarts it or drops the archive
// from the page cache, then measures how quickly many joiners connect and receive the whole
// broadcast.
CatchUpResult RunCatchUp(Server& relay, const CatchUpOptions& o)
{
    CatchUpResult r;
    EventLoop loop;
    const FrameMaker maker(o.frameBytes);
    auto camera = o.broadcast.empty() ? relay.makePublisher(loop) : relay.makeNamedPublisher(loop, o.broadcast);
    if (!StartPublisher(loop, relay, *camera, r.error))
        return r;

    // A live viewer shows when the whole broadcast is stored.
    Tally probeTally(maker, o.stored, 1, false);
    auto probe = relay.makeSubscriber(loop, probeTally);
    probe->start(relay.port());
    loop.runUntil([&] { return probeTally.ready + probeTally.broken > 0; }, NowNs() + 10 * kSecond);
    if (probeTally.ready != 1) {
        r.error = "the probe viewer was not registered";
        return r;
    }
    std::int32_t sent = 0;
    auto sendStored = [&] {
        // Keeps at most 256 frames ahead of the probe and under 1 MiB queued, so the probe's
        // frontier marks how far the relay has come.
        while (sent < o.stored && sent - probeTally.frontier() < 256 && camera->queuedBytes() < (1u << 20)) {
            ++sent;
            auto wire = std::make_shared<const std::string>(maker.encode(sent, NowNs(), o.broadcast));
            r.storedBytes += wire->size();
            camera->publish(wire);
        }
    };
    // Storing has 120 s, and ends early if the probe or the camera is lost.
    loop.runUntil([&] { return probeTally.frontier() == o.stored || probeTally.broken > 0 || camera->broken(); },
                  NowNs() + 120 * kSecond, sendStored);
    if (probeTally.frontier() != o.stored) {
        r.error = "the broadcast was not stored: the probe has " + std::to_string(probeTally.frontier()) + " of " +
                  std::to_string(o.stored) + " frames";
        return r;
    }
    Settle(loop, 300'000'000);
    // After a restart, the old probe and camera belong to the previous relay process; a new named
    // publisher is started before the joiners.
    if (o.restart) {
        if (!relay.restart(r.error))
            return r;
        probe.reset();
        camera = relay.makeNamedPublisher(loop, o.broadcast);
        if (!StartPublisher(loop, relay, *camera, r.error))
            return r;
        Settle(loop, 300'000'000);
    }
    // Archive residency is read just before the joiners, after any page cache drop, so
    // residentBefore is what they start from.
    if (const std::string archive = relay.archiveDir(); !archive.empty()) {
        if (o.dropPageCache && !DropFromPageCache(archive, r.error))
            return r;
        const Residency files = FolderResidency(archive);
        r.archived = files.known && files.files > 0;
        r.archiveBytes = files.bytes;
        r.residentBefore = files.fraction();
    }
    const pid_t pid = relay.pid();
    const auto stored = Sample(pid);
    // The peak RSS starts from the stored-state figure and is raised by the 5 ms sampler.
    if (stored)
        r.rssStored = r.peakRssDuring = stored->rssBytes;

    // The joiners are spread over two loops on two threads, each with its own
    // tally: one thread reading and checking every frame for all of them was
    // slower than the relay sending them. The first group runs on this loop,
    // beside the memory sampling.
    struct Group {
        EventLoop* loop = nullptr;
        std::unique_ptr<EventLoop> ownLoop;
        std::unique_ptr<Tally> tally;
        std::vector<std::unique_ptr<RelayViewer>> joiners;
        std::string error;
    };
    // One group per thread, at most two: five joiners give groups of 3 and 2, and a single joiner
    // gives one group.
    std::vector<Group> groups(std::min<std::size_t>(kCatchUpThreads, std::max<std::size_t>(o.joiners, 1)));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        if (g == 0) {
            group.loop = &loop;
        } else {
            group.ownLoop = std::make_unique<EventLoop>();
            group.loop = group.ownLoop.get();
        }
        // Joiners are split evenly, and the first groups take one more each until the remainder is
        // used up.
        const std::size_t count = o.joiners / groups.size() + (g < o.joiners % groups.size() ? 1 : 0);
        group.tally = std::make_unique<Tally>(maker, o.stored, count, false);
        group.joiners.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            group.joiners.push_back(std::make_unique<RelayViewer>(*group.loop, *group.tally));
    }
    // Samples the relay's RSS every 5 ms on this thread's loop, rescheduling itself each time.
    std::function<void()> sampleRss = [&] {
        if (const auto s = Sample(pid))
            r.peakRssDuring = std::max<std::uint64_t>(r.peakRssDuring, s->rssBytes);
        loop.addTimer(NowNs() + 5'000'000, sampleRss);
    };
    if (pid > 0)
        loop.addTimer(NowNs(), sampleRss);
    const double cpu0 = SelfCpuSeconds();
    const std::int64_t t0 = NowNs();
    const std::int64_t deadline = t0 + static_cast<std::int64_t>(o.timeoutSeconds * 1e9);
    // This loop also samples the relay's memory, so it keeps turning until
    // the other threads are done too.
    std::atomic<std::size_t> othersDone{0};
    // Starts a group's joiners and runs its loop until each one is live or broken; the first group
    // also waits until all the other groups have finished, so memory sampling covers the whole
    // catch-up.
    auto run = [&](Group& group, bool first) {
        try {
            for (const auto& j : group.joiners)
                j->start(relay.port());
            group.loop->runUntil(
                [&] {
                    return std::all_of(group.joiners.begin(), group.joiners.end(),
                                       [](const auto& j) { return j->live() || j->broken(); }) &&
                           (!first || othersDone.load() == groups.size() - 1);
                },
                deadline);
        } catch (const std::exception& e) {
            group.error = e.what();
        }
        // A group counts as done even when its loop threw, so the first group is not left waiting
        // for it until the deadline.
        if (!first)
            ++othersDone;
    };
    std::vector<std::thread> threads;
    for (std::size_t g = 1; g < groups.size(); ++g)
        threads.emplace_back(run, std::ref(groups[g]), false);
    run(groups[0], true);
    for (auto& t : threads)
        t.join();

    std::int64_t lastStart = t0;
    std::int64_t lastGreeting = t0;
    std::vector<std::int64_t> starts;
    std::uint64_t delivered = 0;
    std::uint64_t expected = 0;
    std::uint64_t bad = 0;
    std::size_t broken = 0;
    bool complete = true;
    std::string errors;
    for (const Group& group : groups) {
        for (const auto& j : group.joiners) {
            // A joiner counts only if it is live and had every stored frame when it started.
            if (j->live() && j->framesAtStart() == o.stored)
                ++r.joinersStarted;
            lastStart = std::max(lastStart, j->startNs());
            lastGreeting = std::max(lastGreeting, j->greetedNs());
            // Start times are taken relative to t0 for the median.
            starts.push_back(j->startNs() - t0);
        }
        r.bytes += group.tally->deliveredBytes();
        delivered += group.tally->delivered();
        expected += group.tally->expected();
        bad += group.tally->bad();
        broken += group.tally->broken;
        complete = complete && group.tally->complete();
        if (!group.error.empty())
            errors += ", " + group.error;
    }
    r.lastGreetingSeconds = static_cast<double>(lastGreeting - t0) / 1e9;
    r.medianStartSeconds = ComputePercentiles(starts).p50Ms / 1e3;
    r.server = Delta(stored, Sample(pid));
    r.generatorCpu = SelfCpuSeconds() - cpu0;
    // The catch-up time is until the last joiner started, not until its frames were read.
    r.seconds = static_cast<double>(lastStart - t0) / 1e9;
    r.ok = r.joinersStarted == o.joiners && bad == 0 && complete && errors.empty();
    if (!r.ok)
        r.error = std::to_string(r.joinersStarted) + " of " + std::to_string(o.joiners) +
                  " joiners reached 303 with every frame, " + std::to_string(delivered) + " of " +
                  std::to_string(expected) + " frames, " + std::to_string(bad) + " bad, " + std::to_string(broken) +
                  " connections lost" + errors;
    return r;
}

namespace {

int ListenLoopback(std::uint16_t& port, int backlog = 4)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Returns -1 if no connection arrives in time; an accepted socket gets a 10 s receive timeout, so
// blocking reads on it cannot hang forever.
int AcceptWithin(int listener, int timeoutMs)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// A floor's reading side: up to `connections` connections taken from
// `listener` (each within 10 s), non-blocking, in one epoll set that names
// each by its place in `fds`.
struct ReadSet {
    int epoll = -1;
    std::vector<int> fds;
};
// Stops at the first accept that times out, so the set can hold fewer than `connections`; callers
// compare the count.
ReadSet AcceptReaders(int listener, std::size_t connections)
{
    ReadSet set;
    set.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    while (set.epoll >= 0 && set.fds.size() < connections) {
        const int fd = AcceptWithin(listener, 10000);
        if (fd < 0)
            break;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index in fds is stored in the event, so a reader goes straight from an event to its
        // connection's entry.
        ev.data.u32 = static_cast<std::uint32_t>(set.fds.size());
        ::epoll_ctl(set.epoll, EPOLL_CTL_ADD, fd, &ev);
        set.fds.push_back(fd);
    }
    return set;
}

// A nonzero source is bound as the local address before a blocking connect; on any failure the
// socket is closed and -1 returned.
int ConnectLoopback(std::uint16_t port, std::uint32_t source = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && source != 0 && !BindSource(fd, source)) {
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Runs in the forked child of RunLoopback. It sends totalBytes in 256 KiB chunks on one connection
// and closes it, which ends the reader's count. Then on a second, TCP_NODELAY connection it sends
// `samples` messages, each starting with its send time, 2 ms apart. Exit codes 2, 3 and 4 tell
// which step failed.
[[noreturn]] void LoopbackWriter(std::uint16_t port, std::uint64_t totalBytes, std::size_t messageBytes, int samples)
{
    auto connectTo = [&] {
        const int fd = ConnectLoopback(port);
        if (fd < 0)
            ::_exit(2);
        return fd;
    };
    const int bulk = connectTo();
    std::string chunk(256 << 10, 'x');
    for (std::uint64_t left = totalBytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!WriteAll(bulk, chunk.data(), n))
            ::_exit(3);
        left -= n;
    }
    ::close(bulk);
    const int pings = connectTo();
    const int one = 1;
    ::setsockopt(pings, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A message is at least 8 bytes so the timestamp fits.
    std::string message(std::max<std::size_t>(messageBytes, 8), 'y');
    for (int i = 0; i < samples; ++i) {
        const std::int64_t now = NowNs();
        std::memcpy(message.data(), &now, sizeof now);
        if (!WriteAll(pings, message.data(), message.size()))
            ::_exit(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(pings);
    ::_exit(0);
}

// One connection of the floor as its reader sees it: fixed-size messages, each
// starting with the time its round began; a read may end anywhere in one.
class FloorStream {
public:
    explicit FloorStream(std::size_t messageBytes) : size_(messageBytes) {}

    // Adds the latency of every message these bytes complete.
    void take(std::string_view bytes, std::int64_t nowNs, std::vector<std::int64_t>& latencies)
    {
        while (!bytes.empty()) {
            // Inside the timestamp, only the rest of the timestamp is taken, so it is copied apart
            // from the payload; after it, up to the end of the message.
            const std::size_t want = into_ < head_.size() ? head_.size() - into_ : size_ - into_;
            const std::size_t take = std::min(want, bytes.size());
            if (into_ < head_.size())
                std::memcpy(head_.data() + into_, bytes.data(), take);
            into_ += take;
            bytes.remove_prefix(take);
            if (into_ == size_) {
                std::int64_t sentNs = 0;
                std::memcpy(&sentNs, head_.data(), sizeof sentNs);
                latencies.push_back(nowNs - sentNs);
                into_ = 0;
            }
        }
    }

private:
    std::size_t size_;
    std::size_t into_ = 0;                          // of the current message
    std::array<char, sizeof(std::int64_t)> head_{}; // its first bytes: the round's start
};

// The floor's writer: connects every connection, waits for the reader's go,
// then writes each round to all of them with blocking writes, and reports the
// time each round's writes took.
int FloorWriter(std::uint16_t port, std::size_t connections, std::size_t messageBytes, int rounds,
                std::int64_t intervalNs, std::size_t perSource, int goFd, int reportFd)
{
    // Every connection is made first, each with TCP_NODELAY, and nothing is written until the
    // reader has accepted them all and sent its go byte.
    std::vector<int> fds;
    fds.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        const int fd = ConnectLoopback(port, perSource > 0 ? SourceAddressFor(i, perSource) : 0);
        if (fd < 0)
            return 2;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
    }
    char go = 0;
    if (::read(goFd, &go, 1) != 1)
        return 3;
    std::string message(messageBytes, 'z');
    std::vector<std::int64_t> sendNs;
    // Rounds start 10 ms after the go byte and then every intervalNs; a round that runs past the
    // next start time is followed at once by the next.
    std::int64_t next = NowNs() + 10'000'000;
    for (int round = 0; round < rounds; ++round, next += intervalNs) {
        while (NowNs() < next)
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(next - NowNs(), 0)));
        // Every copy in a round carries that round's start time, so a reader's latency includes
        // the wait for the copies written before its own.
        const std::int64_t start = NowNs();
        std::memcpy(message.data(), &start, sizeof start);
        for (const int fd : fds)
            if (!WriteAll(fd, message.data(), message.size()))
                return 4;
        sendNs.push_back(NowNs() - start);
    }
    const auto bytes = static_cast<std::size_t>(rounds) * sizeof(std::int64_t);
    // The parent reads these rounds*8 bytes in a single read.
    return WriteAll(reportFd, reinterpret_cast<const char*>(sendNs.data()), bytes) ? 0 : 5;
}

} // namespace

// One viewer takes frames sent at a fixed rate, and the relay's RSS is recorded each time the
// viewer has all frames up to the next mark, from 0 up to the last frame.
MatchResult RunMatch(Server& relay, const MatchOptions& o)
{
    MatchResult r;
    EventLoop loop;
    const FrameMaker maker(o.frameBytes);
    auto camera = relay.makePublisher(loop);
    if (!StartPublisher(loop, relay, *camera, r.error))
        return r;
    Tally tally(maker, o.frames, 1, false);
    auto viewer = relay.makeSubscriber(loop, tally);
    viewer->start(relay.port());
    loop.runUntil([&] { return tally.ready + tally.broken > 0; }, NowNs() + 10 * kSecond);
    if (tally.ready != 1) {
        r.error = "the viewer was not registered";
        return r;
    }
    Settle(loop, 300'000'000);
    const pid_t pid = relay.pid();
    const auto before = Sample(pid);
    if (!before) {
        r.error = "the relay's memory cannot be read";
        return r;
    }
    r.rss.push_back({0, before->rssBytes});

    // Frames go out on the clock; the RSS is read once the viewer has every
    // frame up to the mark, so each point is the relay with those frames kept.
    const std::int64_t t0 = NowNs();
    const double interval = 1e9 / o.rate;
    std::int32_t sent = 0;
    // Marks come every sampleEvery frames, the last one being the final frame.
    std::int32_t nextMark = std::min(o.sampleEvery, o.frames);
    auto step = [&] {
        const std::int64_t now = NowNs();
        // Sends each frame whose time has come: frame k is due once (k-1)/rate s have passed.
        // Example: at 10 per second, 0.35 s in, with 2 sent, frames 3 and 4 go now.
        while (sent < o.frames && static_cast<double>(now - t0) >= sent * interval) {
            ++sent;
            auto wire = std::make_shared<const std::string>(maker.encode(sent, now));
            r.bytes += wire->size();
            camera->publish(wire);
        }
        // Example: 1000 frames every 300 gives marks at 300, 600, 900 and 1000, after which
        // nextMark is 0 and the run ends.
        while (nextMark > 0 && tally.frontier() >= nextMark) {
            if (const auto s = Sample(pid))
                r.rss.push_back({nextMark, s->rssBytes});
            nextMark = nextMark == o.frames ? 0 : std::min(nextMark + o.sampleEvery, o.frames);
        }
    };
    // The deadline is the planned sending time plus 60 s.
    const std::int64_t deadline = t0 + static_cast<std::int64_t>((o.frames / o.rate + 60) * 1e9);
    loop.runUntil([&] { return nextMark == 0 || tally.broken > 0 || camera->broken(); }, deadline, step);
    r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
    r.server = Delta(before, Sample(pid));
    r.ok = nextMark == 0 && tally.complete();
    if (!r.ok)
        r.error = "the viewer has " + std::to_string(tally.frontier()) + " of " + std::to_string(o.frames) +
                  " frames, " + std::to_string(tally.bad()) + " bad" + (camera->broken() ? ", the camera was closed" : "");
    return r;
}

// Measures one loopback TCP pair: bulk throughput over a first connection, then the latency of
// timestamped messages over a second, both written by a forked child.
LoopbackResult RunLoopback(std::uint64_t totalBytes, std::size_t messageBytes, int latencySamples)
{
    LoopbackResult r;
    std::uint16_t port = 0;
    const int listener = ListenLoopback(port);
    if (listener < 0)
        return r;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(listener);
        return r;
    }
    // The child is killed if its parent dies; checking the parent pid afterwards covers a parent
    // that died before prctl took effect.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        LoopbackWriter(port, totalBytes, messageBytes, latencySamples);
    }
    // Static, so 256 KiB is not put on the stack.
    static char buffer[256 << 10];
    bool ok = false;
    // Throughput runs from the first read to the last one before end-of-file, and counts only if
    // every byte arrived.
    const int bulk = AcceptWithin(listener, 10000);
    if (bulk >= 0) {
        std::uint64_t got = 0;
        std::int64_t first = 0;
        std::int64_t last = 0;
        for (;;) {
            const ssize_t n = ::read(bulk, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            last = NowNs();
            if (got == 0)
                first = last;
            got += static_cast<std::uint64_t>(n);
        }
        ::close(bulk);
        if (got == totalBytes && last > first) {
            r.bytesPerSecond = static_cast<double>(got) / (static_cast<double>(last - first) / 1e9);
            ok = true;
        }
    }
    // The latency connection is only accepted once the bulk phase succeeded.
    const int pings = ok ? AcceptWithin(listener, 10000) : -1;
    if (pings >= 0) {
        const std::size_t size = std::max<std::size_t>(messageBytes, 8);
        std::string message;
        std::vector<std::int64_t> samples;
        for (;;) {
            const ssize_t n = ::read(pings, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const std::int64_t now = NowNs();
            message.append(buffer, static_cast<std::size_t>(n));
            std::size_t at = 0;
            // Takes every whole message in the buffer; a partial one stays for the next read.
            for (; message.size() - at >= size; at += size) {
                std::int64_t sentNs = 0;
                std::memcpy(&sentNs, message.data() + at, sizeof sentNs);
                samples.push_back(now - sentNs);
            }
            message.erase(0, at);
        }
        ::close(pings);
        // Success needs exactly as many samples as were sent.
        ok = static_cast<int>(samples.size()) == latencySamples;
        r.latency = ComputePercentiles(samples);
    } else {
        ok = false;
    }
    ::close(listener);
    // On failure the child is killed so waitpid cannot block; success also needs the child to have
    // exited with code 0.
    if (!ok)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Baseline fan-out: a forked writer sends each round to every connection with blocking writes
// while this process reads them all through one epoll set, timing every message from the start of
// its round.
FanoutFloorResult RunFanoutFloor(std::size_t connections, std::size_t messageBytes, int rounds, std::int64_t intervalNs,
                                 std::size_t perSource)
{
    FanoutFloorResult r;
    const std::size_t size = std::max<std::size_t>(messageBytes, sizeof(std::int64_t));
    std::uint16_t port = 0;
    // A backlog of 4096 lets a large number of connects wait in the queue while they are being
    // accepted.
    const int listener = ListenLoopback(port, 4096);
    int go[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (listener < 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        for (const int fd : {listener, go[0], go[1], report[0], report[1]})
            if (fd >= 0)
                ::close(fd);
        return r;
    }
    ChildProcess writer;
    // The child closes the ends it does not use, including the listener, so closing go[1] here
    // gives it end-of-file.
    const bool started = writer.fork([&] {
        ::close(go[1]);
        ::close(report[0]);
        ::close(listener);
        return FloorWriter(port, connections, size, rounds, intervalNs, perSource, go[0], report[1]);
    });
    ::close(go[0]);
    ::close(report[1]);

    // Accepts nothing when the fork failed, so the connection count check below fails at once.
    auto [epoll, fds] = AcceptReaders(listener, started ? connections : 0);
    ::close(listener);

    std::vector<std::int64_t> samples;
    const std::size_t expected = connections * static_cast<std::size_t>(rounds);
    // The go byte is written only once every connection is accepted.
    if (fds.size() == connections && ::write(go[1], "g", 1) == 1) {
        samples.reserve(expected);
        std::vector<FloorStream> streams(connections, FloorStream{size});
        static char buffer[64 << 10];
        epoll_event events[512];
        // The deadline is the planned rounds plus 30 s.
        const std::int64_t deadline = NowNs() + rounds * intervalNs + 30 * kSecond;
        while (samples.size() < expected && NowNs() < deadline) {
            const int n = ::epoll_wait(epoll, events, 512, 100);
            for (int e = 0; e < n; ++e) {
                const std::uint32_t i = events[e].data.u32;
                // One read per event; level-triggered epoll reports a connection again while bytes
                // remain.
                const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
                if (got > 0)
                    streams[i].take(std::string_view(buffer, static_cast<std::size_t>(got)), NowNs(), samples);
            }
        }
    }
    ::close(go[1]);
    std::vector<std::int64_t> sendNs(static_cast<std::size_t>(rounds));
    const auto reportBytes = static_cast<ssize_t>(sendNs.size() * sizeof(std::int64_t));
    bool reported = false;
    // The writer's report is read only when every message arrived; a short read counts as no
    // report.
    if (samples.size() == expected) {
        pollfd p{report[0], POLLIN, 0};
        reported = ::poll(&p, 1, 10000) == 1 &&
                   ::read(report[0], sendNs.data(), static_cast<std::size_t>(reportBytes)) == reportBytes;
    }
    ::close(report[0]);
    for (const int fd : fds)
        ::close(fd);
    if (epoll >= 0)
        ::close(epoll);
    writer.stop();
    r.ok = reported;
    r.latency = ComputePercentiles(samples);
    if (reported)
        r.sendMs = ComputePercentiles(sendNs).p50Ms;
    return r;
}

namespace {

// Writer for the writev floor: each connection gets `rounds` copies of a message, an 8-byte
// timestamp taken at the go byte followed by a filler payload, written with non-blocking writev,
// up to 32 copies a call, as the edge-triggered epoll reports room. messageBytes must be more than
// 8.
int WritevWriter(std::uint16_t port, std::size_t connections, std::size_t messageBytes, int rounds,
                 std::size_t perSource, int goFd)
{
    struct Out {
        int fd = -1;
        int round = 0;
        std::size_t offset = 0; // into the current copy
    };
    std::vector<Out> outs(connections);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < connections; ++i) {
        const int fd = ConnectLoopback(port, perSource > 0 ? SourceAddressFor(i, perSource) : 0);
        if (fd < 0 || epoll < 0)
            return 2;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        outs[i].fd = fd;
    }
    char go = 0;
    if (::read(goFd, &go, 1) != 1)
        return 3;
    std::int64_t header = NowNs();
    const std::string payload(messageBytes - sizeof header, 'z');
    std::size_t finished = 0;
    // Writes until the socket is full or every copy is out, up to 32 copies a
    // call as a server with a queue would; false when it broke.
    constexpr int kCopies = 32;
    // The first copy resumes at o.offset; later copies are whole.
    auto drain = [&](Out& o) {
        while (o.round < rounds) {
            iovec iov[2 * kCopies];
            int count = 0;
            std::size_t offset = o.offset;
            for (int copy = 0; copy < kCopies && o.round + copy < rounds; ++copy, offset = 0) {
                // Example: 100-byte messages (8 header, 92 payload) at offset 50 write no header
                // and the last 50 payload bytes, starting at payload byte 42. At offset exactly 8
                // the whole payload goes.
                if (offset < sizeof header)
                    iov[count++] = {reinterpret_cast<char*>(&header) + offset, sizeof header - offset};
                const std::size_t inPayload = offset > sizeof header ? offset - sizeof header : 0;
                iov[count++] = {const_cast<char*>(payload.data()) + inPayload, payload.size() - inPayload};
            }
            const ssize_t n = ::writev(o.fd, iov, count);
            // EAGAIN means the socket is full: with edge-triggered epoll the next EPOLLOUT comes
            // only after writing to that point.
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            std::size_t left = static_cast<std::size_t>(n);
            // Moves the connection's offset and round on by the bytes written, one message at a
            // time.
            while (left > 0) {
                const std::size_t step = std::min(left, messageBytes - o.offset);
                o.offset += step;
                left -= step;
                if (o.offset == messageBytes) {
                    o.offset = 0;
                    if (++o.round == rounds)
                        ++finished;
                }
            }
        }
        return true;
    };
    // Every connection is filled once before waiting, since edge-triggered epoll may not report
    // sockets that were writable from the start.
    for (Out& o : outs)
        if (!drain(o))
            return 4;
    epoll_event events[512];
    while (finished < connections) {
        const int n = ::epoll_wait(epoll, events, 512, 1000);
        if (n < 0 && errno != EINTR)
            return 5;
        for (int e = 0; e < n; ++e)
            if (!drain(outs[events[e].data.u32]))
                return 4;
    }
    // The reader closes its ends when it has everything.
    ::read(goFd, &go, 1);
    // The read before this blocks until the parent closes go[1], keeping every socket open until
    // the reader has counted its bytes.
    return 0;
}

} // namespace

// Measures writev fan-out throughput: total bytes read over all connections from the go byte until
// the last arrives.
WritevFloorResult RunWritevFloor(std::size_t connections, std::size_t messageBytes, int rounds, std::size_t perSource)
{
    WritevFloorResult r;
    // A message is at least 9 bytes, so the payload after the 8-byte header is not empty.
    const std::size_t size = std::max<std::size_t>(messageBytes, sizeof(std::int64_t) + 1);
    std::uint16_t port = 0;
    const int listener = ListenLoopback(port, 4096);
    int go[2] = {-1, -1};
    if (listener < 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        for (const int fd : {listener, go[0], go[1]})
            if (fd >= 0)
                ::close(fd);
        return r;
    }
    ChildProcess writer;
    const bool started = writer.fork([&] {
        ::close(go[1]);
        ::close(listener);
        return WritevWriter(port, connections, size, rounds, perSource, go[0]);
    });
    ::close(go[0]);
    auto [epoll, fds] = AcceptReaders(listener, started ? connections : 0);
    ::close(listener);
    // Example: 1000 connections, 1000-byte messages and 100 rounds expect 100,000,000 bytes.
    const std::uint64_t expected = static_cast<std::uint64_t>(connections) * size * static_cast<std::uint64_t>(rounds);
    std::uint64_t got = 0;
    std::int64_t start = 0, last = 0;
    if (fds.size() == connections && ::write(go[1], "g", 1) == 1) {
        start = NowNs();
        static char buffer[64 << 10];
        epoll_event events[512];
        const std::int64_t deadline = start + 120 * kSecond;
        // Reading stops at the full count, after 120 s, or on a stop request.
        while (got < expected && NowNs() < deadline && !EventLoop::stopRequested()) {
            const int n = ::epoll_wait(epoll, events, 512, 100);
            for (int e = 0; e < n; ++e) {
                const ssize_t k = ::read(fds[events[e].data.u32], buffer, sizeof buffer);
                if (k > 0)
                    got += static_cast<std::uint64_t>(k);
            }
        }
        last = NowNs();
    }
    ::close(go[1]);
    for (const int fd : fds)
        ::close(fd);
    if (epoll >= 0)
        ::close(epoll);
    writer.stop();
    // Throughput counts only when every byte arrived.
    r.ok = got == expected && last > start;
    if (r.ok) {
        r.seconds = static_cast<double>(last - start) / 1e9;
        r.bytesPerSecond = static_cast<double>(got) / r.seconds;
    }
    return r;
}

} // namespace orv::bench
