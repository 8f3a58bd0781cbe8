// The directory's front over real sockets against hostile clients: what it
// holds stays bounded and a real client is still served at once.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <vector>

#include "DirectoryProcesses.h"
#include "Rss.h"

using namespace orv::test;

namespace {

// Sends `head`, then `filler` as fast as the directory takes it, for up to
// `limitMs`; true when the directory closed the connection meanwhile (past a
// limit it answers, reads and drops for a moment, then closes).
bool ClosedWhileStreaming(quint16 port, const std::string& head, char filler, int limitMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    bool closed = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0;
    const std::string chunk(64 * 1024, filler);
    QElapsedTimer clock;
    clock.start();
    while (!closed && clock.elapsed() < limitMs)
        closed = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    ::close(fd);
    return closed;
}

TEST(Front, HostileClientsLeaveItsMemoryAloneAndRealOnesServed)
{
    DirectoryProcess directory;
    ASSERT_TRUE(directory.start());
    const auto pid = static_cast<pid_t>(directory.program().pid());
    ASSERT_EQ(HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view").status, 200);
    const std::uint64_t before = RssBytes(pid);
    ASSERT_GT(before, 0u);

    constexpr int kLimitMs = 15000; // 10 s for a whole request, and some
    const struct {
        const char* what;
        std::string head;
        char filler;
    } attacks[] = {
        {"an endless request line", "GET /", 'a'},
        {"endless headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ", 'h'},
        {"an endless body", "GET /cgi-bin/server.cgi?todo=view HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n",
         'b'},
        {"an endless chunked body", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000\r\n", 'c'},
    };
    for (const auto& attack : attacks) {
        EXPECT_TRUE(ClosedWhileStreaming(directory.port(), attack.head, attack.filler, kLimitMs)) << attack.what;
        EXPECT_LT(RssBytes(pid), before + (32u << 20)) << attack.what;
    }

    // 300 connections that say nothing, from ten addresses (one address holds a few only).
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 300; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(QStringLiteral("127.0.2.%1").arg(1 + i % 10)), 0);
        socket->connectToHost(QHostAddress::LocalHost, directory.port());
        idle.push_back(std::move(socket));
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::all_of(idle.begin(), idle.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::ConnectedState;
            });
        },
        10000));
    QElapsedTimer clock;
    clock.start();
    const HttpResult served = HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view", "127.0.0.2", 1000);
    EXPECT_EQ(served.status, 200);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_LT(RssBytes(pid), before + (32u << 20));
    EXPECT_TRUE(directory.program().running());
}

// Behind a proxy that names its clients while the directory was not told
// so: every client counts as the proxy. Said once, on standard error.
TEST(Front, AForwardingHeaderWithoutProxyHeaderIsLoggedOnce)
{
    DirectoryProcess directory;
    ASSERT_TRUE(directory.start());
    for (const QByteArray header : {"X-Real-IP: 203.0.113.1", "X-Forwarded-For: 203.0.113.2", "Forwarded: for=1.2.3.4"})
        EXPECT_EQ(HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view", "127.0.0.1", 5000, header + "\r\n").status,
                  200);
    RunFor(300);
    const QStringList notices = directory.program().errorLines().filter("--proxy-header is not set");
    ASSERT_EQ(notices.size(), 1) << directory.program().errorLines().join(" | ").toStdString();
    EXPECT_TRUE(notices[0].contains("requests from 127.0.0.1 carry X-Real-IP")) << notices[0].toStdString();
}

} // namespace
