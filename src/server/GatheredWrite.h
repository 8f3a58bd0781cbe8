// One gathered, non-blocking write of a send queue's first pieces, shared by
// the relay's TCP listener and its HTTP side. POSIX only: a Windows build
// needs its own version of this one function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orv::server {

// The most pieces one write gathers.
inline constexpr std::size_t kGather = 64;

// The bytes the kernel took, 0 when it takes none now, -1 when the
// connection is broken. `count` is at most kGather.
std::int64_t WriteSome(std::intptr_t descriptor, const std::string_view* pieces, std::size_t count);

} // namespace orv::server
