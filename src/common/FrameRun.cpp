/*
 * Splits a run body into frame messages: next() takes one whole message from the receive buffer,
 * reads its number with FrameNumber and accepts it only when it is the number due next within
 * from..to. The first fault is kept, so every later call returns it.
 */
#include "FrameRun.h"

#include "Catalogue.h"
#include "MsgReader.h"

namespace orv {

std::int32_t FrameNumber(const proto::Bytes& message)
{
    std::int32_t code = 0;
    std::int32_t number = 0;
    const bool read = proto::DispatchMessage(message, [&](std::int32_t c, proto::MsgStream& msg) {
        code = c;
        proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
            if (key != proto::keyNumber)
                return false;
            number = proto::MsgReadInt(m);
            return true;
        });
    });
    // A message that does not dispatch, is no frame, or carries a number outside
    // 1..kMaxFrameNumber gives 0, which next() takes as Junk.
    return read && code == proto::msgFrame && number >= 1 && number <= proto::kMaxFrameNumber ? number : 0;
}

FrameRun::FrameRun(std::int32_t from, std::int32_t to, std::size_t cap)
    : buffer_(cap), from_(from), to_(to), expect_(from)
{
}

FrameRun::Next FrameRun::next(proto::Bytes& message, std::int32_t& number)
{
    if (failed_)
        return failure_;
    const auto fail = [this](Next why) {
        failed_ = true;
        failure_ = why;
        return why;
    };
    const auto got = buffer_.next(message);
    // A piece that no join makes whole is not part of any frame.
    if (buffer_.stats().discardedPieces > 0)
        return fail(Next::Junk);
    if (got == proto::ReceiveBuffer::Next::Overflow)
        return fail(Next::TooLarge);
    if (got == proto::ReceiveBuffer::Next::NeedMore)
        return Next::NeedMore;
    const std::int32_t n = FrameNumber(message);
    // E.g. in run 65..128 after frames 65..69, only 70 passes; 71 (a gap) or 69 (a repeat) makes
    // the run Junk.
    if (n == 0 || n != expect_ || n > to_)
        return fail(Next::Junk);
    ++expect_;
    number = n;
    return Next::Frame;
}

} // namespace orv
