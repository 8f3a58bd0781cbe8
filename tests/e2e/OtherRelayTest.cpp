// Another build of the relay in the middle of the Linux programs: the one
// ORVANTA_RELAY_EXE names (make test-windows: OrvantaS.exe under Wine). The
// simulated game, the camera, the viewers, the edge and the directory are the
// Linux ones; what crosses the relay must come out byte for byte.
#include <gtest/gtest.h>

#include <csignal>

#include "DirectoryProcesses.h"
#include "E2eSupport.h"

using namespace orv::e2e;
using orv::test::DirectoryProcess;
using orv::test::RowOf;

namespace {

class OtherRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("ORVANTA_RELAY_EXE"))
            GTEST_SKIP() << "ORVANTA_RELAY_EXE names no relay to test (make test-windows sets it)";
    }
    // The first broadcast through a relay under Wine may take a while to begin.
    static constexpr int kStartMs = 60000;

    Broadcast b{WithRelayFromEnvironment(kPaths)};
};

TEST_F(OtherRelay, ALiveMatchReachesLinuxViewersByteForByteLateJoinerToo)
{
    Program& relay = b.startRelay();
    ASSERT_NE(b.port(), 0) << Describe(relay);
    Program& camera = b.startCamera();
    MatchOptions match;
    match.seconds = 120;
    Program& game = b.startGame(match);
    Program& early = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(early.waitForLine("Broadcast starting ...", kStartMs)) << Describe(early) << Describe(relay);
    RunFor(5000);
    Program& late = b.startViewer(2, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);

    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 50000);
    for (auto [v, viewer] : {std::pair{1, &early}, std::pair{2, &late}}) {
        ExpectDone(*viewer);
        EXPECT_TRUE(b.playback(v) == recording)
            << "viewer " << v << ": " << b.playback(v).size() << " of " << recording.size() << " bytes; "
            << Describe(relay) << Describe(camera);
        EXPECT_EQ(b.viewerMarker(v), b.cameraMarker()) << "viewer " << v;
    }
    EXPECT_TRUE(late.lines().contains("Broadcast already active, preparing to stream ...")) << Describe(late);
    EXPECT_TRUE(relay.running()) << Describe(relay);
}

TEST_F(OtherRelay, ItsHttpFragmentsAreFollowedByALinuxEdgeByteForByte)
{
    Program& relay = b.startRelay({QStringLiteral("HTTPPORT=AUTO")});
    ASSERT_NE(b.httpPort(), 0) << Describe(relay);
    Program& edge = b.startEdge(1, QStringLiteral("http://127.0.0.1:%1/").arg(b.httpPort()));
    ASSERT_NE(b.edgePort(1), 0) << Describe(edge);
    b.startCamera();
    MatchOptions match;
    match.seconds = 120;
    Program& game = b.startGame(match);
    Program& viewer = b.startViewerOf(1, QStringLiteral("127.0.0.1:%1").arg(b.edgePort(1)), {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);

    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 50000);
    ExpectDone(viewer);
    EXPECT_TRUE(b.playback(1) == recording)
        << b.playback(1).size() << " of " << recording.size() << " bytes; " << Describe(edge) << Describe(relay);
    EXPECT_EQ(b.viewerMarker(1), b.cameraMarker());
    EXPECT_TRUE(edge.running()) << Describe(edge);
}

TEST_F(OtherRelay, ItRegistersInALinuxDirectoryAndShowsItsCamera)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100"});
    ASSERT_TRUE(directory.start()) << Describe(directory.program());
    Program& relay = b.startRelay({"DIRECTORY=" + directory.cgiUrl(), QStringLiteral("SERVER=WINE RELAY"),
                                   QStringLiteral("LOCALHOST=127.0.0.1")});
    ASSERT_NE(b.port(), 0) << Describe(relay);
    const QString address = b.address();
    auto row = [&] { return RowOf(directory.view(), address); };
    ASSERT_TRUE(WaitUntil([&] { return !row().isEmpty(); }, 20000)) << directory.view().constData() << Describe(relay);
    EXPECT_EQ(row().mid(1, 5), (QList<QByteArray>{"WINE RELAY", "", address.toLatin1(), "0/1000", "Offline"}))
        << directory.view().constData();

    // Its camera's name and state follow, as the directory probes them.
    b.startCamera();
    EXPECT_TRUE(WaitUntil([&] { return row().value(5) == "Online" && row().value(2) == "E2E"; }, 20000))
        << directory.view().constData() << Describe(relay);

    // Ctrl+C (Wine turns SIGINT into it) ends the relay in order: its entry is
    // deleted, not left to the directory's failed probes.
    relay.signal(SIGINT);
    ASSERT_TRUE(relay.waitForExit(20000)) << Describe(relay);
    EXPECT_EQ(relay.exitCode(), 0) << Describe(relay);
    EXPECT_TRUE(row().isEmpty()) << directory.view().constData() << Describe(relay) << Describe(directory.program());
}

} // namespace
