/*
 * Exercises the message codec. Fields are appended to a MsgStream as length-prefixed values and
 * read back from its pos in the same order. EncodeSendMsg and EncodeSendMsgTo append a checksum
 * pair and the EOL marker. CheckMessage verifies a received message and strips its checksum value,
 * and DispatchMessage together with MsgReadKeys hands the code and each key to callbacks.
 * WireBuilder produces both the wire form and the received form, which lacks the marker, so
 * results can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Msg.h"
#include "MsgReader.h"
#include "WireBuilder.h"

using namespace orv::proto;
using orv::test::Hex;
using orv::test::WireBuilder;

TEST(MsgCodec, ServerGreetingIsTheWorkedExample)
{
    // Five 8-byte integer fields (40 bytes), the 16-byte checksum key and value, and the 3-byte
    // marker make 59; the first 48 bytes match the greeting case of the checksum test, and its sum
    // 0x6E01 appears little-endian as 01 6e.
    const Bytes wire = WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire();
    EXPECT_EQ(wire.size(), 59u);
    EXPECT_EQ(Hex(wire), "0400000064000000"
                         "040000000a000000"
                         "040000006e000000"
                         "040000000b000000"
                         "040000006e000000"
                         "0400000001000000"
                         "04000000016e0000"
                         "454f4c");
}

TEST(MsgCodec, ClientSendAppendsThePairToTheMessageItself)
{
    MsgStream msg = WireBuilder(msgViewerHello).text(keyUser, "User").stream();
    const std::size_t before = msg.size();
    const Bytes wire = EncodeSendMsg(msg);
    // EncodeSendMsg grows msg itself by the 16-byte checksum pair, and the wire is exactly the
    // grown message plus the marker.
    EXPECT_EQ(msg.size(), before + 16);
    EXPECT_EQ(wire, msg.data + "EOL");
}

TEST(MsgCodec, ServerSendWorksOnACopy)
{
    const MsgStream msg = WireBuilder(msgUsers).integer(keyUsers, 3).integer(keyMaxUsers, 500).stream();
    const Bytes first = EncodeSendMsgTo(msg);
    EXPECT_EQ(EncodeSendMsgTo(msg), first);
    // The 19 extra bytes are the 16-byte checksum pair plus the 3-byte marker; repeated calls give
    // equal bytes, and an empty message encodes to nothing.
    EXPECT_EQ(first.size(), msg.size() + 19);
    EXPECT_TRUE(EncodeSendMsgTo(MsgNew()).empty());
}

TEST(MsgCodec, FieldsRoundTrip)
{
    std::string everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += static_cast<char>(i);
    const std::string big(300000, 'x');

    MsgStream msg;
    MsgAddInt(msg, -2);
    MsgAddInt(msg, 0x7FFFFFFF);
    MsgAddText(msg, "");
    MsgAddText(msg, everyByte);
    MsgAddData(msg, "EOL inside");
    MsgAddPacked(msg, big);
    MsgAddPacked(msg, "");

    // Reads start at pos, so it is rewound before the first field.
    msg.pos = 0;
    EXPECT_EQ(MsgReadInt(msg), -2);
    EXPECT_EQ(MsgReadInt(msg), 0x7FFFFFFF);
    EXPECT_EQ(MsgReadText(msg), "");
    EXPECT_EQ(MsgReadText(msg), everyByte);
    EXPECT_EQ(MsgReadData(msg), "EOL inside");
    EXPECT_EQ(MsgReadPacked(msg), big);
    EXPECT_EQ(MsgReadPacked(msg), "");
    // pos ends exactly at the end, so each reader consumed precisely what its adder wrote.
    EXPECT_EQ(msg.pos, msg.size());
}

TEST(MsgCodec, AddingWritesAtTheEndWhateverThePosition)
{
    MsgStream msg;
    MsgAddInt(msg, 1);
    msg.pos = 0;
    // Even with pos at 0, the second integer goes after the first instead of over it.
    MsgAddInt(msg, 2);
    msg.pos = 0;
    EXPECT_EQ(MsgReadInt(msg), 1);
    EXPECT_EQ(MsgReadInt(msg), 2);
}

TEST(MsgCodec, PackedFieldIsAZlibStreamAtLevelNine)
{
    MsgStream msg;
    MsgAddPacked(msg, std::string(1000, 'a'));
    // After the 4-byte length: the zlib header of deflate, 32K window, best compression.
    EXPECT_EQ(Hex(msg.data.substr(4, 2)), "78da");
}

namespace {
struct BadField {
    const char* name;
    Bytes bytes;
    int reader; // 0 int, 1 text, 2 data, 3 packed
};

Bytes Le32(std::int32_t v)
{
    MsgStream m;
    MsgAddInt(m, v);
    // MsgAddInt writes a length of 4 and then the value, so dropping the first 4 bytes leaves the
    // bare little-endian value for hand-built malformed fields.
    return m.data.substr(4);
}
} // namespace

TEST(MsgCodec, ReadingErrorsRaiseMsgError)
{
    MsgStream bomb;
    // A megabyte of zeros packs into a short zlib stream whose bytes the last case cuts short.
    MsgAddPacked(bomb, std::string(1 << 20, '\0'));
    const BadField cases[] = {
        {"integer cut short", Le32(4) + "\x01\x02", 0},
        {"no length at all", "\x04\x00", 1},
        {"negative length", Le32(-1) + "abcd", 1},
        {"length past the end", Le32(10) + "abcd", 2},
        {"not a zlib stream", Le32(4) + "abcd", 3},
        {"zlib stream cut short",
         Le32(static_cast<std::int32_t>(bomb.size() - 10)) + bomb.data.substr(4, bomb.size() - 14), 3},
    };
    for (const auto& c : cases) {
        MsgStream msg{c.bytes, 0};
        switch (c.reader) {
        case 0: EXPECT_THROW(MsgReadInt(msg), MsgError) << c.name; break;
        case 1: EXPECT_THROW(MsgReadText(msg), MsgError) << c.name; break;
        case 2: EXPECT_THROW(MsgReadData(msg), MsgError) << c.name; break;
        default: EXPECT_THROW(MsgReadPacked(msg), MsgError) << c.name; break;
        }
    }
}

TEST(MsgCodec, InflatingStopsAtTheLimit)
{
    MsgStream msg;
    MsgAddPacked(msg, std::string(1 << 20, '\0'));
    msg.pos = 0;
    // A limit of 1000, below the 1 MiB content, makes the read throw, while a limit equal to the
    // content size succeeds.
    EXPECT_THROW(MsgReadPacked(msg, 1000), MsgError);
    msg.pos = 0;
    EXPECT_EQ(MsgReadPacked(msg, 1 << 20).size(), std::size_t{1} << 20);
}

TEST(CheckMessage, DropsWhatFailsAndStripsTheChecksumField)
{
    // received() is the wire form without its marker, the form CheckMessage takes.
    const Bytes greeting = WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).received();
    Bytes highBits = greeting;
    highBits[greeting.size() - 1] = 0x01; // 01 6e 00 01: low half right, high half set
    Bytes flipped = greeting;
    // Byte 4 is the lowest byte of the code value, so the sum no longer matches.
    flipped[4] ^= 0x01;

    struct Case {
        const char* name;
        Bytes message;
        bool kept;
    } cases[] = {
        {"intact", greeting, true},
        {"seven bytes", greeting.substr(0, 7), false},
        {"exactly eight bytes", greeting.substr(greeting.size() - 8), false},
        {"high bits in the checksum field", highBits, false},
        {"one bit flipped", flipped, false},
        {"empty", "", false},
    };
    for (auto& c : cases) {
        Bytes message = c.message;
        EXPECT_EQ(CheckMessage(message), c.kept) << c.name;
        // A kept message loses only its last 8 bytes, the checksum value field, and keeps the
        // checksum key field; a rejected one is emptied.
        EXPECT_EQ(message, c.kept ? c.message.substr(0, c.message.size() - 8) : Bytes()) << c.name;
    }
}

TEST(MsgReadKeys, SkipsUnwantedKeysAndKeepsTheLastOfARepeatedOne)
{
    const Bytes received = WireBuilder(msgFrame)
                               .integer(keyNumber, 1)
                               .data(keyData, "skipped by length")
                               .text(99, "unknown key")
                               .integer(keyNumber, 7)
                               .text(keyMarker, "marker")
                               .received();
    std::optional<std::int32_t> number;
    std::optional<Bytes> marker;
    std::vector<std::int32_t> seen;
    // Returning false from the key callback makes MsgReadKeys skip that value, as happens for the
    // data field and the unknown key 99.
    const bool handled = DispatchMessage(received, [&](std::int32_t code, MsgStream& msg) {
        EXPECT_EQ(code, msgFrame);
        EXPECT_EQ(MsgReadKeys(msg,
                              [&](std::int32_t key, MsgStream& m) {
                                  seen.push_back(key);
                                  switch (key) {
                                  case keyNumber: number = MsgReadInt(m); return true;
                                  case keyMarker: marker = MsgReadText(m); return true;
                                  default: return false;
                                  }
                              }),
                  msgFrame);
    });
    EXPECT_TRUE(handled);
    // The second keyNumber overwrites the first, so the last of a repeated key wins.
    EXPECT_EQ(number, 7);
    EXPECT_EQ(marker, "marker");
    // keyChecksum, whose key field CheckMessage leaves in place, is also passed to the callback,
    // last of all.
    EXPECT_EQ(seen, (std::vector<std::int32_t>{keyNumber, keyData, 99, keyNumber, keyMarker, keyChecksum}));
}

TEST(MsgReadKeys, AReadingErrorDropsOnlyThatMessage)
{
    MsgStream broken = WireBuilder(msgResend).integer(keyNumber, 3).stream();
    MsgAddInt(broken, keyMarker);
    broken.data += Le32(1000); // a text field that claims 1000 bytes
    // The checksum is computed over the bogus length, so the message passes CheckMessage and fails
    // only when read; removing 3 bytes strips the marker.
    Bytes bad = EncodeSendMsgTo(broken);
    bad.resize(bad.size() - 3);
    const Bytes good = WireBuilder(msgResend).integer(keyNumber, 4).received();

    std::vector<std::int32_t> numbers;
    auto handle = [&](std::int32_t, MsgStream& msg) {
        std::int32_t n = 0;
        MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
            if (key == keyNumber) {
                n = MsgReadInt(m);
                return true;
            }
            if (key == keyMarker) {
                MsgReadText(m);
                return true;
            }
            return false;
        });
        numbers.push_back(n);
    };
    // The MsgError from the text read leaves the handler before push_back, and DispatchMessage
    // returns false without propagating it; the good message that follows is still handled.
    EXPECT_FALSE(DispatchMessage(bad, handle));
    EXPECT_TRUE(DispatchMessage(good, handle));
    EXPECT_EQ(numbers, std::vector<std::int32_t>{4});
}

TEST(HasMessageShape, AcceptsWhatSendersBuildOnly)
{
    const Bytes frame = WireBuilder(msgFrame).integer(keyNumber, 2).data(keyData, "xyz").received();
    const Bytes bare = WireBuilder(msgDone).received();
    struct Case {
        const char* name;
        Bytes bytes;
        bool shaped;
    } cases[] = {
        {"frame", frame, true},
        {"code and checksum pair only", bare, true},
        {"one byte short", frame.substr(0, frame.size() - 1), false},
        {"one byte over", frame + "x", false},
        {"starts inside a field", frame.substr(8), false},
        {"empty", "", false},
    };
    // Only whole fields from the start, ending with the checksum pair, pass: one byte more or
    // less, or an 8-byte shift, fails.
    for (const auto& c : cases)
        EXPECT_EQ(HasMessageShape(c.bytes), c.shaped) << c.name;
}

TEST(Catalogue, StreamingStatusIsPlainDecimal)
{
    EXPECT_EQ(StreamingStatus(3, 12), "Streaming frame 3 of 12...");
}
