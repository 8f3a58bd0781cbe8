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

struct Sent {
    std::int32_t code = 0;
    std::int32_t number = 0;
    std::string user;
    bool operator==(const Sent&) const = default;
};

class FakeTransport : public ViewerTransport {
public:
    bool connected = false;
    std::vector<std::pair<std::string, std::uint16_t>> connects;
    int disconnects = 0;
    std::vector<Sent> sent;

    bool isConnected() const override { return connected; }
    void connectTo(const std::string& host, std::uint16_t port) override { connects.emplace_back(host, port); }
    void disconnectFromServer() override { ++disconnects; }
    void send(Bytes wire) override
    {
        ASSERT_TRUE(wire.ends_with("EOL"));
        wire.resize(wire.size() - 3);
        ASSERT_TRUE(PassesCheck(wire));
        Sent s;
        DispatchMessage(wire, [&](std::int32_t code, MsgStream& msg) {
            s.code = code;
            MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
                if (key == keyNumber)
                    s.number = MsgReadInt(m);
                else if (key == keyUser)
                    s.user = MsgReadText(m);
                else
                    return false;
                return true;
            });
        });
        sent.push_back(s);
    }
    std::vector<std::int32_t> requests() const
    {
        std::vector<std::int32_t> numbers;
        for (const auto& s : sent)
            if (s.code == msgResend)
                numbers.push_back(s.number);
        return numbers;
    }
};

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

    void statusChanged(const std::string& text) override { statuses.push_back(text); }
    void connectionShown(bool connected) override { lamps.push_back(connected); }
    void userCountChanged(const std::string& text) override { userCounts.push_back(text); }
    void rateChanged(const FrameRate& rate) override { rates.push_back(rate); }
    void updateRequired() override { ++updateBoxes; }
    void startGame() override { ++gameStarts; }
    void playbackFailed(const std::string& text, bool stop) override
    {
        failures.push_back(text);
        gaveUp = gaveUp || stop;
    }
};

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
    return WireBuilder(msgHello).integer(keyViewerBuild, viewerBuild).integer(keyCameraBuild, 110).received();
}

class ViewerSessionTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeTransport transport;
    RecordingView view;
    ViewerSession session{
        transport, view,
        [this] {
            return ViewerSession::Files{dir.filePath("Orvanta.rec"), dir.filePath("OrvantaMarker.cs")};
        },
        kBuild};
    Clock::time_point now{};

    void receive(const Bytes& message, std::chrono::milliseconds later = 0ms)
    {
        now += later;
        session.ProcessMessage(message, now);
    }
    void acceptAndPrepare()
    {
        receive(Hello(110));
        receive(WireBuilder(msgPrepare).received());
    }
    QByteArray file(const char* name) const
    {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

} // namespace

TEST_F(ViewerSessionTest, ConnectingConnectedDisconnecting)
{
    session.addressText = "host:4000";
    session.ConnectServer();
    EXPECT_EQ(transport.connects, (std::vector<std::pair<std::string, std::uint16_t>>{{"host", 4000}}));
    EXPECT_EQ(view.statuses, std::vector<std::string>{"Connecting ..."});
    EXPECT_EQ(view.userCounts, std::vector<std::string>{""});
    EXPECT_EQ(session.recentAddresses, std::vector<std::string>{"host:4000"});
    EXPECT_TRUE(session.connecting());

    transport.connected = true;
    session.cTCPConnected(true);
    EXPECT_FALSE(session.connecting());
    EXPECT_EQ(view.statuses.back(), "Connected");
    EXPECT_EQ(view.lamps.back(), true);

    // Pressed while connected: only disconnects; the event says the rest.
    session.ConnectServer();
    EXPECT_EQ(transport.disconnects, 1);
    EXPECT_EQ(transport.connects.size(), 1u);
    transport.connected = false;
    session.cTCPDisconnected();
    EXPECT_EQ(view.statuses.back(), "Disconnected");
    EXPECT_EQ(view.lamps.back(), false);

    session.ConnectServer();
    session.cTCPConnected(false);
    EXPECT_EQ(view.statuses.back(), "Unable to connect");
}

