// How a broadcast ended, as operators' alerts read it: a camera that leaves
// after its match is done is no loss; one that leaves during the match is.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "EngineHarness.h"

using namespace orv;
using orv::test::EngineHarness;
using orv::test::FrameWire;
using orv::test::WireBuilder;

namespace {

// One scenario: a test name, the steps run after camera 1 and viewer 2 are set up, and the counts
// it expects under Done and under CameraLost.
struct EndCase {
    const char* name;
    std::function<void(EngineHarness&)> run; // camera on 1, viewer on 2
    std::uint64_t done;
    std::uint64_t cameraLost;
};

// Reads the engine's broadcastsEnded counter for one label, with RelayMetrics::At picking the
// label's slot.
std::uint64_t Ended(EngineHarness& h, server::EndLabel end)
{
    return h.engine->metrics().broadcastsEnded[server::RelayMetrics::At(end)].value();
}

} // namespace

class BroadcastEnd : public ::testing::TestWithParam<EndCase> {};

// Both counters are checked in every case, so an end counted under the wrong label fails as surely
// as one not counted at all.
TEST_P(BroadcastEnd, IsCountedOnceByHowItEnded)
{
    // Each case gets a fresh harness, so no count carries over from an earlier case.
    EngineHarness h;
    h.Camera(1);
    h.Viewer(2);
    GetParam().run(h);
    EXPECT_EQ(Ended(h, server::EndLabel::Done), GetParam().done);
    EXPECT_EQ(Ended(h, server::EndLabel::CameraLost), GetParam().cameraLost);
}

INSTANTIATE_TEST_SUITE_P(Relay, BroadcastEnd,
                         ::testing::Values(EndCase{"Done",
                                                   [](EngineHarness& h) {
                                                       h.Frame(1, 1);
                                                       h.Done(1);
                                                       // The second Done for the same match is expected to
                                                       // add nothing: the case expects Done at 1, not 2.
                                                       h.Done(1);
                                                   },
                                                   1, 0},
                                           EndCase{"CameraLeavesAfterDone",
                                                   [](EngineHarness& h) {
                                                       h.Frame(1, 1);
                                                       h.Done(1);
                                                       // A camera that closes after its Done is expected to
                                                       // count only once, as done, and not also as lost.
                                                       h.Closed(1);
                                                   },
                                                   1, 0},
                                           EndCase{"CameraLostMidMatch",
                                                   [](EngineHarness& h) {
                                                       h.Frame(1, 1);
                                                       h.Frame(1, 2);
                                                       // Two frames and then a close with no Done in
                                                       // between: the case expects 0 done and 1 camera
                                                       // lost.
                                                       h.Closed(1);
                                                   },
                                                   0, 1},
                                           EndCase{"CameraLeavesBeforeAnyFrame", [](EngineHarness& h) { h.Closed(1); },
                                                   0, 0},
                                           EndCase{"CameraTurnsViewerMidMatch",
                                                   [](EngineHarness& h) {
                                                       h.Frame(1, 1);
                                                       // The camera connection sends a viewer hello after
                                                       // its first frame, and this is expected to count as
                                                       // the camera lost.
                                                       h.Hello(1);
                                                   },
                                                   0, 1},
                                           EndCase{"LostThenAnotherMatchDone",
                                                   [](EngineHarness& h) {
                                                       h.Frame(1, 1);
                                                       h.Closed(1);
                                                       // A new camera on connection 3 starts a fresh
                                                       // broadcast after the loss, and its Done is counted
                                                       // on its own, so both counters end at 1.
                                                       h.Camera(3);
                                                       h.Frame(3, 1);
                                                       h.Done(3);
                                                   },
                                                   1, 1}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(BroadcastEndUpstream, AnEdgeCountsItsUpstreamsEndTheSameWay)
{
    // The scenario runs twice, once ending done and once not, each time with its own harness.
    for (const bool done : {true, false}) {
        EngineHarness h;
        h.engine->FollowUpstream("http://127.0.0.1:1/");
        h.Viewer(2);
        // No camera connects here; the test calls the upstream events on the engine directly.
        h.engine->UpstreamBroadcast("CAM");
        h.engine->UpstreamEnded(done);
        // The repeated end is expected to change nothing, so each pass ends with exactly one
        // count.
        h.engine->UpstreamEnded(done); // already over: nothing more
        EXPECT_EQ(Ended(h, server::EndLabel::Done), done ? 1u : 0u) << done;
        EXPECT_EQ(Ended(h, server::EndLabel::CameraLost), done ? 0u : 1u) << done;
    }
}
