// The relay engine on its own: events in, the exact sequence of what it asks for out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineHarness.h"

using namespace orv;
using namespace orv::proto;
using orv::test::Decode;
using orv::test::EngineHarness;
using orv::test::FrameWire;
using orv::test::WireBuilder;
using Lines = std::vector<std::string>;

namespace {

// The texts of two 304 status lines, reused in the expected transcripts.
const std::string kStarted = "304 Broadcast started, launching Orvanta ...";
const std::string kStarting = "304 Broadcast starting ...";

// Tests membership only, for transcripts whose order is not being checked.
bool Has(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Camera on 1, live viewers on 2 and 3, the lines so far taken.
struct Broadcast : EngineHarness {
    Broadcast()
    {
        Camera(1);
        Viewer(2);
        Viewer(3);
        // Clears the setup's lines, so every test built on this fixture starts from an empty
        // transcript.
        Take();
    }
};

} // namespace

// ---- Greeting and the camera's conversation ---------------------------------

TEST(RelayEngine, GreetsEveryConnectionWithTheExactHelloAndNothingElse)
{
    EngineHarness h;
    h.Connect(1);
    // The greeting is the only message sent on a new connection.
    ASSERT_EQ(h.out.sent.size(), 1u);
    // Compared byte for byte as hex, so any change in the greeting's encoding fails here.
    EXPECT_EQ(orv::test::Hex(*h.out.sent[0].second),
              "0400000064000000040000000a000000040000006e000000040000000b000000040000006e00000004000000010000000400"
              "0000016e0000454f4c");
    EXPECT_EQ(h.Take(), (Lines{"1 < 100"}));
    // The connection counts as a user as soon as it is greeted, before it says anything.
    EXPECT_EQ(h.engine->users(), 1);
}

TEST(RelayEngine, RegistersTheCameraAfterItsPassword)
{
    EngineHarness h;
    // A viewer is already connected, so the registration's user count has someone to reach.
    h.Viewer(2);
    h.Take();
    h.Connect(1);
    h.Feed(1, WireBuilder(msgPassword).text(keyPassword, "").wire());
    // The greeting, then 203 once the password is accepted. The camera is not registered yet.
    EXPECT_EQ(h.Take(), (Lines{"1 < 100", "1 < 203"}));
    h.Feed(1, WireBuilder(msgCameraName).text(keyCamera, "CAM 1").wire());
    // The registration reply, the count to the viewer (including the camera), one directory
    // notice, then the log line.
    EXPECT_EQ(h.Take(), (Lines{"1 < 201", "2 < 301 2/500", "directory", "log [CAM 1] Camera added 10.0.0.1"}));
    EXPECT_TRUE(h.engine->cameraPresent());
    // Registering does not start a broadcast; the other tests show that frame 1 does.
    EXPECT_FALSE(h.engine->broadcasting());
    EXPECT_EQ(h.engine->cameraName(), "CAM 1");
    EXPECT_EQ(h.engine->cameraId(), 1);
}

TEST(RelayEngine, ChecksThePasswordExactly)
{
    struct Case {
        const char* configured;
        const char* sent;
        bool accepted;
    };
    // With an empty configured password anything passes. Otherwise the comparison is exact, so a
    // change of case or a trailing space is refused.
    const Case cases[] = {
        {"", "", true},        {"", "ANYTHING", true},       {"SECRET", "SECRET", true}, {"SECRET", "secret", false},
        {"SECRET", "", false}, {"SECRET", "SECRET ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + c.sent);
        // Settings are {MAXUSERS, PASSWORD}.
        EngineHarness h({500, c.configured});
        h.Connect(1);
        h.Take();
        h.Feed(1, WireBuilder(msgPassword).text(keyPassword, c.sent).wire());
        // An accepted password yields only 203. A refused one yields a log line and a close, and
        // no reply.
        if (c.accepted)
            EXPECT_EQ(h.Take(), (Lines{"1 < 203"}));
        else
            EXPECT_EQ(h.Take(), (Lines{"log [INVALID PASSWORD] Camera from 10.0.0.1", "close 1"}));
    }
}

TEST(RelayEngine, RegistersOnlyAConnectionWhosePasswordPassedOnThatConnection)
{
    EngineHarness h({500, "SECRET"});
    h.Connect(1);
    h.Connect(2);
    h.Take();
    // Without any 204.
    h.Feed(2, WireBuilder(msgCameraName).text(keyCamera, "SNEAK").wire());
    // After a 204 that passed on another connection.
    h.Feed(1, WireBuilder(msgPassword).text(keyPassword, "SECRET").wire());
    // The password passed on connection 1 does not authorise connection 2.
    h.Feed(2, WireBuilder(msgCameraName).text(keyCamera, "SNEAK").wire());
    // The only output is the 203 to connection 1; connection 2's attempts produce nothing.
    EXPECT_EQ(h.Take(), (Lines{"1 < 203"}));
    EXPECT_FALSE(h.engine->cameraPresent());
    EXPECT_EQ(h.engine->user(2)->Role, server::roleNone);
    // The connection that passed may register.
    h.Feed(1, WireBuilder(msgCameraName).text(keyCamera, "CAM").wire());
    EXPECT_TRUE(h.engine->cameraPresent());
    EXPECT_EQ(h.engine->cameraId(), 1);
}

TEST(RelayEngine, IgnoresFramesAndDoneFromAnyoneButTheRegisteredCamera)
{
    Broadcast h;
    h.Connect(4);
    h.Take();
    // A live viewer (2) and an unidentified connection (4) each send a frame and a done. None of
    // it is stored, starts a broadcast or produces output.
    for (server::ConnId sender : {2, 4}) {
        h.Frame(sender, 1);
        h.Done(sender);
    }
    EXPECT_EQ(h.Take(), Lines{});
    EXPECT_FALSE(h.engine->broadcasting());
    EXPECT_EQ(h.engine->storedFrames(), 0u);

    // Even once the real camera has started the broadcast, a done from 2 and a frame from 4 change
    // nothing: the broadcast stays on, with one stored frame.
    h.Frame(1, 1);
    h.Take();
    h.Done(2);
    h.Frame(4, 2);
    EXPECT_EQ(h.Take(), Lines{});
    EXPECT_TRUE(h.engine->broadcasting());
    EXPECT_EQ(h.engine->storedFrames(), 1u);
}

TEST(RelayEngine, IgnoresFramesWithoutACamera)
{
    EngineHarness h;
    h.Viewer(2);
    // Connection 1 never registers, so its frame finds no camera.
    h.Connect(1);
    h.Take();
    h.Frame(1, 1);
    EXPECT_EQ(h.Take(), Lines{});
    EXPECT_EQ(h.engine->storedFrames(), 0u);
}

// ---- Viewers and the start of a broadcast -------------------------------------

TEST(RelayEngine, ViewerHelloOutsideABroadcastIsToldToWait)
{
    EngineHarness h;
    h.Camera(1);
    h.Connect(2);
    h.Connect(3); // never introduces itself, yet counts
    h.Take();
    h.Hello(2);
    // The count 3/500 includes the connection that never introduced itself. The wait text comes
    // last because no broadcast is on.
    EXPECT_EQ(h.Take(), (Lines{"2 < 301 3/500", "directory", "log [User] Viewer added 10.0.0.2",
                               "2 < 304 Waiting for broadcast to begin ..."}));
}

TEST(RelayEngine, FramesOneToThreeReachEveryLiveViewerInOrder)
{
    Broadcast h;
    h.Frame(1, 1);
    h.Frame(1, 2);
    h.Frame(1, 3);
    // Frame 1 sets off the start log, then 302, the started text, the frame, 303 and the starting
    // text, each sent to viewer 2 and then viewer 3. Frames 2 and 3 follow as plain frames.
    EXPECT_EQ(h.Take(), (Lines{"log [CAM] Camera broadcast started 10.0.0.1", "2 < 302", "3 < 302", "2 < " + kStarted,
                               "3 < " + kStarted, "2 < 200 #1", "3 < 200 #1", "2 < 303", "3 < 303", "2 < " + kStarting,
                               "3 < " + kStarting, "2 < 200 #2", "3 < 200 #2", "2 < 200 #3", "3 < 200 #3"}));
    EXPECT_TRUE(h.engine->broadcasting());
}

TEST(RelayEngine, RelaysOneEncodingOfAFrameThatIsExactlyTheFreshlyBuiltMessage)
{
    Broadcast h;
    // The data holds a NUL byte and "EOL", so it must be carried by its length and not by a
    // delimiter.
    const std::string data("x\0yEOLz", 7);
    h.Feed(1, WireBuilder(msgFrame)
                  .text(keyMarker, "MARK")
                  .data(keyData, data)
                  .integer(keyNumber, 1)
                  .integer(keyOffset, 4096)
                  .integer(99, 7)
                  .wire());
    std::vector<server::SharedBytes> frames;
    // Picks the frame messages out of everything sent by decoding each buffer.
    for (const auto& [id, bytes] : h.out.sent) {
        if (Decode(*bytes).code == msgFrame)
            frames.push_back(bytes);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frames[1]); // one buffer, shared
    EXPECT_EQ(*frames[0], FrameWire(1, data, 4096, "MARK"));
    // The stored frame keeps the fields that were read, alongside its encoding.
    const server::TFrame* stored = h.engine->frame(1);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Data, data);
    EXPECT_EQ(stored->Offset, 4096);
    EXPECT_EQ(stored->Marker, "MARK");
}

TEST(RelayEngine, AsksForAGapOnceThenAgainAfterTheQuietIntervalUntilItArrives)
{
    Broadcast h;
    for (int n : {1, 2})
        h.Frame(1, n);
    h.Take();
    // Frame 4 after 2 leaves 3 missing. Frame 4 is relayed first, then 3 is asked for at once with
    // one log line.
    h.Frame(1, 4);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #4", "3 < 200 #4", "1 < 205 #3",
                               "log [CAM] Camera missed frame 3, requesting again 10.0.0.1"}));
    h.Frame(1, 5);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #5", "3 < 200 #5"})) << "asked for a moment ago";
    // 3 is still missing after 2000 ms, so the request and its log line repeat.
    h.Advance(2000);
    EXPECT_EQ(h.Take(), (Lines{"1 < 205 #3", "log [CAM] Camera missed frame 3, requesting again 10.0.0.1"}));
    // The late frame 3 is relayed like any other and closes the gap.
    h.Frame(1, 3);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #3", "3 < 200 #3"}));
    h.Frame(1, 6);
    // With no gap left, 5000 ms bring no further request.
    h.Advance(5000);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #6", "3 < 200 #6"}));
}

