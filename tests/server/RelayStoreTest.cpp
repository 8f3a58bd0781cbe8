// The engine with its broadcasts on disk: a real FrameStore in a temporary
// folder, the engine's output recorded.
#include "EngineHarness.h"
#include "FragmentService.h"
#include "FrameStore.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

using namespace orv;
using orv::test::Decode;
using orv::test::EngineHarness;
using orv::test::WireBuilder;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// One day in milliseconds, the unit the store's wall clock uses; the retention test steps `wall`
// by it so each finished match ends a day after the one before.
constexpr std::int64_t kDay = 86'400'000;
// The wall time every StoredRelay starts at; end times in PastMatches are checked as this plus
// whatever a test has added to `wall`.
constexpr std::int64_t kWallStart = 1'800'000'000'000;

// Matches a whole recorded line exactly; lines with a variable tail are checked with HasPrefix
// instead.
bool Has(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasPrefix(const Lines& lines, const std::string& start)
{
    // rfind with position 0 can only match at the start, so this is a starts-with test that never
    // scans the rest of the line.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

proto::Bytes TokenFrame(std::int32_t n, std::string_view token, std::string_view data)
{
    // The broadcast token rides in each frame, so one camera connection can feed frames of
    // different recordings just by changing the token, as the tests after Done do.
    return WireBuilder(proto::msgFrame)
        .integer(proto::keyNumber, n)
        .integer(proto::keyOffset, 0)
        .text(proto::keyMarker, "m")
        .data(proto::keyData, data)
        .text(proto::keyBroadcast, token)
        .wire();
}

std::string Payload(std::int32_t n, const std::string& token)
{
    // The data is unique per token and number, and its length varies with n % 7; for example n = 3
    // and "rec-A" give "rec-A/3" followed by 300 'x', while n = 7 gives no padding. Being unique
    // lets the corruption test find frame 3's bytes in the file.
    return token + "/" + std::to_string(n) + std::string(static_cast<std::size_t>(n % 7) * 100, 'x');
}

// A relay run: a store on `folder` attached to a new engine. Runs end with
// the harness and store simply destroyed, as a killed process ends.
struct StoredRelay : EngineHarness {
    // `upstream`: an edge that follows it, as the program sets it up before the store.
    explicit StoredRelay(const fs::path& folder, server::Retention retention = {}, std::string_view upstream = {})
        : EngineHarness(Settings()), store(server::FrameStore::Options{folder})
    {
        // The engine must already know it follows an upstream when AttachStore scans the folder,
        // because an edge drops the unfinished copies it finds there.
        if (!upstream.empty())
            engine->FollowUpstream(upstream);
        // The clock reads `wall` through `this`, so a test that assigns to relay.wall changes the
        // time the store sees from then on; `store` is already built here, since members are
        // initialised before the body runs.
        engine->AttachStore(&store, [this] { return wall; }, retention);
    }
    static server::RelaySettings Settings()
    {
        server::RelaySettings s;
        s.instance = "run";
        return s;
    }
    void CameraWithToken(server::ConnId id, std::string_view token)
    {
        Connect(id);
        // An empty password and then the camera name with its token, the order in which a camera
        // logs in.
        Feed(id, WireBuilder(proto::msgPassword).text(proto::keyPassword, "").wire());
        Feed(id, WireBuilder(proto::msgCameraName).text(proto::keyCamera, "CAM").text(proto::keyBroadcast, token).wire());
    }
    void Frames(server::ConnId camera, const std::string& token, std::int32_t from, std::int32_t to)
    {
        // Inclusive on both ends; each frame carries the Payload that Expected predicts, and from
        // > to feeds nothing.
        for (std::int32_t n = from; n <= to; ++n)
            Feed(camera, TokenFrame(n, token, Payload(n, token)));
    }
    void Hello(server::ConnId id, std::string_view watch, std::string_view holds = {}, std::int32_t held = 0)
    {
        Connect(id);
        WireBuilder hello(proto::msgViewerHello);
        hello.text(proto::keyUser, "User");
        // The held count is sent only together with a broadcast token, so `held` without `holds`
        // is ignored; with no `watch` the viewer asks for the live broadcast.
        if (!holds.empty())
            hello.text(proto::keyBroadcast, holds).integer(proto::keyHeld, held);
        if (!watch.empty())
            hello.text(proto::keyWatch, watch);
        Feed(id, hello.wire());
    }
    // The data of every frame message sent to `id`, by frame number, and the
    // codes in the order sent.
    std::map<std::int32_t, std::string> FramesSentTo(server::ConnId id) const
    {
        std::map<std::int32_t, std::string> frames;
        // Only frame messages addressed to `id` count; a frame number sent twice keeps the data of
        // the later copy, so duplicates do not show in the map.
        for (const auto& [to, bytes] : out.sent) {
            const auto d = Decode(*bytes);
            if (to == id && d.code == proto::msgFrame)
                frames[d.integer(proto::keyNumber)] = d.text(proto::keyData);
        }
        return frames;
    }

    // The store's wall clock in milliseconds, changed only by tests assigning to it; Advance does
    // not move it.
    std::int64_t wall = kWallStart;
    // Opened on the folder given to the constructor and handed to the engine by pointer in
    // AttachStore.
    server::FrameStore store;
};

// Builds the same number-to-data map that FramesSentTo returns, so a whole run is compared with
// one EXPECT_EQ.
std::map<std::int32_t, std::string> Expected(const std::string& token, std::int32_t from, std::int32_t to)
{
    std::map<std::int32_t, std::string> frames;
    for (std::int32_t n = from; n <= to; ++n)
        frames[n] = Payload(n, token);
    return frames;
}

class RelayStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh folder; an empty path means it could not be made, and the
        // assertion stops the test. The archive subfolder is not created here, only named for the
        // store.
        root_ = orv::test::MakeTempFolder("relaystore");
        ASSERT_FALSE(root_.empty());
        folder_ = root_ / "archive";
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // The first .ovs file in the archive, or an empty path if none; the corruption test leaves
    // exactly one recording, so "first" is the only one.
    fs::path onlyFile() const
    {
        for (const auto& e : fs::directory_iterator(folder_))
            if (e.path().extension() == ".ovs")
                return e.path();
        return {};
    }
    fs::path root_;
    fs::path folder_;
};

} // namespace

