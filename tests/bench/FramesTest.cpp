/*
 * Tests the bench's frame generation and checking. FrameMaker builds a payload for each frame
 * number and encodes whole frame messages; CheckFrame and ParseMarker verify what a subscriber
 * received, and Tally counts arrivals per subscriber. Messages are handed to the checkers in
 * received form, with the kEol terminator cut off by Received.
 */
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "Frames.h"
#include "Peers.h"
#include "WireBuilder.h"

namespace orv::bench {
namespace {

proto::Bytes Received(const proto::Bytes& wire)
{
    // Assumes the wire ends in kEol and cuts that many bytes from the end.
    return wire.substr(0, wire.size() - proto::kEol.size());
}

TEST(FrameMaker, PayloadsAreZlibStreamsOfExactlyTheFrameSize)
{
    // Each size gets three payloads, each exactly size bytes long and free of "EOL", the sequence
    // that ends a wire message.
    for (std::size_t size : {64u, 2048u, 4096u, 60000u}) {
        SCOPED_TRACE(size);
        const FrameMaker maker(size, 3);
        for (std::int32_t n = 1; n <= 3; ++n) {
            const std::string& payload = maker.payload(n);
            EXPECT_EQ(payload.size(), size);
            EXPECT_EQ(payload.find("EOL"), std::string::npos);
            proto::MsgStream field;
            proto::MsgAddData(field, payload);
            // The stream is rewound after writing so MsgReadPacked reads the field from its start.
            field.pos = 0;
            EXPECT_LT(proto::MsgReadPacked(field).size(), size); // inflates: a real zlib stream
        }
        EXPECT_NE(maker.payload(1), maker.payload(2));
    }
}

TEST(FrameMaker, EncodedFramePassesAndCarriesNumberOffsetMarkerAndData)
{
    const FrameMaker maker(4096);
    const proto::Bytes wire = maker.encode(7, 123456789);
    ASSERT_TRUE(wire.ends_with("EOL"));
    // wireBytes(7) leaves room for a one-digit send time: 123456789 has nine digits, so the
    // encoded frame is eight bytes longer.
    EXPECT_EQ(wire.size(), maker.wireBytes(7) + std::string("123456789").size() - 1);
    const proto::Bytes message = Received(wire);
    ASSERT_TRUE(proto::PassesCheck(message));
    const auto frame = CheckFrame(maker, message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->number, 7);
    EXPECT_EQ(frame->sentNs, 123456789);
}

TEST(CheckFrame, RefusesFramesThatAreNotIntact)
{
    const FrameMaker maker(256);
    auto frame = [](std::int32_t number, std::int32_t offset, std::string marker, std::string data) {
        return test::WireBuilder(proto::msgFrame)
            .integer(proto::keyNumber, number)
            .integer(proto::keyOffset, offset)
            .text(proto::keyMarker, marker)
            .data(proto::keyData, data)
            .received();
    };
    const std::string good = maker.payload(3);
    std::string flipped = good;
    // One bit flipped at byte 100. Each case below changes one thing from the passing first case
    // (data, payload of another number, offset, marker number, marker form, message type, empty
    // input) and must be refused.
    flipped[100] ^= 1;
    EXPECT_TRUE(CheckFrame(maker, frame(3, maker.offset(3), MakeMarker(3, 5), good)));
    EXPECT_FALSE(CheckFrame(maker, frame(3, maker.offset(3), MakeMarker(3, 5), flipped)));
    EXPECT_FALSE(CheckFrame(maker, frame(3, maker.offset(3), MakeMarker(3, 5), maker.payload(4))));
    EXPECT_FALSE(CheckFrame(maker, frame(3, maker.offset(4), MakeMarker(3, 5), good)));
    EXPECT_FALSE(CheckFrame(maker, frame(3, maker.offset(3), MakeMarker(4, 5), good)));
    EXPECT_FALSE(CheckFrame(maker, frame(3, maker.offset(3), "no marker", good)));
    EXPECT_FALSE(CheckFrame(maker, test::WireBuilder(proto::msgStart).received()));
    EXPECT_FALSE(CheckFrame(maker, ""));
}

TEST(Marker, ParsesOnlyItsOwnForm)
{
    // The send time needs more than 32 bits and must still come back whole.
    EXPECT_EQ(ParseMarker(MakeMarker(12, 987654321012)).value().sentNs, 987654321012);
    EXPECT_EQ(ParseMarker(MakeMarker(12, 1)).value().number, 12);
    // Empty text, missing values, a trailing non-digit and a missing prefix are all refused.
    for (const char* bad : {"", "orvbench n=", "orvbench n=1", "orvbench n=1 t=", "orvbench n=1 t=5x", "n=1 t=5"})
        EXPECT_FALSE(ParseMarker(bad)) << bad;
}

TEST(Tally, CountsEachFrameOncePerSubscriberInOrder)
{
    const FrameMaker maker(128);
    Tally tally(maker, 3, 2, true);
    // a and b are each subscriber's next expected frame number; onFrame advances them.
    std::int32_t a = 1;
    std::int32_t b = 1;
    auto message = [&](std::int32_t n) { return Received(maker.encode(n, 0)); };
    tally.onFrame(message(1), 10, a);
    // The frontier stays at 0 until both subscribers have frame 1, then moves to 1.
    EXPECT_EQ(tally.frontier(), 0);
    tally.onFrame(message(1), 20, b);
    EXPECT_EQ(tally.frontier(), 1);
    tally.onFrame(message(1), 30, a); // a duplicate
    tally.onFrame(message(3), 30, b); // frame 2 skipped
    // The duplicate and the skip count as bad, and neither moves a or b past 2.
    EXPECT_EQ(tally.bad(), 2u);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    tally.onFrame(message(2), 40, a);
    tally.onFrame(message(3), 50, a);
    tally.onFrame(message(2), 60, b);
    tally.onFrame(message(3), 70, b);
    EXPECT_EQ(tally.frontier(), 3);
    // 6 is three frames to each of two subscribers; the two bad arrivals are not among them.
    EXPECT_EQ(tally.delivered(), 6u);
    EXPECT_FALSE(tally.complete()); // the bad ones still count against the run
    EXPECT_EQ(tally.latencies().size(), 6u);
    EXPECT_EQ(tally.lastArrivalNs(), 70);
    // Delivered bytes count the full encoded length, terminator included, once per subscriber.
    EXPECT_EQ(tally.deliveredBytes(),
              2 * (maker.encode(1, 0).size() + maker.encode(2, 0).size() + maker.encode(3, 0).size()));
}

} // namespace
} // namespace orv::bench
