// Which frames of a broadcast have arrived, and which missing ones to ask the
// peer for again.
//
// A peer chooses the frame numbers, so nothing here costs work in proportion
// to a number: a missing frame is asked for once when a higher one shows it
// is missing, asked again only after a quiet interval, and at most `window`
// numbers are outstanding at once. The rest wait their turn. Time is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace orv::proto {

class GapTracker {
public:
    static constexpr std::int64_t kDefaultIntervalMs = 2000;
    static constexpr std::size_t kDefaultWindow = 256;

    explicit GapTracker(std::int64_t intervalMs = kDefaultIntervalMs, std::size_t window = kDefaultWindow);

    // A new broadcast: nothing has arrived, nothing is outstanding. Requests
    // of the last interval still count against the window, so a peer that
    // starts broadcasts over and over cannot make us ask without pause.
    void clear();

    // Frame n (>= 1) arrived. True when it had been asked for and was still missing.
    bool received(std::int32_t n);
    // Frame n exists but could not be kept (a failed write): it is missing and
    // counts as asked for at `now`, so it is asked for again after the interval.
    void lost(std::int32_t n, std::int64_t nowMs);

    // The numbers to ask for now, ascending: those never asked for, and those
    // asked for at least an interval ago and still missing, within the window.
    std::vector<std::int32_t> due(std::int64_t nowMs);

    bool has(std::int32_t n) const;
    std::int32_t highest() const { return highest_; }
    // Frames below or at the highest that have not arrived.
    std::size_t missing() const { return static_cast<std::size_t>(highest_) - arrived_; }
    std::size_t outstanding() const { return live_; }

private:
    struct Asked {
        std::int32_t n;
        std::int64_t at;
    };

    void grow(std::int32_t n);
    bool test(std::int32_t n) const;
    // The next missing number at or above `from` and below the highest; 0 if none.
    std::int32_t nextMissing(std::int32_t from) const;

    std::int64_t interval_;
    std::size_t window_;
    std::vector<std::uint64_t> bits_; // bit n-1: frame n arrived
    std::int32_t highest_ = 0;
    std::size_t arrived_ = 0;
    std::int32_t cursor_ = 1;   // missing numbers below it have been asked for
    std::deque<Asked> asked_;   // oldest request first; entries of frames since arrived are dropped at the front
    std::vector<bool> inAsked_; // by number: n is asked for and still missing
    std::size_t live_ = 0;      // numbers asked for and still missing
    std::deque<std::int64_t> earlier_; // when the requests of broadcasts before the last clear were made
};

// Ascending numbers as runs: {3,4,5,9} gives {{3,5},{9,9}}.
std::vector<std::pair<std::int32_t, std::int32_t>> Runs(const std::vector<std::int32_t>& ascending);

} // namespace orv::proto