TEST(RelayEngine, ACameraJoiningMidRecordingIsAskedForTheEarlierFramesUntilItsFrameOne)
{
    Broadcast h;
    // A camera whose first frame is 3 is asked for 1 and 2, with one log line for the range. Frame
    // 3 still reaches the viewers.
    h.Frame(1, 3);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #3", "3 < 200 #3", "1 < 205 #1", "1 < 205 #2",
                               "log [CAM] Camera missed frames 1-2, requesting again 10.0.0.1"}));
    // Without frame 1 the broadcast has not started.
    EXPECT_FALSE(h.engine->broadcasting());
    // Frame 1 starts the broadcast and begins a new store.
    h.Frame(1, 1);
    EXPECT_TRUE(h.engine->broadcasting());
    EXPECT_EQ(h.engine->storedFrames(), 1u); // frame 3 is gone with the old store
    h.Take();
    // Sent again into the new store, frame 3 leaves only 2 missing.
    h.Frame(1, 3);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #3", "3 < 200 #3", "1 < 205 #2",
                               "log [CAM] Camera missed frame 2, requesting again 10.0.0.1"}));
}

TEST(RelayEngine, FramesNumberedNearTheBoundCostAWindowOfRequestsAndOneLine)
{
    Broadcast h;
    h.step = 0; // a flood: all within a moment
    // Numbers from kMaxFrameNumber downward. The first one leaves a gap of almost the whole range
    // below it.
    for (int i = 0; i < 1000; ++i)
        h.Frame(1, server::kMaxFrameNumber - i);
    std::size_t requests = 0;
    std::vector<std::string> logs;
    for (const std::string& line : h.Take()) {
        requests += line.starts_with("1 < 205");
        if (line.starts_with("log "))
            logs.push_back(line);
    }
    // The requests are capped at the gap tracker's window however wide the gap is.
    EXPECT_EQ(requests, proto::GapTracker::kDefaultWindow);
    // One log line names the range that was asked for, starting at frame 1.
    EXPECT_EQ(logs, Lines{"log [CAM] Camera missed frames 1-256, requesting again 10.0.0.1"});
}

TEST(RelayEngine, IgnoresFrameNumbersOutOfRange)
{
    // Zero, negatives down to INT_MIN, one past the bound and INT_MAX are all dropped with no
    // output and nothing stored.
    for (std::int32_t n : {0, -1, -2147483647 - 1, server::kMaxFrameNumber + 1, 2147483647}) {
        SCOPED_TRACE(n);
        Broadcast h;
        h.Frame(1, n);
        EXPECT_EQ(h.Take(), Lines{});
        EXPECT_EQ(h.engine->storedFrames(), 0u);
    }
    Broadcast h;
    h.Frame(1, server::kMaxFrameNumber);
    // The bound itself is accepted. storedFrames then equals kMaxFrameNumber after this one frame,
    // so it counts slots up to the highest number, not frames received.
    EXPECT_EQ(h.engine->storedFrames(), static_cast<std::size_t>(server::kMaxFrameNumber));
}

