// Recording capture with real files in a temporary game folder and a clock the
// test moves: the file times are set explicitly, "now" is passed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Capture.h"
#include "Catalogue.h"
#include "MsgReader.h"

namespace orv::camera {
namespace {

// A message the capture returned, read back.
struct Sent {
    std::int32_t code = 0;
    std::int32_t number = 0;
    std::int32_t offset = -1;
    std::string marker;
    std::string data;
    std::string token; // key 15, when there
};

Sent Decode(proto::MsgStream msg)
{
    proto::EncodeSendMsg(msg); // the checksum pair, as on the wire
    Sent sent;
    sent.code = proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
        switch (key) {
        case proto::keyNumber: sent.number = proto::MsgReadInt(m); return true;
        case proto::keyOffset: sent.offset = proto::MsgReadInt(m); return true;
        case proto::keyMarker: sent.marker = proto::MsgReadText(m); return true;
        case proto::keyData: sent.data = proto::MsgReadPacked(m); return true;
        case proto::keyBroadcast: sent.token = proto::MsgReadText(m); return true;
        default: return false;
        }
    });
    return sent;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(game() + "/recordings"));
        ASSERT_TRUE(QDir().mkpath(game() + "/config"));
    }

    QString game() const { return dir.path() + "/Tribes"; }
    QString recording(const QString& name) const { return game() + "/recordings/" + name; }

    // What the game does: appends, and its write time is `at`.
    void Append(const QString& name, const std::string& bytes, const QDateTime& at, bool truncate = false)
    {
        QFile file(recording(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | (truncate ? QIODevice::Truncate : QIODevice::Append)));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        file.flush();
        ASSERT_TRUE(file.setFileTime(at, QFileDevice::FileModificationTime));
    }

    void WriteMarker(const std::string& content)
    {
        QFile file(game() + "/config/OrvantaMarkerC.cs");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content.data(), static_cast<qint64>(content.size()));
    }

    std::vector<Sent> Tick(const QDateTime& now, bool cameraOn = true)
    {
        std::vector<Sent> out;
        for (proto::MsgStream& msg : capture.TRecTimer(now, cameraOn))
            out.push_back(Decode(std::move(msg)));
        return out;
    }

    // Every frame held, joined by offset.
    std::string Joined() const
    {
        std::string joined;
        for (const TFrame& frame : capture.frames()) {
            EXPECT_EQ(static_cast<std::size_t>(frame.Offset), joined.size());
            joined += frame.Data;
        }
        return joined;
    }

    static QDateTime At(int seconds, int ms = 0) { return t0.addSecs(seconds).addMSecs(ms); }

    static inline const QDateTime t0{QDate(2024, 3, 10), QTime(14, 20, 0), Qt::LocalTime};
    QTemporaryDir dir;
    Capture capture{game()};
};

TEST_F(CaptureTest, NothingLiveSendsNothing)
{
    const struct {
        const char* what;
        const char* name;
        int writtenAt;
    } cases[] = {
        {"not a recording", "demo.rec", 0},
        {"not a recording either", "recording1.rec.bak", 0},
        {"written ten seconds ago", "recording1.rec", -10},
        {"written a minute ago", "recording2.rec", -60},
    };
    EXPECT_TRUE(Tick(At(0)).empty()); // an empty folder
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Append(c.name, "bytes", At(c.writtenAt));
        EXPECT_TRUE(Tick(At(0)).empty());
        EXPECT_TRUE(capture.recName().isEmpty());
    }
    Capture noFolder(dir.path() + "/nowhere");
    EXPECT_TRUE(noFolder.TRecTimer(At(0), true).empty());
    Capture noGamePath{QString()};
    EXPECT_TRUE(noGamePath.TRecTimer(At(0), true).empty());
}

TEST_F(CaptureTest, RecordingAlreadyLongWhenAcceptedGoesOutAsFrameOne)
{
    const std::string bytes(50000, 'r');
    Append("recording7.rec", bytes, At(0));
    EXPECT_TRUE(Tick(At(1), false).empty()); // current, but the camera is not on yet
    EXPECT_EQ(capture.recName().toStdString(), "recording7.rec");
    const auto sent = Tick(At(2));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgFrame);
    EXPECT_EQ(sent[0].number, 1);
    EXPECT_EQ(sent[0].offset, 0);
    EXPECT_EQ(sent[0].data, bytes);
    EXPECT_TRUE(Tick(At(3)).empty()); // nothing new
}

