// The frames the benchmark camera sends, and the check a viewer makes of each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Msg.h"

namespace orv::bench {

// Frame n carries a zlib stream of random bytes that is exactly `frameBytes`
// long (one of a few variants, so that a frame mixed up with another is seen),
// its offset n * frameBytes, and a marker with the number and the send time.
class FrameMaker {
public:
    explicit FrameMaker(std::size_t frameBytes, std::size_t variants = 8);

    std::size_t frameBytes() const { return frameBytes_; }
    const std::string& payload(std::int32_t number) const;
    std::int32_t offset(std::int32_t number) const;

    // Message 200 on the wire ("EOL" included), as the camera sends it; frame
    // 1 of a named broadcast carries its token.
    proto::Bytes encode(std::int32_t number, std::int64_t sentNs, std::string_view broadcast = {}) const;
    // The size of encode()'s result; every frame of one maker has the same
    // size give or take the digits of the marker.
    std::size_t wireBytes(std::int32_t number) const;

private:
    std::size_t frameBytes_;
    std::vector<std::string> payloads_;
};

std::string MakeMarker(std::int32_t number, std::int64_t sentNs);

struct MarkerInfo {
    std::int32_t number = 0;
    std::int64_t sentNs = 0;
};
std::optional<MarkerInfo> ParseMarker(std::string_view marker);

// What a checked frame message (checksum pair included, no "EOL") holds.
struct ReceivedFrame {
    std::int32_t number = 0;
    std::int64_t sentNs = 0;
};

// Reads a message that passed its checksum (checksum pair included, no "EOL")
// and checks that it is an intact frame of `maker`: number, offset, marker and
// data all agree. nullopt when it is not.
std::optional<ReceivedFrame> CheckFrame(const FrameMaker& maker, proto::Bytes message);
// The same on a stream whose bytes the caller keeps for the next message, so
// that checking a frame allocates nothing; reads from the start.
std::optional<ReceivedFrame> CheckFrame(const FrameMaker& maker, proto::MsgStream& msg);

} // namespace orv::bench
