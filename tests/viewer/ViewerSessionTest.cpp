/*
 * Drives ViewerSession through a fake transport and a recording view, feeding it wire messages
 * built with WireBuilder at times set by a hand-advanced clock. Each test then checks what the
 * session dialled, sent and showed, and what it wrote to the playback files in a temporary
 * directory. FakeTransport decodes every outgoing message back into a Sent record, and when given
 * onDisconnect it reports a disconnect synchronously. ViewerSessionTest owns the session and its
 * collaborators. ReconnectTest adds a fixed random draw and helpers for dialling, greeting,
 * dropping the link and waiting out the backoff; Rig turns that fixture into a standalone object
 * for table-driven cases, and FileSizeLimit lowers RLIMIT_FSIZE so writes fail as on a full disk.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <csignal>
#include <optional>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ViewerSession.h"
#include "WireBuilder.h"

using namespace orv::proto;
using namespace orv::viewer;
using orv::test::WireBuilder;
using namespace std::chrono_literals;

namespace {

// One decoded outgoing message. The optional fields tell an absent key from one sent as empty or
// zero, so comparing hellos catches a broadcast id, held count or watch that should not be there.
struct Sent {
    std::int32_t code = 0;
    std::int32_t number = 0;
    std::string user;
    std::optional<std::string> broadcast;
    std::optional<std::int32_t> held;
    std::optional<std::string> watch;
    bool operator==(const Sent&) const = default;
};

// Records every call instead of opening sockets. connectTo never changes connected, so each test
// sets that flag by hand to match the link state it simulates before reporting the outcome to the
// session.
class FakeTransport : public ViewerTransport {
public:
    bool connected = false;
    std::vector<std::pair<std::string, std::uint16_t>> connects;
    int disconnects = 0;
    std::vector<Sent> sent;
    std::vector<std::chrono::milliseconds> wakes;
    std::vector<int> silenceTimeouts;

    bool isConnected() const override { return connected; }
    void connectTo(const std::string& host, std::uint16_t port) override { connects.emplace_back(host, port); }
    void disconnectFromServer() override
    {
        ++disconnects;
        // Fires only while connected, so a disconnect asked for with no link up produces no event,
        // and drop() runs once per real link.
        if (onDisconnect && connected)
            onDisconnect(); // as the real connection reports it, before the call returns
    }
    // Tests that need the session's own disconnect to arrive as a lost-link event set this to
    // drop(). Left empty, a disconnect is only counted.
    std::function<void()> onDisconnect;
    // waitOut advances the clock by the last of these delays, so the order of calls matters.
    void wakeAfter(std::chrono::milliseconds delay) override { wakes.push_back(delay); }
    void setSilenceTimeout(int ms) override { silenceTimeouts.push_back(ms); }
    void send(Bytes wire) override
    {
        // Every outgoing message must end with the three-byte EOL trailer, which is cut off before
        // the check. A failing ASSERT returns from send before anything is recorded, so a
        // malformed message also shows up as a missing entry.
        ASSERT_TRUE(wire.ends_with("EOL"));
        wire.resize(wire.size() - 3);
        ASSERT_TRUE(PassesCheck(wire));
        Sent s;
        // Decodes the message back into a Sent record. The callback answers false for any key it
        // does not model, and that key's value is never stored.
        DispatchMessage(wire, [&](std::int32_t code, MsgStream& msg) {
            s.code = code;
            MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
                if (key == keyNumber)
                    s.number = MsgReadInt(m);
                else if (key == keyUser)
                    s.user = MsgReadText(m);
                else if (key == keyBroadcast)
                    s.broadcast = MsgReadText(m);
                else if (key == keyHeld)
                    s.held = MsgReadInt(m);
                else if (key == keyWatch)
                    s.watch = MsgReadText(m);
                else
                    return false;
                return true;
            });
        });
        sent.push_back(s);
    }
    // Searches from the newest message, since each reconnect sends another hello and the tests
    // check the one for the latest link.
    const Sent* lastHello() const
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->code == msgViewerHello)
                return &*it;
        return nullptr;
    }
    // Returns the resend request numbers in send order, with duplicates kept, so a re-request
    // after the quiet interval shows up as a second entry.
    std::vector<std::int32_t> requests() const
    {
        std::vector<std::int32_t> numbers;
        for (const auto& s : sent)
            if (s.code == msgResend)
                numbers.push_back(s.number);
        return numbers;
    }
};

// Appends each view notification, so a test can check the latest with back() or the whole history.
class RecordingView : public ViewerView {
public:
    std::vector<std::string> statuses;
    std::vector<std::string> userCounts;
    std::vector<FrameRate> rates;
    std::vector<bool> lamps;
    int updateBoxes = 0;
    int gameStarts = 0;
    std::vector<std::string> failures;
    bool gaveUp = false;
    int reconnectShows = 0;
    std::vector<CatchUpProgress> progress;
    int catchUpEnds = 0;

    void statusChanged(const std::string& text) override { statuses.push_back(text); }
    void connectionShown(bool connected) override { lamps.push_back(connected); }
    void userCountChanged(const std::string& text) override { userCounts.push_back(text); }
    void rateChanged(const FrameRate& rate) override { rates.push_back(rate); }
    void updateRequired() override { ++updateBoxes; }
    void startGame() override { ++gameStarts; }
    void reconnectShown() override { ++reconnectShows; }
    void catchUpProgress(const CatchUpProgress& p) override { progress.push_back(p); }
    void catchUpEnded() override { ++catchUpEnds; }
    void playbackFailed(const std::string& text, bool stop) override
    {
        failures.push_back(text);
        // Latches: once any failure asks to stop, later non-stopping failures do not clear it.
        gaveUp = gaveUp || stop;
    }
};

// Builds a received frame carrying its number, its file offset, a marker and packed data. The
// marker defaults to "m" for tests that never read the marker file.
Bytes Frame(std::int32_t n, std::int32_t offset, std::string_view data, std::string_view marker = "m")
{
    return WireBuilder(msgFrame)
        .integer(keyNumber, n)
        .integer(keyOffset, offset)
        .text(keyMarker, marker)
        .packed(keyData, data)
        .received();
}

Bytes Hello(std::int32_t viewerBuild)
{
    // The camera build is fixed; only the viewer build varies, and the session compares it with
    // its own build.
    return WireBuilder(msgHello).integer(keyViewerBuild, viewerBuild).integer(keyCameraBuild, 110).received();
}

// dir, transport and view are declared before session, so they exist when the session is built
// with references to them. The Files lambda puts both files inside the temporary directory, so
// each test writes its own.
class ViewerSessionTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    FakeTransport transport;
    RecordingView view;
    ViewerSession session{
        transport, view,
        [this] {
            return ViewerSession::Files{dir.filePath("Orvanta.rec"), dir.filePath("OrvantaMarker.cs")};
        },
        kBuild};
    // Starts at the clock's epoch and moves only through receive or explicit additions, which
    // makes every timing check deterministic.
    Clock::time_point now{};

    void receive(const Bytes& message, std::chrono::milliseconds later = 0ms)
    {
        // The clock advances first, so the message is handled at the later time; rates and quiet
        // intervals are measured against this value.
        now += later;
        session.ProcessMessage(message, now);
    }
    // An accepted hello with an equal build followed by a prepare is the least a session needs
    // before it takes frames and writes them.
    void acceptAndPrepare()
    {
        receive(Hello(110));
        receive(WireBuilder(msgPrepare).received());
    }
    QByteArray file(const char* name) const
    {
        QFile f(dir.filePath(name));
        // Yields "<missing>" when the file cannot be opened, so an absent file compares unequal to
        // an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

} // namespace

TEST_F(ViewerSessionTest, ConnectingConnectedDisconnecting)
{
    // The text after the colon becomes the port, here 4000.
    session.addressText = "host:4000";
    session.ConnectServer();
    EXPECT_EQ(transport.connects, (std::vector<std::pair<std::string, std::uint16_t>>{{"host", 4000}}));
    EXPECT_EQ(view.statuses, std::vector<std::string>{"Connecting ..."});
    // Starting a connection blanks the user count.
    EXPECT_EQ(view.userCounts, std::vector<std::string>{""});
    EXPECT_EQ(session.recentAddresses, std::vector<std::string>{"host:4000"});
    EXPECT_TRUE(session.connecting());

    // connected is set before the event, so the session finds an open link if it asks.
    transport.connected = true;
    session.cTCPConnected(true, now);
    EXPECT_FALSE(session.connecting());
    EXPECT_EQ(view.statuses.back(), "Connected");
    EXPECT_EQ(view.lamps.back(), true);

    // Pressed while connected: only disconnects; the event says the rest.
    session.ConnectServer();
    EXPECT_EQ(transport.disconnects, 1);
    EXPECT_EQ(transport.connects.size(), 1u);
    transport.connected = false;
    session.cTCPDisconnected(now);
    EXPECT_EQ(view.statuses.back(), "Disconnected");
    EXPECT_EQ(view.lamps.back(), false);

    session.ConnectServer();
    // A failed attempt on a link that was never greeted ends with this plain text.
    session.cTCPConnected(false, now);
    EXPECT_EQ(view.statuses.back(), "Unable to connect");
}

TEST_F(ViewerSessionTest, AnInvalidPortIsShownNotDialled)
{
    // Port 0 is refused before any dial, and the status quotes the whole address.
    session.addressText = "host:0";
    session.ConnectServer();
    EXPECT_TRUE(transport.connects.empty());
    EXPECT_FALSE(session.connecting());
    EXPECT_EQ(view.statuses.back(), "Invalid port in host:0");
}

TEST_F(ViewerSessionTest, BuildCheck)
{
    receive(Hello(110)); // equal build is accepted
    EXPECT_TRUE(session.accepted());
    EXPECT_EQ(transport.sent,
              (std::vector<Sent>{{msgViewerHello, 0, "User", std::nullopt, std::nullopt, std::nullopt}}));

    // Shares the fixture's transport and view, so the counts accumulate. Built for 109, it refuses
    // the hello's viewer build of 110: it disconnects, raises the update box and sends no hello,
    // so sent still holds only the first session's one.
    ViewerSession old(
        transport, view, [] { return ViewerSession::Files{}; }, 109);
    old.ProcessMessage(Hello(110), now);
    EXPECT_FALSE(old.accepted());
    EXPECT_EQ(transport.disconnects, 1);
    EXPECT_EQ(view.updateBoxes, 1);
    EXPECT_EQ(view.statuses.back(), "Update to Orvanta required");
    EXPECT_EQ(transport.sent.size(), 1u);

    // A hello without the viewer build is dropped, not taken as build 0.
    ViewerSession blank(
        transport, view, [] { return ViewerSession::Files{}; }, kBuild);
    // This hello carries only the camera build.
    blank.ProcessMessage(WireBuilder(msgHello).integer(keyCameraBuild, 110).received(), now);
    EXPECT_FALSE(blank.accepted());
    EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(ViewerSessionTest, GapsAreRequestedOnceThenAfterTheQuietIntervalAndFilledInPlace)
{
    transport.connected = true;
    acceptAndPrepare();
    // The offsets chain as aaaa at 0 to 4, bbb at 4 to 7, ccc at 7 to 10, dd at 10 to 12 and eeeee
    // at 12 to 17, giving the 17-byte file checked below.
    receive(Frame(1, 0, "aaaa", "m1"));
    receive(Frame(2, 4, "bbb", "m2"));
    // Frame 4 right after frame 2 leaves frame 3 missing, and it is asked for at once.
    receive(Frame(4, 10, "dd", "m4"));
    EXPECT_EQ(transport.requests(), std::vector<std::int32_t>{3});
    receive(Frame(5, 12, "eeeee", "m5"), 1000ms);
    EXPECT_EQ(transport.requests(), std::vector<std::int32_t>{3}) << "asked a second ago";
    // The tick falls 2000 ms after the first request and 1000 ms after the last frame, and it asks
    // for frame 3 again.
    now += 1000ms;
    session.Tick(now);
    EXPECT_EQ(transport.requests(), (std::vector<std::int32_t>{3, 3}));
    receive(Frame(3, 7, "ccc", "m3"));
    // Once frame 3 has filled the gap, a later tick asks for nothing.
    now += 5000ms;
    session.Tick(now);
    EXPECT_EQ(transport.requests(), (std::vector<std::int32_t>{3, 3}));
    EXPECT_EQ(file("Orvanta.rec"), "aaaabbbcccddeeeee");
    // The marker is that of the frame that arrived last.
    EXPECT_EQ(file("OrvantaMarker.cs"), "m3\r\n");
    ASSERT_EQ(session.frames().size(), 5u);
    // frames() is indexed by frame number, so at(3) is frame 3 with its own offset and marker.
    EXPECT_EQ(session.frames().at(3).Offset, 7);
    EXPECT_EQ(session.frames().at(3).Marker, "m3");
}

TEST_F(ViewerSessionTest, AHostileFrameNumberCostsAWindowOfRequestsNotOnePerNumber)
{
    transport.connected = true;
    acceptAndPrepare();
    // These are 200 numbers counting down from the highest valid one. Each leaves a huge range
    // below it missing, yet the requests stop at one window's worth.
    for (int i = 0; i < 200; ++i)
        receive(Frame(kMaxFrameNumber - i, 0, "x"));
    EXPECT_EQ(transport.requests().size(), GapTracker::kDefaultWindow);
    EXPECT_LE(session.frames().size(), 200u);
}

TEST_F(ViewerSessionTest, AFrameBeyondThePlaybackLimitIsIgnoredAndNotedOnce)
{
    session.setPlaybackLimit(100);
    acceptAndPrepare();
    // With the limit at 100, frame 1 ends at 60. Frame 2 at 60 with 41 bytes would end at 101, one
    // past, so it is ignored. Frame 3 far beyond is also ignored but adds no second failure.
    receive(Frame(1, 0, std::string(60, 'a')));
    receive(Frame(2, 60, std::string(41, 'b')));
    receive(Frame(3, 1 << 30, "far"));
    EXPECT_EQ(file("Orvanta.rec"), QByteArray(60, 'a'));
    EXPECT_EQ(view.failures, std::vector<std::string>{"Frame 2 would make the playback file larger than 100 bytes, ignored"});
    EXPECT_EQ(view.statuses.back(), view.failures.back());
    // The same frame with 40 bytes ends exactly at 100 and is written, so the limit includes its
    // last byte.
    receive(Frame(2, 60, std::string(40, 'b')));
    EXPECT_EQ(file("Orvanta.rec").size(), 100);
}

TEST_F(ViewerSessionTest, ThePlaybackLimitIsAtMostWhatA32BitOffsetAddresses)
{
    // The default, and any setting at or above 2 GiB, stops a frame that
    // would end past 2 GiB; a lower setting holds as it is.
    constexpr std::int64_t kTwoGiB = std::int64_t{2} << 30;
    const struct {
        std::optional<std::int64_t> set;
        std::int64_t limit;
    } cases[] = {{std::nullopt, kTwoGiB}, {std::int64_t{8} << 30, kTwoGiB}, {kTwoGiB, kTwoGiB},
                 {0, kTwoGiB},           {-1, kTwoGiB},                    {kTwoGiB - 1, kTwoGiB - 1},
                 {1000, 1000}};
    for (const auto& c : cases) {
        RecordingView caseView;
        ViewerSession s(transport, caseView, [] { return ViewerSession::Files{}; }, kBuild);
        if (c.set)
            s.setPlaybackLimit(*c.set);
        // -2 marks the unset case in the failure output.
        EXPECT_EQ(s.playbackLimit(), c.limit) << (c.set ? *c.set : -2);
    }
    acceptAndPrepare();
    // 20 bytes at the last offset a frame can name end past 2 GiB.
    receive(Frame(1, 0x7FFFFFF0, std::string(20, 'x')));
    // 0x7FFFFFF0 is 2^31 minus 16, so 20 bytes there end 4 bytes past 2 GiB. The message gives the
    // limit in MiB.
    EXPECT_EQ(view.failures, std::vector<std::string>{"Frame 1 would make the playback file larger than 2048 MiB, ignored"});
    EXPECT_EQ(file("Orvanta.rec").size(), 0);
}

TEST_F(ViewerSessionTest, BroadcastDoneWaitsForTheMissingFrames)
{
    transport.connected = true;
    acceptAndPrepare();
    receive(Frame(1, 0, "a"));
    receive(Frame(3, 2, "c"));
    // Done arrives while frame 2 is still missing, so the status counts the gap and the done text
    // waits until frame 2 lands.
    receive(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)).received());
    EXPECT_EQ(view.statuses.back(), "Broadcast done, receiving 1 missing frames ...");
    receive(Frame(2, 1, "b"));
    EXPECT_EQ(view.statuses.back(), statusDone);
    EXPECT_EQ(file("Orvanta.rec"), "abc");
}

TEST_F(ViewerSessionTest, OffsetsBeyondTheEndLengthenTheFileAndRepeatsOverwrite)
{
    acceptAndPrepare();
    // Frame 2 at offset 6 arrives before frame 1, so the file is padded with six zero bytes. Frame
    // 1 later overwrites them, and its identical repeat changes nothing.
    receive(Frame(2, 6, "xyz", "new"));
    EXPECT_EQ(file("Orvanta.rec"), QByteArray("\0\0\0\0\0\0xyz", 9));
    receive(Frame(1, 0, "abcdef", "old"));
    receive(Frame(1, 0, "abcdef", "old"));
    EXPECT_EQ(file("Orvanta.rec"), "abcdefxyz");
    // The marker file follows whichever frame arrived last, even a lower-numbered one.
    EXPECT_EQ(file("OrvantaMarker.cs"), "old\r\n");
}

TEST_F(ViewerSessionTest, FramesCountOnlyWhileAccepted)
{
    receive(Frame(1, 0, "early"));
    EXPECT_TRUE(session.frames().empty());
    acceptAndPrepare();
    // Frames before acceptance and after a disconnect are both ignored. The file exists but stays
    // empty.
    session.cTCPDisconnected(now);
    receive(Frame(1, 0, "late"));
    EXPECT_TRUE(session.frames().empty());
    EXPECT_EQ(file("Orvanta.rec"), "");
}

TEST_F(ViewerSessionTest, BadFramesAreDropped)
{
    acceptAndPrepare();
    // The cases below are number 0, a negative number, a number above the maximum, a missing
    // offset and raw data where packed data is expected. None of them is kept, and none starts a
    // resend request.
    receive(Frame(0, 0, "zero"));
    receive(Frame(-3, 0, "negative"));
    receive(Frame(kMaxFrameNumber + 1, 0, "huge"));
    receive(WireBuilder(msgFrame).integer(keyNumber, 1).text(keyMarker, "m").packed(keyData, "no offset").received());
    receive(WireBuilder(msgFrame)
                .integer(keyNumber, 1)
                .integer(keyOffset, 0)
                .text(keyMarker, "m")
                .data(keyData, "not zlib")
                .received());
    EXPECT_TRUE(session.frames().empty());
    EXPECT_TRUE(transport.requests().empty());
    EXPECT_EQ(file("Orvanta.rec"), "");
}

TEST_F(ViewerSessionTest, PrepareEmptiesTheFileAndTheTable)
{
    acceptAndPrepare();
    receive(Frame(1, 0, "first broadcast"));
    receive(Frame(3, 20, "more"));
    // A second prepare empties both the file and the frame table, and numbering starts again from
    // frame 1.
    receive(WireBuilder(msgPrepare).received());
    EXPECT_TRUE(session.frames().empty());
    EXPECT_EQ(file("Orvanta.rec"), "");
    receive(Frame(1, 0, "second"));
    EXPECT_EQ(session.frames().size(), 1u);
    EXPECT_EQ(file("Orvanta.rec"), "second");
}

TEST_F(ViewerSessionTest, RateOfEachFrame)
{
    acceptAndPrepare();
    struct Case {
        std::size_t bytes;
        std::int64_t kbps;
        int bar;
        bool lamp56k;
    } cases[] = {{4500, 36, 36, true}, {6000, 48, 48, false}, {30000, 240, 100, false}, {5250, 42, 42, false}};
    std::int32_t n = 1;
    for (const auto& c : cases) {
        // Each frame comes 1000 ms after the one before, so its rate is measured over one second.
        receive(Frame(n, 0, std::string(c.bytes, 'r')), 1000ms);
        ASSERT_EQ(view.rates.size(), static_cast<std::size_t>(n));
        const FrameRate& rate = view.rates.back();
        EXPECT_EQ(rate.kbps, c.kbps);
        EXPECT_EQ(rate.text(), std::to_string(c.kbps) + "Kbps");
        EXPECT_EQ(rate.bar, c.bar);
        EXPECT_EQ(rate.lamp56k, c.lamp56k);
        EXPECT_TRUE(rate.lampIsdn);
        ++n;
    }
    receive(Frame(n, 0, "same instant"));
    EXPECT_EQ(view.rates.size(), 4u); // no time passed: nothing shown
}

TEST_F(ViewerSessionTest, UserCountStatusAndStart)
{
    receive(WireBuilder(msgUsers).integer(keyUsers, 3).integer(keyMaxUsers, 500).received());
    // The count and the maximum are joined as "count/max".
    EXPECT_EQ(view.userCounts, std::vector<std::string>{"3/500"});
    receive(WireBuilder(msgStatus).text(keyStatus, "Broadcast starting ...").received());
    EXPECT_EQ(view.statuses.back(), "Broadcast starting ...");
    receive(WireBuilder(msgStart).received());
    EXPECT_EQ(view.gameStarts, 1);
    // An unknown message code changes no status.
    receive(WireBuilder(999).received());
    EXPECT_EQ(view.statuses.size(), 1u);
}

// The file-size limit stands in for a full disk: writes past it fail with EFBIG.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so a write past the limit fails with EFBIG instead of ending the
    // test process. Only the soft limit is lowered, and the saved values are restored later.
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit when the object goes out of scope, even after a failed assertion. Calling
    // lift earlier is harmless, since it only sets the saved values again.
    ~FileSizeLimit() { lift(); }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(ViewerSessionTest, AFailedWriteLeavesTheFrameMissingUntilItCanBeWritten)
{
    transport.connected = true;
    acceptAndPrepare();
    // The 8-byte cap is filled exactly by frame 1, so frame 2 at offset 8 cannot be written.
    FileSizeLimit full(8);
    receive(Frame(1, 0, "12345678"));
    receive(Frame(2, 8, "abcd"));
    // The unwritten frame stays out of the table and counts as missing.
    EXPECT_EQ(session.frames().count(2), 0u);
    EXPECT_EQ(session.missingFrames(), 1u);
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_TRUE(view.statuses.back().starts_with("Unable to write frame 2 to the playback file: ")) << view.statuses.back();
    EXPECT_TRUE(transport.requests().empty()) << "asked for again only after the interval";

    // "Broadcast done." is not claimed over a hole.
    receive(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)).received());
    EXPECT_NE(view.statuses.back(), statusDone);

    // With the cap lifted and 2000 ms passed, the tick asks for frame 2, and once it is written
    // the held-back done text appears.
    full.lift();
    now += 2000ms;
    session.Tick(now);
    EXPECT_EQ(transport.requests(), std::vector<std::int32_t>{2});
    receive(Frame(2, 8, "abcd"));
    EXPECT_EQ(file("Orvanta.rec"), "12345678abcd");
    EXPECT_EQ(view.statuses.back(), statusDone);
    EXPECT_FALSE(view.gaveUp);
}

TEST_F(ViewerSessionTest, RepeatedWriteFailuresStopTheSession)
{
    transport.connected = true;
    acceptAndPrepare();
    // With a cap of 0, every write fails. After kMaxWriteFailures attempts the session tells the
    // view to stop and disconnects once.
    FileSizeLimit full(0);
    for (int i = 0; i < kMaxWriteFailures; ++i)
        receive(Frame(1, 0, "never fits"), 2000ms);
    EXPECT_TRUE(view.gaveUp);
    EXPECT_EQ(transport.disconnects, 1);
    EXPECT_TRUE(view.statuses.back().starts_with("Stopped: the playback file cannot be written")) << view.statuses.back();
}

namespace {

Bytes Status(std::string_view text)
{
    return WireBuilder(msgStatus).text(keyStatus, text).received();
}

// A nullopt id models a relay that sends no broadcast id.
Bytes Prepare(std::optional<std::string_view> id)
{
    WireBuilder b(msgPrepare);
    if (id)
        b.text(keyBroadcast, *id);
    return b.received();
}

// A link to "relay:4000" that the session reconnects when it is lost; the
// jitter draws the middle, so each wait is the backoff itself unless a test says otherwise.
class ReconnectTest : public ViewerSessionTest {
public:
    void SetUp() override
    {
        // Every jitter draw returns draw; tests change it to move a wait off the middle.
        session.setRandom([this] { return draw; });
    }
    void connect(const std::string& address = "relay:4000")
    {
        session.addressText = address;
        session.ConnectServer();
        // A connect always includes the greeting, so the link counts as accepted.
        established();
    }
    // The attempt under way succeeds and the relay greets the viewer.
    void established()
    {
        transport.connected = true;
        session.cTCPConnected(true, now);
        receive(Hello(110));
    }
    void drop(LinkEnd how = LinkEnd::Closed)
    {
        // The flag is cleared before the event, so the session sees the link down. The default
        // Closed is the peer-closed case.
        transport.connected = false;
        session.cTCPDisconnected(now, how);
    }
    // Lets the wait asked for pass; returns whether a new attempt started.
    bool waitOut()
    {
        const std::size_t before = transport.connects.size();
        // Advances by exactly the last requested wake, the earliest moment the attempt is due.
        now += transport.wakes.back();
        session.Tick(now);
        return transport.connects.size() > before;
    }

    double draw = 0.5;
};

// One more viewer for a case of a table.
struct Rig : ReconnectTest {
    // gtest does not run SetUp for this object, so the constructor calls it. The empty TestBody
    // only makes the abstract test base buildable.
    Rig() { SetUp(); }
    void TestBody() override {}
};

} // namespace

TEST_F(ReconnectTest, ALostLinkIsTriedAgainAfterWaitsThatDoubleUpToHalfAMinute)
{
    connect();
    drop();
    EXPECT_EQ(view.statuses.back(), "Connection lost, reconnecting in 1 s ...");
    EXPECT_EQ(transport.wakes, std::vector<std::chrono::milliseconds>{1000ms});
    EXPECT_EQ(view.lamps.back(), false);
    EXPECT_EQ(view.reconnectShows, 1);
    EXPECT_TRUE(session.linked()) << "the button offers to stop the waiting";

    // At 999 ms nothing happens, and the attempt starts at 1000 ms exactly, so the due time itself
    // counts as reached.
    now += 999ms;
    session.Tick(now);
    EXPECT_EQ(transport.connects.size(), 1u) << "not before its time";
    now += 1ms;
    session.Tick(now);
    ASSERT_EQ(transport.connects.size(), 2u);
    EXPECT_EQ(transport.connects.back(), (std::pair<std::string, std::uint16_t>{"relay", 4000}));
    EXPECT_EQ(view.statuses.back(), "Connecting ...");

    // Attempts that fail wait longer each time, up to 30 s.
    for (const int seconds : {2, 4, 8, 16, 30, 30}) {
        session.cTCPConnected(false, now);
        EXPECT_EQ(view.statuses.back(), "Unable to connect, reconnecting in " + std::to_string(seconds) + " s ...");
        EXPECT_EQ(transport.wakes.back(), std::chrono::milliseconds(seconds * 1000));
        ASSERT_TRUE(waitOut()) << seconds;
    }
    // Accepted again: the next loss waits 1 s again. A link that opens and
    // closes before the greeting is no success.
    transport.connected = true;
    // This open link gets no hello, so it does not reset the backoff and the next loss still waits
    // 30 s. Only the greeted link after it brings the wait back to 1 s.
    session.cTCPConnected(true, now);
    drop();
    EXPECT_EQ(view.statuses.back(), "Connection lost, reconnecting in 30 s ...");
    ASSERT_TRUE(waitOut());
    established();
    drop(LinkEnd::Silent);
    EXPECT_EQ(view.statuses.back(), "Nothing heard for 15 seconds, reconnecting in 1 s ...");
}

TEST_F(ReconnectTest, WaitsVaryByAFifthEitherWay)
{
    const struct {
        double draw;
        int failures; // before the wait looked at: each doubles it
        std::chrono::milliseconds wait;
        const char* status;
    } cases[] = {
        {0.0, 0, 800ms, "Connection lost, reconnecting in 1 s ..."},
        {0.999999, 0, 1200ms, "Connection lost, reconnecting in 1 s ..."},
        {0.25, 1, 1800ms, "Unable to connect, reconnecting in 2 s ..."},
        {0.0, 6, 24000ms, "Unable to connect, reconnecting in 24 s ..."},
        {0.999999, 6, 36000ms, "Unable to connect, reconnecting in 36 s ..."},
    };
    for (const auto& c : cases) {
        FakeTransport t;
        RecordingView v;
        ViewerSession s(t, v, [] { return ViewerSession::Files{}; }, kBuild);
        double value = 0.5;
        s.setRandom([&] { return value; });
        s.addressText = "relay:4000";
        s.ConnectServer();
        t.connected = true;
        s.cTCPConnected(true, now);
        s.ProcessMessage(Hello(110), now);
        t.connected = false;
        // The first step loses the greeted link and later steps are failed attempts. Each Tick 60
        // s ahead lets that wait run out so a new attempt starts.
        for (int i = 0; i < c.failures; ++i) {
            if (i == 0)
                s.cTCPDisconnected(now);
            else
                s.cTCPConnected(false, now);
            s.Tick(now + 60s);
        }
        value = c.draw;
        if (c.failures == 0)
            s.cTCPDisconnected(now);
        else
            s.cTCPConnected(false, now);
        EXPECT_EQ(t.wakes.back(), c.wait) << c.draw << " after " << c.failures;
        EXPECT_EQ(v.statuses.back(), c.status) << c.draw << " after " << c.failures;
        // reconnectDue is the instant the current wait ends, measured from now.
        EXPECT_EQ(s.reconnectDue(), now + c.wait);
    }
}

TEST_F(ReconnectTest, OnlyALinkLostByItselfAfterTheGreetingIsTakenUpAgain)
{
    const struct {
        const char* name;
        std::function<void(Rig&)> run;
        std::string status;
        bool reconnects;
    } cases[] = {
        {"peer closed", [](Rig& t) { t.connect(); t.drop(); }, "Connection lost, reconnecting in 1 s ...", true},
        {"silence", [](Rig& t) { t.connect(); t.drop(LinkEnd::Silent); },
         "Nothing heard for 15 seconds, reconnecting in 1 s ...", true},
        {"user's Disconnect",
         [](Rig& t) {
             t.connect();
             t.session.ConnectServer();
             t.drop(); // the event of the disconnect asked for
         },
         "Disconnected", false},
        {"closed before the greeting",
         [](Rig& t) {
             t.session.addressText = "relay:4000";
             t.session.ConnectServer();
             t.transport.connected = true;
             t.session.cTCPConnected(true, t.now);
             t.drop();
         },
         "Disconnected", false},
        {"first attempt fails",
         [](Rig& t) {
             t.session.addressText = "relay:4000";
             t.session.ConnectServer();
             t.session.cTCPConnected(false, t.now);
         },
         "Unable to connect", false},
        {"update required",
         [](Rig& t) {
             t.session.addressText = "relay:4000";
             t.session.ConnectServer();
             t.transport.connected = true;
             t.session.cTCPConnected(true, t.now);
             t.receive(Hello(kBuild + 1));
             t.drop();
         },
         "Disconnected", false},
        {"playback file cannot be written",
         [](Rig& t) {
             t.connect();
             t.receive(Prepare("b1"));
             // The cap covers only this lambda and is lifted before the case's checks run.
             FileSizeLimit full(0);
             for (int i = 0; i < kMaxWriteFailures; ++i)
                 t.receive(Frame(1, 0, "never fits"), 2000ms);
             t.drop();
         },
         "Disconnected", false},
        // The relay keeps no such match: asking again would get the same answer.
        {"no such match",
         [](Rig& t) {
             t.connect("ovt://relay:4000/match/m1");
             t.receive(Status(statusNoSuchMatch));
         },
         std::string(statusNoSuchMatch), false},
        {"a match answered with the live broadcast",
         [](Rig& t) {
             t.connect("ovt://relay:4000/match/m1");
             t.receive(Prepare("live-3"));
         },
         kNoReplayText, false},
        {"a match answered by a relay without ids",
         [](Rig& t) {
             t.connect("ovt://relay:4000/match/m1");
             t.receive(Prepare(std::nullopt));
         },
         kNoReplayText, false},
    };
    for (const auto& c : cases) {
        Rig t;
        // With this hook, a disconnect the session asks for itself comes back as the event, the
        // way the real link reports it.
        t.transport.onDisconnect = [&t] { t.drop(); };
        c.run(t);
        EXPECT_EQ(t.view.statuses.back(), c.status) << c.name;
        EXPECT_EQ(t.session.reconnectPending(), c.reconnects) << c.name;
        const std::size_t attempts = t.transport.connects.size();
        // 60 s is longer than any wait, so exactly one more dial shows up where a reconnect is
        // expected, and none elsewhere.
        t.now += 60s;
        t.session.Tick(t.now);
        EXPECT_EQ(t.transport.connects.size(), attempts + (c.reconnects ? 1 : 0)) << c.name;
    }
}

TEST_F(ReconnectTest, DisconnectOrANewConnectStopsTheWaiting)
{
    // Pressed while waiting: stops it.
    connect();
    drop();
    session.ConnectServer();
    EXPECT_EQ(view.statuses.back(), "Disconnected");
    // Stopping the wait also clears linked, and the later tick dials nothing.
    EXPECT_FALSE(session.linked());
    EXPECT_EQ(view.lamps.back(), false);
    now += 60s;
    session.Tick(now);
    EXPECT_EQ(transport.connects.size(), 1u);

    // Pressed during an attempt of its own: cancels the attempt.
    connect();
    drop();
    // A reconnect attempt is under way here, and pressing the button cancels it with a disconnect.
    ASSERT_TRUE(waitOut());
    EXPECT_TRUE(session.linked());
    const int disconnects = transport.disconnects;
    session.ConnectServer();
    EXPECT_EQ(transport.disconnects, disconnects + 1);
    EXPECT_EQ(view.statuses.back(), "Disconnected");
    // The late failure of the cancelled attempt is shown but does not start another wait.
    session.cTCPConnected(false, now); // a late report of the cancelled attempt
    EXPECT_EQ(view.statuses.back(), "Unable to connect");
    EXPECT_FALSE(session.reconnectPending());

    // Another server chosen while waiting: disconnects, then connects there only.
    connect();
    drop();
    session.ConnectServer(); // as the shell does for a link handed over: stop first
    session.addressText = "other:5000";
    session.ConnectServer();
    // Only the newly chosen server is dialled, and no pending reconnect to the old one fires
    // afterwards.
    EXPECT_EQ(transport.connects.back(), (std::pair<std::string, std::uint16_t>{"other", 5000}));
    const std::size_t attempts = transport.connects.size();
    now += 60s;
    session.Tick(now);
    EXPECT_EQ(transport.connects.size(), attempts);
}

// The relay dropped the viewer in the middle of a catch-up; it comes back,
// says what it holds, and the relay streams the rest into the same file.
TEST_F(ReconnectTest, AResumedBroadcastKeepsItsFileAndItsGame)
{
    connect();
    receive(Prepare("b-7f3a"));
    receive(Status(StreamingStatus(1, 5)));
    receive(Frame(1, 0, "one "));
    receive(Status(StreamingStatus(2, 5)));
    receive(Frame(2, 4, "two "));
    // Frames 1, 2 and 4 leave 3 missing, so the held count is 2, the last frame before the first
    // gap.
    receive(Frame(4, 14, "four "));
    receive(WireBuilder(msgStart).received());
    EXPECT_EQ(view.gameStarts, 1);
    EXPECT_EQ(session.held(), 2);
    drop();
    // Losing the link ends the catch-up for the view but keeps the playback file open for the
    // resume.
    EXPECT_EQ(view.catchUpEnds, 1);
    EXPECT_TRUE(session.playbackOpen());

    ASSERT_TRUE(waitOut());
    established();
    ASSERT_NE(transport.lastHello(), nullptr);
    // The resume hello names the broadcast id and the held count.
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", "b-7f3a", 2, std::nullopt}));

    receive(Status(statusAlreadyActive));
    // The relay streams frames 3 to 5. Frame 4 is sent again at its old offset and overwrites the
    // same bytes.
    for (std::int32_t k = 3; k <= 5; ++k) {
        receive(Status(StreamingStatus(k, 5)));
        receive(k == 3 ? Frame(3, 8, "three ") : k == 4 ? Frame(4, 14, "four ") : Frame(5, 19, "five"));
    }
    receive(WireBuilder(msgStart).received());
    receive(Status(statusStarting));
    EXPECT_EQ(file("Orvanta.rec"), "one two three four five");
    EXPECT_EQ(view.gameStarts, 1) << "the game runs already";
    EXPECT_EQ(session.held(), 5);

    // A relay that does not know it (restarted, or older) starts over: a new
    // file, and a game for it.
    drop();
    ASSERT_TRUE(waitOut());
    established();
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", "b-7f3a", 5, std::nullopt}));
    // An id-less prepare answering a resume empties the file. The broadcast that follows gets a
    // new game start, and later hellos name nothing.
    receive(Prepare(std::nullopt));
    EXPECT_EQ(file("Orvanta.rec"), "");
    receive(Frame(1, 0, "new"));
    receive(WireBuilder(msgStart).received());
    EXPECT_EQ(view.gameStarts, 2);
    drop();
    ASSERT_TRUE(waitOut());
    established();
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", std::nullopt, std::nullopt, std::nullopt}))
        << "no id: nothing to resume";
}

TEST_F(ReconnectTest, TheHeldBroadcastIsNamedOnlyToTheAddressItCameFrom)
{
    const struct {
        const char* name;
        std::optional<std::string_view> id;
        std::string nextAddress; // empty: the session reconnects by itself
        // An empty nextAddress means the session reconnects by itself. Dialling the same address
        // by hand still names the broadcast, while another port or an id-less prepare does not.
        bool named;
    } cases[] = {
        {"reconnected", "b1", "", true},
        {"connected again by hand", "b1", "relay:4000", true},
        {"another relay", "b1", "relay:4001", false},
        {"a relay without ids", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        Rig t;
        t.connect();
        t.receive(Prepare(c.id));
        t.receive(Frame(1, 0, "a"));
        t.drop();
        if (c.nextAddress.empty()) {
            ASSERT_TRUE(t.waitOut()) << c.name;
            t.established();
        } else {
            t.session.ConnectServer(); // stops the waiting
            t.connect(c.nextAddress);
        }
        const Sent* hello = t.transport.lastHello();
        ASSERT_NE(hello, nullptr) << c.name;
        EXPECT_EQ(hello->broadcast.has_value(), c.named) << c.name;
        EXPECT_EQ(hello->held, c.named ? std::optional<std::int32_t>(1) : std::nullopt) << c.name;
    }
}

TEST_F(ReconnectTest, AMatchLinkNamesItsMatchInEveryHelloOfTheLink)
{
    connect("ovt://relay:4000/match/m1");
    // The ovt form is split into host and port for the dial, and the match id goes into the watch
    // field of every hello on that link.
    EXPECT_EQ(transport.connects.back(), (std::pair<std::string, std::uint16_t>{"relay", 4000}));
    EXPECT_EQ(session.watching(), "m1");
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", std::nullopt, std::nullopt, "m1"}));
    receive(Prepare("m1"));
    receive(Frame(1, 0, "one "));
    receive(Frame(2, 4, "two "));
    receive(WireBuilder(msgStart).received());

    // Resumed: what the file holds, and the match again, so the relay goes on in it.
    drop();
    ASSERT_TRUE(waitOut());
    established();
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", "m1", 2, "m1"}));
    receive(Frame(3, 8, "three"));
    EXPECT_EQ(file("Orvanta.rec"), "one two three");
    EXPECT_EQ(view.gameStarts, 1);

    // The same relay's live broadcast is another target: nothing named, nothing resumed.
    session.ConnectServer(); // disconnects
    drop();
    // A plain address clears the watched match and sends a bare hello.
    connect("relay:4000");
    EXPECT_EQ(session.watching(), "");
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", std::nullopt, std::nullopt, std::nullopt}));
    session.ConnectServer();
    drop();
    // The backslash form with a trailing separator gives the same match, and the held count of 3
    // is offered again because the file was kept.
    connect("ovt:\\\\relay:4000\\match\\m1\\");
    EXPECT_EQ(*transport.lastHello(), (Sent{msgViewerHello, 0, "User", "m1", 3, "m1"})) << "the match again, by hand";
}

TEST_F(ReconnectTest, AMatchAnsweredWithAnotherBroadcastLeavesTheFileAlone)
{
    connect("ovt://relay:4000/match/m1");
    receive(Prepare("m1"));
    receive(Frame(1, 0, "kept"));
    drop();
    ASSERT_TRUE(waitOut());
    established();
    // A relay restarted as one that does not know the key: its live broadcast is not the match.
    transport.onDisconnect = [this] { drop(); };
    // An answer with another id writes nothing and starts no game, and the session disconnects
    // once.
    receive(Prepare("live-9"));
    receive(Frame(2, 4, "live"));
    EXPECT_EQ(file("Orvanta.rec"), "kept");
    EXPECT_EQ(view.statuses.back(), kNoReplayText);
    EXPECT_EQ(view.gameStarts, 0);
    EXPECT_EQ(transport.disconnects, 1);
}

TEST_F(ReconnectTest, TheSilenceRuleHoldsAfterAKeepAliveDuringABroadcast)
{
    const Bytes keepAlive = WireBuilder(msgKeepAlive).received();
    connect();
    receive(keepAlive);
    // The silence timeout is set only after a keep-alive has been seen and a broadcast prepared.
    // Done turns it off with 0, and the next prepare sets it again.
    EXPECT_TRUE(transport.silenceTimeouts.empty()) << "no broadcast yet";
    receive(Prepare("b1"));
    EXPECT_EQ(transport.silenceTimeouts, std::vector<int>{15000});
    receive(keepAlive);
    receive(Status(statusLaunching));
    EXPECT_EQ(transport.silenceTimeouts, std::vector<int>{15000});
    receive(Status(statusDone));
    EXPECT_EQ(transport.silenceTimeouts, (std::vector<int>{15000, 0}));
    receive(Prepare("b2"));
    EXPECT_EQ(transport.silenceTimeouts, (std::vector<int>{15000, 0, 15000}));

    // A new connection starts without it (the transport's rule), and the
    // resumed catch-up turns it on again once a keep-alive came.
    drop();
    ASSERT_TRUE(waitOut());
    established();
    receive(Status(statusAlreadyActive));
    // AlreadyActive alone leaves it off. The next keep-alive turns it on, and Terminated turns it
    // off again.
    EXPECT_EQ(transport.silenceTimeouts.size(), 3u);
    receive(keepAlive);
    EXPECT_EQ(transport.silenceTimeouts.back(), 15000);
    receive(Status(statusTerminated));
    EXPECT_EQ(transport.silenceTimeouts.back(), 0);
    EXPECT_EQ(transport.silenceTimeouts.size(), 5u);

    // A relay that never sends keep-alives is never judged by its silence.
    Rig old;
    old.connect();
    old.receive(Prepare("b1"));
    old.receive(Status(statusLaunching));
    old.receive(Frame(1, 0, "x"), 20s);
    EXPECT_TRUE(old.transport.silenceTimeouts.empty());
}

TEST_F(ViewerSessionTest, ACatchUpReportsItsProgressUntilLive)
{
    acceptAndPrepare();
    receive(Status(StreamingStatus(1, 40)));
    ASSERT_EQ(view.progress.size(), 1u);
    EXPECT_EQ(view.statuses.back(), "Streaming frame 1 of 40...");
    for (std::int32_t k = 1; k <= 20; ++k) {
        if (k > 1)
            receive(Status(StreamingStatus(k, 40 + k / 2)));
        // Twenty frames 500 ms apart make the elapsed time 10 s. The rate should be about bytes /
        // 10 s, that is 2 × bytes / 20, within 10 percent.
        receive(Frame(k, (k - 1) * 1000, std::string(1000, 'x')), 500ms);
    }
    const CatchUpProgress& last = view.progress.back();
    EXPECT_EQ(last.frame, 20);
    EXPECT_EQ(last.total, 50);
    EXPECT_EQ(last.behind(), 30);
    EXPECT_GT(last.bytes, 20 * 20) << "the frames' bytes as they came";
    ASSERT_TRUE(last.bytesPerSecond);
    EXPECT_NEAR(*last.bytesPerSecond, 2.0 * static_cast<double>(last.bytes) / 20, 0.2 * static_cast<double>(last.bytes) / 20);
    ASSERT_TRUE(last.secondsLeft);
    // Two frames a second taken in while the match adds one: 30 frames in about 30 s.
    EXPECT_NEAR(static_cast<double>(*last.secondsLeft), 30, 5);
    EXPECT_EQ(last.elapsed, 10s);

    // A viewer that fell behind live gets the same texts, and is live again
    // without a second start of the game.
    receive(WireBuilder(msgStart).received());
    // Start followed by Starting ends the catch-up once.
    receive(Status(statusStarting));
    EXPECT_EQ(view.catchUpEnds, 1);
    // A new streaming status starts a second catch-up, whose counters begin again from its single
    // frame and whose end starts no second game.
    receive(Status(StreamingStatus(21, 60)));
    receive(Frame(21, 20000, "y"));
    receive(Status(statusStarting));
    EXPECT_EQ(view.catchUpEnds, 2);
    EXPECT_EQ(view.progress.back().frame, 21);
    EXPECT_EQ(view.progress.back().bytes, static_cast<std::int64_t>(Frame(21, 20000, "y").size()))
        << "a new catch-up counts from nothing";
    EXPECT_EQ(view.gameStarts, 1);
}
