/*
 * Messages are runs of fields, each a little-endian 32-bit length followed by its bytes; an
 * integer is a field of length 4. MsgStream's single position moves past each field written or
 * read. zlib deflates packed fields, and inflating them grows the output in steps up to a limit.
 * Sending appends key 1, a 16-bit checksum of all bytes before it, and "EOL". Receiving compares
 * that checksum with the last eight bytes, and can also test whether the bytes parse as fields to
 * their exact end.
 */
#include "Msg.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orv::proto {
namespace {

void AppendLe32(Bytes& out, std::int32_t value)
{
    const auto u = static_cast<std::uint32_t>(value);
    // The bytes are two's complement, lowest first, so -1 becomes FF FF FF FF.
    const char bytes[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    out.append(bytes, 4);
}

std::int32_t LoadLe32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    // b[3] is widened to unsigned 32 bits before the shift, so a set top bit does not land in the
    // sign of an int.
    const std::uint32_t u = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return static_cast<std::int32_t>(u);
}

void AppendField(MsgStream& msg, std::string_view bytes)
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw MsgError("field too long");
    // Writing leaves pos at the end of data, so a stream that is read and then extended loses its
    // read position.
    msg.pos = msg.size();
    AppendLe32(msg.data, static_cast<std::int32_t>(bytes.size()));
    msg.data.append(bytes);
    msg.pos = msg.size();
}

std::int32_t ReadLe32(MsgStream& msg)
{
    // Testing pos > size first keeps size - pos from wrapping around as an unsigned value.
    if (msg.pos > msg.size() || msg.size() - msg.pos < 4)
        throw MsgError("field runs past the message");
    const std::int32_t value = LoadLe32(msg.data.data() + msg.pos);
    msg.pos += 4;
    return value;
}

// The bytes of one length-prefixed field; the position moves past it.
std::string_view ReadFieldBytes(MsgStream& msg)
{
    const std::int32_t length = ReadLe32(msg);
    if (length < 0 || static_cast<std::size_t>(length) > msg.size() - msg.pos)
        throw MsgError("field length out of range");
    // The view points into msg.data and stays valid only until that string changes.
    std::string_view bytes(msg.data.data() + msg.pos, static_cast<std::size_t>(length));
    msg.pos += static_cast<std::size_t>(length);
    return bytes;
}

} // namespace

MsgStream MsgNew()
{
    return MsgStream{};
}

void MsgAddInt(MsgStream& msg, std::int32_t value)
{
    msg.pos = msg.size();
    AppendLe32(msg.data, 4);
    AppendLe32(msg.data, value);
    msg.pos = msg.size();
}

void MsgAddText(MsgStream& msg, std::string_view text)
{
    AppendField(msg, text);
}

void MsgAddData(MsgStream& msg, std::string_view bytes)
{
    AppendField(msg, bytes);
}

void MsgAddPacked(MsgStream& msg, std::string_view bytes)
{
    // compressBound gives the largest size deflate can produce. compress2 overwrites packedSize
    // with the size it used, and the resize keeps only that.
    uLongf packedSize = compressBound(static_cast<uLong>(bytes.size()));
    Bytes packed(packedSize, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                             reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 9);
    if (rc != Z_OK)
        throw MsgError("deflate failed");
    packed.resize(packedSize);
    AppendField(msg, packed);
}

std::int32_t MsgReadInt(MsgStream& msg)
{
    // The length prefix is consumed without being checked.
    ReadLe32(msg);
    return ReadLe32(msg);
}

Bytes MsgReadText(MsgStream& msg)
{
    return Bytes(ReadFieldBytes(msg));
}

Bytes MsgReadData(MsgStream& msg)
{
    return Bytes(ReadFieldBytes(msg));
}

void MsgSkipField(MsgStream& msg)
{
    ReadFieldBytes(msg);
}

