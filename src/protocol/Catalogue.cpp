/*
 * Builds the streaming-progress status text and checks match ids against their length and
 * character rules.
 */
#include "Catalogue.h"

namespace orv::proto {

std::string StreamingStatus(std::int32_t frame, std::int32_t total)
{
    return "Streaming frame " + std::to_string(frame) + " of " + std::to_string(total) + "...";
}

bool IsMatchId(std::string_view id)
{
    if (id.empty() || id.size() > kMaxMatchIdLength)
        return false;
    for (const char c : id) {
        // Signed or not, a byte above 127 fails these ASCII ranges.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

} // namespace orv::proto
