// At most one console line per reason in each interval: a flood of refusals
// is told as one line with its count, not as a line each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv::metrics {

class LogThrottle {
public:
    explicit LogThrottle(std::int64_t intervalMs = 10'000) : intervalMs_(intervalMs) {}

    // One event of `reason` at `nowMs` (any steady clock in ms). Returns how
    // many events the line written now is to tell (this one and those held
    // back since the reason's last line), or 0: write no line now.
    std::uint64_t hit(std::string_view reason, std::int64_t nowMs);

    struct Held {
        std::string reason;
        std::uint64_t count = 0;
    };
    // Events held back whose interval has passed, to be told now (call it
    // from a timer, so the last of a burst is not told only at the next one).
    std::vector<Held> due(std::int64_t nowMs);

    // `text`, with " (N times since the last such line)" when it tells more than one event.
    std::string line(std::string_view text, std::uint64_t count) const;

private:
    struct State {
        std::int64_t lastLine = 0;
        std::uint64_t held = 0;
    };
    std::int64_t intervalMs_;
    std::unordered_map<std::string, State> reasons_;
};

} // namespace orv::metrics
