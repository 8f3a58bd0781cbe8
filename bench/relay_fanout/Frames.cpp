/*
 * Makes frame messages of known content and checks received ones against that content. FrameMaker
 * builds, up front, a small set of compressed payloads of exactly the frame size, picked by frame
 * number modulo their count; encode writes the frame number, an offset derived from the number, a
 * text marker holding the number and send time, and the payload. CheckFrame parses a message,
 * derives the offset and payload again from the same maker and compares, returning the number and
 * send time or nothing on any mismatch or read error. The sender and the checker therefore need
 * makers built with the same size and variant count.
 */
#include "Frames.h"

#include <charconv>
#include <random>
#include <stdexcept>

#include "Catalogue.h"
#include "MsgReader.h"

namespace orv::bench {
namespace {

constexpr std::string_view kMarkerPrefix = "orvbench n=";

// A zlib stream of random bytes of exactly `size` bytes, without "EOL" in it
// (the relay would recover such a message, but the fast path is what we measure).
std::string PackedPayload(std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    // For targets above 16 bytes the raw size starts 11 bytes below the target; smaller targets
    // start from 1 byte.
    std::size_t raw = size > 16 ? size - 11 : 1;
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string bytes(raw, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(rng());
        proto::MsgStream msg;
        proto::MsgAddPacked(msg, bytes);
        // Drops the field's first 4 bytes, the same length prefix that FieldInPlace skips, leaving
        // only the compressed stream.
        std::string packed = msg.data.substr(4);
        if (packed.size() != size) {
            // Stored blocks cost 5 bytes each: move toward the target size.
            raw = packed.size() > size ? raw - std::min(raw - 1, packed.size() - size) : raw + (size - packed.size());
            continue;
        }
        // The generator keeps its state, so a retry at the same size draws different bytes.
        if (packed.find("EOL") != std::string::npos)
            continue;
        return packed;
    }
    // Sixty-four attempts without a fitting payload throw.
    throw std::runtime_error("cannot make a payload of " + std::to_string(size) + " bytes");
}

// A text or data field looked at in place, without its length.
std::string_view FieldInPlace(proto::MsgStream& m)
{
    const std::size_t at = m.pos;
    proto::MsgSkipField(m);
    // The view points into m.data, so it lasts only as long as that string is unchanged.
    return std::string_view(m.data).substr(at + 4, m.pos - at - 4);
}

} // namespace

FrameMaker::FrameMaker(std::size_t frameBytes, std::size_t variants) : frameBytes_(frameBytes)
{
    for (std::size_t i = 0; i < variants; ++i)
        payloads_.push_back(PackedPayload(frameBytes, static_cast<std::uint32_t>(1000 + i)));
}

const std::string& FrameMaker::payload(std::int32_t number) const
{
    return payloads_[static_cast<std::size_t>(number) % payloads_.size()];
}

std::int32_t FrameMaker::offset(std::int32_t number) const
{
    // The 64-bit product is masked to 31 bits so it fits a non-negative int32: frame 3 of
    // 65,536-byte frames gets 131,072.
    return static_cast<std::int32_t>((static_cast<std::uint64_t>(number - 1) * frameBytes_) & 0x7FFFFFFF);
}

std::string MakeMarker(std::int32_t number, std::int64_t sentNs)
{
    // Frame 5 sent at 42 ns gives "orvbench n=5 t=42".
    return std::string(kMarkerPrefix) + std::to_string(number) + " t=" + std::to_string(sentNs);
}

std::optional<MarkerInfo> ParseMarker(std::string_view marker)
{
    if (!marker.starts_with(kMarkerPrefix))
        return std::nullopt;
    marker.remove_prefix(kMarkerPrefix.size());
    MarkerInfo info;
    auto [p, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), info.number);
    const std::string_view rest(p, static_cast<std::size_t>(marker.data() + marker.size() - p));
    // The number must be followed directly by " t=", and the time must run to the end of the text,
    // so any trailing byte rejects the marker.
    if (ec != std::errc() || !rest.starts_with(" t="))
        return std::nullopt;
    const char* end = rest.data() + rest.size();
    auto [q, ec2] = std::from_chars(rest.data() + 3, end, info.sentNs);
    if (ec2 != std::errc() || q != end)
        return std::nullopt;
    return info;
}

proto::Bytes FrameMaker::encode(std::int32_t number, std::int64_t sentNs, std::string_view broadcast) const
{
    proto::MsgStream msg;
    proto::MsgAddInt(msg, proto::msgFrame);
    // Only frame 1 names the broadcast, and only when a token is given.
    if (number == 1 && !broadcast.empty()) {
        proto::MsgAddInt(msg, proto::keyBroadcast);
        proto::MsgAddText(msg, broadcast);
    }
    proto::MsgAddInt(msg, proto::keyNumber);
    proto::MsgAddInt(msg, number);
    proto::MsgAddInt(msg, proto::keyOffset);
    proto::MsgAddInt(msg, offset(number));
    proto::MsgAddInt(msg, proto::keyMarker);
    proto::MsgAddText(msg, MakeMarker(number, sentNs));
    proto::MsgAddInt(msg, proto::keyData);
    proto::MsgAddData(msg, payload(number));
    return proto::EncodeSendMsg(msg);
}

std::size_t FrameMaker::wireBytes(std::int32_t number) const
{
    // Measured with a send time of 0 and no broadcast.
    return encode(number, 0).size();
}

std::optional<ReceivedFrame> CheckFrame(const FrameMaker& maker, proto::Bytes message)
{
    proto::MsgStream msg{std::move(message), 0};
    return CheckFrame(maker, msg);
}

std::optional<ReceivedFrame> CheckFrame(const FrameMaker& maker, proto::MsgStream& msg)
{
    // Resets the read position, so a stream already read can be checked from its start.
    msg.pos = 0;
    try {
        std::int32_t number = 0;
        std::int32_t offset = -1;
        std::optional<MarkerInfo> marker;
        std::optional<std::string_view> data;
        const std::int32_t code = proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
            switch (key) {
            case proto::keyNumber: number = proto::MsgReadInt(m); return true;
            case proto::keyOffset: offset = proto::MsgReadInt(m); return true;
            // Looked at in place: the generator must not be what limits a run.
            case proto::keyMarker: marker = ParseMarker(FieldInPlace(m)); return true;
            case proto::keyData: data = FieldInPlace(m); return true;
            default: return false;
            }
        });
        // Any wrong code, a number below 1, a missing or mismatched marker, a different offset, or
        // a payload unlike the maker's rejects the frame.
        if (code != proto::msgFrame || number < 1 || !marker || marker->number != number ||
            offset != maker.offset(number) || !data || *data != maker.payload(number))
            return std::nullopt;
        return ReceivedFrame{number, marker->sentNs};
    } catch (const proto::MsgError&) {
        return std::nullopt;
    }
}

} // namespace orv::bench
