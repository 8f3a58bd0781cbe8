// What long-lived TCP connections set on their sockets, and what they read
// back from the kernel to tell a slow peer from a dead one. Plain socket
// calls on a native handle, so the Asio servers and the Qt clients share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::net {

using NativeSocket = std::intptr_t;

// What the system says of a socket call's error: errno's text, or on Windows
// Winsock's own (its WSAE codes are not errno values).
std::string SocketErrorText(int error);

// A peer that vanished without a word (a cut cable, a dropped modem line) is
// noticed on an idle connection after about idle + interval * probes seconds.
struct KeepAliveTimes {
    int idleSeconds = 15;
    int intervalSeconds = 5;
    int probes = 4;
};
// False when the system refused any of it; `failure` then names each option
// refused and why ("TCP_KEEPIDLE: Invalid argument; ...").
bool EnableKeepAlive(NativeSocket socket, KeepAliveTimes times = {}, std::string* failure = nullptr);

// Bytes the kernel holds for the peer: not yet sent, or sent and not yet
// acknowledged. Empty where the system cannot tell.
std::optional<std::uint64_t> KernelOutstanding(NativeSocket socket);

// The kernel keeps at most about this much unsent, so that what waits for a
// slow peer waits in our queue, where it can be seen and judged, and the
// socket reports room as soon as the peer takes some. False where unsupported
// (`failure` stays empty) or refused (`failure` says why).
bool LimitKernelUnsent(NativeSocket socket, std::uint32_t bytes, std::string* failure = nullptr);

// What a long-lived stream sets: TCP_NODELAY (each write gathers what is
// queued; holding small ones back for acknowledgements would only delay
// them), keep-alive with the default times, and at most `unsent` bytes kept
// unsent by the kernel. False when any was refused; `failure` names each.
bool TuneStream(NativeSocket socket, std::uint32_t unsent, std::string* failure = nullptr);

// Linux makes an accepted socket as a copy of its listening socket, options
// and all: what TuneStream set on the listener, every connection has without
// a system call of its own. Elsewhere each accepted socket is tuned itself.
#ifdef __linux__
inline constexpr bool kAcceptedKeepListenerTuning = true;
#else
inline constexpr bool kAcceptedKeepListenerTuning = false;
#endif

// What the peer took of the `handed` bytes given to the kernel so far: all of
// them less what the kernel still holds. It grows while the peer makes
// progress, however slowly. Empty where the kernel cannot tell.
std::optional<std::uint64_t> TakenByPeer(NativeSocket socket, std::uint64_t handed);

} // namespace orv::net