TEST(RelayEngine, FrameOneDuringABroadcastStartsItOver)
{
    Broadcast h;
    for (int n : {1, 2, 3})
        h.Frame(1, n);
    h.Take();
    // Frame 1 in mid-broadcast repeats the whole start sequence: start log, 302, started text, the
    // frame, 303 and starting text.
    h.Frame(1, 1);
    EXPECT_EQ(h.Take(), (Lines{"log [CAM] Camera broadcast started 10.0.0.1", "2 < 302", "3 < 302", "2 < " + kStarted,
                               "3 < " + kStarted, "2 < 200 #1", "3 < 200 #1", "2 < 303", "3 < 303", "2 < " + kStarting,
                               "3 < " + kStarting}));
    // Frames 2 and 3 went with the old store.
    EXPECT_EQ(h.engine->storedFrames(), 1u);
    // A resend for 2 finds nothing stored, so no reply is sent.
    h.Resend(2, 2);
    EXPECT_EQ(h.Take(), Lines{});
}

// ---- Resend and done ------------------------------------------------------------

TEST(RelayEngine, AnswersAResendOnlyForAStoredFrameAndOnlyToAViewer)
{
    Broadcast h;
    h.Connect(4);
    // Frame 3 never arrives, and 5 is beyond the newest frame.
    for (int n : {1, 2, 4})
        h.Frame(1, n);
    h.Take();
    h.Resend(2, 2);
    ASSERT_EQ(h.out.sent.size(), 1u);
    EXPECT_EQ(h.out.sent[0].second, h.engine->frame(2)->Message); // the stored encoding itself
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #2"}));
    // 3 missing, 5 not yet arrived, 0 and -1 out of range: none of them is answered.
    for (int n : {3, 5, 0, -1})
        h.Resend(2, n);
    h.Resend(4, 1); // not introduced
    h.Resend(1, 1); // the camera
    EXPECT_EQ(h.Take(), Lines{});
}

TEST(RelayEngine, DoneEndsTheBroadcastAndKeepsTheFrames)
{
    Broadcast h;
    h.Frame(1, 1);
    h.Frame(1, 2);
    h.Take();
    h.Done(1);
    // Done goes to every live viewer, in connection order.
    EXPECT_EQ(h.Take(), (Lines{"2 < 304 Broadcast done.", "3 < 304 Broadcast done."}));
    EXPECT_FALSE(h.engine->broadcasting());
    // A second done while no broadcast is on is silent.
    h.Done(1);
    EXPECT_EQ(h.Take(), Lines{});
    // Frames keep arriving and are relayed; the store stays.
    h.Frame(1, 3);
    h.Resend(2, 1);
    // A frame after done is still relayed live, and the old frame 1 is still answered from the
    // store.
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #3", "3 < 200 #3", "2 < 200 #1"}));
    // The next broadcast reaches the same viewers from its start.
    h.Viewer(4);
    h.Take();
    h.Frame(1, 1);
    // Index 1, because the start log comes first. The 302 to viewer 2 shows that the next frame 1
    // restarts the broadcast for viewers present since the last one.
    EXPECT_EQ(h.Take()[1], "2 < 302");
}

// ---- Losing the camera; a second camera -------------------------------------------

TEST(RelayEngine, CameraLossDuringABroadcastTellsTheLiveViewersBeforeTheCount)
{
    Broadcast h;
    h.Frame(1, 1);
    h.Take();
    h.Closed(1);
    // The terminated text goes before the new count, which falls to 2/500 without the camera.
    EXPECT_EQ(h.Take(), (Lines{"2 < 304 Broadcast terminated, camera disconnected ...",
                               "3 < 304 Broadcast terminated, camera disconnected ...", "2 < 301 2/500",
                               "3 < 301 2/500", "directory"}));
    EXPECT_FALSE(h.engine->cameraPresent());
    EXPECT_FALSE(h.engine->broadcasting());
    // The name is cleared along with the camera.
    EXPECT_EQ(h.engine->cameraName(), "");
    // The frames stay until the next camera registers.
    h.Resend(2, 1);
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #1"}));
    h.Camera(4);
    h.Take();
    h.Resend(2, 1);
    EXPECT_EQ(h.Take(), Lines{});
}

TEST(RelayEngine, CameraLossOutsideABroadcastSendsNoText)
{
    Broadcast h;
    h.Closed(1);
    EXPECT_EQ(h.Take(), (Lines{"2 < 301 2/500", "3 < 301 2/500", "directory"}));
    EXPECT_FALSE(h.engine->cameraPresent());
}

TEST(RelayEngine, ASecondCameraReplacesTheFirstWithoutATextToTheViewers)
{
    Broadcast h;
    h.Frame(1, 1);
    h.Frame(1, 2);
    h.Take();
    h.Camera(4, "CAM2");
    // Order: the newcomer's greeting and 203, then the old camera's close, then registration. The
    // count 4/500 still includes connection 1, whose close has not yet been reported.
    EXPECT_EQ(h.Take(), (Lines{"4 < 100", "4 < 203", "close 1", "4 < 201", "2 < 301 4/500", "3 < 301 4/500",
                               "directory", "log [CAM2] Camera added 10.0.0.4"}));
    EXPECT_FALSE(h.engine->broadcasting());
    // Replacing the camera stops the broadcast and empties the store without sending the viewers
    // any text.
    EXPECT_EQ(h.engine->storedFrames(), 0u);
    EXPECT_EQ(h.engine->cameraId(), 4);
    // The old camera's connection goes; nothing it still sends counts.
    h.Frame(1, 1);
    h.Closed(1);
    // Connection 1's close lowers the count to 3 but leaves the new camera in place.
    EXPECT_EQ(h.Take(), (Lines{"2 < 301 3/500", "3 < 301 3/500", "directory"}));
    EXPECT_TRUE(h.engine->cameraPresent());
    h.Frame(4, 1);
    EXPECT_TRUE(h.engine->broadcasting());
}

TEST(RelayEngine, ACameraIntroducingItselfTwiceHasItsOwnConnectionClosed)
{
    Broadcast h;
    // A second registration on the camera's own connection is handled like a replacement:
    // connection 1 is closed and re-added, with a fresh count and log line.
    h.Feed(1, WireBuilder(msgCameraName).text(keyCamera, "CAM").wire());
    EXPECT_EQ(h.Take(),
              (Lines{"close 1", "2 < 301 3/500", "3 < 301 3/500", "directory", "log [CAM] Camera added 10.0.0.1"}));
    h.Closed(1);
    h.Take();
    // When that close arrives, the camera goes with it, because its id is the one that was closed.
    EXPECT_FALSE(h.engine->cameraPresent());
}

// ---- The late joiner ----------------------------------------------------------------

