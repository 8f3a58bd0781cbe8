#include "LogThrottle.h"

namespace orv::metrics {

std::uint64_t LogThrottle::hit(std::string_view reason, std::int64_t nowMs)
{
    auto it = reasons_.find(std::string(reason));
    if (it == reasons_.end()) {
        reasons_.emplace(std::string(reason), State{nowMs, 0});
        return 1;
    }
    State& s = it->second;
    if (nowMs - s.lastLine >= intervalMs_) {
        const std::uint64_t count = s.held + 1;
        s = State{nowMs, 0};
        return count;
    }
    ++s.held;
    return 0;
}

std::vector<LogThrottle::Held> LogThrottle::due(std::int64_t nowMs)
{
    std::vector<Held> out;
    for (auto& [reason, s] : reasons_) {
        if (s.held > 0 && nowMs - s.lastLine >= intervalMs_) {
            out.push_back({reason, s.held});
            s = State{nowMs, 0};
        }
    }
    return out;
}

std::string LogThrottle::line(std::string_view text, std::uint64_t count) const
{
    std::string out(text);
    if (count > 1)
        out += " (" + std::to_string(count) + " times since the last such line)";
    return out;
}

} // namespace orv::metrics
