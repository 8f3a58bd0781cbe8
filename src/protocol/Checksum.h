// The 16-bit message checksum and the sums it is made of.
//
// Checksum16 is an end-around-carry sum of little-endian words in which an odd
// leading byte stands alone; the result has its two bytes exchanged. Every byte
// therefore weighs 1 or 256 by its distance from the end of the string, so the
// checksum follows from two plain byte sums. The receive buffer uses that to
// check joined pieces without walking their bytes again.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv::proto {

// Sums of the bytes at even and at odd indexes.
struct ByteSums {
    std::uint64_t even = 0;
    std::uint64_t odd = 0;
};

ByteSums SumBytes(std::string_view bytes);

// The weighted total of `bytes`, as if they ended `distance` bytes before the
// end of the checksummed string (a byte at even distance from the end weighs 256).
std::uint64_t WeightedTotal(std::string_view bytes, std::uint64_t distance);
std::uint64_t WeightedTotal(ByteSums sums, std::uint64_t length, std::uint64_t distance);

// Folds a total as the end-around carry does and exchanges the bytes.
std::uint16_t ChecksumFromTotal(std::uint64_t total);

std::uint16_t Checksum16(std::string_view bytes);

} // namespace orv::proto