TEST(RelayEngine, CatchesUpALateJoinerOneDrainAtATime)
{
    Broadcast h;
    for (int n : {1, 2, 3})
        h.Frame(1, n);
    h.Take();
    h.Viewer(4);
    // The joiner gets the active text and a 302, then a drain request in place of any frames.
    EXPECT_EQ(h.Take(), (Lines{"4 < 100", "2 < 301 4/500", "3 < 301 4/500", "4 < 301 4/500", "directory",
                               "log [User] Viewer added 10.0.0.4",
                               "4 < 304 Broadcast already active, preparing to stream ...", "4 < 302", "drain 4"}));
    EXPECT_EQ(h.engine->user(4)->Group, server::groupCatchUp);
    // The test performs the drain itself, so the pending request is cleared before reporting it.
    h.out.drainWanted.clear();
    // Each drain sends one progress line and one frame, then asks for the next drain.
    h.engine->Drained(4);
    EXPECT_EQ(h.Take(), (Lines{"4 < 304 Streaming frame 1 of 3...", "4 < 200 #1", "drain 4"}));
    // Live traffic passes it by meanwhile; its own requests are answered.
    h.Frame(1, 4);
    h.Resend(4, 2);
    // Live frame 4 goes only to 2 and 3, while the joiner's own resend for 2 is answered at once.
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #4", "3 < 200 #4", "4 < 200 #2"}));
    h.engine->Drained(4);
    h.engine->Drained(4);
    // The count is taken again after each frame sent, so frame 4 shows from the step after.
    EXPECT_EQ(h.Take(), (Lines{"4 < 304 Streaming frame 2 of 3...", "4 < 200 #2", "drain 4",
                               "4 < 304 Streaming frame 3 of 4...", "4 < 200 #3", "4 < 303", "4 < " + kStarting}));
    // Once 303 and the starting text are sent, the viewer is moved to the live group.
    EXPECT_EQ(h.engine->user(4)->Group, server::groupLive);
    h.Resend(4, 4);
    h.Frame(1, 5);
    // The resend is answered, and from now on the viewer gets live frame 5 with the others.
    EXPECT_EQ(h.Take(), (Lines{"4 < 200 #4", "2 < 200 #5", "3 < 200 #5", "4 < 200 #5"}));
    h.engine->Drained(4); // a late drain does nothing
    EXPECT_EQ(h.Take(), Lines{});
}

TEST(RelayEngine, CatchUpPassesOverFramesThatHaveNotArrived)
{
    Broadcast h;
    for (int n : {1, 3})
        h.Frame(1, n);
    h.Viewer(4);
    h.Take();
    // Frame 2 is missing: its step sends only the progress line, and the catch-up still asks for
    // the next drain.
    h.DrainAll(4);
    EXPECT_EQ(h.Take(),
              (Lines{"4 < 304 Streaming frame 1 of 3...", "4 < 200 #1", "drain 4", "4 < 304 Streaming frame 2 of 3...",
                     "drain 4", "4 < 304 Streaming frame 3 of 3...", "4 < 200 #3", "4 < 303", "4 < " + kStarting}));
}

TEST(RelayEngine, ABroadcastThatEndsOrHasEndedIsCaughtUpWholeThenStartedAndEnded)
{
    // One joins during the broadcast and it ends under its catch-up; one
    // joins after the end. Both get every frame, the game start and the end.
    Broadcast h;
    for (int n : {1, 2, 3})
        h.Frame(1, n);
    h.Viewer(4);
    // One drain sends frame 1. Done then arrives during the catch-up.
    h.engine->Drained(4);
    h.Done(1);
    h.Take();
    h.DrainAll(4);
    // The done text comes after the last caught-up frame and the starting text, not in the middle
    // of them.
    EXPECT_EQ(h.Take(), (Lines{"4 < 304 Streaming frame 2 of 3...", "4 < 200 #2", "drain 4",
                               "4 < 304 Streaming frame 3 of 3...", "4 < 200 #3", "4 < 303", "4 < " + kStarting,
                               "4 < 304 Broadcast done."}));
    EXPECT_EQ(h.engine->user(4)->Group, server::groupLive);

    // A viewer joining after the end gets the whole store, then the done text last.
    h.Viewer(5);
    h.DrainAll(5);
    const Lines late = h.Take();
    for (const std::string& line : {"5 < 302", "5 < 200 #1", "5 < 200 #2", "5 < 200 #3", "5 < 303"})
        EXPECT_TRUE(Has(late, line)) << line;
    EXPECT_EQ(late.back(), "5 < 304 Broadcast done.");

    // The next broadcast finds both live, as every viewer.
    h.Frame(1, 1);
    const Lines lines = h.Take();
    for (const std::string& line : {"4 < 302", "4 < 200 #1", "4 < 303", "5 < 302", "5 < 303"})
        EXPECT_TRUE(Has(lines, line)) << line;
}

TEST(RelayEngine, AHelloRepeatedChangesNothing)
{
    Broadcast h;
    for (int n : {1, 2})
        h.Frame(1, n);
    h.Viewer(4);
    h.Take();
    // A second hello from a viewer already catching up produces no line.
    h.Viewer(4);
    EXPECT_EQ(h.Take(), Lines{}) << "no second catch-up, no second line";
    h.DrainAll(4);
    const Lines lines = h.Take();
    // Only one catch-up ran, so 303 appears once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "4 < 303"), 1);
}

TEST(RelayEngine, AViewerWhoseBroadcastStartedOverIsCaughtUpOnTheNewOneFromItsStart)
{
    Broadcast h;
    for (int n : {1, 2, 3})
        h.Frame(1, n);
    h.Viewer(4);
    // One drain sends frame 1 of the first recording.
    h.engine->Drained(4);
    // The camera starts a new recording and gets ahead of the catch-up.
    for (int n : {1, 2, 3})
        h.Frame(1, n);
    h.Take();
    // The pending step is still sent, then the catch-up notices the new broadcast and starts over
    // with the active text and a fresh 302.
    h.engine->Drained(4);
    EXPECT_EQ(h.Take(), (Lines{"4 < 304 Streaming frame 2 of 3...", "4 < 200 #2",
                               "4 < 304 Broadcast already active, preparing to stream ...", "4 < 302", "drain 4"}));
    h.DrainAll(4);
    // The new broadcast is caught up from its frame 1.
    EXPECT_EQ(h.Take(), (Lines{"4 < 304 Streaming frame 1 of 3...", "4 < 200 #1", "drain 4",
                               "4 < 304 Streaming frame 2 of 3...", "4 < 200 #2", "drain 4",
                               "4 < 304 Streaming frame 3 of 3...", "4 < 200 #3", "4 < 303", "4 < " + kStarting}));
}

TEST(RelayEngine, ACatchUpStopsWhenTheStoreShrinksBelowTheFrameJustSent)
{
    Broadcast h;
    for (int n : {1, 2, 3})
        h.Frame(1, n);
    h.Viewer(4);
    h.engine->Drained(4);
    // Two drains send frames 1 and 2.
    h.engine->Drained(4);
    h.Frame(1, 1); // the store holds one frame now
    h.Take();
    // Step 3 finds no frame 3 in the store, so only its progress line is sent before the catch-up
    // restarts.
    h.engine->Drained(4);
    EXPECT_EQ(h.Take(), (Lines{"4 < 304 Streaming frame 3 of 3...",
                               "4 < 304 Broadcast already active, preparing to stream ...", "4 < 302", "drain 4"}));
}

