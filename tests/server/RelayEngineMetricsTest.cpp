// What the engine counts, on its own clock: every gauge kept exact as
// connections come, change and go, and each counter moved by the event it
// counts.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "EngineHarness.h"

using namespace orv;
using namespace orv::proto;
using orv::test::EngineHarness;
using orv::test::FrameWire;
using orv::test::WireBuilder;
using server::RelayMetrics;
using Lines = std::vector<std::string>;

namespace {

// unidentified, camera, viewer live, viewer catching up, viewer replay
using Roles = std::array<double, 5>;

// Copies the five per-role connection gauges in the order the Roles alias lists them, so that a
// step's expected array can be compared with one operator==.
Roles RolesOf(const EngineHarness& h)
{
    const auto& c = h.engine->metrics().connections;
    return {c[0].value(), c[1].value(), c[2].value(), c[3].value(), c[4].value()};
}

// Keeps only the lines that begin with "log ". The refusal cases can then compare logged lines
// without the replies and closes that share the same transcript.
Lines LogLines(const Lines& lines)
{
    Lines out;
    for (const std::string& l : lines) {
        if (l.starts_with("log "))
            out.push_back(l);
    }
    return out;
}

// Looks up one counter of a labelled family at the index RelayMetrics::At gives for the label. The
// auto parameter lets the same helper take both RefusalLabel and DropLabel values.
std::uint64_t Count(const metrics::Family<metrics::Counter>& f, auto label)
{
    return f[RelayMetrics::At(label)].value();
}

// A checked message whose fields run past its end: it passes the checksum
// and cannot be read.
Bytes Malformed()
{
    // Built by hand instead of with WireBuilder, so that the text field can declare more bytes
    // than actually follow it.
    MsgStream m = MsgNew();
    MsgAddInt(m, msgViewerHello);
    MsgAddInt(m, keyUser);
    m.data += std::string("\x40\x00\x00\x00", 4) + "ab"; // a text of 64 bytes, 2 of them there
    // The checksum is computed over the body after the short text was appended, so the message
    // passes the checksum. Reading its fields is what fails, and that is what keeps this case out
    // of the Checksum count and in the Malformed one.
    return EncodeSendMsgTo(m);
}

} // namespace

