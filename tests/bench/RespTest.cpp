/*
 * Tests the bench's RESP encoder and incremental parser. RespCommand must produce an array of
 * length-prefixed bulk strings that carry binary bytes untouched. RespParser takes input in any
 * chunks through feed; next is then called until it reports NeedMore, or Error on malformed input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Resp.h"

namespace orv::bench {
namespace {

TEST(RespCommand, EncodesBulkStringsWithBinaryBytes)
{
    EXPECT_EQ(RespCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
    // Five bytes holding CR LF and a NUL: the bulk string must be sent by its byte count,
    // unescaped.
    const std::string payload("a\r\n\0b", 5);
    EXPECT_EQ(RespCommand({"PUBLISH", "ch", payload}), "*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$5\r\n" + payload + "\r\n");
}

// One stream of replies, fed at every chunk size: every split point must give the same values.
TEST(RespParser, GivesTheSameValuesAtEveryChunkSize)
{
    // The payload holds CR LF, a bulk header, a NUL and "EOL", so it reads back right only if the
    // parser goes by the declared length.
    const std::string payload("x\r\n$3\r\n\0EOL", 11);
    const std::string stream = "*3\r\n$9\r\nsubscribe\r\n$8\r\norvbench\r\n:1\r\n"
                               "+PONG\r\n:-42\r\n$-1\r\n-ERR wrong\r\n"
                               "*3\r\n$7\r\nmessage\r\n$8\r\norvbench\r\n$11\r\n" +
                               payload + "\r\n*0\r\n";
    // Every chunk size from one byte up to the whole stream, each with a fresh parser.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        RespParser parser;
        std::vector<RespValue> values;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            parser.feed(std::string_view(stream).substr(at, chunk));
            RespValue v;
            RespParser::Next next;
            while ((next = parser.next(v)) == RespParser::Next::Value)
                values.push_back(v);
            // After each feed, draining must stop at NeedMore, never Error, even when a value is
            // cut off mid-way.
            ASSERT_EQ(next, RespParser::Next::NeedMore);
        }
        ASSERT_EQ(values.size(), 7u);
        ASSERT_EQ(values[0].type, RespValue::Type::Array);
        ASSERT_EQ(values[0].items.size(), 3u);
        EXPECT_EQ(values[0].items[0].text, "subscribe");
        EXPECT_EQ(values[0].items[2].integer, 1);
        EXPECT_EQ(values[1].type, RespValue::Type::Simple);
        EXPECT_EQ(values[1].text, "PONG");
        EXPECT_EQ(values[2].integer, -42);
        EXPECT_EQ(values[3].type, RespValue::Type::Null);
        EXPECT_EQ(values[4].type, RespValue::Type::Error);
        EXPECT_EQ(values[4].text, "ERR wrong");
        ASSERT_EQ(values[5].items.size(), 3u);
        EXPECT_EQ(values[5].items[2].text, payload);
        EXPECT_EQ(values[6].type, RespValue::Type::Array);
        EXPECT_TRUE(values[6].items.empty());
        // Once the stream is consumed, nothing may stay buffered.
        EXPECT_EQ(parser.bufferedBytes(), 0u);
    }
}

TEST(RespParser, RejectsMalformedStreams)
{
    // Refused: an unknown type byte, a non-digit in an integer, a bulk longer than declared,
    // negative lengths other than -1, and ten nested one-element arrays around an integer.
    for (const std::string bad : {"?x\r\n", ":12a\r\n", "$5\r\nabcdefg\r\n", "$-7\r\n", "*-3\r\n",
                                  "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"}) {
        SCOPED_TRACE(bad);
        RespParser parser;
        parser.feed(bad);
        RespValue v;
        EXPECT_EQ(parser.next(v), RespParser::Next::Error);
    }
}

} // namespace
} // namespace orv::bench
