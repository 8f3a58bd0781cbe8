/*
 * Thin wrappers around setsockopt, WSAIoctl and ioctl. Each option helper adds its refusal to a
 * shared failure text through Failed, so EnableKeepAlive and TuneStream try every option instead
 * of stopping at the first refusal, and report them all. TuneStream collects into its own text and
 * then replaces `failure` with it. KernelOutstanding feeds TakenByPeer. Where the platform lacks
 * the needed ioctl or option, these functions answer empty or false without an error text.
 */
#include "SocketTuning.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace orv::net {

std::string SocketErrorText(int error)
{
#ifdef _WIN32
    // Winsock's codes (WSAE...) are not errno values: strerror knows none of them.
    char text[256] = {};
    // FormatMessageA returns the number of characters written, 0 when it has no text, and the
    // buffer stays zeroed in that case.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text,
                                        sizeof text, nullptr);
    std::string said(text, length);
    // System messages end in a period and a line break; trimming them lets the text sit inside a
    // longer line as "text (N)".
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.'))
        said.pop_back();
    return said.empty() ? "error " + std::to_string(error) : said + " (" + std::to_string(error) + ")";
#else
    return std::strerror(error);
#endif
}

namespace {

void Failed(std::string* failure, const char* option, int error)
{
    if (!failure)
        return;
    // Refusals add up in one line, separated by "; ".
    if (!failure->empty())
        *failure += "; ";
    *failure += std::string(option) + ": " + SocketErrorText(error);
}

#ifndef _WIN32
bool SetInt(NativeSocket socket, int level, int name, int value, const char* option, std::string* failure)
{
    if (::setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) == 0)
        return true;
    Failed(failure, option, errno);
    return false;
}
#else
bool SetDword(NativeSocket socket, int level, int name, DWORD value, const char* option, std::string* failure)
{
    if (::setsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) ==
        0)
        return true;
    Failed(failure, option, WSAGetLastError());
    return false;
}
#endif
} // namespace

bool EnableKeepAlive(NativeSocket socket, KeepAliveTimes times, std::string* failure)
{
#ifdef _WIN32
    bool ok = SetDword(socket, SOL_SOCKET, SO_KEEPALIVE, TRUE, "SO_KEEPALIVE", failure);
#ifdef TCP_KEEPIDLE
    // Each option is tried even after an earlier refusal: the call stays left of `&& ok`, so it
    // always runs.
    ok = SetDword(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<DWORD>(times.idleSeconds), "TCP_KEEPIDLE", failure) &&
         ok;
    ok = SetDword(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<DWORD>(times.intervalSeconds), "TCP_KEEPINTVL",
                  failure) &&
         ok;
    ok = SetDword(socket, IPPROTO_TCP, TCP_KEEPCNT, static_cast<DWORD>(times.probes), "TCP_KEEPCNT", failure) && ok;
#else
    // Older headers know only the ioctl: idle time and interval, while the
    // number of probes is the system's (10). Without it the first probe would
    // wait two hours.
    tcp_keepalive values{1, static_cast<u_long>(times.idleSeconds) * 1000,
                         static_cast<u_long>(times.intervalSeconds) * 1000};
    DWORD returned = 0;
    // The values were built in milliseconds: the default 15 s idle and 5 s interval become 15000
    // and 5000.
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) != 0) {
        Failed(failure, "SIO_KEEPALIVE_VALS", WSAGetLastError());
        ok = false;
    }
#endif
    return ok;
#else
    bool ok = SetInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", failure);
#ifdef TCP_KEEPIDLE
    ok = SetInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, times.idleSeconds, "TCP_KEEPIDLE", failure) && ok;
    ok = SetInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, times.intervalSeconds, "TCP_KEEPINTVL", failure) && ok;
    ok = SetInt(socket, IPPROTO_TCP, TCP_KEEPCNT, times.probes, "TCP_KEEPCNT", failure) && ok;
#endif
    return ok;
#endif
}

bool TuneStream(NativeSocket socket, std::uint32_t unsent, std::string* failure)
{
    std::string refused;
#ifdef _WIN32
    bool ok = SetDword(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, "TCP_NODELAY", &refused);
#else
    bool ok = SetInt(socket, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", &refused);
#endif
    // Keep-alive uses the default times: 15 s idle, a 5 s interval and 4 probes, so a vanished
    // peer is noticed after about 15 + 5 * 4 = 35 s.
    ok = EnableKeepAlive(socket, {}, &refused) && ok;
    // Unsupported (empty `failure`) is no refusal.
    std::string lowat;
    if (!LimitKernelUnsent(socket, unsent, &lowat) && !lowat.empty()) {
        ok = false;
        // The limit's refusal goes after the others, with the same separator Failed uses.
        refused += refused.empty() ? lowat : "; " + lowat;
    }
    // `failure` is replaced, not added to, and becomes empty when nothing was refused.
    if (failure)
        *failure = refused;
    return ok;
}

std::optional<std::uint64_t> KernelOutstanding(NativeSocket socket)
{
#if defined(__linux__) && defined(SIOCOUTQ)
    int held = 0;
    // A failed call or a negative count gives an empty answer, not zero.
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
    // Clamped at 0 if the kernel holds more than was counted as handed. For example, 1000 handed
    // with 300 held gives 700.
    return *held < handed ? handed - *held : 0;
}

bool LimitKernelUnsent(NativeSocket socket, std::uint32_t bytes, std::string* failure)
{
#if defined(__linux__) && defined(TCP_NOTSENT_LOWAT)
    return SetInt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, static_cast<int>(bytes), "TCP_NOTSENT_LOWAT", failure);
#else
    (void)socket;
    (void)bytes;
    (void)failure;
    // Off Linux the answer is false with `failure` untouched, which TuneStream reads as
    // unsupported, not refused.
    return false;
#endif
}

} // namespace orv::net