TEST_F(ViewerSessionTest, AnInvalidPortIsShownNotDialled)
{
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
    EXPECT_EQ(transport.sent, (std::vector<Sent>{{msgViewerHello, 0, "User"}}));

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
    blank.ProcessMessage(WireBuilder(msgHello).integer(keyCameraBuild, 110).received(), now);
    EXPECT_FALSE(blank.accepted());
    EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(ViewerSessionTest, GapsAreRequestedOnceThenAfterTheQuietIntervalAndFilledInPlace)
{
    transport.connected = true;
    acceptAndPrepare();
    receive(Frame(1, 0, "aaaa", "m1"));
    receive(Frame(2, 4, "bbb", "m2"));
    receive(Frame(4, 10, "dd", "m4"));
    EXPECT_EQ(transport.requests(), std::vector<std::int32_t>{3});
    receive(Frame(5, 12, "eeeee", "m5"), 1000ms);
    EXPECT_EQ(transport.requests(), std::vector<std::int32_t>{3}) << "asked a second ago";
    now += 1000ms;
    session.Tick(now);
    EXPECT_EQ(transport.requests(), (std::vector<std::int32_t>{3, 3}));
    receive(Frame(3, 7, "ccc", "m3"));
    now += 5000ms;
    session.Tick(now);
    EXPECT_EQ(transport.requests(), (std::vector<std::int32_t>{3, 3}));
    EXPECT_EQ(file("Orvanta.rec"), "aaaabbbcccddeeeee");
    // The marker is that of the frame that arrived last.
    EXPECT_EQ(file("OrvantaMarker.cs"), "m3\r\n");
    ASSERT_EQ(session.frames().size(), 5u);
    EXPECT_EQ(session.frames().at(3).Offset, 7);
    EXPECT_EQ(session.frames().at(3).Marker, "m3");
}

TEST_F(ViewerSessionTest, AHostileFrameNumberCostsAWindowOfRequestsNotOnePerNumber)
{
    transport.connected = true;
    acceptAndPrepare();
    for (int i = 0; i < 200; ++i)
        receive(Frame(kMaxFrameNumber - i, 0, "x"));
    EXPECT_EQ(transport.requests().size(), GapTracker::kDefaultWindow);
    EXPECT_LE(session.frames().size(), 200u);
}

TEST_F(ViewerSessionTest, AFrameBeyondThePlaybackLimitIsIgnoredAndNotedOnce)
{
    session.setPlaybackLimit(100);
    acceptAndPrepare();
    receive(Frame(1, 0, std::string(60, 'a')));
    receive(Frame(2, 60, std::string(41, 'b')));
    receive(Frame(3, 1 << 30, "far"));
    EXPECT_EQ(file("Orvanta.rec"), QByteArray(60, 'a'));
    EXPECT_EQ(view.failures, std::vector<std::string>{"Frame 2 would make the playback file larger than 100 bytes, ignored"});
    EXPECT_EQ(view.statuses.back(), view.failures.back());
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
        EXPECT_EQ(s.playbackLimit(), c.limit) << (c.set ? *c.set : -2);
    }
    acceptAndPrepare();
    // 20 bytes at the last offset a frame can name end past 2 GiB.
    receive(Frame(1, 0x7FFFFFF0, std::string(20, 'x')));
    EXPECT_EQ(view.failures, std::vector<std::string>{"Frame 1 would make the playback file larger than 2048 MiB, ignored"});
    EXPECT_EQ(file("Orvanta.rec").size(), 0);
}

TEST_F(ViewerSessionTest, BroadcastDoneWaitsForTheMissingFrames)
{
    transport.connected = true;
    acceptAndPrepare();
    receive(Frame(1, 0, "a"));
    receive(Frame(3, 2, "c"));
    receive(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)).received());
    EXPECT_EQ(view.statuses.back(), "Broadcast done, receiving 1 missing frames ...");
    receive(Frame(2, 1, "b"));
    EXPECT_EQ(view.statuses.back(), statusDone);
    EXPECT_EQ(file("Orvanta.rec"), "abc");
}

TEST_F(ViewerSessionTest, OffsetsBeyondTheEndLengthenTheFileAndRepeatsOverwrite)
{
    acceptAndPrepare();
    receive(Frame(2, 6, "xyz", "new"));
    EXPECT_EQ(file("Orvanta.rec"), QByteArray("\0\0\0\0\0\0xyz", 9));
    receive(Frame(1, 0, "abcdef", "old"));
    receive(Frame(1, 0, "abcdef", "old"));
    EXPECT_EQ(file("Orvanta.rec"), "abcdefxyz");
    EXPECT_EQ(file("OrvantaMarker.cs"), "old\r\n");
}

TEST_F(ViewerSessionTest, FramesCountOnlyWhileAccepted)
{
    receive(Frame(1, 0, "early"));
    EXPECT_TRUE(session.frames().empty());
    acceptAndPrepare();
    session.cTCPDisconnected();
    receive(Frame(1, 0, "late"));
    EXPECT_TRUE(session.frames().empty());
    EXPECT_EQ(file("Orvanta.rec"), "");
}

TEST_F(ViewerSessionTest, BadFramesAreDropped)
{
    acceptAndPrepare();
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
    EXPECT_EQ(view.userCounts, std::vector<std::string>{"3/500"});
    receive(WireBuilder(msgStatus).text(keyStatus, "Broadcast starting ...").received());
    EXPECT_EQ(view.statuses.back(), "Broadcast starting ...");
    receive(WireBuilder(msgStart).received());
    EXPECT_EQ(view.gameStarts, 1);
    receive(WireBuilder(999).received());
    EXPECT_EQ(view.statuses.size(), 1u);
}

// The file-size limit stands in for a full disk: writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { lift(); }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(ViewerSessionTest, AFailedWriteLeavesTheFrameMissingUntilItCanBeWritten)
{
    transport.connected = true;
    acceptAndPrepare();
    FileSizeLimit full(8);
    receive(Frame(1, 0, "12345678"));
    receive(Frame(2, 8, "abcd"));
    EXPECT_EQ(session.frames().count(2), 0u);
    EXPECT_EQ(session.missingFrames(), 1u);
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_TRUE(view.statuses.back().starts_with("Unable to write frame 2 to the playback file: ")) << view.statuses.back();
    EXPECT_TRUE(transport.requests().empty()) << "asked for again only after the interval";

    // "Broadcast done." is not claimed over a hole.
    receive(WireBuilder(msgStatus).text(keyStatus, std::string(statusDone)).received());
    EXPECT_NE(view.statuses.back(), statusDone);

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
    FileSizeLimit full(0);
    for (int i = 0; i < kMaxWriteFailures; ++i)
        receive(Frame(1, 0, "never fits"), 2000ms);
    EXPECT_TRUE(view.gaveUp);
    EXPECT_EQ(transport.disconnects, 1);
    EXPECT_TRUE(view.statuses.back().starts_with("Stopped: the playback file cannot be written")) << view.statuses.back();
}