TEST_F(RelayStore, FramesOnDiskCostNoMemoryAndAreServedFromTheStore)
{
    StoredRelay relay(folder_);
    relay.CameraWithToken(1, "rec-A");
    relay.Frames(1, "rec-A", 1, 20);
    for (std::int32_t n = 1; n <= 20; ++n) {
        // Each frame counts as received while the engine's own copy stays empty; FrameMessage
        // still yields it, so reads go through the store.
        ASSERT_TRUE(relay.engine->frame(n)->Received);
        EXPECT_FALSE(relay.engine->frame(n)->Message) << "frame " << n << " is kept by the store, not the engine";
        ASSERT_TRUE(relay.engine->FrameMessage(n));
    }
    // No watch id: a viewer of the live broadcast, which is sent all 20 frames.
    relay.Hello(5, {});
    relay.DrainAll(5);
    EXPECT_EQ(relay.FramesSentTo(5), Expected("rec-A", 1, 20));
}

TEST_F(RelayStore, ARelayKilledMidMatchHoldsItsFramesAndTheCameraGoesOn)
{
    {
        // Destroyed at the closing brace without Done or a closed connection, so the file holds an
        // unfinished broadcast.
        StoredRelay first(folder_);
        first.CameraWithToken(1, "rec-A");
        first.Frames(1, "rec-A", 1, 10);
    } // killed: nothing ended, nothing said

    StoredRelay second(folder_);
    // The second relay's scan at attach logs the held broadcast with its frame count; with no
    // camera connected it is not broadcasting.
    Lines lines = second.Take();
    EXPECT_TRUE(HasPrefix(lines, "log Store: holding broadcast rec-A [CAM], 10 frames")) << lines.size();
    EXPECT_EQ(second.engine->storedFrames(), 10u);
    EXPECT_FALSE(second.engine->broadcasting());

    // A viewer meanwhile waits for the camera, which has a while to come back.
    second.Hello(4, {});
    EXPECT_TRUE(Has(second.Take(), "4 < 304 " + std::string(proto::statusWaiting)));
    // So does one that was live before and is back holding frames 1-6.
    second.Hello(3, {}, "rec-A", 6);
    EXPECT_TRUE(Has(second.Take(), "3 < 304 " + std::string(proto::statusWaiting)));

    // The camera is back with the same recording: the broadcast goes on, and
    // the one who waited is caught up.
    second.CameraWithToken(2, "rec-A");
    lines = second.Take();
    EXPECT_TRUE(Has(lines, "log [CAM] Camera resumed its broadcast 10.0.0.2"));
    EXPECT_TRUE(Has(lines, "4 < 302"));
    EXPECT_FALSE(Has(lines, "3 < 302")) << "it keeps its file";
    second.DrainAll(4);
    second.DrainAll(3);
    // Frames 11 to 15 come after the drain: viewer 4 gets 1 to 15, viewer 3 only 7 to 15 because
    // it already held 1 to 6.
    second.Frames(2, "rec-A", 11, 15);
    EXPECT_EQ(second.FramesSentTo(4), Expected("rec-A", 1, 15));
    EXPECT_EQ(second.FramesSentTo(3), Expected("rec-A", 7, 15));

    // One more restart; the joiner after it gets the whole match, from disk.
    second.Done(2);
    const auto& ended = second.engine->metrics().broadcastsEnded;
    EXPECT_EQ(ended[server::RelayMetrics::At(server::EndLabel::Done)].value(), 1u);
    EXPECT_EQ(ended[server::RelayMetrics::At(server::EndLabel::CameraLost)].value(), 0u) << "it came back in time";
    second.Take();
    // A third relay on the same folder finds rec-A finished by Done, so a new viewer is served all
    // 15 frames from disk and then the done status.
    StoredRelay third(folder_);
    third.Hello(6, {});
    third.DrainAll(6);
    EXPECT_EQ(third.FramesSentTo(6), Expected("rec-A", 1, 15));
    EXPECT_EQ(third.Take().back(), "6 < 304 " + std::string(proto::statusDone));
}