// A scripted run on one harness. After every step, the five role gauges must match exactly, their
// sum must equal the users gauge, and that gauge must equal the engine's own count.
TEST(RelayEngineMetrics, ConnectionsByRoleFollowEveryChangeAndAddUpToTheUsers)
{
    EngineHarness h;
    // Each step has a description printed on failure, an action applied to the shared harness, and
    // the gauges expected afterwards. The steps build on one another, so their order matters.
    struct Step {
        const char* what;
        std::function<void(EngineHarness&)> act;
        Roles expected;
    };
    const std::vector<Step> steps = {
        {"three connect", [](EngineHarness& h) { h.Connect(1), h.Connect(2), h.Connect(3); }, {3, 0, 0, 0, 0}},
        {"1 registers as the camera",
         [](EngineHarness& h) {
             // Under the default settings an empty password is accepted, so the camera name that
             // follows registers connection 1.
             h.Feed(1, WireBuilder(msgPassword).text(keyPassword, "").wire());
             // Registration moves connection 1 from the unidentified gauge to the camera gauge:
             // {3,0,0,0,0} becomes {2,1,0,0,0}.
             h.Feed(1, WireBuilder(msgCameraName).text(keyCamera, "CAM").wire());
         },
         {2, 1, 0, 0, 0}},
        {"2 says hello and waits", [](EngineHarness& h) { h.Hello(2); }, {1, 1, 1, 0, 0}},
        {"the broadcast starts", [](EngineHarness& h) { h.Frame(1, 1), h.Frame(1, 2); }, {1, 1, 1, 0, 0}},
        {"3 joins late", [](EngineHarness& h) { h.Hello(3); }, {0, 1, 1, 1, 0}},
        {"3 is caught up", [](EngineHarness& h) { h.DrainAll(3); }, {0, 1, 2, 0, 0}},
        {"2 falls behind",
         [](EngineHarness& h) {
             // Viewer 2's queue is made to look longer than kBehindBytes only while frame 3 is
             // handled, which moves it from live to catching up. The queue is reset right after,
             // so the later drain does not find it still behind.
             h.out.queued[2] = server::kBehindBytes + 1;
             // Frame 3 is when the queue check happens: {0,1,2,0,0} becomes {0,1,1,1,0}.
             h.Frame(1, 3);
             h.out.queued[2] = 0;
         },
         {0, 1, 1, 1, 0}},
        {"2 takes it in and is live again", [](EngineHarness& h) { h.DrainAll(2); }, {0, 1, 2, 0, 0}},
        {"4 asks for a past match",
         [](EngineHarness& h) {
             h.Connect(4);
             // A hello that names a keyWatch match puts connection 4 in the replay gauge rather
             // than the live or catching-up one.
             h.Feed(4, WireBuilder(msgViewerHello).text(keyUser, "U").text(keyWatch, "old-match").wire());
         },
         {0, 1, 2, 0, 1}},
        {"the camera turns viewer", [](EngineHarness& h) { h.Hello(1); }, {0, 0, 2, 1, 1}},
        {"3 closes", [](EngineHarness& h) { h.Closed(3); }, {0, 0, 1, 1, 1}},
        {"1 and 4 close", [](EngineHarness& h) { h.Closed(1), h.Closed(4); }, {0, 0, 1, 0, 0}},
        {"id 3 comes again and says nothing yet", [](EngineHarness& h) { h.Connect(3); }, {1, 0, 1, 0, 0}},
        {"everybody closes", [](EngineHarness& h) { h.Closed(2), h.Closed(3); }, {0, 0, 0, 0, 0}},
    };
    for (const Step& step : steps) {
        // Every action runs on the same harness, so each expectation reflects all the steps before
        // it.
        step.act(h);
        const Roles got = RolesOf(h);
        EXPECT_EQ(got, step.expected) << step.what;
        // The five role gauges must add up to the users gauge. No connection may be counted twice
        // or left out, and this is checked down to the all-zero end.
        double sum = 0;
        for (double v : got)
            sum += v;
        EXPECT_EQ(sum, h.engine->metrics().users.value()) << step.what;
        // The gauge must track the engine's own users() at every step, not only agree with the
        // role sum.
        EXPECT_EQ(h.engine->metrics().users.value(), h.engine->users()) << step.what;
        // Boolean state is exported as a 0/1 gauge. The "camera turns viewer" step checks that it
        // falls to 0 with cameraPresent().
        EXPECT_EQ(h.engine->metrics().cameraPresent.value(), h.engine->cameraPresent() ? 1 : 0) << step.what;
        EXPECT_EQ(h.engine->metrics().broadcasting.value(), h.engine->broadcasting() ? 1 : 0) << step.what;
    }
}