Bytes MsgReadPacked(MsgStream& msg, std::size_t limit)
{
    const std::string_view packed = ReadFieldBytes(msg);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw MsgError("inflate init failed");
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    Bytes out;
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            // Output that is full at the limit before the stream ends is an error, not a reason
            // for a bigger buffer.
            if (out.size() >= limit)
                throw MsgError("inflated data too large");
            // The output grows by four times the packed size, at least 4096 bytes, and never past
            // limit. A 100-byte field grows by 4096, a 10000-byte field by 40000.
            const std::size_t grow = std::max<std::size_t>(packed.size() * 4, 4096);
            out.resize(std::min(limit, out.size() + grow));
        }
        // avail_out is a uInt, so a larger buffer is filled in parts no bigger than its maximum.
        const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_FINISH);
        produced += room - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        // Z_BUF_ERROR with output room left means the input ended early.
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && zs.avail_out != 0))
            throw MsgError("compressed field does not inflate");
    }
    out.resize(produced);
    return out;
}

std::uint16_t MsgChecksum(const MsgStream& msg)
{
    return Checksum16(msg.data);
}

bool PassesCheck(std::string_view message)
{
    if (message.size() < kChecksumFieldSize)
        return false;
    // The last four bytes hold the checksum value, and the eight bytes cut off are its field. The
    // body therefore ends with the key 1 field. A value above 0xFFFF never equals the 16-bit
    // checksum.
    const std::int32_t v = LoadLe32(message.data() + message.size() - 4);
    const std::string_view body = message.substr(0, message.size() - kChecksumFieldSize);
    if (body.empty())
        return false;
    return static_cast<std::uint32_t>(v) == Checksum16(body);
}

bool CheckMessage(Bytes& message)
{
    if (!PassesCheck(message)) {
        message.clear();
        return false;
    }
    // Only the checksum field is removed; the key 1 field stays at the end.
    message.resize(message.size() - kChecksumFieldSize);
    return true;
}

namespace {
void AppendChecksumPair(MsgStream& msg)
{
    MsgAddInt(msg, 1); // keyChecksum
    // The checksum covers everything through the key field just added, which is the body that
    // PassesCheck compares it with.
    MsgAddInt(msg, MsgChecksum(msg));
}
} // namespace

Bytes EncodeSendMsg(MsgStream& msg)
{
    // Each call appends another pair to msg, so a stream is encoded this way only once.
    AppendChecksumPair(msg);
    Bytes wire;
    wire.reserve(msg.size() + kEol.size());
    wire.append(msg.data);
    wire.append(kEol);
    return wire;
}

Bytes EncodeSendMsgTo(const MsgStream& msg)
{
    if (msg.data.empty())
        return {};
    MsgStream copy = msg;
    return EncodeSendMsg(copy);
}

bool HasMessageShape(std::string_view message)
{
    std::size_t pos = 0;
    std::size_t fields = 0;
    std::size_t lastTwoStart[2] = {0, 0};
    while (pos < message.size()) {
        if (message.size() - pos < 4)
            return false;
        const std::int32_t length = LoadLe32(message.data() + pos);
        if (length < 0 || static_cast<std::size_t>(length) > message.size() - pos - 4)
            return false;
        // Field 0 is the code and each odd-numbered field is a key, so all of them are 4-byte
        // integers.
        if ((fields == 0 || fields % 2 == 1) && length != 4) // the code and the keys
            return false;
        lastTwoStart[0] = lastTwoStart[1];
        lastTwoStart[1] = pos;
        pos += 4 + static_cast<std::size_t>(length);
        ++fields;
    }
    // A code plus key-value pairs gives an odd count of at least three. The 24-byte minimum has
    // fields at 0, 8 and 16, so the key value is read at 12 and the checksum length at 16.
    if (fields < 3 || fields % 2 == 0)
        return false;
    const std::size_t keyField = lastTwoStart[0];
    // The last pair is key 1 with the checksum, an integer field.
    return LoadLe32(message.data() + keyField + 4) == 1 && LoadLe32(message.data() + lastTwoStart[1]) == 4;
}

} // namespace orv::proto