TEST_F(RelayStore, ACameraThatDoesNotComeBackAfterARestartLeavesAFinishedMatch)
{
    {
        StoredRelay first(folder_);
        first.CameraWithToken(1, "rec-A");
        first.Frames(1, "rec-A", 1, 4);
    }
    StoredRelay second(folder_);
    // A first tick: the broadcast stays open while the camera may still return.
    second.Advance(1);
    second.Hello(4, {});
    EXPECT_TRUE(second.engine->PastMatches().empty()) << "not over while its camera may come back";
    auto lost = [&] {
        return second.engine->metrics().broadcastsEnded[server::RelayMetrics::At(server::EndLabel::CameraLost)].value();
    };
    EXPECT_EQ(lost(), 0u);
    second.Take();
    // Once kCameraReturnMs has passed without the camera, the broadcast ends as CameraLost, the
    // waiting viewer gets frames 1 to 4 and the terminated status, and the match is listed as not
    // done.
    second.Advance(server::kCameraReturnMs);
    EXPECT_EQ(lost(), 1u) << "its camera is gone for good";
    second.DrainAll(4);
    EXPECT_EQ(second.FramesSentTo(4), Expected("rec-A", 1, 4));
    const Lines lines = second.Take();
    EXPECT_TRUE(Has(lines, "4 < 303"));
    EXPECT_EQ(lines.back(), "4 < 304 " + std::string(proto::statusTerminated));
    ASSERT_EQ(second.engine->PastMatches().size(), 1u);
    EXPECT_FALSE(second.engine->PastMatches()[0].done);
}

TEST_F(RelayStore, AnEdgeDropsTheUnfinishedCopiesACrashLeftAndKeepsTheFinished)
{
    {
        StoredRelay first(folder_);
        first.CameraWithToken(1, "done-1");
        first.Frames(1, "done-1", 1, 3);
        // done-1 is finished by Done; cut-2 starts on the same connection and is never finished.
        first.Done(1);
        first.Frames(1, "cut-2", 1, 3); // a copy cut short by the crash
    }
    // The upstream address only makes the engine an edge at attach; the checks are on what the
    // scan keeps.
    StoredRelay edge(folder_, {}, "http://127.0.0.1:9/");
    EXPECT_TRUE(Has(edge.Take(), "log Store: dropped the unfinished copy cut-2"));
    EXPECT_EQ(edge.engine->storedFrames(), 0u) << "the live broadcast comes from upstream";
    // The unfinished cut-2 is gone from the store, while the finished done-1 stays listed as a
    // past match.
    EXPECT_FALSE(edge.store.info("cut-2"));
    ASSERT_EQ(edge.engine->PastMatches().size(), 1u);
    EXPECT_EQ(edge.engine->PastMatches()[0].id, "done-1");
}

