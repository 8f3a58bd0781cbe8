// A run of frame messages taken apart and checked, fed whole and again at
// every chunk size: the verdict never depends on where the body was split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Catalogue.h"
#include "FrameRun.h"
#include "WireBuilder.h"

using namespace orv;
using orv::test::WireBuilder;

namespace {

// The data holds the marker, as compressed data may by chance.
std::string Frame(std::int32_t n, std::string data = "data EOL of the frameEOL")
{
    // Each frame carries its number and an offset of 100 per number, so frame 3 has offset 300;
    // the tests check frames only by the numbers handed on.
    return WireBuilder(proto::msgFrame)
        .integer(proto::keyNumber, n)
        .integer(proto::keyOffset, 100 * n)
        .text(proto::keyMarker, "m")
        .data(proto::keyData, data)
        .wire();
}

// Concatenates the frames from..to inclusive; for example, Frames(5, 7) is frames 5, 6 and 7 back
// to back, and from greater than to gives an empty body.
std::string Frames(std::int32_t from, std::int32_t to)
{
    std::string body;
    for (std::int32_t n = from; n <= to; ++n)
        body += Frame(n);
    return body;
}

// The same frame with one byte of its data changed: its checksum fails.
std::string Corrupt(std::string wire)
{
    // XOR with a nonzero mask always changes the byte, whatever it held, and the frame keeps its
    // length, so only the checksum can catch the change.
    wire[wire.size() - 25] ^= 0x20;
    return wire;
}

// Refused: Junk or TooLarge, whichever comes first (a message past the cap is
// refused as it grows, or as a piece that no join makes whole once its end is there).
enum class Verdict { Complete, Incomplete, Junk, TooLarge, Refused };

// One fixture holds the run's first and last numbers, the bytes to feed, the frame numbers
// expected out and the verdict; cap defaults to 1 MiB, and only the last case lowers it.
struct Case {
    const char* name;
    std::int32_t from;
    std::int32_t to;
    std::string body;
    std::vector<std::int32_t> frames; // handed on, in this order
    Verdict verdict;
    std::size_t cap = 1 << 20;
};

struct Outcome {
    std::vector<std::int32_t> frames;
    std::vector<std::string> messages;
    Verdict verdict = Verdict::Incomplete;
};

// Feeds the body in pieces of chunk bytes and drains every ready message after each piece; feeding
// stops at the first Junk or TooLarge, so later bytes never reach the run.
Outcome Feed(const Case& c, std::size_t chunk)
{
    FrameRun run(c.from, c.to, c.cap);
    Outcome out;
    for (std::size_t at = 0; at < c.body.size() && out.verdict == Verdict::Incomplete; at += chunk) {
        // substr clamps the last piece: a 10-byte body in chunks of 3 is fed as 3, 3, 3 and 1
        // bytes.
        run.feed(std::string_view(c.body).substr(at, chunk));
        // One piece may finish several messages, so next() is called until it asks for more.
        for (;;) {
            proto::Bytes message;
            std::int32_t n = 0;
            const auto next = run.next(message, n);
            if (next == FrameRun::Next::NeedMore)
                break;
            if (next == FrameRun::Next::Junk || next == FrameRun::Next::TooLarge) {
                out.verdict = next == FrameRun::Next::Junk ? Verdict::Junk : Verdict::TooLarge;
                break;
            }
            // Any other answer is a message handed on, kept together with its number.
            out.frames.push_back(n);
            out.messages.push_back(message);
        }
    }
    // A Junk or TooLarge verdict stands; only a run that was never refused can turn Complete.
    if (out.verdict == Verdict::Incomplete && run.complete())
        out.verdict = Verdict::Complete;
    return out;
}

const char* Name(Verdict v)
{
    switch (v) {
    case Verdict::Complete: return "complete";
    case Verdict::Incomplete: return "incomplete";
    case Verdict::Junk: return "junk";
    case Verdict::TooLarge: return "too large";
    case Verdict::Refused: return "refused";
    }
    // Reached only for a value outside the enum; it keeps every path returning.
    return "?";
}

} // namespace