TEST_F(CaptureTest, BytesWrittenWhileWaitingAreNotLost)
{
    Append("recording1.rec", "first ", At(0));
    EXPECT_TRUE(Tick(At(0, 500), false).empty());
    Append("recording1.rec", "second ", At(1));
    EXPECT_TRUE(Tick(At(1, 500), false).empty());
    Append("recording1.rec", "third", At(2));
    auto sent = Tick(At(2, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, "first second third");
    Append("recording1.rec", " fourth", At(3));
    sent = Tick(At(3, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 2);
    EXPECT_EQ(sent[0].offset, 18);
    EXPECT_EQ(sent[0].data, " fourth");
    EXPECT_EQ(Joined(), "first second third fourth");
}

TEST_F(CaptureTest, QuietRecordingSendsDoneOnceAndAgainAfterGrowing)
{
    Append("recording1.rec", "abc", At(0));
    ASSERT_EQ(Tick(At(1)).size(), 1u);
    EXPECT_TRUE(capture.streaming());
    EXPECT_TRUE(Tick(At(9, 999)).empty()); // still live
    auto sent = Tick(At(10));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgDone);
    EXPECT_FALSE(capture.streaming());
    EXPECT_TRUE(Tick(At(11)).empty());
    EXPECT_TRUE(Tick(At(40)).empty());

    // The same file grows again: numbering goes on, and the next quiet spell
    // sends 206 again.
    Append("recording1.rec", "def", At(50));
    sent = Tick(At(50, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 2);
    EXPECT_EQ(sent[0].offset, 3);
    sent = Tick(At(61));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgDone);
}

TEST_F(CaptureTest, QuietTickWithUnreadBytesSendsDoneThenTheFrame)
{
    Append("recording1.rec", "abc", At(0));
    ASSERT_EQ(Tick(At(1)).size(), 1u);
    Append("recording1.rec", "tail", At(2));
    auto sent = Tick(At(30)); // quiet by now, but "tail" was never read
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, proto::msgDone);
    EXPECT_EQ(sent[1].code, proto::msgFrame);
    EXPECT_EQ(sent[1].number, 2);
    EXPECT_EQ(sent[1].data, "tail");
    EXPECT_TRUE(capture.streaming());
    sent = Tick(At(31));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgDone);
}

TEST_F(CaptureTest, RecordingQuietBeforeAcceptanceGoesOutWholeThenDone)
{
    Append("recording1.rec", "whole match", At(0));
    EXPECT_TRUE(Tick(At(1), false).empty());
    auto sent = Tick(At(60)); // accepted long after the match ended
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgFrame);
    EXPECT_EQ(sent[0].data, "whole match");
    sent = Tick(At(61));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgDone);
}

TEST_F(CaptureTest, NewRecordingNameRestartsAtFrameOne)
{
    Append("recording1.rec", "old one", At(0));
    ASSERT_EQ(Tick(At(1)).size(), 1u);
    Append("recording1.rec", " more", At(2));
    ASSERT_EQ(Tick(At(3)).size(), 1u);
    ASSERT_EQ(capture.frameCount(), 2);

    Append("recording2.rec", "new one", At(20)); // the old one has gone quiet meanwhile
    const auto sent = Tick(At(20, 500));
    ASSERT_EQ(sent.size(), 1u); // no 206 of its own: the new recording is live
    EXPECT_EQ(sent[0].number, 1);
    EXPECT_EQ(sent[0].offset, 0);
    EXPECT_EQ(sent[0].data, "new one");
    EXPECT_EQ(capture.recName().toStdString(), "recording2.rec");
    EXPECT_EQ(capture.frameCount(), 1);
    EXPECT_FALSE(capture.SendFrame(2).has_value()); // belonged to the old recording
}

// Just after the game starts a new recording, the one it finished is still
// within the live window. The newer one must stay current whatever order the
// directory lists them in, or every tick would restart the broadcast.
TEST_F(CaptureTest, NewestOfSeveralLiveRecordingsStaysCurrent)
{
    // Both ways round, so that one of them lists the finished recording last.
    const char* names[2][2] = {{"recording1.rec", "recording2.rec"}, {"recording2.rec", "recording1.rec"}};
    for (const auto& [finished, begun] : names) {
        SCOPED_TRACE(begun);
        Capture fresh(game());
        Append(finished, "old", At(0));
        Append(begun, "new", At(3));
        std::string joined;
        for (int second = 4; second < 9; ++second) {
            Append(begun, "+", At(second));
            for (proto::MsgStream& msg : fresh.TRecTimer(At(second, 500), true)) {
                const Sent sent = Decode(std::move(msg));
                EXPECT_EQ(sent.number, second - 3);
                joined += sent.data;
            }
            EXPECT_EQ(fresh.recName().toStdString(), begun);
        }
        EXPECT_EQ(joined, "new+++++");
        QFile::remove(recording(finished));
        QFile::remove(recording(begun));
    }
}

