/*
 * Finds the first "EOL" at or after a start index. A scalar loop does the work everywhere; on
 * x86-64, vector kernels test 32 or 16 starting positions per step and hand the remaining tail to
 * the scalar loop. The AVX2 or SSE2 kernel is chosen once, when kFindKernel is initialized, by
 * asking the CPU whether it supports AVX2.
 */
#include "FindEol.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orv::proto {
namespace {

constexpr std::size_t npos = std::string_view::npos;

std::size_t FindScalar(const char* p, std::size_t n, std::size_t i)
{
    // The loop stops where fewer than three bytes remain, so a marker cut off at the end of the
    // buffer is not reported.
    for (; i + 3 <= n; ++i) {
        if (p[i] == 'E' && p[i + 1] == 'O' && p[i + 2] == 'L')
            return i;
    }
    return npos;
}

#if defined(__x86_64__)
// Compares the vectors at i, i + 1 and i + 2 with 'E', 'O' and 'L'; the bits
// set in all three masks are the places where the marker starts.
__attribute__((target("avx2"))) std::size_t FindAvx2(const char* p, std::size_t n, std::size_t i)
{
    const __m256i e = _mm256_set1_epi8('E');
    const __m256i o = _mm256_set1_epi8('O');
    const __m256i l = _mm256_set1_epi8('L');
    // The bound i + 34 <= n keeps the load at p + i + 2, which reads up to byte i + 33, inside the
    // buffer; the last few positions fall to FindScalar.
    for (; i + 34 <= n; i += 32) {
        const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), e);
        const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)), o);
        const __m256i c = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2)), l);
        // Bit k of the mask is set when bytes i + k to i + k + 2 read "EOL", so the lowest set bit
        // is the first match; a mask of 0b100 returns i + 2.
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(a, b), c)));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return FindScalar(p, n, i);
}

std::size_t FindSse2(const char* p, std::size_t n, std::size_t i)
{
    const __m128i e = _mm_set1_epi8('E');
    const __m128i o = _mm_set1_epi8('O');
    const __m128i l = _mm_set1_epi8('L');
    // This is the same bound for 16-byte loads: the load at i + 2 ends at byte i + 17.
    for (; i + 18 <= n; i += 16) {
        const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), e);
        const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), o);
        const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2)), l);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c)));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return FindScalar(p, n, i);
}

using FindKernel = std::size_t (*)(const char*, std::size_t, std::size_t);
const FindKernel kFindKernel = __builtin_cpu_supports("avx2") ? FindAvx2 : FindSse2;
#endif

} // namespace

std::size_t FindEol(std::string_view haystack, std::size_t from)
{
    // An empty haystack also returns here, and no kernel ever starts past the end.
    if (from >= haystack.size())
        return npos;
#if defined(__x86_64__)
    return kFindKernel(haystack.data(), haystack.size(), from);
#else
    return FindScalar(haystack.data(), haystack.size(), from);
#endif
}

} // namespace orv::proto
