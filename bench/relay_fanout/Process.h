// The processes a run starts (the relay, redis-server, the loopback writer),
// the temporary folder they work in, and the ports they listen on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orv::bench {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH) with its output to `logPath`. The
    // child dies with the generator, whatever ends it.
    bool start(const std::vector<std::string>& argv, const std::string& logPath);
    // Forks and runs `body` in the child, which exits with its result.
    bool fork(const std::function<int()>& body);
    // SIGTERM, up to `graceMs` to go, then SIGKILL; reaps the child.
    void stop(int graceMs = 3000);
    // True while the child has not exited (reaps it when it has).
    bool running();

    pid_t pid() const { return pid_; }
    int exitStatus() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago, for a server that cannot
// bind port 0 and say which it got (redis-server, nginx, lighttpd): another
// process may take it first, so such a server is started again on another
// port when it ends (see StartOnUnusedPort).
std::uint16_t UnusedPort();
// Starts `start(port)` on unused ports until `up(port)` holds; `start` returns
// the child, which is stopped when it does not come up. `attempts` tries at
// most. The port, or 0.
std::uint16_t StartOnUnusedPort(const std::function<ChildProcess*(std::uint16_t port)>& start,
                                const std::function<bool(std::uint16_t port, ChildProcess& child)>& up,
                                int attempts = 5);

// The port a server names in its log at `logPath` as `before` followed by the
// number (the relay's "Listening on port N"), once it is there; 0 when the
// child ends or the time runs out first.
std::uint16_t WaitForReportedPort(const std::string& logPath, std::string_view before, ChildProcess& child,
                                  int timeoutMs);
// Parses that number out of a log's text; 0 when `before` and a number are not there.
std::uint16_t ReportedPort(std::string_view log, std::string_view before);
// Waits until the log holds `text` while the child runs.
bool WaitForLogText(const std::string& logPath, std::string_view text, ChildProcess& child, int timeoutMs);
// Tries to connect to 127.0.0.1:port until it works, the child exits or the
// time runs out.
bool WaitForPort(std::uint16_t port, ChildProcess& child, int timeoutMs);

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFileTail(const std::string& path, std::size_t maxBytes);

} // namespace orv::bench
