/*
 * Checks Checksum16 against fixed expected values and against ReferenceChecksum, a plain loop over
 * the same 16-bit sum, on random bytes at many lengths and start offsets. The last test splits
 * random buffers in two and combines WeightedTotal of each part through ChecksumFromTotal,
 * expecting the checksum of the whole.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Checksum.h"

using orv::proto::Checksum16;

namespace {

// The algorithm step by step, as the peers compute it.
std::uint16_t ReferenceChecksum(std::string_view b)
{
    // An empty input returns 0 before any byte swap, which matches the all-zero case.
    if (b.empty())
        return 0;
    std::uint32_t s = 0;
    std::size_t i = 0;
    // With an odd length the first byte is added alone as a low half, and the pairs start at the
    // second byte: for "abc", s starts at 0x61, then adds 0x62 + 256 * 0x63 to reach 0x63C3.
    if (b.size() % 2 == 1)
        s = static_cast<unsigned char>(b[i++]);
    for (; i < b.size(); i += 2) {
        s += static_cast<unsigned char>(b[i]) + 256u * static_cast<unsigned char>(b[i + 1]);
        // Folding the carry back in keeps s at most 0xFFFF after each step: 0x0001 plus 0xFFFF
        // gives 0x10000, which becomes 0x0001.
        if (s > 0xFFFF)
            s = s - 0x10000 + 1;
    }
    // Swaps the two bytes of the sum, so 0x63C3 comes out as 0xC363 and a lone 0x61 as 0x6100.
    return static_cast<std::uint16_t>((s >> 8) + 256 * (s & 0xFF));
}

std::string Greeting48()
{
    const unsigned char bytes[] = {4, 0, 0, 0, 100, 0, 0, 0, 4, 0, 0, 0, 10,  0, 0, 0, 4, 0, 0, 0, 110, 0, 0, 0,
                                   4, 0, 0, 0, 11,  0, 0, 0, 4, 0, 0, 0, 110, 0, 0, 0, 4, 0, 0, 0, 1,   0, 0, 0};
    // The explicit size is needed because the bytes hold zeros that would end a C string early.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct KnownCase {
    std::string name;
    std::string bytes;
    std::uint16_t checksum;
};

} // namespace

TEST(Checksum16, KnownValues)
{
    // A full sum of 0xFFFF is returned as is, not complemented; four 0xFF bytes fold 0x1FFFE back
    // to 0xFFFF.
    const KnownCase cases[] = {
        {"empty", "", 0x0000},
        {"one byte stands alone as a low half", "a", 0x6100},
        {"odd length takes the first byte alone", "abc", 0xC363},
        {"even length", "abcd", 0xC4C6},
        {"greeting", Greeting48(), 0x6E01},
        {"sum of 0xFFFF is not complemented", std::string(2, '\xFF'), 0xFFFF},
        {"end-around carry", std::string(4, '\xFF'), 0xFFFF},
        {"carry out of a nonzero sum", std::string("\x01\x00\xFF\xFF", 4), 0x0100},
        {"zeros sum to zero", std::string(9, '\0'), 0x0000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Checksum16(c.bytes), c.checksum) << c.name;
}

TEST(Checksum16, MatchesTheStepwiseSumAtEveryLengthAndAlignment)
{
    // Fixed seeds keep failures reproducible.
    std::mt19937 rng(7);
    // 4200 bytes cover the longest length, 4096, at the largest offset, 7.
    std::string pool(4200, '\0');
    for (auto& c : pool)
        c = static_cast<char>(rng());
    // Lengths sit just below, at and just above 16, 32, 64 and 4096, and offsets 0 to 7 shift the
    // start address, so sizes and alignments around those boundaries are compared with the
    // stepwise sum.
    for (std::size_t length : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u, 4095u, 4096u}) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            const std::string_view bytes(pool.data() + offset, length);
            ASSERT_EQ(Checksum16(bytes), ReferenceChecksum(bytes)) << "length " << length << " offset " << offset;
        }
    }
    // Saturated bytes stress the carries.
    const std::string ones(100001, '\xFF');
    EXPECT_EQ(Checksum16(ones), ReferenceChecksum(ones));
}

TEST(Checksum16, WeightedTotalsOfPartsAddUpToTheWhole)
{
    // The receive buffer checks a join of pieces from the pieces' sums alone.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::string whole(rng() % 300 + 1, '\0');
        for (auto& c : whole)
            c = static_cast<char>(rng());
        // cut can be 0 or the full size, so an empty head or an empty tail is tried.
        const std::size_t cut = rng() % (whole.size() + 1);
        const std::string_view head(whole.data(), cut);
        const std::string_view tail(whole.data() + cut, whole.size() - cut);
        // The head's total is taken with the tail's length as its second argument, while the tail
        // is taken with 0.
        std::uint64_t total = orv::proto::WeightedTotal(tail, 0) + orv::proto::WeightedTotal(head, tail.size());
        // Only for an odd whole length, the case where the reference adds the first byte alone,
        // 255 times that byte is taken off the combined total.
        if (whole.size() % 2 == 1)
            total -= 255 * std::uint64_t{static_cast<unsigned char>(whole[0])};
        ASSERT_EQ(orv::proto::ChecksumFromTotal(total), ReferenceChecksum(whole)) << "cut " << cut;
    }
}
