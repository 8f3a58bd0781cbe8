// The processes a run starts (the relay, redis-server, the loopback writer),
// the temporary folder they work in, and free loopback ports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();
// Tries to connect to 127.0.0.1:port until it works, the child exits or the
// time runs out.
bool WaitForPort(std::uint16_t port, ChildProcess& child, int timeoutMs);

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFileTail(const std::string& path, std::size_t maxBytes);

} // namespace orv::bench
