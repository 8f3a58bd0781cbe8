// Live broadcasts through the real programs on loopback.
#include <gtest/gtest.h>

#include <QTcpSocket>

#include <csignal>

#include "E2eSupport.h"
#include "WireBuilder.h"

using namespace orv::e2e;

// Three viewers start before the match and two more join six seconds after the first sees it
// begin. Each of the five must end with a playback equal to the game's recording and a marker
// equal to the camera's, so the late joiners must also get the bytes sent before they came.
TEST(Broadcast, AMatchReachesEveryViewerByteForByte)
{
    Broadcast b(kPaths);
    b.startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 180;
    Program& game = b.startGame(match);
    std::vector<Program*> viewers;
    for (int v = 1; v <= 3; ++v)
        viewers.push_back(&b.startViewer(v, {"--exit-when-done"}));
    ASSERT_TRUE(viewers[0]->waitForLine("Broadcast starting ...", 30000)) << Describe(*viewers[0]);
    // The late pair starts only after this pause, so the broadcast is already under way; the loop
    // at the end checks that they were told so.
    RunFor(6000); // two viewers join late
    for (int v = 4; v <= 5; ++v)
        viewers.push_back(&b.startViewer(v, {"--exit-when-done"}));
    ASSERT_TRUE(game.waitForExit(kLong));

    const QByteArray recording = b.recording("recording1.rec");
    // A floor on the size keeps the equality below from passing on two nearly empty files.
    ASSERT_GT(recording.size(), 100000);
    for (int v = 1; v <= 5; ++v) {
        ExpectDone(*viewers[v - 1]);
        // Compared with == rather than EXPECT_EQ, so a mismatch prints the two sizes, not two
        // large byte arrays.
        EXPECT_TRUE(b.playback(v) == recording)
            << "viewer " << v << ": " << b.playback(v).size() << " of " << recording.size() << " bytes";
        EXPECT_EQ(b.viewerMarker(v), b.cameraMarker()) << "viewer " << v;
    }
    for (int v = 4; v <= 5; ++v)
        EXPECT_TRUE(viewers[v - 1]->lines().contains("Broadcast already active, preparing to stream ..."));
}

// With eolRuns and noisyEvery set, the recording is thick with "EOL". The count must pass 40 * 60
// * 4 = 9600, and the playback must still match byte for byte.
TEST(Broadcast, RecordingsFullOfTheMarkerLoseNothing)
{
    Broadcast b(kPaths);
    b.startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 40;
    match.eolRuns = 60;
    match.noisyEvery = 1;
    Program& game = b.startGame(match);
    Program& viewer = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(viewer);
    const QByteArray recording = b.recording("recording1.rec");
    EXPECT_GT(recording.count("EOL"), 40 * 60 * 4);
    EXPECT_TRUE(b.playback(1) == recording) << b.playback(1).size() << " of " << recording.size();
}

TEST(Broadcast, ARestartedRelayGetsTheWholeRecordingAgain)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay();
    Program& camera = b.startCamera();
    MatchOptions match;
    match.seconds = 300;
    Program& game = b.startGame(match);
    Program& first = b.startViewer(1);
    ASSERT_TRUE(first.waitForLine("Broadcast starting ...", 30000)) << Describe(first);
    RunFor(4000);

    // The relay dies without closing anything. The viewer must report the lost connection, then a
    // failed reconnect, and still be running.
    relay.signal(SIGKILL);
    // It calls the old address again and again; the restarted relay has a port of its own.
    ASSERT_TRUE(first.waitForLine("Connection lost, reconnecting in 1 s ...", 10000)) << Describe(first);
    ASSERT_TRUE(first.waitForLine("Unable to connect, reconnecting in 2 s ...", 10000)) << Describe(first);
    EXPECT_TRUE(first.running());
    first.kill();
    // The camera's count of "Camera: ON" lines before the restart is the baseline; a higher count
    // later shows it reached the new relay.
    const int acceptedBefore = static_cast<int>(camera.lines().count("Camera: ON"));

    Program& restarted = b.startRelay();
    ASSERT_TRUE(WaitUntil([&] { return camera.lines().count("Camera: ON") > acceptedBefore; }, 30000))
        << Describe(camera) << Describe(restarted);
    // This viewer joins only after the restart, and its playback is compared with the whole
    // recording. So the restarted relay must hold the broadcast from its start, not just from its
    // own start.
    Program& again = b.startViewer(1, {"--exit-when-done"}); // the same viewer, connecting again
    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(again);
    const QByteArray recording = b.recording("recording1.rec");
    EXPECT_TRUE(b.playback(1) == recording) << b.playback(1).size() << " of " << recording.size();
}

