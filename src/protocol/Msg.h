// The message codec: fields, message streams, checksum and the wire encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Checksum.h"

namespace orv::proto {

// Byte strings travel as std::string: texts are 8-bit characters without any
// code-page conversion, and data fields are raw bytes.
using Bytes = std::string;

// Raised by the readers for a field that runs past the message, has a negative
// length, or does not inflate. The dispatcher catches it and drops the message.
class MsgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One message while it is built or read: the bytes and one position that
// serves both reading and writing.
struct MsgStream {
    Bytes data;
    std::size_t pos = 0;

    std::size_t size() const { return data.size(); }
};

inline constexpr std::string_view kEol = "EOL";
inline constexpr std::size_t kMinMessageSize = 24; // code, key 1, checksum
inline constexpr std::size_t kChecksumFieldSize = 8;
// Inflating stops here: a frame that claims more is an error, not an OOM.
inline constexpr std::size_t kMaxInflatedSize = std::size_t{256} << 20;

MsgStream MsgNew();

void MsgAddInt(MsgStream& msg, std::int32_t value);
void MsgAddText(MsgStream& msg, std::string_view text);
void MsgAddData(MsgStream& msg, std::string_view bytes);
// Deflates in one call at level 9 (zlib stream, default window and memory level).
void MsgAddPacked(MsgStream& msg, std::string_view bytes);

// The length of an integer field is read but not checked, as every peer does.
std::int32_t MsgReadInt(MsgStream& msg);
Bytes MsgReadText(MsgStream& msg);
Bytes MsgReadData(MsgStream& msg);
Bytes MsgReadPacked(MsgStream& msg, std::size_t limit = kMaxInflatedSize);
// Moves past one field of any kind by its length.
void MsgSkipField(MsgStream& msg);

std::uint16_t MsgChecksum(const MsgStream& msg);

// Checks a received message (without "EOL") and cuts its checksum field off.
// Leaves `message` empty and returns false when the message is to be dropped.
bool CheckMessage(Bytes& message);

// True when the received message (checksum field included) passes CheckMessage.
bool PassesCheck(std::string_view message);

// The client's send: appends the checksum pair to `msg` itself and returns the
// bytes for the wire, "EOL" included.
Bytes EncodeSendMsg(MsgStream& msg);

// The server's send: works on a copy, so `msg` can be sent again. An empty
// message encodes to nothing.
Bytes EncodeSendMsgTo(const MsgStream& msg);

// True when the bytes are a sequence of length-prefixed fields that ends exactly
// at the end, shaped like a message: an odd number of fields, the code and
// every key four bytes long, ending with the checksum pair.
bool HasMessageShape(std::string_view message);

} // namespace orv::proto