TEST_F(RelayStore, ABadRecordFoundAtStartIsAskedOfTheCameraAgain)
{
    {
        StoredRelay first(folder_);
        first.CameraWithToken(1, "rec-A");
        first.Frames(1, "rec-A", 1, 6);
    }
    // Spoil one byte inside frame 3's data.
    const fs::path file = onlyFile();
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The data is found in the file by its unique text, which relies on frame data being stored as
    // plain bytes.
    const std::size_t at = bytes.find(Payload(3, "rec-A"));
    ASSERT_NE(at, std::string::npos);
    // Flips one bit inside frame 3's data, leaving the file's length unchanged.
    bytes[at + 2] ^= 0x01;
    {
        // Truncating and rewriting replaces the whole file with the spoiled bytes.
        std::ofstream outFile(file, std::ios::binary | std::ios::trunc);
        outFile << bytes;
    }

    StoredRelay second(folder_);
    Lines lines = second.Take();
    EXPECT_TRUE(HasPrefix(lines, "log Store: ")) << "the scan says what it skipped";
    // The scan skips the spoiled record, so frame 3 counts as not received.
    EXPECT_FALSE(second.engine->frame(3)->Received);
    second.CameraWithToken(2, "rec-A");
    // After the camera is back, the engine asks for the missing frame 3 once time passes; feeding
    // it again completes frames 1 to 6 for a new viewer.
    second.Advance(3000);
    lines = second.Take();
    EXPECT_TRUE(Has(lines, "log [CAM] Camera missed frame 3, requesting again 10.0.0.2"));
    second.Frames(2, "rec-A", 3, 3);
    second.Hello(5, {});
    second.DrainAll(5);
    EXPECT_EQ(second.FramesSentTo(5), Expected("rec-A", 1, 6));
}

TEST_F(RelayStore, APastMatchIsWatchedByItsIdWhileAnotherIsLive)
{
    StoredRelay relay(folder_);
    relay.CameraWithToken(1, "rec-A");
    relay.Frames(1, "rec-A", 1, 8);
    // Moves the wall clock a minute before Done, so the match's endMs is kWallStart + 60'000.
    relay.wall += 60'000;
    relay.Done(1);
    // A new token on the same connection after Done starts rec-B live, which must not appear among
    // past matches.
    relay.Frames(1, "rec-B", 1, 3); // the next recording is live

    const auto matches = relay.engine->PastMatches();
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].id, "rec-A");
    EXPECT_EQ(matches[0].cameraName, "CAM");
    EXPECT_EQ(matches[0].frames, 8u);
    EXPECT_EQ(matches[0].endMs, kWallStart + 60'000);
    EXPECT_TRUE(matches[0].done);

    relay.Take();
    // Asking for rec-A by id serves the past match; the rec-B frames fed next do not reach this
    // viewer.
    relay.Hello(5, "rec-A");
    relay.DrainAll(5);
    relay.Frames(1, "rec-B", 4, 5); // live frames do not reach the one watching the past
    EXPECT_EQ(relay.FramesSentTo(5), Expected("rec-A", 1, 8));
    Lines lines = relay.Take();
    EXPECT_TRUE(Has(lines, "5 < 302"));
    EXPECT_TRUE(Has(lines, "5 < 303"));
    EXPECT_TRUE(Has(lines, "5 < 304 " + std::string(proto::statusDone)));

    // Back after a lost link with frames 1-5 of it: the rest, into the same file.
    relay.Hello(6, "rec-A", "rec-A", 5);
    relay.DrainAll(6);
    EXPECT_EQ(relay.FramesSentTo(6), Expected("rec-A", 6, 8));
    lines = relay.Take();
    EXPECT_FALSE(Has(lines, "6 < 302"));
    EXPECT_TRUE(Has(lines, "6 < 303"));

    // An id the relay does not keep is said so, and nothing else comes.
    relay.Hello(7, "no-such");
    lines = relay.Take();
    EXPECT_TRUE(Has(lines, "7 < 304 " + std::string(proto::statusNoSuchMatch)));
    EXPECT_FALSE(Has(lines, "7 < 302"));
    relay.Frames(1, "rec-B", 6, 6);
    EXPECT_TRUE(relay.FramesSentTo(7).empty());
}

