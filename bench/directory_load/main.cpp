// Load on the web directory: requests per second for view and modify with
// 1,000 registered relays, all verified and called back meanwhile, beside the
// cheapest answer of the same web server (the limit). Two fronts: the
// standalone service, and the same binary as CGI under lighttpd with a
// verifier process beside it.
//
// The relays are 1,000 loopback listeners in this process that greet every
// caller with message 100 and hang up; the clients are blocking keep-alive
// connections on threads of their own.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "Msg.h"

namespace {

using Clock = std::chrono::steady_clock;

int ListenLoopback(std::uint16_t port = 0)
{
    // Non-blocking, so the relay thread's accept loop ends with a failing accept4 once the queue
    // is empty instead of waiting.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Backlog of 512 pending connections per listener. On failure, GreetingRelays takes the -1 as
    // the point to stop adding relays.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel assigned, needed after binding port 0.
std::uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// For lighttpd, which cannot bind port 0 and say which it got: free a moment
// ago, so lighttpd is started again on another when it fails to listen.
std::uint16_t UnusedPort()
{
    const int fd = ListenLoopback();
    const std::uint16_t port = PortOf(fd);
    ::close(fd);
    return port;
}

// Relays that only greet: each accepted connection gets message 100 and is closed.
class GreetingRelays {
public:
    // Builds the greeting once, opens up to count listeners registered with a single epoll, then
    // starts the thread that answers them all.
    explicit GreetingRelays(int count)
    {
        // The greeting is the three integers msgHello, keyViewerBuild and kMinViewerBuild, encoded
        // once and sent unchanged to every caller.
        proto_ = [] {
            orv::proto::MsgStream msg;
            orv::proto::MsgAddInt(msg, orv::proto::msgHello);
            orv::proto::MsgAddInt(msg, orv::proto::keyViewerBuild);
            orv::proto::MsgAddInt(msg, orv::proto::kMinViewerBuild);
            return orv::proto::EncodeSendMsgTo(msg);
        }();
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        // A listener that fails ends the loop, so fewer than count relays may exist. main
        // registers relays by ports().size(), not by count.
        for (int i = 0; i < count; ++i) {
            const int fd = ListenLoopback();
            if (fd < 0)
                break;
            fds_.push_back(fd);
            ports_.push_back(PortOf(fd));
            epoll_event event{};
            event.events = EPOLLIN;
            // The event carries the listener's fd so run() knows where to accept.
            event.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        }
        // Started after every listener is in fds_ and epoll_, so the vectors never change while
        // run() works.
        thread_ = std::thread([this] { run(); });
    }
    // run() notices stop_ within one 100 ms epoll_wait timeout. The thread is joined before the
    // fds close, so no accept4 runs on a closed descriptor.
    ~GreetingRelays()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
        ::close(epoll_);
    }
    // One port per listener that bound, in creation order. main's relay index i refers to
    // ports()[i].
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    // Readers take the difference before and after a load to get probes per second.
    std::uint64_t greeted() const { return greeted_; }

private:
    // Level-triggered epoll over all listeners. Each ready listener is drained until accept4
    // fails, and each accepted socket gets the greeting and is closed at once.
    void run()
    {
        epoll_event events[64];
        while (!stop_) {
            // The 100 ms timeout bounds how long a stop request goes unseen when no caller
            // arrives.
            const int n = ::epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                for (;;) {
                    // The accepted socket is blocking (no SOCK_NONBLOCK), so the send below may
                    // wait for the greeting to be queued.
                    const int c = ::accept4(events[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    // MSG_NOSIGNAL keeps a caller that already hung up from raising SIGPIPE. The
                    // result is ignored because the connection is closed either way.
                    [[maybe_unused]] const auto sent = ::send(c, proto_.data(), proto_.size(), MSG_NOSIGNAL);
                    ::close(c);
                    // Counts accepted connections whether or not the greeting went out.
                    ++greeted_;
                }
            }
        }
    }

    // Written in the constructor before the thread starts, and only read afterwards.
    std::string proto_;
    int epoll_ = -1;
    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
    std::thread thread_;
    // Set by the destructor and polled by run() between waits.
    std::atomic<bool> stop_{false};
    // Atomic because the relay thread increments it while main reads it.
    std::atomic<std::uint64_t> greeted_{0};
};

// A blocking HTTP/1.1 keep-alive client.
class HttpClient {
public:
    // No connection yet; the first get() opens it.
    explicit HttpClient(std::uint16_t port) : port_(port) {}
    ~HttpClient() { close(); }

    // The status, 0 when the exchange failed.
    int get(const std::string& target, std::string* body = nullptr)
    {
        // Two attempts: a keep-alive connection that the server closed since the last answer fails
        // the send or the read, and the second attempt opens a fresh one. If both fail, the result
        // is 0.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A failed connect returns 0 at once, without a second try.
            if (fd_ < 0 && !open())
                return 0;
            const std::string request =
                "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
            // A short send counts as a failure; partial writes are not resumed.
            if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                // read() returns 0 only when the connection ended before a full answer. Any parsed
                // status, 404 and 500 included, is returned as is.
                const int status = read(body);
                if (status)
                    return status;
            }
            // close() resets fd_ to -1, so the next loop round reconnects through open().
            close(); // the server hung up between requests: once more on a new connection
        }
        return 0;
    }

private:
    // Blocking socket with Nagle off, so each small request leaves at once instead of waiting for
    // the previous segment's ACK.
    bool open()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        // Bytes left over from an old connection must not be read as the start of the next answer.
        buffer_.clear();
        return true;
    }
    // Safe to call repeatedly: fd_ is -1 afterwards, which makes the next get() reconnect.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // One blocking recv of up to 64 KiB, appended to buffer_. Returns false on end of stream or
    // error, which read() turns into a status of 0.
    bool fill()
    {
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // Parses one response from buffer_. It removes exactly that response and leaves any bytes that
    // follow for the next call.
    int read(std::string* body)
    {
        std::size_t end;
        // The search starts again from the front of buffer_ after each fill.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return 0;
        }
        const std::string head = buffer_.substr(0, end);
        std::size_t length = 0;
        for (const char* name : {"Content-Length:", "content-length:"}) {
            // Only these two spellings are matched, and a response with neither is taken to have
            // no body (there is no chunked decoding). stoul skips the space after the colon and
            // stops at the CR.
            if (const auto at = head.find(name); at != std::string::npos)
                length = std::stoul(head.substr(at + std::strlen(name)));
        }
        // For example, a head ending at end = 100 with length 20 needs 124 bytes, 4 of them for
        // the blank line.
        while (buffer_.size() < end + 4 + length) {
            if (!fill())
                return 0;
        }
        if (body)
            *body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        // A server that announces closing has its socket closed here, so the next get() reconnects
        // instead of failing first.
        if (head.find("Connection: close") != std::string::npos || head.find("connection: close") != std::string::npos)
            close();
        // The status is the number after the first space of the status line, so "HTTP/1.1 404 Not
        // Found" gives 404.
        return std::atoi(head.c_str() + head.find(' ') + 1);
    }

    std::uint16_t port_;
    int fd_ = -1;
    // Received bytes that read() has not consumed yet; cleared on each reconnect.
    std::string buffer_;
};