TEST(Broadcast, ANewCameraWithANewRecordingStartsANewBroadcast)
{
    Broadcast b(kPaths);
    b.startRelay();
    Program& camera = b.startCamera();
    MatchOptions match;
    match.seconds = 100;
    match.recordings = 2;
    match.pauseMs = 3000;
    Program& game = b.startGame(match);
    Program& viewer = b.startViewer(1);
    ASSERT_TRUE(viewer.waitForLine("Broadcast starting ...", 30000)) << Describe(viewer);
    RunFor(3000);
    // Killing the camera ends the first broadcast. The viewer, started without --exit-when-done,
    // must hear that it was terminated.
    camera.kill();
    ASSERT_TRUE(viewer.waitForLine("Broadcast terminated, camera disconnected ...", 10000)) << Describe(viewer);

    ASSERT_TRUE(game.waitForLine("recording2.rec started", kLong)) << Describe(game);
    // The new camera starts only once the game has begun recording2.rec. That recording is the one
    // the viewer's playback must equal.
    Program& newCamera = b.startCamera();
    ASSERT_TRUE(game.waitForExit(kLong));
    ASSERT_TRUE(viewer.waitForLine("Broadcast done.", kLong)) << Describe(viewer) << Describe(newCamera);
    const QByteArray recording = b.recording("recording2.rec");
    EXPECT_TRUE(b.playback(1) == recording) << b.playback(1).size() << " of " << recording.size();
    EXPECT_TRUE(viewer.running()); // it stays connected for the next broadcast
}

TEST(Broadcast, AViewerThatStopsReadingIsDroppedWhileTheOthersKeepUp)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 120;
    match.noisyEvery = 1;
    match.noiseBytes = 400000; // enough to fill the stopped viewer's socket buffers quickly
    // Both viewers wait before the match begins, so that the stopped one
    // still has the whole broadcast ahead of it however slow the machine is.
    Program& stopped = b.startViewer(1);
    Program& live = b.startViewer(2, {"--exit-when-done"});
    ASSERT_TRUE(stopped.waitForLine("Waiting for broadcast to begin ...", 30000)) << Describe(stopped);
    ASSERT_TRUE(live.waitForLine("Waiting for broadcast to begin ...", 30000)) << Describe(live);
    // The stopped viewer was already waiting, so the whole broadcast lies ahead of it. Its socket
    // stops draining while the game sends, and the live viewer must still finish with every byte.
    stopped.signal(SIGSTOP);
    Program& game = b.startGame(match);
    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(live);
    EXPECT_TRUE(b.playback(2) == b.recording("recording1.rec"));

    // Let the stopped one run again: it finds its connection closed by the
    // relay, and calls again.
    stopped.signal(SIGCONT);
    // After SIGCONT, this line shows the relay had closed the frozen viewer's connection, and the
    // viewer then tries again.
    ASSERT_TRUE(stopped.waitForLine("Connection lost, reconnecting in 1 s ...", 30000)) << Describe(stopped);
    EXPECT_TRUE(stopped.running());
    EXPECT_TRUE(relay.running());
}

TEST(Broadcast, BadInputDoesNotDisturbTheBroadcast)
{
    Broadcast b(kPaths);
    Program& relay = b.startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 200;
    Program& game = b.startGame(match);
    Program& viewer = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(viewer.waitForLine("Broadcast starting ...", 30000)) << Describe(viewer);

    // Each socket is owned by a unique_ptr held until the test ends, so the relay keeps these
    // connections open while the broadcast runs.
    auto connectRaw = [&] {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, b.port());
        EXPECT_TRUE(socket->waitForConnected(5000));
        return socket;
    };
    // Garbage, with and without the marker.
    auto garbage = connectRaw();
    QByteArray junk;
    // A fixed formula fills the junk, so every run sends the same varied bytes without a random
    // source.
    for (int i = 0; i < 20000; ++i)
        junk += char(i * 7919 % 251);
    garbage->write(junk + "EOL" + junk + "EOLEOL");
    // One message far past the bound for a viewer.
    auto oversized = connectRaw();
    oversized->write(QByteArray(200 * 1024, 'x'));
    // A flood of messages with wrong checksums, some claiming to be frames.
    auto flood = connectRaw();
    QByteArray floodBytes;
    for (int i = 0; i < 2000; ++i) {
        QByteArray wire =
            QByteArray::fromStdString(orv::test::WireBuilder(i % 2 ? 200 : 300).integer(4, i).text(3, "User").wire());
        // One bit of the sixth byte is flipped after building, so each message differs from what
        // WireBuilder produced.
        wire[5] = char(wire[5] ^ 0x10);
        floodBytes += wire;
    }
    flood->write(floodBytes);
    // Connections opened and closed in a loop.
    for (int i = 0; i < 200; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, b.port());
        // abort drops the connection at once, with no graceful close, and this repeats 200 times.
        if (s.waitForConnected(2000))
            s.abort();
    }
    // Only the oversized writer must be disconnected. The garbage and flood sockets are judged
    // indirectly: the relay keeps running and the viewer's playback stays whole.
    EXPECT_TRUE(WaitUntil([&] { return oversized->state() != QAbstractSocket::ConnectedState; }, 10000))
        << "the oversized message should close its connection";

    ASSERT_TRUE(game.waitForExit(kLong));
    ExpectDone(viewer);
    EXPECT_TRUE(relay.running());
    EXPECT_TRUE(b.playback(1) == b.recording("recording1.rec"));
}
