// Arbitrary bytes, in arbitrary chunks, through the receive buffer and every
// reader; the input also decides the buffer's limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"

using namespace orv::proto;

namespace {

void ReadEveryKey(MsgStream& msg)
{
    MsgReadKeys(msg, [](std::int32_t key, MsgStream& m) {
        switch (key) {
        case keyData: MsgReadPacked(m, 1 << 20); return true;
        case keyUser:
        case keyCamera:
        case keyPassword:
        case keyMarker:
        case keyStatus: MsgReadText(m); return true;
        case keyNumber:
        case keyUsers:
        case keyMaxUsers:
        case keyViewerBuild:
        case keyCameraBuild:
        case keyOffset: MsgReadInt(m); return true;
        default: return false;
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    ReceiveBuffer buffer(input.ConsumeIntegralInRange<std::size_t>(16, 4096));
    // Random bytes rarely pass the checksum; in this mode every chunk is sent
    // as a message body, so the readers see well-framed messages too.
    const bool wellFramed = input.ConsumeBool();
    while (input.remaining_bytes() > 0) {
        const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 512);
        Bytes bytes = input.ConsumeBytesAsString(chunk);
        if (wellFramed)
            bytes = EncodeSendMsgTo(MsgStream{std::move(bytes), 0});
        buffer.feed(bytes);
        Bytes message;
        ReceiveBuffer::Next next;
        while ((next = buffer.next(message)) == ReceiveBuffer::Next::Message) {
            if (!PassesCheck(message))
                std::abort(); // only checked messages come out
            DispatchMessage(message, [](std::int32_t, MsgStream& msg) { ReadEveryKey(msg); });
        }
        if (buffer.bufferedBytes() > 2 * buffer.limit() + 512) // unfinished message and kept pieces
            std::abort();
        if (next == ReceiveBuffer::Next::Overflow)
            break;
    }
    return 0;
}
