/*
 * Runs and supervises the servers a benchmark needs, and finds them a port. ChildProcess forks a
 * child tied to the parent's life, either executing a program with output sent to a log or running
 * a function; running() reaps it without blocking and stop() sends SIGTERM, then SIGKILL after a
 * grace period. UnusedPort asks the kernel for a free loopback port and StartOnUnusedPort retries
 * on fresh ports until a readiness check passes. Readiness is judged by polling the log for a
 * reported port or text, or by connecting. TempDir makes a unique folder and removes it with its
 * contents.
 */
#include "Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "EventLoop.h"

namespace orv::bench {
namespace {

// A child that dies with the benchmark, so no server outlives a crashed run.
pid_t ForkTiedToParent()
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never come, so the
        // child exits instead.
        if (::getppid() != parent)
            ::_exit(127);
    }
    return pid;
}

} // namespace

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logPath)
{
    stop();
    std::vector<char*> args;
    // Built before fork so the child only makes system calls; execvp does not modify the strings
    // despite the const_cast.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ForkTiedToParent();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The log is truncated on each start; if it cannot be opened the child keeps the parent's
        // output.
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        // Stdin from /dev/null keeps the child off the benchmark's terminal.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
    status_ = 0;
    return true;
}

bool ChildProcess::fork(const std::function<int()>& body)
{
    stop();
    const pid_t pid = ForkTiedToParent();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::_exit(body());
    }
    pid_ = pid;
    status_ = 0;
    return true;
}

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG: the pid back means it exited and is reaped, 0 means still running, and -1 reports
    // not running while keeping pid_.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return r == 0;
}

void ChildProcess::stop(int graceMs)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const std::int64_t deadline = NowNs() + std::int64_t{graceMs} * 1'000'000;
    while (NowNs() < deadline) {
        if (!running())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still alive after the grace period: SIGKILL, then a blocking wait so no zombie remains.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "relay_fanout.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the buffer must be writable.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::uint16_t UnusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname reads the choice back. Closing frees the port for
    // the child, but another process may take it first.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::uint16_t StartOnUnusedPort(const std::function<ChildProcess*(std::uint16_t port)>& start,
                                const std::function<bool(std::uint16_t port, ChildProcess& child)>& up, int attempts)
{
    for (int attempt = 0; attempt < attempts && !EventLoop::stopRequested(); ++attempt) {
        const std::uint16_t port = UnusedPort();
        ChildProcess* child = start(port);
        if (!child)
            return 0;
        // A child that fails its check is stopped and a new port tried; a null child ends the
        // search with 0.
        if (up(port, *child))
            return port;
        child->stop();
    }
    return 0;
}

std::uint16_t ReportedPort(std::string_view log, std::string_view before)
{
    // Every occurrence is tried, taking up to six digits. "port 8080\n" gives 8080; "port 8080" at
    // the end of an unfinished log gives nothing yet.
    for (std::size_t at = log.find(before); at != std::string_view::npos; at = log.find(before, at + 1)) {
        std::size_t i = at + before.size();
        std::uint32_t port = 0;
        std::size_t digits = 0;
        for (; i < log.size() && log[i] >= '0' && log[i] <= '9' && digits < 6; ++i, ++digits)
            port = port * 10 + static_cast<std::uint32_t>(log[i] - '0');
        // The whole number, at the end of its line.
        if (digits > 0 && port > 0 && port <= 65535 && i < log.size() && (log[i] == '\n' || log[i] == '\r'))
            return static_cast<std::uint16_t>(port);
    }
    return 0;
}

std::uint16_t WaitForReportedPort(const std::string& logPath, std::string_view before, ChildProcess& child,
                                  int timeoutMs)
{
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    for (;;) {
        // Read before the log, so a child that printed its port and then exited still has it
        // found.
        const bool running = child.running();
        if (const std::uint16_t port = ReportedPort(ReadFileTail(logPath, 1 << 20), before))
            return port;
        if (!running || NowNs() >= deadline || EventLoop::stopRequested())
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitForLogText(const std::string& logPath, std::string_view text, ChildProcess& child, int timeoutMs)
{
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    for (;;) {
        if (!child.running())
            return false;
        if (ReadFileTail(logPath, 1 << 20).find(text) != std::string::npos)
            return true;
        if (NowNs() >= deadline || EventLoop::stopRequested())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitForPort(std::uint16_t port, ChildProcess& child, int timeoutMs)
{
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    while (NowNs() < deadline && !EventLoop::stopRequested()) {
        if (!child.running())
            return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // A completed connect means the child is listening.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFileTail(const std::string& path, std::size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // Keeps only the last maxBytes, so the search cost stays bounded as the log grows.
    return all.size() > maxBytes ? all.substr(all.size() - maxBytes) : all;
}

} // namespace orv::bench