TEST(FrameRun, EveryFixtureGetsItsVerdictWhereverTheBodyIsSplit)
{
    const std::string three = Frames(5, 7);
    // The fixtures fix the edge cases: a bad checksum in the last frame leaves the run incomplete,
    // while one followed by another frame is junk, and bytes after the last frame leave it
    // incomplete rather than junk.
    const std::vector<Case> cases{
        {"a run", 5, 7, three, {5, 6, 7}, Verdict::Complete},
        {"a single frame", 9, 9, Frame(9), {9}, Verdict::Complete},
        {"a frame made of the marker", 1, 1, Frame(1, "EOLEOLEOL"), {1}, Verdict::Complete},
        {"torn in the last frame", 5, 7, three.substr(0, three.size() - 20), {5, 6}, Verdict::Incomplete},
        {"the last marker missing", 5, 7, three.substr(0, three.size() - 3), {5, 6}, Verdict::Incomplete},
        {"a frame short", 5, 7, Frames(5, 6), {5, 6}, Verdict::Incomplete},
        {"bytes after the last frame", 5, 6, Frames(5, 6) + "tail", {5, 6}, Verdict::Incomplete},
        {"empty", 1, 2, "", {}, Verdict::Incomplete},
        {"a bad checksum inside", 1, 3, Frame(1) + Corrupt(Frame(2)) + Frame(3), {1}, Verdict::Junk},
        {"a bad checksum at the end", 1, 2, Frame(1) + Corrupt(Frame(2)), {1}, Verdict::Incomplete},
        {"a frame left out", 1, 3, Frame(1) + Frame(3), {1}, Verdict::Junk},
        {"frames swapped", 1, 2, Frame(2) + Frame(1), {}, Verdict::Junk},
        {"a frame twice", 1, 2, Frame(1) + Frame(1), {1}, Verdict::Junk},
        {"one beyond the run", 1, 2, Frames(1, 3), {1, 2}, Verdict::Junk},
        {"starting before the run", 2, 3, Frames(1, 3), {}, Verdict::Junk},
        {"not a frame", 1, 1, WireBuilder(proto::msgStatus).text(proto::keyStatus, "x").wire(), {}, Verdict::Junk},
        {"frame number 0", 0, 1, Frames(0, 1), {}, Verdict::Junk},
        {"a frame past the cap", 1, 2, Frame(1) + Frame(2, std::string(300, 'x')), {1}, Verdict::Refused, 200},
    };
    for (const Case& c : cases) {
        // The first size, one more than the body, feeds it whole; sizes 1, 2, 3, 7 and 64 split it
        // everywhere, including inside the marker.
        for (std::size_t chunk :
             {c.body.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
            const Outcome out = Feed(c, chunk);
            EXPECT_EQ(out.frames, c.frames) << c.name << ", chunks of " << chunk;
            // For a Refused case, either Junk or TooLarge passes, because which one comes first
            // depends on the chunk size; Complete or Incomplete still fails.
            const Verdict got =
                c.verdict == Verdict::Refused && out.verdict != Verdict::Complete && out.verdict != Verdict::Incomplete
                    ? Verdict::Refused
                    : out.verdict;
            EXPECT_STREQ(Name(got), Name(c.verdict)) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(FrameRun, HandsOnEachMessageAsTheRelayStoredItWithoutItsMarker)
{
    const std::string frame = Frame(4, "EOL inside");
    // Pieces of 5 bytes make the one message arrive over several feeds.
    const Outcome out = Feed({"", 4, 4, frame, {}, Verdict::Complete}, 5);
    ASSERT_EQ(out.messages.size(), 1u);
    // Only the trailing marker is removed: appending kEol gives back the wire exactly, even though
    // the data also holds the marker text.
    EXPECT_EQ(out.messages[0] + std::string(proto::kEol), frame);
    EXPECT_EQ(FrameNumber(out.messages[0]), 4);
}
