#include "SocketTuning.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace orv::net {

namespace {
#ifndef _WIN32
bool SetInt(NativeSocket socket, int level, int name, int value)
{
    return ::setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) == 0;
}
#endif
} // namespace

bool EnableKeepAlive(NativeSocket socket, KeepAliveTimes times)
{
#ifdef _WIN32
    const BOOL on = TRUE;
    bool ok = ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                           sizeof on) == 0;
#ifdef TCP_KEEPIDLE
    const DWORD idle = static_cast<DWORD>(times.idleSeconds);
    const DWORD interval = static_cast<DWORD>(times.intervalSeconds);
    const DWORD probes = static_cast<DWORD>(times.probes);
    ok = ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idle),
                      sizeof idle) == 0 && ok;
    ok = ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_KEEPINTVL,
                      reinterpret_cast<const char*>(&interval), sizeof interval) == 0 && ok;
    ok = ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
                      sizeof probes) == 0 && ok;
#else
    (void)times;
#endif
    return ok;
#else
    bool ok = SetInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    ok = SetInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, times.idleSeconds) && ok;
    ok = SetInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, times.intervalSeconds) && ok;
    ok = SetInt(socket, IPPROTO_TCP, TCP_KEEPCNT, times.probes) && ok;
#endif
    return ok;
#endif
}

std::optional<std::uint64_t> KernelOutstanding(NativeSocket socket)
{
#if defined(__linux__) && defined(SIOCOUTQ)
    int held = 0;
    if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &held) == 0 && held >= 0)
        return static_cast<std::uint64_t>(held);
#else
    (void)socket;
#endif
    return std::nullopt;
}

std::optional<std::uint64_t> TakenByPeer(NativeSocket socket, std::uint64_t handed)
{
    const auto held = KernelOutstanding(socket);
    if (!held)
        return std::nullopt;
    return *held < handed ? handed - *held : 0;
}

bool LimitKernelUnsent(NativeSocket socket, std::uint32_t bytes)
{
#if defined(__linux__) && defined(TCP_NOTSENT_LOWAT)
    return SetInt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, static_cast<int>(bytes));
#else
    (void)socket;
    (void)bytes;
    return false;
#endif
}

} // namespace orv::net