TEST(RelayEngine, AViewerThatLeavesDuringItsCatchUpIsSentNothingMore)
{
    Broadcast h;
    for (int n : {1, 2})
        h.Frame(1, n);
    h.Viewer(4);
    h.engine->Drained(4);
    h.Closed(4);
    h.Take();
    // A drain after the close sends nothing.
    h.engine->Drained(4);
    EXPECT_EQ(h.Take(), Lines{});
    // Its id, reused, starts afresh.
    h.Connect(4);
    // The reused id is a new connection that is not catching up, so a drain brings only its
    // greeting.
    h.engine->Drained(4);
    EXPECT_EQ(h.Take(), (Lines{"4 < 100"}));
}

// ---- The connection table ---------------------------------------------------------------

TEST(RelayEngine, RefusesConnectionsAtMaxUsersAndAcceptsAgainAfterAClose)
{
    // MAXUSERS 2: the camera and one viewer fill it.
    EngineHarness h({2, ""});
    h.Camera(1);
    h.Viewer(2);
    // A connection request is refused while full, whether or not the harness assigns an id.
    EXPECT_FALSE(h.engine->ConnectionRequested("10.0.0.9"));
    EXPECT_FALSE(h.Connect(3));
    EXPECT_EQ(h.engine->users(), 2);
    h.Take();
    h.Closed(2);
    EXPECT_EQ(h.Take(), (Lines{"directory"})); // no viewer is left to count
    // A close frees the slot for the next connection.
    EXPECT_TRUE(h.Connect(2));
    EXPECT_EQ(h.engine->users(), 2);
}

TEST(RelayEngine, ExtendsTheTableForAHigherIdAndSkipsTheUnusedEntries)
{
    EngineHarness h;
    h.Viewer(1);
    h.Viewer(2);
    // Id 7 extends the table past 2. Entries 3 to 6 exist but are inactive.
    h.Viewer(7);
    EXPECT_EQ(h.engine->highestId(), 7);
    for (server::ConnId id = 3; id <= 6; ++id)
        EXPECT_FALSE(h.engine->user(id)->Active);
    h.Take();
    h.Closed(1);
    // The count reaches only the active entries 2 and 7, and counts 2.
    EXPECT_EQ(h.Take(), (Lines{"2 < 301 2/500", "7 < 301 2/500", "directory"}));

    // Ids are not limited to 16 bits: a MAXUSERS above 65535 works.
    EngineHarness big({100000, ""});
    big.Viewer(70000);
    EXPECT_EQ(big.Take().back(), "70000 < 304 Waiting for broadcast to begin ...");
}

TEST(RelayEngine, DropsDataAfterACloseAndStartsAReusedIdWithAnEmptyBuffer)
{
    EngineHarness h;
    h.Viewer(2);
    h.Connect(1);
    const Bytes hello = WireBuilder(msgViewerHello).text(keyUser, "User").wire();
    // The first ten bytes of a hello wait in the connection's buffer.
    h.Feed(1, hello.substr(0, 10));
    h.Closed(1);
    // Data after the close is dropped.
    h.Feed(1, hello.substr(10));
    h.Take();
    h.Connect(1);
    // Had the reused id kept the old ten bytes, this hello would have been read wrongly. The
    // transcript shows it read whole.
    h.Feed(1, hello);
    EXPECT_EQ(h.Take(), (Lines{"1 < 100", "1 < 301 2/500", "2 < 301 2/500", "directory",
                               "log [User] Viewer added 10.0.0.1", "1 < 304 Waiting for broadcast to begin ..."}));
}

TEST(RelayEngine, EveryUserCountCountsEveryOpenConnection)
{
    EngineHarness h;
    h.Camera(1);
    h.Viewer(2);
    h.Take();
    h.Viewer(3);
    const Lines lines = h.Take();
    // The camera and both viewers count: 3/500.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2 < 301 3/500"), lines.end());
}

TEST(RelayEngine, ClosesAViewerThatOverrunsItsMessageLimitButNotTheCamera)
{
    Broadcast h;
    // One byte over kPeerMessageLimit with no message end yet.
    const std::string big(kPeerMessageLimit + 1, 'a');
    h.Feed(2, big);
    EXPECT_EQ(h.Take(), (Lines{"log A message over 64 KiB unfinished, closed 10.0.0.2", "close 2"}));
    // The close is given the Protocol reason.
    EXPECT_EQ(h.out.closeReasons[2], server::CloseLabel::Protocol);
    // The registered camera may send frames up to the stream limit.
    const std::string data(std::size_t{1} << 20, 'b');
    h.Feed(1, FrameWire(1, data));
    EXPECT_TRUE(h.engine->broadcasting());
    EXPECT_EQ(h.engine->frame(1)->Data.size(), data.size());
}

TEST(RelayEngine, DropsAMessageThatFailsItsChecksumAndHandlesTheNext)
{
    EngineHarness h;
    h.Connect(2);
    h.Take();
    Bytes bad = WireBuilder(msgViewerHello).text(keyUser, "User").wire();
    // One bit flipped inside the encoded hello, so its checksum fails.
    bad[12] ^= 1;
    h.Feed(2, bad);
    // Dropped silently, with no close.
    EXPECT_EQ(h.Take(), Lines{});
    h.Hello(2);
    EXPECT_EQ(h.Take().back(), "2 < 304 Waiting for broadcast to begin ...");
}

TEST(RelayEngine, TheSameTranscriptAtEveryChunkSize)
{
    // A camera's whole conversation, one frame holding "EOL" in its data.
    const Bytes stream = WireBuilder(msgPassword).text(keyPassword, "").wire() +
                         WireBuilder(msgCameraName).text(keyCamera, "CAM").wire() + FrameWire(1, "aEOLb") +
                         FrameWire(2, std::string(3000, 'q')) + WireBuilder(msgDone).wire();
    Lines reference;
    // Every chunk size from 1 to 64, then every 97th, up to the whole stream in one piece.
    for (std::size_t chunk = 1; chunk <= stream.size(); chunk += (chunk < 64 ? 1 : 97)) {
        SCOPED_TRACE(chunk);
        EngineHarness h;
        h.Viewer(2);
        h.Connect(1);
        h.Take();
        // The whole conversation within the camera's 10 s to register, however
        // many pieces it comes in; the user count falls due at the end.
        h.step = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            h.Feed(1, stream.substr(at, chunk));
        // Long enough for the coalesced user count to fall due before taking the lines.
        h.Advance(server::kUsersIntervalMs);
        const Lines lines = h.Take();
        // The first run fixes the reference and checks it against the exact transcript; every
        // other chunk size must reproduce it.
        if (reference.empty()) {
            reference = lines;
            EXPECT_EQ(reference,
                      (Lines{"1 < 203", "1 < 201", "2 < 301 2/500", "directory", "log [CAM] Camera added 10.0.0.1",
                             "log [CAM] Camera broadcast started 10.0.0.1", "2 < 302", "2 < " + kStarted, "2 < 200 #1",
                             "2 < 303", "2 < " + kStarting, "2 < 200 #2", "2 < 304 Broadcast done."}));
        }
        EXPECT_EQ(lines, reference);
    }
}

