// The send queue and the connection ids.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ConnectionIds.h"
#include "SendQueue.h"

using namespace orv::server;
using orv::net::SendQueue;
using orv::net::SharedBytes;

namespace {
SharedBytes Buf(std::string s)
{
    // Wraps a string in the shared read-only buffer type the queue takes.
    return std::make_shared<const std::string>(std::move(s));
}
} // namespace

TEST(SendQueue, HandsOverItsMessagesInOrderAcrossPiecesAndGrowth)
{
    SendQueue q;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // Messages of 1 to 7 bytes; every third push takes up to two bytes off the front, so
        // reading starts before filling ends and the ring wraps.
        std::string s(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
        expected += s;
        q.push(Buf(s));
        if (i % 3 == 0) {
            // Take a few bytes out while filling, so the ring wraps.
            std::string_view f = q.front().substr(0, 2);
            ASSERT_EQ(expected.substr(0, f.size()), f);
            expected.erase(0, f.size());
            q.consume(f.size());
        }
    }
    // An empty buffer and a null one add nothing to bytes(), and the drain below still ends with
    // exactly the expected text.
    q.push(Buf(""));
    q.push(nullptr);
    EXPECT_EQ(q.bytes(), expected.size());
    std::string out;
    while (!q.empty()) {
        // Reading three bytes at a time crosses message borders.
        const std::string_view f = q.front().substr(0, 3);
        out += f;
        q.consume(f.size());
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(SendQueue, GathersTheUnsentPartsForOneWrite)
{
    SendQueue q;
    for (const char* s : {"abc", "de", "fghi"})
        q.push(Buf(s));
    q.consume(1);
    std::string_view pieces[2];
    // Two slots hold the rest of "abc" and "de"; "fghi" does not fit and waits.
    ASSERT_EQ(q.gather(pieces), 2u);
    EXPECT_EQ(pieces[0], "bc");
    EXPECT_EQ(pieces[1], "de");
    // Five bytes are "bc", "de" and the "f" of "fghi", leaving "ghi" as the only piece.
    q.consume(5); // a write that ends inside a message
    std::string_view all[8];
    ASSERT_EQ(q.gather(all), 1u);
    EXPECT_EQ(all[0], "ghi");
}

TEST(SendQueue, SharesTheBufferItIsGiven)
{
    const SharedBytes shared = Buf("frame");
    SendQueue a, b;
    a.push(shared);
    b.push(shared);
    EXPECT_EQ(a.front().data(), shared->data());
    EXPECT_EQ(b.front().data(), shared->data());
    // Three owners: `shared`, a and b; consuming all five bytes in a drops a's reference.
    EXPECT_EQ(shared.use_count(), 3);
    a.consume(5);
    EXPECT_EQ(shared.use_count(), 2);
}

TEST(ConnectionIds, HandsOutTheLowestFreeIdFromOne)
{
    ConnectionIds ids;
    EXPECT_EQ(ids.acquire(), 1);
    EXPECT_EQ(ids.acquire(), 2);
    EXPECT_EQ(ids.acquire(), 3);
    EXPECT_EQ(ids.acquire(), 4);
    ids.release(2);
    ids.release(3);
    EXPECT_EQ(ids.acquire(), 2);
    ids.release(4);
    // Freeing 4 while 3 is free lowers the counter to 3, so 3 and 4 come from it again.
    EXPECT_EQ(ids.end(), 3); // 3 and 4 are free and fall back to the counter
    EXPECT_EQ(ids.acquire(), 3);
    EXPECT_EQ(ids.acquire(), 4);
    // Releasing 9, never handed out, and releasing 1 twice lead to 1 once and then 5.
    ids.release(9);
    ids.release(1);
    ids.release(1);
    EXPECT_EQ(ids.acquire(), 1);
    EXPECT_EQ(ids.acquire(), 5);
}
