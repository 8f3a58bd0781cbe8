/*
 * Starts the servers the fan-out is measured against and gives each a port and the client types
 * that speak to it. The relay binary gets a generated ini in a temporary directory, and its ports
 * are read back from its log; restart stops the child and starts the same command again under a
 * numbered log. Attach wraps a relay that is already running, with no child or directory. Redis
 * gets a generated conf on an unused port. The raw fan-out is a forked process that sends
 * relay-like greetings and then copies the first connection's bytes to every other.
 */
#include "Servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "Catalogue.h"
#include "TcpConn.h"

namespace orv::bench {

// The caller's lines count as setting the archive only where ARCHIVEDIR= begins a line:
// "A=1\nARCHIVEDIR=/x" matches, so no archive directory is made under the temporary one.
std::unique_ptr<RelayServer> RelayServer::Launch(const std::string& binary, int maxUsers, std::string& error,
                                                 const std::string& iniLines, const std::vector<std::string>& arguments)
{
    auto server = std::unique_ptr<RelayServer>(new RelayServer);
    server->dir_ = std::make_unique<TempDir>();
    server->password_ = kBenchPassword;
    server->iniLines_ = iniLines;
    const bool ownArchive = iniLines.starts_with("ARCHIVEDIR=") || iniLines.find("\nARCHIVEDIR=") != std::string::npos;
    if (!ownArchive)
        server->archive_ = server->dir_->path() + "/archive";
    const std::string ini = server->dir_->path() + "/OrvantaS.ini";
    // The ini asks for port 0; the real port is read from the log in start. The caller's lines
    // come last.
    WriteFile(ini, "LOCALPORT=0\nMAXUSERS=" + std::to_string(maxUsers) + "\nPASSWORD=" + server->password_ +
                       "\nSERVER=\nLOCALHOST=127.0.0.1\nDIRECTORY=\n" +
                       (ownArchive ? std::string() : "ARCHIVEDIR=" + server->archive_ + "\n") + iniLines);
    server->argv_ = {binary, "--headless", "--config", ini};
    server->argv_.insert(server->argv_.end(), arguments.begin(), arguments.end());
    if (!server->start(error))
        return nullptr;
    return server;
}

bool RelayServer::start(std::string& error)
{
    // Each start makes a new child and counts itself, and that count picks the log name.
    child_ = std::make_unique<ChildProcess>();
    ++starts_;
    // relay.log for the first start, relay-2.log for the second; logTail builds the same name, so
    // the two must change together.
    const std::string log = dir_->path() + "/relay" + (starts_ > 1 ? "-" + std::to_string(starts_) : "") + ".log";
    if (!child_->start(argv_, log)) {
        error = "cannot start " + argv_.front();
        return false;
    }
    // A port of 0 means the log never reported one.
    port_ = WaitForReportedPort(log, "Listening on port ", *child_, 15000);
    if (port_ == 0) {
        error = "the relay did not say it listens: " + logTail();
        return false;
    }
    // Waits for the HTTP port when iniLines sets HTTPPORT, unless it contains "HTTPPORT=0\n".
    if (iniLines_.find("HTTPPORT=") != std::string::npos && iniLines_.find("HTTPPORT=0\n") == std::string::npos) {
        httpPort_ = WaitForReportedPort(log, "Serving the broadcast as HTTP fragments on port ", *child_, 15000);
        if (httpPort_ == 0) {
            error = "the relay did not say it serves HTTP: " + logTail();
            return false;
        }
    }
    return true;
}

bool RelayServer::restart(std::string& error)
{
    // A relay from Attach has no child to stop or start.
    if (!child_) {
        error = "a relay this run did not start cannot be restarted";
        return false;
    }
    child_->stop();
    return start(error);
}

// No directory is set, so logTail returns an empty string for it.
std::unique_ptr<RelayServer> RelayServer::Attach(std::uint16_t port, std::string password, pid_t pid)
{
    auto server = std::unique_ptr<RelayServer>(new RelayServer);
    server->port_ = port;
    server->password_ = std::move(password);
    server->attachedPid_ = pid;
    return server;
}

std::unique_ptr<Publisher> RelayServer::makePublisher(EventLoop& loop)
{
    return std::make_unique<RelayCamera>(loop, password_);
}

std::unique_ptr<Subscriber> RelayServer::makeSubscriber(EventLoop& loop, Tally& tally)
{
    return std::make_unique<RelayViewer>(loop, tally);
}

std::unique_ptr<Publisher> RelayServer::makeNamedPublisher(EventLoop& loop, const std::string& broadcast)
{
    return std::make_unique<RelayCamera>(loop, password_, broadcast);
}

std::string RelayServer::logTail() const
{
    if (!dir_)
        return {};
    return ReadFileTail(dir_->path() + "/relay" + (starts_ > 1 ? "-" + std::to_string(starts_) : "") + ".log", 2000);
}

std::unique_ptr<RedisServer> RedisServer::Launch(const std::string& binary, int maxClients, std::string& error)
{
    auto server = std::unique_ptr<RedisServer>(new RedisServer);
    server->dir_ = std::make_unique<TempDir>();
    const std::string conf = server->dir_->path() + "/redis.conf";
    const std::string log = server->dir_->path() + "/redis.log";
    server->child_ = std::make_unique<ChildProcess>();
    bool started = true;
    // StartOnUnusedPort tries ports through the first callback and waits through the second; the
    // conf is rewritten for every port tried.
    server->port_ = StartOnUnusedPort(
        [&](std::uint16_t port) -> ChildProcess* {
            // No persistence, and no output-buffer limit for pub/sub clients; an empty logfile
            // sends the log to standard output, where the readiness line is looked for.
            WriteFile(conf, "port " + std::to_string(port) +
                                "\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\nsave \"\"\nappendonly no\n"
                                "dir " +
                                server->dir_->path() + "\nmaxclients " + std::to_string(maxClients) +
                                "\nclient-output-buffer-limit pubsub 0 0 0\nlogfile \"\"\n");
            started = server->child_->start({binary, conf}, log);
            return started ? server->child_.get() : nullptr;
        },
        [&](std::uint16_t, ChildProcess& child) { return WaitForLogText(log, "Ready to accept connections", child, 15000); });
    // Checked first: started is false only when the last attempt could not start the binary.
    if (!started) {
        error = "cannot start " + binary;
        return nullptr;
    }
    if (server->port_ == 0) {
        error = "redis-server did not come up: " + server->logTail();
        return nullptr;
    }
    return server;
}

std::unique_ptr<Publisher> RedisServer::makePublisher(EventLoop& loop)
{
    return std::make_unique<RedisPublisher>(loop);
}

std::unique_ptr<Subscriber> RedisServer::makeSubscriber(EventLoop& loop, Tally& tally)
{
    return std::make_unique<RedisSubscriber>(loop, tally);
}

std::string RedisServer::logTail() const
{
    return ReadFileTail(dir_->path() + "/redis.log", 2000);
}

namespace {

// A message carrying only its code, encoded for sending.
proto::Bytes Encoded(std::int32_t code)
{
    proto::MsgStream msg;
    proto::MsgAddInt(msg, code);
    return proto::EncodeSendMsgTo(msg);
}

// Runs in the forked child. The first connection accepted is the publisher and every later one a
// viewer; the greetings let the relay's camera and viewer clients work unchanged.
int RawFanoutMain(int listener)
{
    RaiseFileLimit();
    proto::MsgStream hello;
    proto::MsgAddInt(hello, proto::msgHello);
    proto::MsgAddInt(hello, proto::keyViewerBuild);
    proto::MsgAddInt(hello, proto::kBuild);
    proto::MsgAddInt(hello, proto::keyCameraBuild);
    proto::MsgAddInt(hello, proto::kBuild);
    proto::MsgStream waiting;
    proto::MsgAddInt(waiting, proto::msgStatus);
    proto::MsgAddInt(waiting, proto::keyStatus);
    proto::MsgAddText(waiting, proto::statusWaiting);
    const std::string cameraGreeting =
        proto::EncodeSendMsgTo(hello) + Encoded(proto::msgCameraName) + Encoded(proto::msgCameraOn);
    const std::string viewerGreeting = proto::EncodeSendMsgTo(hello) + proto::EncodeSendMsgTo(waiting);

    EventLoop loop;
    int publisher = -1;
    std::vector<int> viewers;
    // Static, keeping 256 KiB off the stack; only the publisher callback fills it.
    static char buffer[256 << 10];
    // Drop also removes the descriptor from viewers, so the fan-out loop below must not advance
    // past it.
    auto drop = [&](int fd) {
        loop.remove(fd);
        ::close(fd);
        viewers.erase(std::remove(viewers.begin(), viewers.end(), fd), viewers.end());
    };
    loop.add(listener, EPOLLIN, [&](std::uint32_t) {
        // Accepted sockets stay blocking, so each write waits until that viewer has room before
        // the next viewer gets its copy.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); // blocking writes
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (publisher < 0) {
            publisher = fd;
            WriteAll(fd, cameraGreeting.data(), cameraGreeting.size());
            loop.add(fd, EPOLLIN, [&](std::uint32_t) {
                const ssize_t n = ::read(publisher, buffer, sizeof buffer);
                // When the publisher's connection ends or fails, the whole child exits at once
                // with status 0.
                if (n <= 0)
                    ::_exit(0);
                // i advances only after a good write, because a drop erases the current entry and
                // moves the next one into its place.
                for (std::size_t i = 0; i < viewers.size();)
                    if (WriteAll(viewers[i], buffer, static_cast<std::size_t>(n)))
                        ++i;
                    else
                        drop(viewers[i]);
            });
            return;
        }
        viewers.push_back(fd);
        WriteAll(fd, viewerGreeting.data(), viewerGreeting.size());
        // Whatever a viewer sends is read and discarded; an end or error drops it.
        loop.add(fd, EPOLLIN, [&, fd](std::uint32_t) {
            char sink[4096];
            if (::read(fd, sink, sizeof sink) <= 0)
                drop(fd);
        });
    });
    // Never stops by itself; the child ends only through _exit.
    loop.runUntil([] { return false; }, std::numeric_limits<std::int64_t>::max());
    return 0;
}

} // namespace

std::unique_ptr<RawFanoutServer> RawFanoutServer::Launch(std::string& error)
{
    auto server = std::unique_ptr<RawFanoutServer>(new RawFanoutServer);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 on loopback lets the kernel choose the port, which getsockname then reads
    // back.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        error = "cannot listen for the raw fan-out";
        return nullptr;
    }
    server->port_ = ntohs(addr.sin_port);
    // The child keeps the listener through the fork; the parent closes its own copy either way.
    const bool started = server->child_.fork([listener] { return RawFanoutMain(listener); });
    ::close(listener);
    if (!started) {
        error = "cannot fork the raw fan-out";
        return nullptr;
    }
    return server;
}

std::unique_ptr<Publisher> RawFanoutServer::makePublisher(EventLoop& loop)
{
    // The raw fan-out ignores the password, so an empty one is sent.
    return std::make_unique<RelayCamera>(loop, "");
}

std::unique_ptr<Subscriber> RawFanoutServer::makeSubscriber(EventLoop& loop, Tally& tally)
{
    return std::make_unique<RelayViewer>(loop, tally);
}

} // namespace orv::bench