// ---- Directory notices and the end --------------------------------------------------------

TEST(RelayEngine, TellsTheDirectoryExactlyAtRegistrationsClosesAndTheEnd)
{
    EngineHarness h;
    // Counts the directory lines among those taken, clearing them for the next check.
    auto notices = [&h] {
        int count = 0;
        for (const std::string& line : h.Take())
            count += line.starts_with("directory") ? 1 : 0;
        return count;
    };
    h.Connect(1);
    h.Feed(1, WireBuilder(msgPassword).text(keyPassword, "").wire());
    // A password alone sends no notice; registering the camera does.
    EXPECT_EQ(notices(), 0);
    h.Feed(1, WireBuilder(msgCameraName).text(keyCamera, "CAM").wire());
    EXPECT_EQ(notices(), 1);
    h.Connect(2);
    // A connection that has not identified itself sends no notice; its hello does.
    EXPECT_EQ(notices(), 0);
    h.Hello(2);
    EXPECT_EQ(notices(), 1);
    h.Frame(1, 1);
    h.Frame(1, 3);
    h.Resend(2, 1);
    h.Done(1);
    // Frames, a gap request, a resend and done send no notice.
    EXPECT_EQ(notices(), 0);
    h.Connect(3);
    h.Closed(3);
    // Closing even an unidentified connection sends one.
    EXPECT_EQ(notices(), 1);
    h.engine->Shutdown();
    // Shutdown deletes the directory entry and empties the store.
    EXPECT_EQ(h.Take(), (Lines{"directory delete"}));
    EXPECT_EQ(h.engine->storedFrames(), 0u);
}

// ---- Hostile and careless peers ---------------------------------------------------------

TEST(RelayEngine, ClosesAConnectionThatHasNotSaidWhatItIsWithinTenSeconds)
{
    // Only a viewer's hello or a camera's registration says what a connection
    // is; a password alone (which an empty PASSWORD lets anyone pass) does not.
    for (const std::string password : {"", "PW"}) {
        SCOPED_TRACE(password);
        // Six slots, so six connections fill the relay.
        EngineHarness h({6, password});
        h.step = 0;
        for (server::ConnId id = 1; id <= 6; ++id)
            h.Connect(id);
        // One second passes before any of them speaks.
        h.Advance(1000);
        h.Hello(2);                                                             // a viewer
        h.Feed(3, WireBuilder(msgPassword).text(keyPassword, password).wire()); // passes, never registers
        h.Feed(4, WireBuilder(msgResend).integer(keyNumber, 1).wire());         // says something, not what it is
        h.Feed(6, WireBuilder(msgPassword).text(keyPassword, password).wire()); // a camera
        h.Feed(6, WireBuilder(msgCameraName).text(keyCamera, "CAM").wire());
        ASSERT_TRUE(h.engine->cameraPresent());
        // The unidentified connections still hold their slots.
        EXPECT_FALSE(h.engine->ConnectionRequested("10.0.0.7")) << "every slot is taken";
        h.Take();
        // 9999 ms after the connects, nothing is closed. Only the coalesced count goes out.
        h.Advance(8999);
        EXPECT_EQ(h.Take(), Lines{"2 < 301 6/6"}); // the camera's arrival, coalesced
        // At 10000 ms the connections that never identified themselves (1, 3, 4 and 5) are closed,
        // while 2 and 6 stay.
        h.Advance(1);
        // Told once for the four: a crowd of idle sockets is one line, not one each.
        EXPECT_EQ(h.Take(), (Lines{"log No hello within 10 seconds, closed 10.0.0.1", "close 1", "close 3", "close 4",
                                   "close 5"}));
        EXPECT_EQ(h.out.closeReasons[3], std::nullopt) << "a refusal, not among the closes";
        for (server::ConnId id : {1, 3, 4, 5})
            h.Closed(id);
        EXPECT_TRUE(h.engine->ConnectionRequested("10.0.0.7"));
        EXPECT_TRUE(h.engine->cameraPresent());
        // A reused id gets a deadline of its own, not the old one's.
        h.Connect(1);
        h.Advance(9000);
        // The reused id's deadline runs from its own connect, so it is still open 9000 ms later.
        EXPECT_EQ(h.engine->user(1)->Open, true);
        h.Take();
        h.Advance(1000);
        // Ten seconds after the last line, this close is logged at once. "4 times" is the three
        // held from before plus this one.
        EXPECT_EQ(h.Take(), (Lines{"log No hello within 10 seconds, closed 10.0.0.1 (4 times since the last such line)",
                                   "close 1"}));
        const auto& refusals = h.engine->metrics().refusals;
        // The counter holds all five, whatever the log said.
        EXPECT_EQ(refusals[server::RelayMetrics::At(server::RefusalLabel::Deadline)].value(), 5u);
    }
}

TEST(RelayEngine, MaxPerAddressCapsOneAddressAndZeroMeansNoCap)
{
    EngineHarness capped({500, "", 2});
    EXPECT_TRUE(capped.ConnectFrom(1, "192.0.2.1"));
    EXPECT_TRUE(capped.ConnectFrom(2, "192.0.2.1"));
    // The third connection from one address is refused under MAXPERADDRESS 2. Another address is
    // still accepted, and a close frees a slot.
    EXPECT_FALSE(capped.ConnectFrom(3, "192.0.2.1"));
    EXPECT_TRUE(capped.ConnectFrom(3, "192.0.2.2"));
    capped.Closed(1);
    EXPECT_TRUE(capped.ConnectFrom(1, "192.0.2.1"));

    // A cap of 0 means no cap: fifty connections from one address are all accepted.
    EngineHarness open({500, "", 0});
    for (server::ConnId id = 1; id <= 50; ++id)
        EXPECT_TRUE(open.ConnectFrom(id, "192.0.2.1"));
}

TEST(RelayEngine, UserCountsAreCoalescedTheJoinerHearsAtOnceAndTheLastCountIsCurrent)
{
    EngineHarness h;
    h.Viewer(1);
    // The last count is now older than the interval, so the next join is counted to everyone at
    // once.
    h.Advance(1000);
    h.Take();
    h.step = 0;
    for (server::ConnId id = 2; id <= 4; ++id)
        h.Viewer(id);
    // Viewer 2 came a while after the last count: everyone hears it. Viewers 3
    // and 4 come within the interval: each hears the count at once, the others later.
    Lines counts;
    for (const std::string& line : h.Take())
        if (line.find("< 301") != std::string::npos)
            counts.push_back(line);
    EXPECT_EQ(counts, (Lines{"1 < 301 2/500", "2 < 301 2/500", "3 < 301 3/500", "4 < 301 4/500"}));
    // Viewers 1 to 4 have not yet heard 4/500. It goes out at 250 ms, not at 249 ms, and carries
    // the current figure.
    h.Advance(249);
    EXPECT_EQ(h.Take(), Lines{});
    h.Advance(1);
    EXPECT_EQ(h.Take(), (Lines{"1 < 301 4/500", "2 < 301 4/500", "3 < 301 4/500", "4 < 301 4/500"}));
    // No change since the last count, so nothing is sent.
    h.Advance(1000);
    EXPECT_EQ(h.Take(), Lines{}) << "nothing changed";

    // With many connections the counts come less often.
    EXPECT_EQ(server::UsersInterval(1000), server::kUsersIntervalMs);
    EXPECT_EQ(server::UsersInterval(10000), 1500);
}

