// A process's memory as the kernel counts it, for tests that assert caps.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace orv::test {

// Under AddressSanitizer a process also holds shadow memory and a quarantine
// of freed blocks: memory caps in tests allow for them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A "VmRSS:" or "VmHWM:" line of /proc/<pid>/status, in bytes; 0 when unreadable.
inline std::uint64_t StatusBytes(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream fields(line.substr(name.size() + 1));
            std::uint64_t kb = 0;
            fields >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

inline std::uint64_t RssBytes(pid_t pid = getpid())
{
    return StatusBytes(pid, "VmRSS");
}
inline std::uint64_t PeakRssBytes(pid_t pid = getpid())
{
    return StatusBytes(pid, "VmHWM");
}

} // namespace orv::test
