// Finds the three-byte end-of-message marker.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv::proto {

// Index of the first "EOL" at or after `from`, or npos.
std::size_t FindEol(std::string_view haystack, std::size_t from);

} // namespace orv::proto
