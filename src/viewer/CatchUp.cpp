/*
 * Measures and words the viewer's catch-up with a broadcast. The relay's "Streaming frame N of
 * M..." status is parsed and fed to CatchUpMeter, along with each frame's size. The meter keeps a
 * window of samples from which progress() derives a byte rate and an estimate of the time left.
 * The first status starts the meter, and frames before it are ignored. CatchUpProgress::text joins
 * the frame count, size, rate and estimate into one line.
 */
#include "CatchUp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orv::viewer {
namespace {

std::string BytesText(std::int64_t bytes)
{
    // Under 1 MiB it shows whole KiB rounded down: 1536 gives "1 KiB" and 3145728 gives "3.0 MiB".
    if (bytes < (std::int64_t{1} << 20))
        return std::to_string(bytes >> 10) + " KiB";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

std::string RateText(double bytesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    return text;
}

bool ReadNumber(std::string_view& text, std::int32_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool Take(std::string_view& text, std::string_view prefix)
{
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

std::string DurationText(std::int64_t seconds)
{
    if (seconds < 120)
        return std::to_string(seconds) + " s";
    // Rounded to the nearest minute. For example, 119 gives "119 s", 150 gives "3 min", and 7230
    // gives 121 minutes, shown as "2 h 01 min".
    const std::int64_t minutes = (seconds + 30) / 60;
    if (minutes < 120)
        return std::to_string(minutes) + " min";
    const std::int64_t rest = minutes % 60;
    return std::to_string(minutes / 60) + " h " + (rest < 10 ? "0" : "") + std::to_string(rest) + " min";
}

std::string CatchUpProgress::behindText() const
{
    return DurationText(behind()) + " behind live";
}

std::string CatchUpProgress::text() const
{
    std::string text = "Catching up: frame " + std::to_string(frame) + " of " + std::to_string(total) + ", " +
                       BytesText(bytes);
    if (bytesPerSecond) {
        text += ", " + RateText(*bytesPerSecond);
        // Without an estimate but with a rate, the meter saw no real gain on live.
        text += secondsLeft ? ", about " + DurationText(*secondsLeft) + " left" : std::string(", not gaining on live");
    }
    return text + ", " + behindText();
}

std::optional<std::pair<std::int32_t, std::int32_t>> ParseStreamingStatus(std::string_view text)
{
    std::int32_t frame = 0;
    std::int32_t total = 0;
    // The whole text must match: "Streaming frame 5 of 20..." gives (5, 20), and anything after
    // the dots fails. from_chars reads a leading '-', so negative numbers are parsed and then
    // rejected.
    if (!Take(text, "Streaming frame ") || !ReadNumber(text, frame) || !Take(text, " of ") ||
        !ReadNumber(text, total) || text != "..." || frame < 0 || total < 0)
        return std::nullopt;
    return std::pair{frame, total};
}

void CatchUpMeter::status(Clock::time_point now, std::int32_t frame, std::int32_t total)
{
    // began_ is set on the first status alone, so elapsed counts from there; nothing here clears
    // active_.
    if (!active_) {
        active_ = true;
        began_ = now;
    }
    frame_ = frame;
    total_ = total;
    sample(now);
}

void CatchUpMeter::frame(Clock::time_point now, std::size_t bytes)
{
    if (!active_)
        return;
    // Bytes and frames are counted only once active, so they cover the catch-up alone.
    bytes_ += static_cast<std::int64_t>(bytes);
    ++frames_;
    sample(now);
}

void CatchUpMeter::sample(Clock::time_point now)
{
    samples_.push_back({now, bytes_, total_});
    // Keep one sample at or before the window's start, so the window is whole.
    while (samples_.size() > 2 && samples_[1].at <= now - kWindow)
        samples_.pop_front();
}

CatchUpProgress CatchUpMeter::progress(Clock::time_point now) const
{
    CatchUpProgress p;
    p.frame = frame_;
    p.total = total_;
    p.bytes = bytes_;
    p.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - began_);
    // With no frames there is no rate, and perFrame below would divide by zero.
    if (samples_.empty() || frames_ == 0)
        return p;
    const Sample& from = samples_.front();
    const double seconds = std::chrono::duration<double>(now - from.at).count();
    // A span under a second gives no rate and no estimate.
    if (seconds < 1.0)
        return p;
    const double rate = static_cast<double>(bytes_ - from.bytes) / seconds;
    p.bytesPerSecond = rate;
    // Frames a second we take in, less the frames a second the match adds:
    // a frame a second while the total grows (the totals seen lag behind it),
    // none while the relay names a fixed total.
    const double perFrame = static_cast<double>(bytes_) / static_cast<double>(frames_);
    // With 100 KiB/s taken at 10 KiB a frame, 10 frames a second come in. If the total grew by 20
    // in 10 s, 2 are added each second, so the gain is 8; with behind() at 400, secondsLeft is
    // ceil(400 / 8) = 50.
    const double taken = rate / perFrame;
    const double added = total_ > from.total ? std::max(1.0, static_cast<double>(total_ - from.total) / seconds) : 0.0;
    const double gain = taken - added;
    // A gain of 5% of the intake or less leaves secondsLeft empty, which text() shows as not
    // gaining on live.
    if (p.behind() == 0)
        p.secondsLeft = 0;
    else if (gain > 0.05 * taken) // less is within what the measuring misses
        p.secondsLeft = static_cast<std::int64_t>(std::ceil(p.behind() / gain));
    return p;
}

} // namespace orv::viewer
