// The fan-out servers a run drives: the relay (started with a generated ini,
// or one already running) and redis-server, both on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "Peers.h"
#include "Process.h"

namespace orv::bench {

class Server {
public:
    virtual ~Server() = default;
    virtual std::string name() const = 0;
    virtual std::uint16_t port() const = 0;
    // The server's process, or -1 when it is not known (then no CPU or memory figures).
    virtual pid_t pid() const = 0;
    virtual std::unique_ptr<Publisher> makePublisher(EventLoop& loop) = 0;
    virtual std::unique_ptr<Subscriber> makeSubscriber(EventLoop& loop, Tally& tally) = 0;
    // A publisher that names its broadcast, where the server knows names.
    virtual std::unique_ptr<Publisher> makeNamedPublisher(EventLoop& loop, const std::string&)
    {
        return makePublisher(loop);
    }
    virtual bool alive() { return true; }
    virtual std::string logTail() const { return {}; }
    // Stops the server and starts it again as it was (its files kept);
    // false, with `error`, where it cannot.
    virtual bool restart(std::string& error)
    {
        error = name() + " cannot be restarted";
        return false;
    }
    // Where the server keeps its broadcasts on disk; empty: nowhere.
    virtual std::string archiveDir() const { return {}; }
};

inline constexpr std::string_view kBenchPassword = "BENCH";

class RelayServer final : public Server {
public:
    // Starts `binary --headless --config <generated ini> [arguments]` on a
    // port the system chooses (LOCALPORT=0), read from the relay's first
    // console line; `iniLines` ("KEY=value\n" each) go at the end of the ini.
    // With HTTPPORT=AUTO among them, httpPort() is the port it reports for HTTP.
    // The ini sets ARCHIVEDIR to <its folder>/archive unless `iniLines` sets it
    // (ARCHIVEDIR= keeps the frames in memory only).
    static std::unique_ptr<RelayServer> Launch(const std::string& binary, int maxUsers, std::string& error,
                                               const std::string& iniLines = {},
                                               const std::vector<std::string>& arguments = {});
    // A relay that is already running.
    static std::unique_ptr<RelayServer> Attach(std::uint16_t port, std::string password, pid_t pid);

    std::string name() const override { return "relay"; }
    std::uint16_t port() const override { return port_; }
    std::uint16_t httpPort() const { return httpPort_; }
    pid_t pid() const override { return child_ ? child_->pid() : attachedPid_; }
    std::unique_ptr<Publisher> makePublisher(EventLoop& loop) override;
    std::unique_ptr<Subscriber> makeSubscriber(EventLoop& loop, Tally& tally) override;
    std::unique_ptr<Publisher> makeNamedPublisher(EventLoop& loop, const std::string& broadcast) override;
    bool alive() override { return !child_ || child_->running(); }
    std::string logTail() const override;
    // SIGTERM, then the same program and ini again: a new port and process.
    bool restart(std::string& error) override;
    std::string archiveDir() const override { return archive_; }

private:
    bool start(std::string& error);

    std::uint16_t port_ = 0;
    std::uint16_t httpPort_ = 0;
    std::string password_;
    pid_t attachedPid_ = -1;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> child_;
    std::vector<std::string> argv_;
    std::string iniLines_;
    std::string archive_;
    int starts_ = 0; // each start logs to a file of its own, so a port read is this start's
};

class RedisServer final : public Server {
public:
    // Starts redis-server on an unused port (again on another while that one
    // was taken first; it cannot bind port 0 and say so): no persistence, no limit on a
    // subscriber's output buffer (the relay has none either), room for `maxClients`.
    static std::unique_ptr<RedisServer> Launch(const std::string& binary, int maxClients, std::string& error);

    std::string name() const override { return "redis"; }
    std::uint16_t port() const override { return port_; }
    pid_t pid() const override { return child_->pid(); }
    std::unique_ptr<Publisher> makePublisher(EventLoop& loop) override;
    std::unique_ptr<Subscriber> makeSubscriber(EventLoop& loop, Tally& tally) override;
    bool alive() override { return child_->running(); }
    std::string logTail() const override;

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> child_;
};

// The floor of fan-out on this machine: a process that copies every byte the
// publisher sends to every subscriber with plain writes, parsing nothing. It
// greets like the relay (camera: 100, 203, 201; viewer: 100 and "Waiting for
// broadcast to begin ...") so the same camera and viewers drive it.
class RawFanoutServer final : public Server {
public:
    static std::unique_ptr<RawFanoutServer> Launch(std::string& error);

    std::string name() const override { return "raw fan-out"; }
    std::uint16_t port() const override { return port_; }
    pid_t pid() const override { return child_.pid(); }
    std::unique_ptr<Publisher> makePublisher(EventLoop& loop) override;
    std::unique_ptr<Subscriber> makeSubscriber(EventLoop& loop, Tally& tally) override;
    bool alive() override { return child_.running(); }

private:
    std::uint16_t port_ = 0;
    ChildProcess child_;
};

} // namespace orv::bench
