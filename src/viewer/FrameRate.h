// The rate shown for each frame: its own size over the time since the last one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::viewer {

struct FrameRate {
    std::int64_t kbps = 0;
    int bar = 0;           // the level bar, 0 to 100
    bool lamp56k = false;  // "56K": lit below 42 Kbps
    bool lampIsdn = false; // "Cable, xDSL": lit whenever a rate is shown
    std::string text() const { return std::to_string(kbps) + "Kbps"; }
};

// Bits per millisecond are kilobits per second. Nothing to show when no time
// has passed.
std::optional<FrameRate> RateFor(std::size_t bytes, std::int64_t elapsedMs);

} // namespace orv::viewer
