// What a spectator sees while a relay streams the broadcast's past: which
// frame of how many, the bytes so far, the rate they come at, the time left at
// that rate and how far behind live the viewer is. Time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace orv::viewer {

struct CatchUpProgress {
    std::int32_t frame = 0; // k of "Streaming frame k of M..."
    std::int32_t total = 0; // M
    std::int64_t bytes = 0; // received since the catch-up began
    std::optional<double> bytesPerSecond;
    // At the rate measured, with the broadcast growing meanwhile; empty while
    // unknown, or when the viewer is not gaining on live.
    std::optional<std::int64_t> secondsLeft;
    std::chrono::milliseconds elapsed{0}; // since the catch-up began

    // A frame is a second of the match.
    std::int32_t behind() const { return total > frame ? total - frame : 0; }
    bool gaining() const { return !bytesPerSecond || secondsLeft.has_value(); }
    // "Catching up: frame 120 of 410, 460 KiB, 5.8 KiB/s, about 50 s left, 290 s behind live"
    std::string text() const;
    // "290 s behind live"
    std::string behindText() const;
};

// "45 s", "5 min", "2 h 05 min".
std::string DurationText(std::int64_t seconds);

// Frame k and the total M of "Streaming frame k of M...".
std::optional<std::pair<std::int32_t, std::int32_t>> ParseStreamingStatus(std::string_view text);

class CatchUpMeter {
public:
    using Clock = std::chrono::steady_clock;
    // Rates are measured over this much of the most recent past.
    static constexpr std::chrono::milliseconds kWindow{10000};

    bool active() const { return active_; }
    // A streaming text: begins the catch-up if none is under way.
    void status(Clock::time_point now, std::int32_t frame, std::int32_t total);
    // A frame of `bytes` arrived (counted only during a catch-up).
    void frame(Clock::time_point now, std::size_t bytes);
    void end() { *this = CatchUpMeter(); }
    CatchUpProgress progress(Clock::time_point now) const;

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t bytes;
        std::int32_t total;
    };
    void sample(Clock::time_point now);

    bool active_ = false;
    Clock::time_point began_{};
    std::int32_t frame_ = 0;
    std::int32_t total_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t frames_ = 0;
    std::deque<Sample> samples_; // oldest first; the first one is at or before the window's start
};

} // namespace orv::viewer
