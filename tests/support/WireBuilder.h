// Builds messages for tests in one expression.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Msg.h"

namespace orv::test {

class WireBuilder {
public:
    explicit WireBuilder(std::int32_t code) { proto::MsgAddInt(msg_, code); }

    WireBuilder& integer(std::int32_t key, std::int32_t value)
    {
        proto::MsgAddInt(msg_, key);
        proto::MsgAddInt(msg_, value);
        return *this;
    }
    WireBuilder& text(std::int32_t key, std::string_view value)
    {
        proto::MsgAddInt(msg_, key);
        proto::MsgAddText(msg_, value);
        return *this;
    }
    WireBuilder& data(std::int32_t key, std::string_view value)
    {
        proto::MsgAddInt(msg_, key);
        proto::MsgAddData(msg_, value);
        return *this;
    }
    WireBuilder& packed(std::int32_t key, std::string_view value)
    {
        proto::MsgAddInt(msg_, key);
        proto::MsgAddPacked(msg_, value);
        return *this;
    }

    const proto::MsgStream& stream() const { return msg_; }
    // The bytes on the wire: checksum pair and "EOL" added.
    proto::Bytes wire() const { return proto::EncodeSendMsgTo(msg_); }
    // The message as the receiver hands it on: checksum pair, no "EOL".
    proto::Bytes received() const
    {
        proto::Bytes w = wire();
        w.resize(w.size() - proto::kEol.size());
        return w;
    }

private:
    proto::MsgStream msg_;
};

inline std::string Hex(std::string_view bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace orv::test