TEST(RelayEngine, ACameraThatTurnsViewerIsNoLongerTheCamera)
{
    Broadcast h;
    h.Frame(1, 1);
    h.Take();
    // A viewer hello from the camera ends its broadcast and removes it as the camera.
    h.Hello(1);
    const Lines lines = h.Take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2 < 304 Broadcast terminated, camera disconnected ..."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "log [CAM] Camera removed 10.0.0.1"), lines.end());
    EXPECT_FALSE(h.engine->cameraPresent());
    // Camera id 0 means there is no camera.
    EXPECT_EQ(h.engine->cameraId(), 0);
    // Frames from it count no more, and the next camera registers without
    // closing whoever has its id.
    h.Frame(1, 2);
    EXPECT_EQ(h.engine->storedFrames(), 1u);
    h.Camera(4, "NEXT");
    EXPECT_EQ(h.engine->cameraId(), 4);
    // The new camera does not close connection 1, which is now a viewer.
    for (const std::string& line : h.Take())
        EXPECT_NE(line, "close 1");
}

TEST(RelayEngine, TheQueueCapIsEightMiBOrTwiceTheLastBurstOfFramesForHalfAMinute)
{
    Broadcast h;
    // Before any frame, the cap is the minimum.
    EXPECT_EQ(h.engine->queueCap(), server::kMinQueueCap);
    h.Frame(1, 1);
    EXPECT_EQ(h.engine->queueCap(), server::kMinQueueCap);
    // A backlog arriving at once: the cap makes room for it, and keeps it while
    // the viewers take it in, although the camera has gone quiet.
    h.step = 0;
    for (std::int32_t n = 2; n <= 6; ++n)
        h.Feed(1, orv::test::FrameWire(n, std::string(2 << 20, 'x')));
    const std::size_t burst = h.engine->queueCap();
    // The cap exceeds twice the burst, 20 MiB.
    EXPECT_GT(burst, 2 * 5 * (std::size_t{2} << 20));
    // It is still held after the window has passed, while the camera is quiet.
    h.Advance(server::kQueueCapWindowMs);
    EXPECT_EQ(h.engine->queueCap(), burst);
    // A smaller burst later does not lower it.
    h.Feed(1, orv::test::FrameWire(7, std::string(2 << 20, 'x')));
    EXPECT_EQ(h.engine->queueCap(), burst);
    // The raised cap lasts until kQueueCapHoldMs since the burst: at one millisecond short it
    // still holds, and at the mark it falls to the minimum.
    h.Advance(server::kQueueCapHoldMs - server::kQueueCapWindowMs - 1);
    EXPECT_EQ(h.engine->queueCap(), burst);
    // Then it follows the last few seconds again.
    h.Advance(1);
    EXPECT_EQ(h.engine->queueCap(), server::kMinQueueCap);
}

// ---- Slow and broken links ----------------------------------------------------------------

namespace {

// A frame whose keyBroadcast text names the recording it belongs to.
proto::Bytes TokenFrame(std::int32_t n, std::string_view token)
{
    return WireBuilder(proto::msgFrame)
        .integer(proto::keyNumber, n)
        .integer(proto::keyOffset, 0)
        .text(proto::keyMarker, "m")
        .data(proto::keyData, "zz")
        .text(proto::keyBroadcast, token)
        .wire();
}

// A camera on 1 that names its recording "rec-A", live viewers on 2 and 3.
struct NamedBroadcast : EngineHarness {
    NamedBroadcast()
    {
        Connect(1);
        Feed(1, WireBuilder(proto::msgPassword).text(proto::keyPassword, "").wire());
        // The camera names its recording "rec-A" when it registers.
        Feed(1, WireBuilder(proto::msgCameraName).text(proto::keyCamera, "CAM").text(proto::keyBroadcast, "rec-A").wire());
        Viewer(2);
        Viewer(3);
        Take();
    }
    // A new connection that registers as the camera, naming a recording.
    void Reregister(server::ConnId id, std::string_view token)
    {
        Connect(id);
        Feed(id, WireBuilder(proto::msgPassword).text(proto::keyPassword, "").wire());
        Feed(id, WireBuilder(proto::msgCameraName).text(proto::keyCamera, "CAM").text(proto::keyBroadcast, token).wire());
    }
    // A viewer hello naming the recording it holds and, in keyHeld, the highest frame it has.
    void ResumeHello(server::ConnId id, std::string_view holds, std::int32_t held)
    {
        Connect(id);
        Feed(id, WireBuilder(proto::msgViewerHello)
                     .text(proto::keyUser, "User")
                     .text(proto::keyBroadcast, holds)
                     .integer(proto::keyHeld, held)
                     .wire());
    }
};

// Finds the first 302 sent to a connection and returns its broadcast name. "(none)" and "(no 302)"
// keep a missing key and a missing message apart in failures.
std::string PreparedId(const orv::test::Recorder& out, server::ConnId id)
{
    for (const auto& [to, bytes] : out.sent) {
        const auto d = Decode(*bytes);
        if (to == id && d.code == proto::msgPrepare)
            return d.keys.count(proto::keyBroadcast) ? d.text(proto::keyBroadcast) : "(none)";
    }
    return "(no 302)";
}

} // namespace

TEST(RelayEngine, TheBroadcastIsNamedInEvery302ByItsCameraOrElseByTheRelay)
{
    NamedBroadcast named;
    // The named camera's frame 1 starts the broadcast under the name it gave.
    named.Feed(1, TokenFrame(1, "rec-A"));
    EXPECT_EQ(PreparedId(named.out, 2), "rec-A");
    named.Take();
    named.Viewer(4); // a late joiner hears the same name
    EXPECT_EQ(PreparedId(named.out, 4), "rec-A");

    server::RelaySettings settings;
    settings.instance = "r7";
    EngineHarness plain(settings);
    plain.Camera(1);
    plain.Viewer(2);
    plain.Take();
    plain.Frame(1, 1);
    // With no name from the camera, the relay names the broadcast from its instance setting.
    EXPECT_EQ(PreparedId(plain.out, 2), "r7-0");
}

