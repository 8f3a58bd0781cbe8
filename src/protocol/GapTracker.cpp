/*
 * Arrived frame numbers live in a bit vector, and requested missing ones in a flag vector by
 * number plus a deque in request order. received and lost update these. due first re-asks expired
 * requests from the deque's front, then moves cursor_ through the bit vector for numbers not yet
 * asked. live_ counts the flags that are set, so the window check needs no scan.
 */
#include "GapTracker.h"

#include <algorithm>
#include <bit>

namespace orv::proto {

GapTracker::GapTracker(std::int64_t intervalMs, std::size_t window) : interval_(intervalMs), window_(window) {}

void GapTracker::clear()
{
    // Requests still outstanding when a broadcast ends keep their times in earlier_. due counts
    // them against the window until their interval is over.
    for (const Asked& a : asked_) {
        if (inAsked_[static_cast<std::size_t>(a.n - 1)] && !test(a.n))
            earlier_.push_back(a.at);
    }
    bits_.clear();
    inAsked_.clear();
    asked_.clear();
    highest_ = 0;
    arrived_ = 0;
    cursor_ = 1;
    live_ = 0;
}

void GapTracker::grow(std::int32_t n)
{
    if (n <= highest_)
        return;
    highest_ = n;
    // Both vectors grow to cover n and shrink only in clear; n = 65 needs two 64-bit words and 65
    // flags.
    bits_.resize((static_cast<std::size_t>(n) + 63) / 64, 0);
    inAsked_.resize(static_cast<std::size_t>(n), false);
}

bool GapTracker::test(std::int32_t n) const
{
    const auto i = static_cast<std::size_t>(n - 1);
    return (bits_[i / 64] >> (i % 64)) & 1U;
}

bool GapTracker::has(std::int32_t n) const
{
    return n >= 1 && n <= highest_ && test(n);
}

bool GapTracker::received(std::int32_t n)
{
    if (n < 1)
        return false;
    grow(n);
    if (test(n))
        return false;
    const auto i = static_cast<std::size_t>(n - 1);
    bits_[i / 64] |= std::uint64_t{1} << (i % 64);
    ++arrived_;
    if (!inAsked_[i])
        return false;
    inAsked_[i] = false;
    --live_;
    return true;
}

void GapTracker::lost(std::int32_t n, std::int64_t nowMs)
{
    if (n < 1)
        return;
    grow(n);
    const auto i = static_cast<std::size_t>(n - 1);
    // An arrived frame is not missing, and one already asked for keeps its earlier request time.
    if (test(n) || inAsked_[i])
        return;
    inAsked_[i] = true;
    ++live_;
    asked_.push_back({n, nowMs});
}

std::int32_t GapTracker::nextMissing(std::int32_t from) const
{
    if (from < 1 || from > highest_)
        return 0;
    auto i = static_cast<std::size_t>(from - 1);
    const auto end = static_cast<std::size_t>(highest_);
    while (i < end) {
        // The zero bits of this word from i on.
        const std::uint64_t free = ~bits_[i / 64] & (~std::uint64_t{0} << (i % 64));
        if (free != 0) {
            const std::size_t at = (i / 64) * 64 + static_cast<std::size_t>(std::countr_zero(free));
            // Bits past highest_ in the last word are zero and would look free, so a hit there
            // means nothing is missing. With bits_[0] = 0b111 and from = 2, bit 3 is found and 4
            // is returned when highest_ is at least 4.
            return at < end ? static_cast<std::int32_t>(at + 1) : 0;
        }
        i = (i / 64 + 1) * 64;
    }
    return 0;
}

std::vector<std::int32_t> GapTracker::due(std::int64_t nowMs)
{
    std::vector<std::int32_t> out;
    while (!earlier_.empty() && nowMs - earlier_.front() >= interval_)
        earlier_.pop_front();
    // Asked again: the oldest requests first, as long as their interval is over.
    for (std::size_t left = asked_.size(); left > 0 && !asked_.empty(); --left) {
        // The loop runs at most the starting size, so entries moved to the back in this call are
        // not visited twice. Entries of frames that have since arrived are dropped on the way.
        const Asked a = asked_.front();
        if (test(a.n) || !inAsked_[static_cast<std::size_t>(a.n - 1)]) {
            asked_.pop_front();
            continue;
        }
        if (nowMs - a.at < interval_)
            break;
        asked_.pop_front();
        asked_.push_back({a.n, nowMs});
        out.push_back(a.n);
    }
    // Asked for the first time, lowest first, while the window has room.
    while (live_ + earlier_.size() < window_) {
        const std::int32_t n = nextMissing(cursor_);
        if (n == 0) {
            // Nothing is missing up to highest_, so the next search starts above it.
            cursor_ = highest_ + 1;
            break;
        }
        cursor_ = n + 1;
        const auto i = static_cast<std::size_t>(n - 1);
        // This skips numbers that lost() already put on the list.
        if (inAsked_[i])
            continue;
        inAsked_[i] = true;
        ++live_;
        asked_.push_back({n, nowMs});
        out.push_back(n);
    }
    // Re-asked and new numbers come out interleaved, so the sort gives the ascending order that
    // Runs expects.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<std::int32_t, std::int32_t>> Runs(const std::vector<std::int32_t>& ascending)
{
    std::vector<std::pair<std::int32_t, std::int32_t>> runs;
    for (const std::int32_t n : ascending) {
        // A repeated number does not extend a run; it starts a new one-number run.
        if (!runs.empty() && runs.back().second + 1 == n)
            runs.back().second = n;
        else
            runs.emplace_back(n, n);
    }
    return runs;
}

} // namespace orv::proto