TEST_F(CaptureTest, RecordingRewrittenUnderTheSameNameStartsOver)
{
    Append("recording1.rec", std::string(100, 'a'), At(0));
    ASSERT_EQ(Tick(At(1)).size(), 1u);
    // The game truncates the file and writes a new, shorter match into it.
    Append("recording1.rec", std::string(30, 'b'), At(2), true);
    auto sent = Tick(At(2, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 1);
    EXPECT_EQ(sent[0].offset, 0);
    EXPECT_EQ(sent[0].data, std::string(30, 'b'));
    Append("recording1.rec", std::string(200, 'c'), At(3));
    sent = Tick(At(3, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 2);
    EXPECT_EQ(sent[0].offset, 30);

    // Removed and created anew: the open handle still sees the old file, the
    // folder shows the new one.
    ASSERT_TRUE(QFile::remove(recording("recording1.rec")));
    Append("recording1.rec", "fresh", At(4));
    sent = Tick(At(4, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 1);
    EXPECT_EQ(sent[0].data, "fresh");
}

TEST_F(CaptureTest, MarkerLineGoesWithEachFrameAndResendsKeepTheirOwn)
{
    Append("recording1.rec", "one", At(0));
    auto sent = Tick(At(0, 500)); // no marker file yet
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].marker, "");

    WriteMarker("score 1:0\r\nsecond line\r\n");
    Append("recording1.rec", "two", At(1));
    sent = Tick(At(1, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].marker, "score 1:0");

    WriteMarker("score 2:0"); // no line end at all
    Append("recording1.rec", "three", At(2));
    sent = Tick(At(2, 500));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].marker, "score 2:0");

    WriteMarker("score 9:9\n");
    const struct {
        int n;
        int offset;
        const char* marker;
        const char* data;
    } resends[] = {{1, 0, "", "one"}, {2, 3, "score 1:0", "two"}, {3, 6, "score 2:0", "three"}};
    for (const auto& r : resends) {
        auto msg = capture.SendFrame(r.n);
        ASSERT_TRUE(msg.has_value());
        const Sent again = Decode(std::move(*msg));
        EXPECT_EQ(again.number, r.n);
        EXPECT_EQ(again.offset, r.offset);
        EXPECT_EQ(again.marker, r.marker);
        EXPECT_EQ(again.data, r.data);
    }
}

TEST_F(CaptureTest, ResendOutsideTheFramesHeldIsIgnored)
{
    EXPECT_FALSE(capture.SendFrame(1).has_value()); // nothing cut yet
    Append("recording1.rec", "x", At(0));
    ASSERT_EQ(Tick(At(0, 500)).size(), 1u);
    for (std::int32_t n : {0, -1, 2, 1 << 30})
        EXPECT_FALSE(capture.SendFrame(n).has_value()) << n;
    EXPECT_TRUE(capture.SendFrame(1).has_value());
}

// The packed DOS date-time jumps at every change of hour; real elapsed time
// does not, so a growing recording is not declared done in mid-match.
TEST_F(CaptureTest, RecordingGrowingAcrossAChangeOfHourIsNotDone)
{
    const QDateTime start(QDate(2024, 3, 10), QTime(13, 59, 50), Qt::LocalTime);
    int frames = 0;
    for (int second = 0; second < 30; ++second) {
        const QDateTime now = start.addSecs(second);
        if (second % 4 == 0) // the game's write time moves every few seconds
            Append("recording1.rec", "tick", now);
        for (const Sent& sent : Tick(now.addMSecs(500))) {
            EXPECT_NE(sent.code, proto::msgDone) << now.toString().toStdString();
            ++frames;
        }
    }
    EXPECT_EQ(frames, 8);
    EXPECT_TRUE(capture.streaming());
}

