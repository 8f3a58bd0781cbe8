// A body of consecutive frame messages as a relay serves a run of fragments
// (b/<id>/<from>-<to> of the live broadcast, a/<id>/<from>-<to> of a past
// one), taken apart as it arrives: each message must pass its checksum, be a
// frame, and carry the number due next. No Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Msg.h"
#include "ReceiveBuffer.h"

namespace orv {

// The number of a checked frame message; 0 when it is not one.
std::int32_t FrameNumber(const proto::Bytes& message);

class FrameRun {
public:
    enum class Next {
        Frame,    // `message` holds frame `number`, checksum pair included, no "EOL"
        NeedMore, // everything fed so far is taken apart
        Junk,     // bytes that are no frame, or a frame out of its place
        TooLarge, // one message grew past the cap
    };

    FrameRun() = default;
    // Frames from..to, none of them larger than `cap` bytes.
    FrameRun(std::int32_t from, std::int32_t to, std::size_t cap);

    void feed(std::string_view bytes) { buffer_.feed(bytes); }
    // Once Junk or TooLarge, always that.
    Next next(proto::Bytes& message, std::int32_t& number);

    std::int32_t from() const { return from_; }
    std::int32_t to() const { return to_; }
    // The frame the body holds next.
    std::int32_t expected() const { return expect_; }
    // Every frame came, and no byte after the last.
    bool complete() const { return !failed_ && expect_ == to_ + 1 && buffer_.bufferedBytes() == 0; }
    std::size_t bufferedBytes() const { return buffer_.bufferedBytes(); }

private:
    proto::ReceiveBuffer buffer_;
    std::int32_t from_ = 0;
    std::int32_t to_ = 0;
    std::int32_t expect_ = 0;
    bool failed_ = false;
    Next failure_ = Next::Junk;
};

} // namespace orv
