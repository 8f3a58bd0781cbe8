/*
 * Turns a frame's byte count and elapsed milliseconds into the shown rate, bar and lamps.
 */
#include "FrameRate.h"

#include <algorithm>

namespace orv::viewer {

std::optional<FrameRate> RateFor(std::size_t bytes, std::int64_t elapsedMs)
{
    if (elapsedMs <= 0)
        return std::nullopt;
    FrameRate rate;
    // For example, 2000 bytes over 400 ms give 40 Kbps, bar 40, 56K lit.
    rate.kbps = static_cast<std::int64_t>(bytes) * 8 / elapsedMs;
    rate.bar = static_cast<int>(std::clamp<std::int64_t>(rate.kbps, 0, 100));
    rate.lamp56k = rate.kbps < 42;
    rate.lampIsdn = true;
    return rate;
}

} // namespace orv::viewer