TEST_F(CaptureTest, RecordingTimeAheadOfTheClockIsLive)
{
    Append("recording1.rec", "from the future", At(3600));
    auto sent = Tick(At(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, proto::msgFrame);
    EXPECT_TRUE(Tick(At(100)).empty()); // still ahead: live, so no 206
}

TEST_F(CaptureTest, FoldersAndNamesInAnyLetterCase)
{
    ASSERT_TRUE(QDir(game()).rename("recordings", "Recordings"));
    ASSERT_TRUE(QDir(game()).rename("config", "CONFIG"));
    QFile marker(game() + "/CONFIG/orvantamarkerc.CS");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("mark\n");
    marker.close();
    QFile file(game() + "/Recordings/Recording1.REC");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.flush();
    ASSERT_TRUE(file.setFileTime(At(0), QFileDevice::FileModificationTime));
    file.close();
    const auto sent = Tick(At(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, "data");
    EXPECT_EQ(sent[0].marker, "mark");
}

TEST_F(CaptureTest, ClearFramesFreesThemButKeepsTheRecording)
{
    Append("recording1.rec", "abc", At(0));
    ASSERT_EQ(Tick(At(1)).size(), 1u);
    capture.ClearFrames();
    EXPECT_TRUE(capture.frames().empty());
    EXPECT_FALSE(capture.SendFrame(1).has_value());
    EXPECT_EQ(capture.recName().toStdString(), "recording1.rec");
}

} // namespace
} // namespace orv::camera

namespace orv::camera {
namespace {

// The token names a recording: drawn when its frame 1 is cut, carried by frame
// 1 alone (new or sent again), kept while the recording lasts, and drawn anew
// for whatever the capture takes as a new recording.
TEST_F(CaptureTest, EachNewRecordingGetsItsOwnBroadcastTokenOnFrameOne)
{
    std::uint64_t draws = 0;
    capture.setTokenSource([&] { return 0xabc0 + ++draws; });
    const auto token = [](std::uint64_t n) { return "000000000000abc" + std::to_string(n); };
    EXPECT_EQ(capture.broadcastToken(), "");

    Append("recording1.rec", "one", At(0));
    EXPECT_TRUE(Tick(At(0, 500), false).empty());
    EXPECT_EQ(capture.broadcastToken(), ""); // current, but no frame cut yet
    auto sent = Tick(At(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].token, token(1));
    EXPECT_EQ(capture.broadcastToken(), token(1));

    const struct {
        const char* what;
        const char* name;
        bool truncate;
        int at;
        std::size_t frameOne; // index of frame 1 in what the tick sent; npos: none
        std::uint64_t token;
    } steps[] = {
        {"frame 2 carries none", "recording1.rec", false, 2, std::string::npos, 1},
        {"growing after a quiet spell is the same recording", "recording1.rec", false, 40, std::string::npos, 1},
        {"rewritten under the same name", "recording1.rec", true, 41, 0, 2},
        {"a new name", "recording2.rec", false, 60, 0, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        Append(step.name, "more", At(step.at), step.truncate);
        sent = Tick(At(step.at, 500));
        ASSERT_FALSE(sent.empty());
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].token, i == step.frameOne ? token(step.token) : "") << i;
        EXPECT_EQ(capture.broadcastToken(), token(step.token));
        // Frame 1 sent again carries it; no other frame does.
        EXPECT_EQ(Decode(*capture.SendFrame(1)).token, token(step.token));
        if (capture.frameCount() > 1)
            EXPECT_EQ(Decode(*capture.SendFrame(2)).token, "");
    }
    EXPECT_EQ(draws, 3u);

    // A new name that holds nothing yet: no token until its frame 1.
    Append("recording3.rec", "", At(70));
    EXPECT_TRUE(Tick(At(70, 500)).empty());
    EXPECT_EQ(capture.recName().toStdString(), "recording3.rec");
    EXPECT_EQ(capture.broadcastToken(), "");
}

TEST_F(CaptureTest, ALongStretchCarriesTheTokenOnItsFirstFrameOnly)
{
    Append("recording1.rec", std::string(Capture::kMaxFrameBytes + 10, 'x'), At(0));
    const auto sent = Tick(At(0, 500));
    ASSERT_EQ(sent.size(), 2u);
    // Drawn at random: sixteen hex digits, another for another capture.
    EXPECT_EQ(sent[0].token.size(), 16u);
    EXPECT_EQ(sent[0].token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sent[1].token, "");
    Capture other(game());
    other.TRecTimer(At(0, 500), true);
    EXPECT_NE(other.broadcastToken(), capture.broadcastToken());
}

} // namespace
} // namespace orv::camera