struct Rate {
    // Counts only answers with the expected status.
    double perSecond = 0;
    // Answers with any other status, including 0 for exchanges that failed outright.
    std::uint64_t failed = 0;
    // Whichever failing thread wrote last; the order across threads is not fixed.
    int lastFailure = 0;
};

// `clients` threads send `target(thread, i)` back to back for `seconds`.
// Answers with `expected` count; anything else is a failure.
template <class Target> Rate Load(std::uint16_t port, int clients, double seconds, int expected, Target target)
{
    // Shared by all threads as atomics.
    std::atomic<std::uint64_t> done{0}, failed{0};
    std::atomic<int> lastFailure{0};
    // The deadline is checked before each request, so a request started just before it may finish
    // after it.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        // Captures by reference are sound because every thread is joined before Load returns.
        threads.emplace_back([&, t] {
            HttpClient client(port);
            // A seed of t + 1 gives each thread its own repeatable sequence, so runs choose the
            // same relays.
            std::mt19937 random(static_cast<unsigned>(t + 1));
            for (std::uint64_t i = 0; Clock::now() < until; ++i) {
                const int status = client.get(target(random, i));
                if (status == expected) {
                    ++done;
                } else {
                    ++failed;
                    lastFailure = status;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Divides by the planned seconds, not by the time the threads actually ran.
    return {static_cast<double>(done) / seconds, failed, lastFailure};
}

// What a paced load did: how many it sent, how many failed, and how long the answers took.
struct Paced {
    // sent counts every request made; failed counts those whose status was not the expected one.
    std::uint64_t sent = 0, failed = 0;
    int lastFailure = 0;
    // One entry per request, measured from its due time rather than its send time, so waiting
    // behind a slow earlier answer counts toward it.
    std::vector<double> latencyMs;

    // Sorts a copy and takes index p × size, clamped to the last. With 200 samples, p = 0.99 gives
    // index 198, and p = 1.0 gives 200, clamped to 199, the maximum.
    double percentile(double p) const
    {
        if (latencyMs.empty())
            return 0;
        std::vector<double> sorted = latencyMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
};

// `clients` threads together send `perSecond` requests at an even pace for
// `seconds`; a request that comes late is sent at once (the pace is kept, the
// lateness shows in the latency).
template <class Target>
Paced PacedLoad(std::uint16_t port, int clients, double perSecond, double seconds, int expected, Target target)
{
    // Each thread writes only its own slot, so no locking is needed. The slots are merged after
    // the join.
    std::vector<Paced> each(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            HttpClient client(port);
            // Seeds start at 101, apart from Load's t + 1.
            std::mt19937 random(static_cast<unsigned>(t + 101));
            Paced& mine = each[static_cast<std::size_t>(t)];
            // Each thread sends once every gap seconds, so all together reach perSecond. For
            // example, 8 threads at 333.3/s gives a gap of 0.024 s.
            const double gap = clients / perSecond;
            for (std::uint64_t i = 0;; ++i) {
                // Request i of thread t is due at gap × (i + t / clients), which spreads the
                // threads evenly within one gap: with 8 threads and a 24 ms gap, thread 1 starts
                // at 3 ms and thread 2 at 6 ms.
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(gap * (static_cast<double>(i) +
                                                                                 static_cast<double>(t) / clients)));
                // Stops at the first request due at or after the end of the window. A request due
                // earlier is still sent, even if its turn comes late.
                if (due >= start + std::chrono::duration<double>(seconds))
                    break;
                // sleep_until returns at once for a due time already past, which is how a late
                // request goes out immediately.
                std::this_thread::sleep_until(due);
                const int status = client.get(target(random, i));
                mine.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
                ++mine.sent;
                if (status != expected) {
                    ++mine.failed;
                    mine.lastFailure = status;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // lastFailure ends as that of the last thread, in t order, that had any failure. The latencies
    // of all threads are pooled for the percentiles.
    Paced all;
    for (const Paced& p : each) {
        all.sent += p.sent;
        all.failed += p.failed;
        if (p.failed)
            all.lastFailure = p.lastFailure;
        all.latencyMs.insert(all.latencyMs.end(), p.latencyMs.begin(), p.latencyMs.end());
    }
    return all;
}

// The last twelve digits are i, zero-padded, so each relay index maps to a distinct id, and
// "modify" for index n names the entry that "add" made for it. For example, i = 7 ends the id with
// 000000000007.
std::string Id(std::size_t i)
{
    char text[64];
    std::snprintf(text, sizeof text, "{00000000-0000-4000-8000-%012zu}", i);
    return text;
}

std::string Registration(const char* todo, std::size_t i, std::uint16_t relayPort, unsigned users)
{
    return std::string("/cgi-bin/server.cgi?todo=") + todo + ";id=" + Id(i) + ";server_name=BENCH%20RELAY%20" +
           std::to_string(i) + ";camera_name=CAM;ip=127.0.0.1:" + std::to_string(relayPort) +
           ";users=" + std::to_string(users) + "/500;status=Online";
}

// main compares this count with the relay count to decide whether the view lists every relay.
std::size_t Lines(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Tries a fresh client every 50 ms. Any status from the view request counts as listening, even an
// error status. It gives up when the process ends or the time runs out.
bool WaitListening(std::uint16_t port, QProcess& process, int timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until && process.state() != QProcess::NotRunning) {
        HttpClient client(port);
        if (client.get("/cgi-bin/server.cgi?todo=view"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// probesPerSecond holds the greetings the relays sent during that row's load, per second.
struct Row {
    std::string front, request;
    Rate rate;
    double probesPerSecond;
};

// The port in the directory's first line, "orvanta-directory: listening on ADDR:PORT, ..."; 0 when it
// ends or says nothing in time.
std::uint16_t ReportedDirectoryPort(QProcess& process, int timeoutMs)
{
    // Output is collected across reads because the line may arrive in pieces.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    QByteArray out;
    while (Clock::now() < until) {
        // A 50 ms wait, so the deadline and the process's end are checked often.
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
        const qsizetype at = out.indexOf("listening on ");
        // The comma after "listening on " ends the address. Until it arrives, the line is
        // incomplete and reading goes on.
        const qsizetype comma = at < 0 ? -1 : out.indexOf(',', at);
        if (comma > 0) {
            // 13 is the length of "listening on ".
            const QByteArray address = out.mid(at + 13, comma - at - 13);
            // The port is the text after the last colon. toUInt gives 0 for text that is not a
            // number, which the caller treats as a failed start.
            return static_cast<std::uint16_t>(address.mid(address.lastIndexOf(':') + 1).toUInt());
        }
        if (process.state() == QProcess::NotRunning)
            return 0;
    }
    return 0;
}

// terminate() asks the process to end and waits up to 5 s. kill() follows only if it is still
// running.
void Stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString directoryBin;
    int servers = 1000;
    int clients = 4;
    double seconds = 3;
    // A tournament: every relay sends its news every 30 s while spectators open the page.
    bool tournament = false;
    bool serversGiven = false;
    double tournamentSeconds = 10;
    // Options come in pairs. --tournament is the only flag, and its --i makes the loop's i += 2
    // advance by one. An option without a value ends parsing, and an unknown option is skipped
    // with its value.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--tournament") {
            tournament = true;
            --i; // a flag
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (option == "--directory")
            directoryBin = QFileInfo(QString::fromLocal8Bit(argv[i + 1])).absoluteFilePath();
        else if (option == "--servers")
            servers = std::atoi(argv[i + 1]), serversGiven = true;
        else if (option == "--tournament-seconds")
            tournamentSeconds = std::atof(argv[i + 1]);
        else if (option == "--clients")
            clients = std::atoi(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
    }
    // Exit status 2 for wrong usage.
    if (directoryBin.isEmpty()) {
        std::fprintf(stderr, "usage: directory_load --directory PATH [--servers N] [--clients N] [--seconds S] "
                             "[--tournament [--tournament-seconds S]]\n");
        return 2;
    }

    // The 10,000-relay default applies only when --servers was not given.
    if (tournament && !serversGiven)
        servers = 10000;
    // Holds the database and later the lighttpd tree, config and error log; everything is removed
    // when dir goes out of scope.
    QTemporaryDir dir;
    const QString database = dir.filePath("directory.sqlite");
    // The relays listen before the directory starts, so every callback finds a listener.
    GreetingRelays relays(servers);
    const std::vector<std::uint16_t>& relayPorts = relays.ports();
    // Every relay is called back every 3 s: over 300 calls a second at 1,000 relays. In a tournament
    // every 30 s, as often as each sends its news.
    const int probeIdleMs = tournament ? 30000 : 3000;
    // Both fronts get the same probe settings: the idle time above and a 200 ms tick.
    const QStringList probing{"--probe-idle-ms", QString::number(probeIdleMs), "--probe-tick-ms", "200"};
    std::vector<Row> rows;

    // Adds three rows per front, in order: the cheapest answer, view, then modify. The print loop
    // relies on the cheap row coming first to set the limit for the rows after it.
    auto measure = [&](const std::string& front, std::uint16_t port, const std::string& cheapName,
                       const std::string& cheapTarget, int cheapStatus) {
        auto run = [&](const std::string& request, auto target, int expected = 200) {
            // The greeting count taken before and after each row gives the probes made during it.
            const std::uint64_t before = relays.greeted();
            const Rate rate = Load(port, clients, seconds, expected, target);
            if (rate.failed)
                std::fprintf(stderr, "directory_load: %s %s: %llu failed, the last with status %d\n", front.c_str(),
                             request.c_str(), static_cast<unsigned long long>(rate.failed), rate.lastFailure);
            rows.push_back({front, request, rate, static_cast<double>(relays.greeted() - before) / seconds});
        };
        run(cheapName, [&](std::mt19937&, std::uint64_t) { return cheapTarget; }, cheapStatus);
        run("view (" + std::to_string(servers) + " lines)",
            [](std::mt19937&, std::uint64_t) { return std::string("/cgi-bin/server.cgi?todo=view"); });
        // Each modify picks a random registered relay and a users count cycling from 0 to 499.
        run("modify", [&](std::mt19937& random, std::uint64_t i) {
            const std::size_t n = random() % relayPorts.size();
            return Registration("modify", n, relayPorts[n], static_cast<unsigned>(i % 500));
        });
    };

    // The standalone service.
    QProcess standalone;
    // The directory's stderr reaches this terminal, while stdout stays readable for the port line.
    standalone.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Listening on port 0 makes the directory choose one, which ReportedDirectoryPort reads from
    // its stdout.
    standalone.start(directoryBin, QStringList{"--listen", "127.0.0.1:0", "--database", database,
                                               "--requests-per-second", "0", "--entries-per-source", "100000"} +
                                       probing);
    const std::uint16_t port = ReportedDirectoryPort(standalone, 10000);
    // Loading starts only once a port was reported and an answer came back from it.
    if (port == 0 || !WaitListening(port, standalone, 10000)) {
        std::fprintf(stderr, "directory_load: the directory did not start\n");
        return 1;
    }
    {
        HttpClient client(port);
        // Every relay is registered once, in index order, with users 0. The statuses are not
        // checked here; the view below is.
        for (std::size_t i = 0; i < relayPorts.size(); ++i)
            client.get(Registration("add", i, relayPorts[i], 0));
        std::string view;
        // A tournament, with its larger relay count, gets 300 s for every relay to be verified;
        // otherwise 120 s.
        const auto until = Clock::now() + std::chrono::seconds(tournament ? 300 : 120);
        // The comma expression first fetches the view into view, then counts its lines. A failed
        // get leaves view as it was.
        while (Clock::now() < until && (client.get("/cgi-bin/server.cgi?todo=view", &view), Lines(view)) <
                                           relayPorts.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Exit status 1 when the view never reached one line per relay.
        if (Lines(view) < relayPorts.size()) {
            std::fprintf(stderr, "directory_load: only %zu of %zu relays were verified\n", Lines(view),
                         relayPorts.size());
            return 1;
        }
    }
    // Relays' news and page views at the pace of a tournament, together.
    Paced news, views;
    double probesDuringTournament = 0;
    if (tournament) {
        // Each relay sends news every 30 s, so 10,000 relays give 333.3 modifies a second.
        const double newsPerSecond = servers / 30.0;
        const std::uint64_t before = relays.greeted();
        // Page views run on their own thread at 100 a second over 2 clients, while the news runs
        // on this thread, so both loads cover the same window.
        std::thread viewers([&] {
            views = PacedLoad(port, 2, 100, tournamentSeconds, 200,
                              [](std::mt19937&, std::uint64_t) { return std::string("/"); });
        });
        news = PacedLoad(port, 8, newsPerSecond, tournamentSeconds, 200, [&](std::mt19937& random, std::uint64_t i) {
            const std::size_t n = random() % relayPorts.size();
            return Registration("modify", n, relayPorts[n], static_cast<unsigned>(i % 500));
        });
        viewers.join();
        // Greetings during the tournament window, per second of that window.
        probesDuringTournament = static_cast<double>(relays.greeted() - before) / tournamentSeconds;
    }
    // Runs after any tournament, on the same database with every relay still registered.
    measure("standalone", port, "cheapest reply (404)", "/missing", 404);
    // Stopped before the CGI front starts, so its verifier is the one probing the relays during
    // those rows.
    Stop(standalone);

    // The same database under lighttpd, with a verifier process beside it.
    const QString lighttpd = QStandardPaths::findExecutable("lighttpd", {"/usr/sbin", "/usr/bin"});
    // The CGI front is skipped in a tournament, or when no lighttpd is found.
    if (!lighttpd.isEmpty() && !tournament) {
        QDir().mkpath(dir.filePath("www/cgi-bin"));
        // The directory binary itself is linked in as the CGI script, so the same executable
        // serves both fronts.
        QFile::link(directoryBin, dir.filePath("www/cgi-bin/server.cgi"));
        // static.txt is this front's cheapest answer, its limit.
        QFile page(dir.filePath("www/static.txt"));
        page.open(QIODevice::WriteOnly);
        page.write("OK\n");
        page.close();
        QProcess web;
        std::uint16_t webPort = 0;
        // Up to five ports are tried, each with a freshly written config. A port taken between
        // UnusedPort and lighttpd's bind shows up as no answer, and another port is tried.
        for (int attempt = 0; attempt < 5 && webPort == 0; ++attempt) {
            const std::uint16_t tried = UnusedPort();
            QFile config(dir.filePath("lighttpd.conf"));
            config.open(QIODevice::WriteOnly | QIODevice::Truncate);
            // cgi.assign with an empty handler runs the .cgi file itself. The CGI gets the
            // database path and a requests value of 0 through its environment, as the standalone
            // got its settings on the command line.
            config.write("server.document-root = \"" + dir.filePath("www").toUtf8() + "\"\nserver.bind = \"127.0.0.1\"\n"
                         "server.port = " + QByteArray::number(tried) + "\nserver.errorlog = \"" +
                         dir.filePath("error.log").toUtf8() +
                         "\"\nserver.modules = ( \"mod_cgi\", \"mod_setenv\" )\ncgi.assign = ( \".cgi\" => \"\" )\n"
                         "setenv.add-environment = ( \"ORVANTA_DIRECTORY_DATABASE\" => \"" + database.toUtf8() +
                         "\", \"ORVANTA_DIRECTORY_REQUESTS\" => \"0\" )\n");
            config.close();
            // -D keeps lighttpd in the foreground, so QProcess owns it and Stop() can end it.
            web.start(lighttpd, {"-D", "-f", config.fileName()});
            if (WaitListening(tried, web, 10000))
                webPort = tried;
            else
                Stop(web); // its port was taken first: another
        }
        QProcess verifier;
        // The verifier runs on the same database with the same probe settings. The greetings it
        // causes fill the probes/s column of the CGI rows.
        verifier.start(directoryBin, QStringList{"--verifier-only", "--database", database} + probing);
        // No rows are added for this front if lighttpd never answered.
        if (webPort != 0)
            measure("lighttpd + CGI", webPort, "static file", "/static.txt", 200);
        Stop(verifier);
        Stop(web);
    }

    std::printf("\nDirectory load: %d relays registered and verified, each called back every %d s meanwhile; "
                "%d keep-alive clients, %.1f s per row\n\n",
                servers, probeIdleMs / 1000, clients, seconds);
    std::printf("%-16s %-24s %12s %10s %8s %10s\n", "front", "request", "requests/s", "of limit", "failed",
                "probes/s");
    double limit = 0;
    // The limit is the rate of the latest row that is neither a view nor modify, which is the
    // cheap row measure() puts first for each front. Each later row of that front is shown as a
    // percentage of it.
    for (const Row& row : rows) {
        if (row.request.find("view") == std::string::npos && row.request != "modify")
            limit = row.rate.perSecond;
        std::printf("%-16s %-24s %12.0f %9.0f%% %8llu %10.0f\n", row.front.c_str(), row.request.c_str(),
                    row.rate.perSecond, limit > 0 ? 100 * row.rate.perSecond / limit : 0.0,
                    static_cast<unsigned long long>(row.rate.failed), row.probesPerSecond);
    }
    // What a change costs beside the cheapest answer of the same front.
    double notFound = 0, modify = 0;
    // Only the standalone front's 404 and modify rows enter the ratio.
    for (const Row& row : rows) {
        if (row.front != "standalone")
            continue;
        if (row.request == "modify")
            modify = row.rate.perSecond;
        else if (row.request.find("404") != std::string::npos)
            notFound = row.rate.perSecond;
    }
    // Prints 0 when the 404 row is missing or had a rate of 0.
    std::printf("\n%-40s %8.2f   (goal: at least 0.50)\n", "standalone: modify / own 404", notFound > 0 ? modify / notFound : 0.0);
    if (tournament) {
        std::printf("\nTournament: %d relays each sending news every 30 s (%.0f/s) and 100 page views/s for %.0f s; "
                    "%.0f probes/s meanwhile\n",
                    servers, servers / 30.0, tournamentSeconds, probesDuringTournament);
        std::printf("%-12s %10s %8s %12s %12s %12s\n", "request", "sent/s", "failed", "p50 ms", "p99 ms", "max ms");
        // One line per paced load, news then page views. The sent rate uses the planned window,
        // and the percentiles come from latencies pooled over all threads.
        for (const auto& [name, paced] : {std::pair<const char*, const Paced*>{"modify", &news}, {"page", &views}}) {
            std::printf("%-12s %10.0f %8llu %12.1f %12.1f %12.1f\n", name,
                        static_cast<double>(paced->sent) / tournamentSeconds,
                        static_cast<unsigned long long>(paced->failed), paced->percentile(0.5),
                        paced->percentile(0.99), paced->percentile(1.0));
            if (paced->failed)
                std::fprintf(stderr, "directory_load: tournament %s: the last failure had status %d\n", name,
                             paced->lastFailure);
        }
    }
    std::printf("\nThe limit is the cheapest answer of the same web server: a 404 of the standalone service, a "
                "static file of lighttpd.\n");
    return 0;
}
