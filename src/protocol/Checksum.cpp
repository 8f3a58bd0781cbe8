#include "Checksum.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orv::proto {

namespace {

ByteSums SumTail(const unsigned char* p, std::size_t n, ByteSums sums)
{
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        sums.even += p[i];
        sums.odd += p[i + 1];
    }
    if (i < n)
        sums.even += p[i];
    return sums;
}

#if defined(__x86_64__)
// Per vector: keep the even (then the odd) byte of every word and let psadbw
// add them up into 64-bit lanes. Blocks are a multiple of the vector size, so
// even and odd indexes stay those of the whole string.
__attribute__((target("avx2"))) ByteSums SumBytesAvx2(const unsigned char* p, std::size_t n)
{
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i zero = _mm256_setzero_si256();
    __m256i even0 = zero, even1 = zero, odd0 = zero, odd1 = zero;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        even0 = _mm256_add_epi64(even0, _mm256_sad_epu8(_mm256_and_si256(a, lowBytes), zero));
        odd0 = _mm256_add_epi64(odd0, _mm256_sad_epu8(_mm256_srli_epi16(a, 8), zero));
        even1 = _mm256_add_epi64(even1, _mm256_sad_epu8(_mm256_and_si256(b, lowBytes), zero));
        odd1 = _mm256_add_epi64(odd1, _mm256_sad_epu8(_mm256_srli_epi16(b, 8), zero));
    }
    alignas(32) std::uint64_t lanes[4];
    ByteSums sums;
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even0, even1));
    sums.even = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(odd0, odd1));
    sums.odd = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    return SumTail(p + i, n - i, sums);
}

ByteSums SumBytesSse2(const unsigned char* p, std::size_t n)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i even0 = zero, even1 = zero, odd0 = zero, odd1 = zero;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        even0 = _mm_add_epi64(even0, _mm_sad_epu8(_mm_and_si128(a, lowBytes), zero));
        odd0 = _mm_add_epi64(odd0, _mm_sad_epu8(_mm_srli_epi16(a, 8), zero));
        even1 = _mm_add_epi64(even1, _mm_sad_epu8(_mm_and_si128(b, lowBytes), zero));
        odd1 = _mm_add_epi64(odd1, _mm_sad_epu8(_mm_srli_epi16(b, 8), zero));
    }
    alignas(16) std::uint64_t lanes[2];
    ByteSums sums;
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(even0, even1));
    sums.even = lanes[0] + lanes[1];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(odd0, odd1));
    sums.odd = lanes[0] + lanes[1];
    return SumTail(p + i, n - i, sums);
}

using SumKernel = ByteSums (*)(const unsigned char*, std::size_t);
const SumKernel kSumKernel = __builtin_cpu_supports("avx2") ? SumBytesAvx2 : SumBytesSse2;
#endif

} // namespace

ByteSums SumBytes(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
    return kSumKernel(p, bytes.size());
#else
    return SumTail(p, bytes.size(), ByteSums{});
#endif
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