// One camera and two live viewers. Each counter is checked right after the event it names, and
// checked again to stay put where that event does not happen.
TEST(RelayEngineMetrics, FramesResendsAndCatchUpsAreCountedWhereTheyHappen)
{
    EngineHarness h;
    h.Camera(1);
    h.Viewer(2);
    h.Viewer(3);
    // A reference to the live metrics, so each EXPECT reads the values after the calls before it.
    const RelayMetrics& m = h.engine->metrics();

    h.Frame(1, 1);
    h.Frame(1, 3); // 2 is missing: asked for again
    // Both frames count on receipt, including the one that arrived out of order.
    EXPECT_EQ(m.framesReceived.value(), 2u);
    EXPECT_EQ(m.framesSent.value(), 4u) << "two frames to two live viewers";
    EXPECT_EQ(m.resendsRequested.value(), 1u);
    EXPECT_EQ(m.resendsAnswered.value(), 0u);
    // Frame 2 arriving answers the request that was outstanding for it.
    h.Frame(1, 2);
    EXPECT_EQ(m.resendsAnswered.value(), 1u);
    h.Frame(1, 2); // again: nothing was asked
    EXPECT_EQ(m.resendsAnswered.value(), 1u);
    // The duplicate still counts as received: four receipts for three distinct numbers.
    EXPECT_EQ(m.framesReceived.value(), 4u);

    // A frame never sent is asked for again after the quiet interval.
    h.Frame(1, 5);
    // Frame 5 after 3 leaves 4 missing. It is asked for at once, bringing the count to 2, and
    // again when the quiet interval passes, bringing it to 3.
    h.Advance(GapTracker::kDefaultIntervalMs);
    EXPECT_EQ(m.resendsRequested.value(), 3u);
    // Frame 4 was asked for twice but is answered once.
    h.Frame(1, 4);
    EXPECT_EQ(m.resendsAnswered.value(), 2u);

    // A viewer's own resend request is one frame sent.
    const std::uint64_t sent = m.framesSent.value();
    h.Resend(2, 1);
    EXPECT_EQ(m.framesSent.value(), sent + 1);

    // A late joiner: one catch-up, its length on the engine's clock.
    h.Viewer(4);
    EXPECT_EQ(m.catchUpsStarted.value(), 1u);
    int steps = 0;
    // Stands in for the transport. While the engine wants a drain on 4, the test lets 500 ms pass
    // and reports the drain, and the engine sends the next stored frame. When erase finds nothing,
    // the catch-up has stopped asking.
    while (h.out.drainWanted.erase(4) > 0) {
        h.Advance(500);
        h.engine->Drained(4);
        ++steps;
    }
    // Five stored frames take five drains: one frame per drain.
    EXPECT_EQ(steps, 5);
    EXPECT_EQ(m.catchUpsFinished.value(), 1u);
    EXPECT_EQ(m.catchUpDuration.count(), 1u);
    // Five 500 ms advances make 2500 ms, recorded as 2.5. The duration is therefore in seconds on
    // the engine's clock.
    EXPECT_DOUBLE_EQ(m.catchUpDuration.snapshot().sum, 2.5);
    // One frame for the earlier resend plus five catch-up frames.
    EXPECT_EQ(m.framesSent.value(), sent + 1 + 5);

    // One that closes half way began and never finished.
    h.Viewer(5);
    h.engine->Drained(5);
    h.Closed(5);
    // A catch-up counts as started on the join and as finished only on completion, so closing
    // mid-way leaves the two counters apart.
    EXPECT_EQ(m.catchUpsStarted.value(), 2u);
    EXPECT_EQ(m.catchUpsFinished.value(), 1u);
}

