#include "Catalogue.h"

namespace orv::proto {

std::string StreamingStatus(std::int32_t frame, std::int32_t total)
{
    return "Streaming frame " + std::to_string(frame) + " of " + std::to_string(total) + "...";
}

} // namespace orv::proto
