// Many viewers at once through the real programs on loopback.
#include <gtest/gtest.h>

#include "Harness.h"

using namespace orv::e2e;

namespace {
const ProgramPaths kPaths{ORVANTA_RELAY_BIN, ORVANTA_CAMERA_BIN, ORVANTA_VIEWER_BIN, ORVANTA_SIMGAME_BIN};
constexpr int kLong = 120000;
} // namespace

TEST(Broadcast, TwoHundredViewersAtOnce)
{
    Broadcast b(kPaths);
    b.startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 150;
    Program& game = b.startGame(match);
    constexpr int kViewers = 200;
    std::vector<Program*> viewers;
    // Every viewer starts while the game runs, and "--exit-when-done" makes each one exit by
    // itself after the broadcast ends, which the waits below need.
    for (int v = 1; v <= kViewers; ++v)
        viewers.push_back(&b.startViewer(v, {"--exit-when-done"}));
    ASSERT_TRUE(game.waitForExit(kLong));
    const QByteArray recording = b.recording("recording1.rec");
    int equal = 0;
    for (int v = 1; v <= kViewers; ++v) {
        // The first viewer that has not exited within kLong ends the test, and each wait can take
        // that long.
        ASSERT_TRUE(viewers[v - 1]->waitForExit(kLong)) << "viewer " << v;
        EXPECT_EQ(viewers[v - 1]->exitCode(), 0) << "viewer " << v;
        // Counts the viewers whose playback equals the recording, so a mismatch shows as a total
        // such as 198 against 200.
        equal += b.playback(v) == recording ? 1 : 0;
    }
    EXPECT_EQ(equal, kViewers);
}