// Each refusal is counted every time and told once in ten seconds: the first
// at once, the others held back are told by the tick once the time is up.
TEST(RelayEngineMetrics, RefusalsAreCountedEachAndToldOncePerTenSeconds)
{
    // Each case gives the label expected to count three, the settings, an action that triggers the
    // refusal three times, the line logged at once, and the line released when the held ones are
    // told.
    struct Case {
        server::RefusalLabel label;
        server::RelaySettings settings;
        std::function<void(EngineHarness&)> threeTimes;
        std::string first;
        std::string held;
    };
    // Each of three connections sends "pw" against the configured "PW" and is refused. The test
    // then feeds the close back, as the server would.
    const auto wrongPassword = [](EngineHarness& h) {
        for (server::ConnId id = 1; id <= 3; ++id) {
            h.Connect(id);
            h.Feed(id, WireBuilder(msgPassword).text(keyPassword, "pw").wire());
            h.Closed(id); // as the server reports once the socket is gone
        }
    };
    const Case cases[] = {
        {server::RefusalLabel::Full,
         {2, ""},
         [](EngineHarness& h) {
             // The two viewers fill MAXUSERS 2, so connections 3 to 5 are each refused.
             h.Viewer(1), h.Viewer(2);
             // Takes the viewers' own log lines, so the first comparison sees only the refusal.
             h.Take();
             for (server::ConnId id = 3; id <= 5; ++id)
                 EXPECT_FALSE(h.Connect(id));
         },
         "log Refused a connection from 10.0.0.3: the relay is full (MAXUSERS 2)",
         "log Refused a connection from 10.0.0.5: the relay is full (MAXUSERS 2) (2 times since the last such line)"},
        {server::RefusalLabel::PerAddress,
         {500, "", 1},
         [](EngineHarness& h) {
             h.ConnectFrom(1, "192.0.2.1");
             // The first connection from the address identifies itself and keeps the address's
             // single slot, so ids 2 to 4 are refused.
             h.Hello(1);
             h.Take();
             for (server::ConnId id = 2; id <= 4; ++id)
                 EXPECT_FALSE(h.ConnectFrom(id, "192.0.2.1"));
         },
         "log Refused a connection from 192.0.2.1: it holds as many as one address may (MAXPERADDRESS 1)",
         "log Refused a connection from 192.0.2.1: it holds as many as one address may (MAXPERADDRESS 1) (2 times "
         "since the last such line)"},
        {server::RefusalLabel::Password,
         {500, "PW"},
         wrongPassword,
         "log [INVALID PASSWORD] Camera from 10.0.0.1",
         "log [INVALID PASSWORD] Camera from 10.0.0.3 (2 times since the last such line)"},
        {server::RefusalLabel::Deadline,
         {500, ""},
         [](EngineHarness& h) {
             h.Connect(1), h.Connect(2), h.Connect(3);
             // Three silent connections reach the identify deadline together, giving three
             // refusals in one tick.
             h.Advance(server::kIdentifyMs);
         },
         "log No hello within 10 seconds, closed 10.0.0.1",
         "log No hello within 10 seconds, closed 10.0.0.3 (2 times since the last such line)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // A fresh harness per case, so counters and held-back log state do not carry over between
        // cases.
        EngineHarness h(c.settings);
        c.threeTimes(h);
        // The counter moves on every refusal, even though the log line is rate-limited.
        EXPECT_EQ(Count(h.engine->metrics().refusals, c.label), 3u);
        EXPECT_EQ(LogLines(h.Take()), Lines{c.first});
        h.Advance(10'000);
        EXPECT_EQ(LogLines(h.Take()), Lines{c.held});
        // Nothing is held any more, so a further minute logs nothing.
        h.Advance(60'000);
        EXPECT_EQ(LogLines(h.Take()), Lines{}) << "nothing more held back";
        // Every other label in the family stays at zero, so each refusal is counted under its own
        // reason only.
        for (std::size_t other = 0; other < h.engine->metrics().refusals.size(); ++other) {
            if (other != RelayMetrics::At(c.label)) {
                EXPECT_EQ(h.engine->metrics().refusals[other].value(), 0u) << other;
            }
        }
    }
}

TEST(RelayEngineMetrics, MessagesDroppedAreCountedByWhy)
{
    // A valid hello. Every case feeds it after its own bytes, to show that the connection still
    // reads what comes next.
    const Bytes hello = WireBuilder(msgViewerHello).text(keyUser, "User").wire();
    Bytes corrupt = hello;
    // Flipping one bit inside a copy of the encoded hello makes its checksum fail.
    corrupt[6] ^= 0x40;
    Bytes junk;
    // Sixty-five pieces, each ended by "EOL". The case expects 64 of them to be counted as
    // checksum failures and one as evicted, being one more than are kept.
    for (int i = 0; i < 65; ++i)
        junk += "junkEOL";
    struct Case {
        const char* name;
        Bytes bytes; // from a connection, before its hello
        std::uint64_t checksum, malformed, evicted;
    };
    const Case cases[] = {
        {"a corrupt message", corrupt, 1, 0, 0},
        {"a checked message that cannot be read", Malformed(), 0, 1, 0},
        {"more broken pieces than are kept", junk, 64, 0, 1},
        {"a message with EOL inside, recovered", WireBuilder(msgViewerHello).text(keyUser, "aEOLb").wire(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        EngineHarness h;
        h.Connect(1);
        h.Feed(1, c.bytes);
        // The valid hello follows on the same connection. The role check below shows that the
        // engine carries on after each kind of drop.
        h.Feed(1, hello);
        const auto& dropped = h.engine->metrics().messagesDropped;
        EXPECT_EQ(Count(dropped, server::DropLabel::Checksum), c.checksum) << c.name;
        EXPECT_EQ(Count(dropped, server::DropLabel::Malformed), c.malformed) << c.name;
        EXPECT_EQ(Count(dropped, server::DropLabel::Evicted), c.evicted) << c.name;
        EXPECT_EQ(h.engine->user(1)->Role, server::roleViewer) << c.name << ": the hello after it is taken";
    }
}
