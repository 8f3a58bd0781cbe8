// A blocking loopback client for the network layer's tests: plain sockets,
// so that what the server sees is exactly what the test sends.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::test {

#ifdef _WIN32
// Winsock's names for the few calls that differ; a test program's sockets
// start Winsock through Asio's io_context, which every suite here makes first.
using ClientSocket = SOCKET;
inline constexpr ClientSocket kNoClientSocket = INVALID_SOCKET;
inline int CloseClientSocket(ClientSocket s) { return ::closesocket(s); }
inline int PollClient(pollfd* p, int timeoutMs) { return ::WSAPoll(p, 1, timeoutMs); }
inline constexpr int kClientSendFlags = 0;
using ClientOption = const char*;
#else
using ClientSocket = int;
inline constexpr ClientSocket kNoClientSocket = -1;
inline int CloseClientSocket(ClientSocket s) { return ::close(s); }
inline int PollClient(pollfd* p, int timeoutMs) { return ::poll(p, 1, timeoutMs); }
inline constexpr int kClientSendFlags = MSG_NOSIGNAL;
using ClientOption = const void*;
#endif

class Client {
public:
    // A slow link on loopback: a small receive buffer keeps the window small, and
    // segments of a real link's size keep the server's send buffer as small as
    // the kernel makes it there (with loopback's 64 KiB segments it takes megabytes).
    struct Slow {
        int receiveBuffer = 16 << 10;
        int segment = 1400;
    };
    explicit Client(std::uint16_t port, const char* from = nullptr, std::optional<Slow> slow = std::nullopt)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (slow) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<ClientOption>(&slow->receiveBuffer),
                         sizeof slow->receiveBuffer);
#ifdef TCP_MAXSEG
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, reinterpret_cast<ClientOption>(&slow->segment),
                         sizeof slow->segment);
#endif
        }
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<ClientOption>(&one), sizeof one);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void close()
    {
        if (fd_ != kNoClientSocket)
            CloseClientSocket(fd_);
        fd_ = kNoClientSocket;
    }
    // False once the server has reset the connection.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), kClientSendFlags);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until `done(received)` holds, the server closes, or the time is up.
    template <class Done> bool readUntil(Done&& done, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(received)) {
            if (ended)
                return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (PollClient(&p, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            const auto n = ::recv(fd_, buffer, static_cast<int>(sizeof buffer), 0);
            if (n <= 0)
                ended = true;
            else
                received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Takes at most `most` bytes, waiting up to `timeoutMs` for the first;
    // false once the server has ended the connection.
    bool readSome(std::size_t most, int timeoutMs)
    {
        if (ended)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (PollClient(&p, timeoutMs) <= 0)
            return true;
        char buffer[65536];
        const auto n = ::recv(fd_, buffer, static_cast<int>(std::min(most, sizeof buffer)), 0);
        if (n <= 0)
            ended = true;
        else
            received.append(buffer, static_cast<std::size_t>(n));
        return !ended;
    }
    // Waits for the server to end the connection; true when it did in time.
    bool waitClosed(int timeoutMs = 5000)
    {
        readUntil([this](const std::string&) { return ended; }, timeoutMs);
        return ended;
    }
    bool waitFor(std::string_view text, int timeoutMs = 5000)
    {
        return readUntil([text](const std::string& r) { return r.find(text) != std::string::npos; }, timeoutMs);
    }

    std::string received;
    bool ended = false;

private:
    ClientSocket fd_ = kNoClientSocket;
    bool connected_ = false;
};

} // namespace orv::test
