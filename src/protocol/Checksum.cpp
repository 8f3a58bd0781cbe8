#include "Checksum.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv::proto {

ByteSums SumBytes(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    ByteSums sums;
#if defined(__SSE2__)
    // Per 16 bytes: keep the even (then odd) bytes of every word and let
    // psadbw add them up into two 64-bit lanes.
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i even = zero;
    __m128i odd = zero;
    for (; i + 32 <= n; i += 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        even = _mm_add_epi64(even, _mm_sad_epu8(_mm_and_si128(a, lowBytes), zero));
        odd = _mm_add_epi64(odd, _mm_sad_epu8(_mm_srli_epi16(a, 8), zero));
        even = _mm_add_epi64(even, _mm_sad_epu8(_mm_and_si128(b, lowBytes), zero));
        odd = _mm_add_epi64(odd, _mm_sad_epu8(_mm_srli_epi16(b, 8), zero));
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), even);
    sums.even = lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), odd);
    sums.odd = lanes[0] + lanes[1];
#endif
    for (; i + 1 < n; i += 2) {
        sums.even += p[i];
        sums.odd += p[i + 1];
    }
    if (i < n)
        sums.even += p[i];
    return sums;
}

std::uint64_t WeightedTotal(ByteSums sums, std::uint64_t length, std::uint64_t distance)
{
    if (length == 0)
        return 0;
    // A byte at even distance from the end is the high half of its word.
    const bool evenIndexIsHigh = ((length - 1 + distance) & 1) == 0;
    return evenIndexIsHigh ? 256 * sums.even + sums.odd : sums.even + 256 * sums.odd;
}

std::uint64_t WeightedTotal(std::string_view bytes, std::uint64_t distance)
{
    return WeightedTotal(SumBytes(bytes), bytes.size(), distance);
}

std::uint16_t ChecksumFromTotal(std::uint64_t total)
{
    // Adding with end-around carry leaves the total modulo 0xFFFF, except that
    // a nonzero total never folds to 0.
    const std::uint64_t s = total == 0 ? 0 : (total - 1) % 0xFFFF + 1;
    return static_cast<std::uint16_t>((s >> 8) | ((s & 0xFF) << 8));
}

std::uint16_t Checksum16(std::string_view bytes)
{
    std::uint64_t total = WeightedTotal(bytes, 0);
    // An odd leading byte stands alone as the low half of a word.
    if (bytes.size() % 2 == 1)
        total -= 255 * static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[0]));
    return ChecksumFromTotal(total);
}

} // namespace orv::proto
