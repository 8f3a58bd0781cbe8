// The one way every handler reads a message, and the dispatch around it.
#pragma once

#include <cstdint>
#include <utility>

#include "Msg.h"

namespace orv::proto {

// Reads the code, then key after key to the end of the message. For each key,
// onKey(key, msg) reads the value when it wants the key and returns true;
// otherwise it returns false and the value is skipped by its length. A key met
// twice is handed over twice, so the last value read wins. Throws MsgError.
template <class OnKey> std::int32_t MsgReadKeys(MsgStream& msg, OnKey&& onKey)
{
    msg.pos = 0;
    const std::int32_t code = MsgReadInt(msg);
    do {
        const std::int32_t key = MsgReadInt(msg);
        if (!onKey(key, msg))
            MsgSkipField(msg);
    } while (msg.pos < msg.size());
    return code;
}

// Hands a checked message (checksum pair included) to handle(code, msg). A
// reading error drops the message; the caller goes on with the next one.
// Returns false when the message was dropped that way.
template <class Handle> bool DispatchMessage(Bytes message, Handle&& handle)
{
    try {
        MsgStream msg{std::move(message), 0};
        const std::int32_t code = MsgReadInt(msg);
        std::forward<Handle>(handle)(code, msg);
        return true;
    } catch (const MsgError&) {
        return false;
    }
}

} // namespace orv::proto