TEST(RelayEngine, KeepAlivesGoOutEverySecondWithoutAFrameWhileACameraIsOn)
{
    EngineHarness h;
    h.Viewer(2);
    h.Advance(5000);
    EXPECT_EQ(h.out.keepAlives[2], 1) << "one at its hello, then none without a camera";
    h.Camera(1);
    h.Frame(1, 1);
    h.out.keepAlives.clear();
    // A frame every second: the viewers need nothing else; the camera hears us.
    for (int n = 2; n <= 6; ++n) {
        h.Advance(750);
        h.Frame(1, n);
    }
    EXPECT_EQ(h.out.keepAlives[2], 0);
    EXPECT_GE(h.out.keepAlives[1], 4);
    // A quiet match: every viewer hears one each second.
    h.out.keepAlives.clear();
    // 5000 ms with no frame gives each viewer three to five keep-alives.
    for (int tick = 0; tick < 50; ++tick)
        h.Advance(100);
    EXPECT_GE(h.out.keepAlives[2], 3);
    EXPECT_LE(h.out.keepAlives[2], 5);
}

TEST(RelayEngine, AViewerBackAfterALostLinkIsCaughtUpFromWhereItsFileEnds)
{
    struct Case {
        const char* name;
        const char* holds;
        std::int32_t held;
        Lines expected; // after the hello's count, directory and log lines
    };
    const std::string active = "4 < 304 Broadcast already active, preparing to stream ...";
    // Same recording with frame 2 held: from frame 3, and no 302 because the file is kept.
    // Everything held: straight to 303. Another recording: a 302 and every frame.
    const std::vector<Case> cases = {
        {"resumes after frame 2", "rec-A", 2,
         {active, "4 < 304 Streaming frame 3 of 4...", "4 < 200 #3", "4 < 304 Streaming frame 4 of 4...", "4 < 200 #4",
          "4 < 303", "4 < " + kStarting}},
        {"holds everything", "rec-A", 4, {active, "4 < 303", "4 < " + kStarting}},
        {"another broadcast", "rec-B", 2,
         {active, "4 < 302", "4 < 304 Streaming frame 1 of 4...", "4 < 200 #1", "4 < 304 Streaming frame 2 of 4...",
          "4 < 200 #2", "4 < 304 Streaming frame 3 of 4...", "4 < 200 #3", "4 < 304 Streaming frame 4 of 4...",
          "4 < 200 #4", "4 < 303", "4 < " + kStarting}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NamedBroadcast h;
        h.Feed(1, TokenFrame(1, "rec-A"));
        for (int n = 2; n <= 4; ++n)
            h.Frame(1, n);
        h.Take();
        h.ResumeHello(4, c.holds, c.held);
        h.DrainAll(4);
        Lines lines = h.Take();
        // Drops the counts, drains, log lines, directory and greeting so that only the catch-up
        // lines are compared.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) {
                                       return l.find(" < 301 ") != std::string::npos || l.rfind("drain", 0) == 0 ||
                                              l.rfind("log", 0) == 0 || l == "directory" || l == "4 < 100";
                                   }),
                    lines.end());
        EXPECT_EQ(lines, c.expected);
    }
}

TEST(RelayEngine, ALiveViewerThatFallsBehindIsCaughtUpInPlaceAndIsLiveAgain)
{
    Broadcast h;
    h.Frame(1, 1);
    h.Frame(1, 2);
    h.Take();
    // Viewer 3's queue is long when frame 3 comes: it gets no more live frames.
    h.out.queued[3] = server::kBehindBytes + 1;
    h.Frame(1, 3);
    // Frame 3 goes only to viewer 2; viewer 3 is asked to drain instead.
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #3", "drain 3"}));
    EXPECT_EQ(h.engine->user(3)->Group, server::groupCatchUp);
    h.Frame(1, 4); // passes it by
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #4"}));
    // The queue is emptied, so the drains that follow find viewer 3 keeping up.
    h.out.queued[3] = 0;
    h.DrainAll(3);
    // To the newest frame, a frame per drain, and live again without a second 303.
    EXPECT_EQ(h.Take(), (Lines{"3 < 304 Streaming frame 3 of 4...", "3 < 200 #3", "drain 3",
                               "3 < 304 Streaming frame 4 of 4...", "3 < 200 #4", "drain 3", "3 < " + kStarting}));
    EXPECT_EQ(h.engine->user(3)->Group, server::groupLive);
    h.Frame(1, 5);
    // Live again, viewer 3 gets frame 5 with the others.
    EXPECT_EQ(h.Take(), (Lines{"2 < 200 #5", "3 < 200 #5"}));
}

TEST(RelayEngine, ACameraBackWithTheSameRecordingContinuesTheBroadcast)
{
    NamedBroadcast h;
    h.Feed(1, TokenFrame(1, "rec-A"));
    h.Frame(1, 2);
    h.Frame(1, 3);
    // The camera's link dies unnoticed; it comes back on a new connection.
    h.Closed(1);
    h.Viewer(4); // came while the camera was away: gets what there is
    Lines lines = h.Take();
    EXPECT_TRUE(Has(lines, "4 < 302"));
    h.DrainAll(4);
    lines = h.Take();
    EXPECT_TRUE(Has(lines, "4 < 303"));
    // The joiner's catch-up ends with the terminated text, because the camera is gone.
    EXPECT_EQ(lines.back(), "4 < 304 " + std::string(proto::statusTerminated));
    // A new connection registering the same recording resumes the broadcast.
    h.Reregister(5, "rec-A");
    lines = h.Take();
    EXPECT_TRUE(Has(lines, "log [CAM] Camera resumed its broadcast 10.0.0.5"));
    EXPECT_FALSE(Has(lines, "2 < 302")) << "the live viewers keep their files";
    EXPECT_FALSE(Has(lines, "4 < 302"));
    EXPECT_TRUE(Has(lines, "2 < " + kStarting));
    EXPECT_TRUE(Has(lines, "4 < " + kStarting));
    // The three frames are kept.
    EXPECT_EQ(h.engine->storedFrames(), 3u);
    EXPECT_TRUE(h.engine->broadcasting());
    // Its next frame goes on as before; frame 1 sent again is no new start.
    h.Frame(5, 4);
    // Frame 1 sent again on the resumed broadcast is stored but does not restart it: no 302 and no
    // 303.
    h.Feed(5, TokenFrame(1, "rec-A"));
    lines = h.Take();
    EXPECT_TRUE(Has(lines, "2 < 200 #4"));
    EXPECT_TRUE(Has(lines, "4 < 200 #4"));
    EXPECT_FALSE(Has(lines, "2 < 302"));
    EXPECT_FALSE(Has(lines, "2 < 303"));
    EXPECT_EQ(h.engine->storedFrames(), 4u);

    // Another recording is a new broadcast, as always.
    h.Reregister(6, "rec-B");
    // A different recording empties the store and stops the broadcast.
    EXPECT_EQ(h.engine->storedFrames(), 0u);
    EXPECT_FALSE(h.engine->broadcasting());
}
