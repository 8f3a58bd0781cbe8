#include "Servers.h"

namespace orv::bench {

std::unique_ptr<RelayServer> RelayServer::Launch(const std::string& binary, int maxUsers, std::string& error)
{
    auto server = std::unique_ptr<RelayServer>(new RelayServer);
    server->dir_ = std::make_unique<TempDir>();
    server->port_ = FreePort();
    server->password_ = kBenchPassword;
    const std::string ini = server->dir_->path() + "/OrvantaS.ini";
    WriteFile(ini, "LOCALPORT=" + std::to_string(server->port_) + "\nMAXUSERS=" + std::to_string(maxUsers) +
                       "\nPASSWORD=" + server->password_ + "\nSERVER=\nLOCALHOST=127.0.0.1\n");
    server->child_ = std::make_unique<ChildProcess>();
    if (!server->child_->start({binary, "--headless", "--config", ini}, server->dir_->path() + "/relay.log")) {
        error = "cannot start " + binary;
        return nullptr;
    }
    if (!WaitForPort(server->port_, *server->child_, 15000)) {
        error = "the relay did not listen on port " + std::to_string(server->port_) + ": " + server->logTail();
        return nullptr;
    }
    return server;
}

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

std::string RelayServer::logTail() const
{
    return dir_ ? ReadFileTail(dir_->path() + "/relay.log", 2000) : std::string();
}

std::unique_ptr<RedisServer> RedisServer::Launch(const std::string& binary, int maxClients, std::string& error)
{
    auto server = std::unique_ptr<RedisServer>(new RedisServer);
    server->dir_ = std::make_unique<TempDir>();
    server->port_ = FreePort();
    const std::string conf = server->dir_->path() + "/redis.conf";
    WriteFile(conf, "port " + std::to_string(server->port_) +
                        "\nbind 127.0.0.1\nprotected-mode yes\ndaemonize no\nsave \"\"\nappendonly no\n"
                        "dir " +
                        server->dir_->path() + "\nmaxclients " + std::to_string(maxClients) +
                        "\nclient-output-buffer-limit pubsub 0 0 0\nlogfile \"\"\n");
    server->child_ = std::make_unique<ChildProcess>();
    if (!server->child_->start({binary, conf}, server->dir_->path() + "/redis.log")) {
        error = "cannot start " + binary;
        return nullptr;
    }
    if (!WaitForPort(server->port_, *server->child_, 15000)) {
        error = "redis-server did not listen on port " + std::to_string(server->port_) + ": " + server->logTail();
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

} // namespace orv::bench