TEST_F(RelayStore, FinishedMatchesBeyondTheBudgetAreRemovedOldestFirst)
{
    // Each match ~1 MB; the budget keeps two of them.
    StoredRelay relay(folder_, server::Retention{2, 0});
    const std::string big(100'000, 'b');
    for (const std::string token : {"m1", "m2", "m3", "m4"}) {
        relay.CameraWithToken(1, token);
        for (std::int32_t n = 1; n <= 10; ++n)
            relay.Feed(1, TokenFrame(n, token, big));
        // A day between matches gives each a different end time, so removal order and age can be
        // told apart.
        relay.wall += kDay;
        relay.Done(1);
        // Closing connection 1 after Done lets the next pass log in again under the same id.
        relay.Closed(1);
    }
    const Lines lines = relay.Take();
    EXPECT_TRUE(HasPrefix(lines, "log Store: removed broadcast m1 [CAM]"));
    EXPECT_TRUE(HasPrefix(lines, "log Store: removed broadcast m2 [CAM]"));
    EXPECT_FALSE(HasPrefix(lines, "log Store: removed broadcast m3"));
    std::vector<std::string> kept;
    for (const auto& m : relay.engine->PastMatches())
        kept.push_back(m.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"m4", "m3"}));

    // Age: thirty days later only the held broadcast stays.
    StoredRelay later(folder_, server::Retention{0, 30});
    later.wall = relay.wall + 31 * kDay;
    // An hour of engine time lets the relay run its removal, which logs m3.
    later.Advance(3'600'000);
    EXPECT_TRUE(HasPrefix(later.Take(), "log Store: removed broadcast m3 [CAM]"));
}

TEST_F(RelayStore, AnUnusableFolderKeepsTheBroadcastInMemoryAndSaysSoOnce)
{
    // A regular file named "file" makes root/file/archive impossible to create, so the store
    // cannot be used.
    fs::create_directories(root_);
    { std::ofstream(root_ / "file") << "x"; }
    server::FrameStore store(server::FrameStore::Options{root_ / "file" / "archive"});
    EngineHarness relay;
    // Without a retention argument, the default applies.
    relay.engine->AttachStore(&store, [] { return kWallStart; });
    relay.Camera(1);
    for (std::int32_t n = 1; n <= 5; ++n)
        relay.Frame(1, n);
    relay.Viewer(2);
    relay.DrainAll(2);
    const Lines lines = relay.Take();
    // Five frames fail to reach the store, yet only one "log Store:" line is written.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("log Store:", 0) == 0; }),
              1);
    EXPECT_TRUE(Has(lines, "2 < 303"));
    EXPECT_TRUE(relay.engine->frame(5)->Message) << "kept in memory";
}

TEST_F(RelayStore, PastMatchesAreListedAndServedAsImmutableFragments)
{
    StoredRelay relay(folder_);
    relay.CameraWithToken(1, "rec-A");
    relay.Frames(1, "rec-A", 1, 8);
    relay.Done(1);
    relay.Frames(1, "rec-B", 1, 2); // live: not a past match
    // The lambda supplies the live broadcast's id to the service.
    server::FragmentService http(*relay.engine, [] { return std::string("live-id"); });
    // Runs one GET through Answer and returns status, head (empty when absent) and the body pieces
    // joined.
    auto get = [&](const std::string& target) {
        net::HttpRequest request;
        request.method = "GET";
        request.target = target;
        net::HttpResponse answer;
        http.Answer(request, relay.now, [&](net::HttpResponse r) { answer = std::move(r); });
        std::string body;
        for (const auto& piece : answer.body)
            body += *piece;
        return std::make_tuple(answer.status, answer.head ? *answer.head : std::string(), body);
    };

    const auto [listStatus, listHead, list] = get("/archive.json");
    EXPECT_EQ(listStatus, 200);
    // The list carries id, camera, start time, frame count, done flag and fragment path; the live
    // rec-B is left out.
    EXPECT_NE(list.find(R"("id":"rec-A","camera":"CAM","start":"2027-01-15T08:00:00Z")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("frames":8,"done":true,"fragments":"/a/rec-A/")"), std::string::npos) << list;
    EXPECT_EQ(list.find("rec-B"), std::string::npos);

    // A range returns the stored messages of frames 1 to 8 joined together, marked immutable for
    // caches.
    const auto [runStatus, runHead, run] = get("/a/rec-A/1-8");
    EXPECT_EQ(runStatus, 200);
    EXPECT_NE(runHead.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos);
    std::string expected;
    for (std::int32_t n = 1; n <= 8; ++n)
        expected += *relay.engine->MatchFrame("rec-A", n);
    EXPECT_EQ(run, expected);
    // A single number returns one frame message whose data is frame 3's Payload.
    EXPECT_EQ(Decode(std::get<2>(get("/a/rec-A/3"))).text(proto::keyData), Payload(3, "rec-A"));

    // 404 for the live match, an unknown id, a frame past the last, a range from 0, an empty frame
    // part and a path with "..".
    for (const std::string target : {"/a/rec-B/1", "/a/none/1", "/a/rec-A/9", "/a/rec-A/0-3", "/a/rec-A/", "/a/../1"})
        EXPECT_EQ(std::get<0>(get(target)), 404) << target;
}
