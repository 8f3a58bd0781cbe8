/*
 * Feeds byte streams to ReceiveBuffer, which splits them at the EOL marker and returns, without
 * the marker, each message that passes its checksum. The marker may also occur inside a message's
 * bytes, so pieces that fail are held and joined with later ones, within a bound of pieces and
 * bytes. stats() counts pieces that were dropped and pieces pushed out by that bound. FeedInChunks
 * and the transcript table let one set of cases run at every chunk size.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "ReceiveBuffer.h"
#include "WireBuilder.h"

using namespace orv::proto;
using orv::test::WireBuilder;

namespace {

struct Drained {
    std::vector<Bytes> messages;
    bool overflow = false;
};

// Feeds `stream` in chunks of `chunk` bytes and collects what comes out.
Drained FeedInChunks(ReceiveBuffer& buffer, std::string_view stream, std::size_t chunk)
{
    Drained result;
    // Feeding stops once next reports Overflow; substr clamps the last chunk to what is left.
    for (std::size_t at = 0; at < stream.size() && !result.overflow; at += chunk) {
        buffer.feed(stream.substr(at, chunk));
        Bytes out;
        // One feed can complete several messages, so next is called until it returns something
        // other than Message.
        for (;;) {
            const auto next = buffer.next(out);
            if (next == ReceiveBuffer::Next::Message)
                result.messages.push_back(out);
            else {
                // NeedMore and Overflow both end the drain, and only Overflow is recorded.
                result.overflow = next == ReceiveBuffer::Next::Overflow;
                break;
            }
        }
    }
    return result;
}

Bytes Frame(std::int32_t n, std::string_view data, std::int32_t offset = 0)
{
    // Besides data, each frame carries an offset integer and a one-byte marker text, so markers
    // can be placed inside integer fields as well as data.
    return WireBuilder(msgFrame)
        .integer(keyNumber, n)
        .integer(keyOffset, offset)
        .text(keyMarker, "m")
        .data(keyData, data)
        .wire();
}

Bytes Received(const Bytes& wire)
{
    // next returns messages without the trailing marker, so expected values are cut the same way.
    return wire.substr(0, wire.size() - kEol.size());
}

Bytes Corrupt(Bytes wire)
{
    // Byte 6 lies inside the code's value field, after its 4-byte length, so the flip breaks the
    // checksum but leaves the field layout intact.
    wire[6] ^= 0x40;
    return wire;
}

struct Transcript {
    const char* name;
    Bytes stream;
    std::vector<Bytes> expected;
    std::uint64_t discarded; // pieces dropped: those joined into a message are not
};

std::vector<Transcript> Transcripts()
{
    const Bytes hello = WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire();
    const Bytes users = WireBuilder(msgUsers).integer(keyUsers, 3).integer(keyMaxUsers, 500).wire();
    const Bytes eolOnce = Frame(1, "abcEOLdef");
    const Bytes eolThrice = Frame(2, "EOLxxEOLEOLyy");
    const Bytes eolInOffset = Frame(3, "zz", 0x4C4F4500 | 0x45); // offset bytes 45 45 4f 4c
    const Bytes highBits = [&] {
        Bytes w = hello;
        // size - 4 is the last byte of the checksum value, just before the 3-byte marker.
        w[w.size() - 4] = 0x01; // 01 6e 00 01
        return w;
    }();
    // In the empty-pieces case the two leading empty pieces and the one after hello give 3
    // discarded; a piece cut off at 20 bytes fails alone and is not joined to the hello after it.
    return {
        {"two messages", hello + users, {Received(hello), Received(users)}, 0},
        {"a corrupt message is dropped, the next kept", Corrupt(users) + hello, {Received(hello)}, 1},
        {"seven and eight bytes are dropped", Bytes("1234567EOL") + "12345678EOL" + hello, {Received(hello)}, 2},
        {"high bits in the checksum field", highBits + users, {Received(users)}, 1},
        {"empty pieces", Bytes("EOLEOL") + hello + "EOL" + users, {Received(hello), Received(users)}, 3},
        {"EOL inside a message once", hello + eolOnce + users, {Received(hello), Received(eolOnce), Received(users)}, 0},
        {"EOL inside a message three times", eolThrice + hello, {Received(eolThrice), Received(hello)}, 0},
        {"EOL inside an integer", eolInOffset, {Received(eolInOffset)}, 0},
        {"EOL message after a corrupt one", Corrupt(hello) + eolOnce, {Received(eolOnce)}, 1},
        {"EOL message after garbage with markers", Bytes("junkEOLmoreEOL") + eolThrice, {Received(eolThrice)}, 2},
        {"two EOL messages in a row", eolOnce + eolThrice, {Received(eolOnce), Received(eolThrice)}, 0},
        {"a cut-off EOL message is lost, not glued to the next",
         eolOnce.substr(0, 20) + "EOL" + hello,
         {Received(hello)},
         1},
    };
}

} // namespace

TEST(ReceiveBuffer, TranscriptsAtEveryChunkSize)
{
    for (const auto& t : Transcripts()) {
        // Each chunk size from 1 byte to the whole stream runs with a fresh buffer, so with size 1
        // a chunk boundary falls at each position of the stream.
        for (std::size_t chunk = 1; chunk <= t.stream.size(); ++chunk) {
            ReceiveBuffer buffer;
            const Drained d = FeedInChunks(buffer, t.stream, chunk);
            ASSERT_FALSE(d.overflow) << t.name << ", chunk " << chunk;
            ASSERT_EQ(d.messages, t.expected) << t.name << ", chunk " << chunk;
            EXPECT_EQ(buffer.stats().discardedPieces, t.discarded) << t.name << ", chunk " << chunk;
        }
    }
}

// Pieces that fail their checksum are kept for a join, within a bound of
// pieces and bytes; what the bound pushes out is told apart from what a good
// message later shows to have been a bad one.
TEST(ReceiveBuffer, PiecesPushedOutOfTheKeptOnesAreCountedAsEvicted)
{
    const Bytes hello = WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire();
    auto repeat = [](const Bytes& piece, int times) {
        Bytes out;
        for (int i = 0; i < times; ++i)
            out += piece + "EOL";
        return out;
    };
    struct Case {
        const char* name;
        std::size_t limit;
        Bytes stream; // followed by a good message
        std::uint64_t evicted;
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"one piece more than are kept", kPeerMessageLimit, repeat("junk", 65), 1, 65},
        {"pieces over the bytes kept", 1000, repeat(Bytes(400, 'j'), 3), 1, 3},
        {"a piece longer than the limit", 1000, repeat(Bytes(1500, 'j'), 1), 1, 1},
        {"a corrupt message within the bounds", kPeerMessageLimit, Corrupt(hello), 0, 1},
        {"many pieces over time, a good message between", 1000, repeat("junk", 40) + hello + repeat("junk", 40), 0, 80},
    };
    for (const Case& c : cases) {
        ReceiveBuffer buffer(c.limit);
        buffer.feed(c.stream + hello); // at once: a long piece would overflow the limit fed in chunks
        std::vector<Bytes> got;
        Bytes out;
        while (buffer.next(out) == ReceiveBuffer::Next::Message)
            got.push_back(out);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back(), Received(hello)) << c.name;
        EXPECT_EQ(buffer.stats().evictedPieces, c.evicted) << c.name;
        EXPECT_EQ(buffer.stats().discardedPieces, c.discarded) << c.name;
    }
}

TEST(ReceiveBuffer, PiecesOf2048And100BytesFormOneMessage)
{
    // 2148 bytes on the wire before the marker.
    const std::size_t overhead = Received(Frame(1, "")).size();
    // overhead is the received size of a frame with empty data, so the data is sized to make the
    // received message 2148 bytes, plus 3 for the marker on the wire.
    const Bytes frame = Frame(1, std::string(2148 - overhead, 'q'));
    ASSERT_EQ(frame.size(), 2148u + 3);
    ReceiveBuffer buffer;
    buffer.feed(std::string_view(frame).substr(0, 2048));
    Bytes out;
    // The first 2048 bytes hold no marker, so no message is ready yet.
    EXPECT_EQ(buffer.next(out), ReceiveBuffer::Next::NeedMore);
    buffer.feed(std::string_view(frame).substr(2048));
    ASSERT_EQ(buffer.next(out), ReceiveBuffer::Next::Message);
    EXPECT_EQ(out.size(), 2148u);
}

TEST(ReceiveBuffer, RandomMessagesInRandomPiecesComeOutAsSent)
{
    std::mt19937 rng(20261213);
    for (int round = 0; round < 40; ++round) {
        std::vector<Bytes> sent;
        Bytes stream;
        const int count = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < count; ++i) {
            WireBuilder b(static_cast<std::int32_t>(rng() % 400));
            const int keys = static_cast<int>(rng() % 5);
            for (int k = 0; k < keys; ++k) {
                std::string value(rng() % 3000, '\0');
                for (auto& c : value)
                    c = static_cast<char>(rng() % 4 == 0 ? "EOL"[rng() % 3] : rng());
                if (rng() % 3 == 0 && value.size() > 10)
                    value.replace(rng() % (value.size() - 3), 3, "EOL");
                if (rng() % 2)
                    b.data(keyData, value);
                else
                    b.integer(keyOffset, static_cast<std::int32_t>(rng()));
            }
            const Bytes wire = b.wire();
            sent.push_back(Received(wire));
            stream += wire;
        }
        ReceiveBuffer buffer(kStreamMessageLimit);
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size();) {
            // Pieces of 1 to 5000 bytes split the stream at random points, including inside
            // markers.
            const std::size_t piece = 1 + rng() % 5000;
            buffer.feed(std::string_view(stream).substr(at, piece));
            at += piece;
            Bytes out;
            while (buffer.next(out) == ReceiveBuffer::Next::Message)
                got.push_back(out);
        }
        ASSERT_EQ(got.size(), sent.size()) << "round " << round;
        ASSERT_EQ(got, sent) << "round " << round;
        EXPECT_EQ(buffer.stats().discardedPieces, 0u) << "round " << round; // every piece went into a message
    }
}

TEST(ReceiveBuffer, AnUnfinishedMessagePastTheLimitOverflows)
{
    ReceiveBuffer buffer(1000);
    // 1001 bytes with no marker reach exactly 1000 after ten chunks, and the eleventh, one-byte
    // chunk takes them past the limit.
    const Drained d = FeedInChunks(buffer, std::string(1001, 'x'), 100);
    EXPECT_TRUE(d.overflow);
    EXPECT_TRUE(d.messages.empty());
}

TEST(ReceiveBuffer, MemoryStaysBoundedUnderGarbage)
{
    ReceiveBuffer buffer(4096);
    std::mt19937 rng(3);
    std::size_t peak = 0;
    for (int i = 0; i < 20000; ++i) {
        // Each piece of up to 899 bytes plus the marker fails its checksum and is either held or
        // evicted; the peak held must stay within the 4096 limit.
        Bytes junk(rng() % 900, 'j');
        junk += "EOL";
        buffer.feed(junk);
        Bytes out;
        ASSERT_EQ(buffer.next(out), ReceiveBuffer::Next::NeedMore);
        peak = std::max(peak, buffer.bufferedBytes());
    }
    EXPECT_LE(peak, 4096u);
    // And a real message still gets through at once.
    const Bytes hello = WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire();
    // The held junk does not keep a good message from coming out of the same feed.
    buffer.feed(hello);
    Bytes out;
    EXPECT_EQ(buffer.next(out), ReceiveBuffer::Next::Message);
    EXPECT_EQ(out, Received(hello));
}

TEST(ReceiveBuffer, ClearForgetsAHalfMessage)
{
    const Bytes hello = WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire();
    ReceiveBuffer buffer;
    buffer.feed(std::string_view(hello).substr(0, 30));
    Bytes out;
    EXPECT_EQ(buffer.next(out), ReceiveBuffer::Next::NeedMore);
    // clear drops the 30 bytes already fed, so the full hello that follows is read as a fresh
    // message.
    buffer.clear();
    buffer.feed(hello);
    ASSERT_EQ(buffer.next(out), ReceiveBuffer::Next::Message);
    EXPECT_EQ(out, Received(hello));
}
