// The camera's conversation over real loopback sockets, against a server
// played inside the test, with its recording in a temporary game folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "Camera.h"
#include "Rss.h"
#include "ScriptedServer.h"
#include "Settings.h"
#include "WaitFor.h"

namespace orv::camera {
namespace {

using test::ScriptedServer;
using test::WaitFor;

struct RecordingUi : CameraUi {
    void SetHint(const QString& hint) override { hints.push_back(hint.toStdString()); }
    void ShowCameraState(bool on) override { states.push_back(on); }
    void ShowMessage(const QString& text) override { messages.push_back(text.toStdString()); }
    void FrameCut(std::int32_t number, const TFrame&) override { cuts.push_back(number); }
    void ReportFailure(const QString& text) override { failures.push_back(text.toStdString()); }
    std::string lastHint() const { return hints.empty() ? std::string() : hints.back(); }

    std::vector<std::string> hints;
    std::vector<bool> states;
    std::vector<std::string> messages;
    std::vector<std::int32_t> cuts;
    std::vector<std::string> failures;
};

// Lets the event loop run for a while.
void Pump(int ms)
{
    WaitFor([] { return false; }, ms);
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(game() + "/recordings"));
        ASSERT_TRUE(QDir().mkpath(game() + "/config"));
        ASSERT_TRUE(QDir().mkpath(app()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path() + "/settings");
    }

    QString game() const { return dir.path() + "/game"; }
    QString app() const { return dir.path() + "/app"; }

    void WriteFile(const QString& path, const std::string& content, bool append = false)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)));
        file.write(content.data(), static_cast<qint64>(content.size()));
    }
    void WriteIni(quint16 port, const std::string& extra = "camera=cam one\npassword=secret\n")
    {
        WriteFile(app() + "/OrvantaC.ini", "remotehost=127.0.0.1\nremoteport=" + std::to_string(port) + "\n" + extra);
    }
    // What the game does: appends to its recording (written now).
    void Record(const std::string& bytes)
    {
        WriteFile(game() + "/recordings/recording1.rec", bytes, true);
        recording += bytes;
    }
    void Mark(const std::string& line) { WriteFile(game() + "/config/OrvantaMarkerC.cs", line + "\r\n"); }

    Camera& Start(int tickMs = 50, const QString& gamePath = QString("<game>"))
    {
        CameraConfig config;
        config.gAppPath = app() + '/';
        config.iniFile = app() + "/OrvantaC.ini";
        config.gPath = gamePath == "<game>" ? game() : gamePath;
        camera = std::make_unique<Camera>(config, ui);
        camera->setTickInterval(tickMs);
        camera->setClock([this] { return QDateTime::currentDateTime().addSecs(clockShift); });
        camera->StartCamera();
        return *camera;
    }
    bool Accepted()
    {
        return WaitFor([&] { return camera->cameraOn() && ui.lastHint() == kHintOn; });
    }

    // Appends one piece per tick, each with its own marker line.
    void RecordPieces(int pieces, std::size_t size)
    {
        for (int i = 0; i < pieces; ++i) {
            const int before = camera->capture().frameCount();
            Mark("$OrvantaMarker = \"" + std::to_string(i) + "\";");
            // "EOL" inside the data as well: the framing must not lose it.
            std::string piece(size, static_cast<char>('a' + i % 26));
            piece.replace(size / 2, 3, "EOL");
            Record(piece);
            ASSERT_TRUE(WaitFor([&] { return camera->capture().frameCount() > before; }));
        }
    }

    QTemporaryDir dir;
    ScriptedServer server;
    RecordingUi ui;
    std::unique_ptr<Camera> camera;
    qint64 clockShift = 0;
    std::string recording;
};

TEST_F(CameraTest, AcceptedCameraStreamsTheGrowingRecordingAndSaysDoneOnce)
{
    server.password = "SECRET";
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    ASSERT_TRUE(Accepted());
    // Sent as read from the ini file, upper-cased.
    EXPECT_EQ(server.passwords(), std::vector<std::string>{"SECRET"});
    EXPECT_EQ(server.names(), std::vector<std::string>{"CAM ONE"});
    EXPECT_EQ(ui.hints, (std::vector<std::string>{kHintConnected, kHintOn}));
    EXPECT_EQ(ui.states, (std::vector<bool>{false, true}));

    RecordPieces(5, 20000);
    ASSERT_TRUE(WaitFor([&] { return server.joined() == recording; }));
    const auto& received = server.received();
    ASSERT_GE(received.size(), 7u);
    EXPECT_EQ(received[0].code, proto::msgPassword);
    EXPECT_EQ(received[1].code, proto::msgCameraName);
    EXPECT_EQ(server.frames().at(1).marker, "$OrvantaMarker = \"0\";");
    EXPECT_EQ(server.frames().at(5).marker, "$OrvantaMarker = \"4\";");

    clockShift = 60; // the recording has gone quiet
    ASSERT_TRUE(WaitFor([&] { return server.count(proto::msgDone) == 1; }));
    Pump(300);
    EXPECT_EQ(server.count(proto::msgDone), 1);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CameraTest, EveryFrameCutIsShownAlsoWhenANewRecordingStartsAfterOneFrame)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    ASSERT_TRUE(Accepted());
    RecordPieces(1, 1000);
    ASSERT_TRUE(WaitFor([&] { return ui.cuts.size() == 1; }));

    // The game starts a new recording that already holds data at the tick
    // that finds it (written aside and moved in whole): that tick switches to
    // it and cuts its frame 1, while the old recording had one frame as well.
    WriteFile(dir.path() + "/recording2.rec", std::string(1000, 'n'));
    ASSERT_TRUE(QFile::rename(dir.path() + "/recording2.rec", game() + "/recordings/recording2.rec"));
    ASSERT_TRUE(WaitFor([&] { return camera->capture().recName().contains("recording2"); }));
    ASSERT_TRUE(WaitFor([&] { return ui.cuts.size() == 2; }));
    EXPECT_EQ(ui.cuts, (std::vector<std::int32_t>{1, 1}));
}

TEST_F(CameraTest, ResendIsAnsweredWithTheStoredFrameAndUnknownNumbersAreIgnored)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    ASSERT_TRUE(Accepted());
    RecordPieces(3, 1000);
    ASSERT_TRUE(WaitFor([&] { return server.frameLog().size() == 3; }));
    Mark("newer marker");
    server.requestFrame(99);
    server.requestFrame(0);
    server.requestFrame(-1);
    server.requestFrame(2);
    ASSERT_TRUE(WaitFor([&] { return server.frameLog().size() == 4; }));
    const auto& [number, frame] = server.frameLog().back();
    EXPECT_EQ(number, 2);
    EXPECT_EQ(frame.offset, 1000);
    EXPECT_EQ(frame.marker, "$OrvantaMarker = \"1\";");
    EXPECT_EQ(frame.data, recording.substr(1000, 1000));
}

TEST_F(CameraTest, WrongPasswordRetriesEverySecondWithoutAMessage)
{
    server.password = "RIGHT";
    ASSERT_TRUE(server.listen());
    WriteIni(server.port(), "password=wrong\n");
    Start(1000);
    ASSERT_TRUE(WaitFor([&] { return server.connections() >= 3; }, 8000));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_FALSE(camera->cameraOn());
    EXPECT_EQ(server.count(proto::msgCameraName), 0);
    for (const std::string& hint : ui.hints)
        EXPECT_TRUE(hint == kHintConnected || hint == kHintUnableToConnect) << hint;
    EXPECT_EQ(server.passwords().front(), "WRONG");
}

TEST_F(CameraTest, OldBuildIsToldOncePerRunAndThenStaysSilent)
{
    server.cameraBuild = proto::kBuild + 1;
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    // The first connection is closed by the camera; the second stays open.
    ASSERT_TRUE(WaitFor([&] { return server.connections() == 2; }));
    Pump(500);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(server.latestOpen());
    EXPECT_EQ(ui.messages, std::vector<std::string>{kTextUpdate});
    EXPECT_EQ(ui.lastHint(), kHintUnableToConnect);
    EXPECT_TRUE(server.received().empty()); // no password, no name
}

TEST_F(CameraTest, KeepsTryingUntilAServerIsThere)
{
    quint16 port = 0;
    {
        ScriptedServer probe;
        ASSERT_TRUE(probe.listen());
        port = probe.port();
    }
    WriteIni(port);
    Start();
    Pump(400);
    EXPECT_FALSE(ui.hints.empty());
    for (const std::string& hint : ui.hints)
        EXPECT_EQ(hint, kHintUnableToConnect);
    EXPECT_TRUE(ui.messages.empty());
    ASSERT_TRUE(server.listen(port));
    EXPECT_TRUE(Accepted());
}

TEST_F(CameraTest, AfterAServerRestartTheNewServerGetsEveryFrameItAsksFor)
{
    ASSERT_TRUE(server.listen());
    const quint16 port = server.port();
    WriteIni(port);
    Start();
    ASSERT_TRUE(Accepted());
    RecordPieces(2, 5000);
    ASSERT_TRUE(WaitFor([&] { return server.frames().size() == 2; }));

    server.stop();
    ASSERT_TRUE(WaitFor([&] { return ui.lastHint() == kHintUnableToConnect; }));
    EXPECT_EQ(ui.states.back(), false);
    RecordPieces(3, 5000); // cut while no server is there
    EXPECT_EQ(camera->capture().frameCount(), 5);

    ScriptedServer restarted;
    ASSERT_TRUE(restarted.listen(port));
    ASSERT_TRUE(WaitFor([&] { return restarted.names().size() == 1 && ui.lastHint() == kHintOn; }));
    EXPECT_EQ(ui.states.back(), true);
    RecordPieces(1, 5000); // frame 6 makes it ask for 1 to 5
    ASSERT_TRUE(WaitFor([&] { return restarted.joined() == recording; }));
    EXPECT_EQ(restarted.frames().size(), 6u);
}

TEST_F(CameraTest, FirstTickTellsOnceWhenThereIsNoGameFolder)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start(50, QString());
    EXPECT_TRUE(ui.messages.empty()); // not at start-up: on the first tick
    ASSERT_TRUE(WaitFor([&] { return !ui.messages.empty(); }));
    Pump(300);
    EXPECT_EQ(ui.messages, std::vector<std::string>{kTextNoGameFolder});
    EXPECT_TRUE(Accepted()); // it goes on running
}

TEST_F(CameraTest, UnreadableIniIsToldAndTheDefaultsStay)
{
    Start(60000);
    EXPECT_EQ(ui.messages, std::vector<std::string>{kTextIniUnreadable});
    EXPECT_EQ(camera->config().gRemoteHost, "");
    EXPECT_EQ(camera->config().gRemotePort, 36125);
    EXPECT_EQ(ui.states, std::vector<bool>{false}); // animated from the start
}

TEST_F(CameraTest, IniLinesFollowTheSharedRules)
{
    const struct {
        const char* what;
        const char* ini;
        std::string host;
        std::int32_t port;
        std::string camera;
        std::string password;
    } cases[] = {
        {"lower case", "remotehost=myserver\nRemotePort=4000\n", "MYSERVER", 4000, "", ""},
        {"blanks around =", "REMOTEHOST = x\nREMOTEPORT =5\n", "", 36125, "", ""},
        {"comment after blanks", "  // REMOTEHOST=x\nCAMERA=cam//1\n", "", 36125, "CAM//1", ""},
        {"key alone", "CAMERA=a\nCAMERA\nREMOTEPORT=1\nREMOTEPORT\n", "", 36125, "", ""},
        {"later wins", "PASSWORD=one\npassword=two=2\n", "", 36125, "", "TWO=2"},
        {"not a number", "REMOTEPORT=36k\n", "", 36125, "", ""},
        {"blank lines and CR LF", "\r\n\tCAMERA=cam \t\r\n\r\n", "", 36125, "CAM", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(app() + "/OrvantaC.ini", c.ini);
        CameraConfig config;
        config.iniFile = app() + "/OrvantaC.ini";
        EXPECT_TRUE(ReadIni(config));
        EXPECT_EQ(config.gRemoteHost, c.host);
        EXPECT_EQ(config.gRemotePort, c.port);
        EXPECT_EQ(config.gCamera, c.camera);
        EXPECT_EQ(config.gPassword, c.password);
    }
}

TEST_F(CameraTest, StartUpCopiesTheCameraScriptIntoTheGame)
{
    WriteFile(app() + "/OrvantaC.cs", "// camera script\n");
    WriteIni(1);
    Start(60000);
    QFile copied(game() + "/config/OrvantaC.cs");
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "// camera script\n");
}

TEST_F(CameraTest, StartInCameraModeRunsTheGameCopyThroughTheLauncher)
{
    const QString launcher = dir.path() + "/launcher";
    WriteFile(launcher,
              "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n");
    QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QSettings store(settings::kOrganisation, settings::kViewerApplication);
        store.setValue(QString(settings::kMainGroup) + '/' + settings::kGameLauncher, launcher);
    }
    WriteFile(game() + "/ORVANTA.EXE", "MZ");
    WriteIni(1);
    Start(60000).PMStartClick();
    QFile out(launcher + ".out");
    ASSERT_TRUE(WaitFor([&] { return out.exists(); }));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(out.readAll()).split('\n', Qt::SkipEmptyParts),
              (QStringList{QDir(game()).canonicalPath(), game() + "/ORVANTA.EXE", "+exec", "OrvantaC"}));
}

} // namespace
} // namespace orv::camera

namespace orv::camera {
namespace {

// A loopback listener whose accept queue is full: the kernel drops further
// connection attempts without an answer, as a firewall that drops would.
class BlackHole {
public:
    BlackHole()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fill the queue; these are never accepted.
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
        ::usleep(200'000);
    }
    ~BlackHole()
    {
        for (int filler : fillers_)
            ::close(filler);
        ::close(fd_);
    }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    std::vector<int> fillers_;
};

} // namespace

TEST_F(CameraTest, AnAttemptThatIsNeverAnsweredTimesOutAndTheCameraTriesAgain)
{
    EXPECT_EQ(ClientConnection::kConnectTimeoutMs, 5000);
    BlackHole hole;
    WriteIni(hole.port());
    Start(50);
    camera->connection().setConnectTimeout(300);
    // The first attempt started before the shorter timeout was set; the
    // following ones each give up after 300 ms.
    ASSERT_TRUE(WaitFor([&] { return std::count(ui.hints.begin(), ui.hints.end(), kHintUnableToConnect) >= 3; }, 15000));
    EXPECT_FALSE(camera->cameraOn());
}

TEST_F(CameraTest, AFloodOfResendRequestsQueuesEachFrameOnceAndNewFramesStillGoOut)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    ASSERT_TRUE(Accepted());
    // Incompressible frames, so that every copy would cost its full size.
    std::mt19937 rng(5);
    std::string noise(std::size_t{1} << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    for (int i = 0; i < 3; ++i) {
        const int before = camera->capture().frameCount();
        Record(noise.substr(static_cast<std::size_t>(i) * 300'000, 300'000));
        ASSERT_TRUE(WaitFor([&] { return camera->capture().frameCount() > before; }));
    }
    ASSERT_TRUE(WaitFor([&] { return server.frames().size() == 3; }));
    const std::uint64_t rssBefore = test::RssBytes();

    std::string flood;
    for (int i = 0; i < 100'000; ++i)
        flood += test::WireBuilder(proto::msgResend).integer(proto::keyNumber, 1 + i % 3).wire();
    server.sendRaw(flood);
    // New recording while the flood is being answered: its frame goes out.
    Record("fresh bytes");
    ASSERT_TRUE(WaitFor([&] { return server.frames().contains(4); }, 5000));
    EXPECT_EQ(server.frames().at(4).data, "fresh bytes");
    test::RunFor(1000);
    const std::uint64_t allowed = test::kAddressSanitizer ? std::uint64_t{512} << 20 : std::uint64_t{64} << 20;
    EXPECT_LT(test::RssBytes(), rssBefore + allowed);
    // Each request found the copy before it still queued most of the time.
    EXPECT_LT(server.frameLog().size(), 10'000u);
}

} // namespace orv::camera

namespace orv::camera {
namespace {

TEST_F(CameraTest, AFailingTickIsToldOncePerKindOnStandardErrorAndInTheHint)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start(20);
    ASSERT_TRUE(Accepted());
    int kind = 0;
    camera->setClock([&]() -> QDateTime {
        if (kind == 0)
            throw std::runtime_error("clock broken");
        throw std::length_error("too long");
    });
    Pump(300); // about fifteen failing ticks
    kind = 1;
    Pump(300);
    EXPECT_EQ(ui.failures,
              (std::vector<std::string>{"OrvantaC: tick failed: clock broken", "OrvantaC: tick failed: too long"}));
    const auto told = std::count_if(ui.hints.begin(), ui.hints.end(),
                                    [](const std::string& h) { return h.find("tick failed") != std::string::npos; });
    EXPECT_EQ(told, 2);
    EXPECT_NE(std::find(ui.hints.begin(), ui.hints.end(), "Camera: ON (tick failed: clock broken)"), ui.hints.end());
}

TEST_F(CameraTest, ResendsWaitBehindNewFramesAndAnswersAreCompressedOnlyOnce)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    ASSERT_TRUE(Accepted());
    RecordPieces(3, 5000);
    ASSERT_TRUE(WaitFor([&] { return server.frameLog().size() == 3; }));
    // Asked again and again over three seconds: each frame goes at most once a
    // second, and every answer comes from the kept message.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 200; ++i)
            server.requestFrame(1 + i % 3);
        Pump(500);
    }
    Pump(1200);
    EXPECT_EQ(camera->resendsCompressed(), 0u);
    EXPECT_GE(camera->resendsSent(), 3u);
    EXPECT_LE(camera->resendsSent(), 3u * 5);
    for (std::size_t i = 3; i < server.frameLog().size(); ++i) {
        const auto& [n, frame] = server.frameLog()[i];
        EXPECT_EQ(frame.data, recording.substr(static_cast<std::size_t>(n - 1) * 5000, 5000)) << n;
    }
}

} // namespace
} // namespace orv::camera

namespace orv::camera {
namespace {

// A relay that sends keep-alives and then goes quiet without closing (a dead
// line): the camera leaves it after the silence, says so, connects again, and
// the frames cut meanwhile reach the relay as they would after any reconnect.
// The re-registration names the recording, and frame 1 names it alike.
TEST_F(CameraTest, ADeadLinkIsLeftAfterItsSilenceAndTheFramesCutMeanwhileArriveOnceBack)
{
    EXPECT_EQ(Camera::kSilenceMs, 15000);
    server.keepAliveMs = 100;
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    camera->setSilenceMs(800);
    ASSERT_TRUE(Accepted());
    ASSERT_TRUE(WaitFor([&] { return camera->connection().silenceTimeout() == 800; }));
    RecordPieces(2, 5000);
    ASSERT_TRUE(WaitFor([&] { return server.frames().size() == 2; }));
    // Well past the silence: keep-alives hold the link.
    Pump(1200);
    EXPECT_EQ(server.connections(), 1);

    server.goQuiet();
    RecordPieces(2, 5000); // sent into the dead link
    // Said when it gives up; the next tick connects again at once.
    ASSERT_TRUE(WaitFor([&] { return std::count(ui.hints.begin(), ui.hints.end(), kHintSilent) == 1; }, 3000));
    ASSERT_TRUE(WaitFor([&] { return server.connections() == 2 && ui.lastHint() == kHintOn; }));
    EXPECT_EQ(ui.states.back(), true);
    RecordPieces(1, 5000); // frame 5 makes the relay ask for 3 and 4
    ASSERT_TRUE(WaitFor([&] { return server.joined() == recording; }));
    EXPECT_EQ(server.frames().size(), 5u);

    const std::string token = camera->capture().broadcastToken();
    EXPECT_EQ(token.size(), 16u);
    EXPECT_EQ(server.frames().at(1).token, token);
    EXPECT_EQ(server.frames().at(2).token, "");
    // Registered before the recording began, then again with its token.
    EXPECT_EQ(server.nameTokens(), (std::vector<std::string>{"", token}));
}

// A relay that never sends keep-alives (built before them) may say nothing
// for as long as it likes.
TEST_F(CameraTest, WithoutKeepAlivesAQuietRelayIsNeverTakenForDead)
{
    ASSERT_TRUE(server.listen());
    WriteIni(server.port());
    Start();
    camera->setSilenceMs(300);
    ASSERT_TRUE(Accepted());
    server.goQuiet();
    Pump(1500);
    EXPECT_EQ(camera->connection().silenceTimeout(), 0);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(ui.lastHint(), kHintOn);
}

} // namespace
} // namespace orv::camera

namespace orv::camera {
namespace {

// A relay drops frames that come before it has registered the camera, and on
// a slow link they would hold up the registration itself: what the ticks cut
// meanwhile goes once the relay has accepted the camera.
TEST_F(CameraTest, FramesCutWhileANewConnectionWaitsForAcceptanceFollowIt)
{
    ASSERT_TRUE(server.listen());
    const quint16 port = server.port();
    WriteIni(port);
    Start();
    ASSERT_TRUE(Accepted());
    RecordPieces(2, 5000);
    ASSERT_TRUE(WaitFor([&] { return server.frames().size() == 2; }));
    server.stop();
    ASSERT_TRUE(WaitFor([&] { return ui.lastHint() == kHintUnableToConnect; }));

    ScriptedServer restarted;
    restarted.nameDelayMs = 600;
    ASSERT_TRUE(restarted.listen(port));
    ASSERT_TRUE(WaitFor([&] { return restarted.passwords().size() == 1; }));
    RecordPieces(2, 5000); // cut before the name is asked for
    EXPECT_EQ(restarted.count(proto::msgFrame), 0);
    ASSERT_TRUE(WaitFor([&] { return restarted.joined() == recording; }));
    const auto& received = restarted.received();
    const auto name = std::find_if(received.begin(), received.end(),
                                   [](const auto& r) { return r.code == proto::msgCameraName; });
    const auto frame = std::find_if(received.begin(), received.end(),
                                    [](const auto& r) { return r.code == proto::msgFrame; });
    EXPECT_LT(name, frame);
    EXPECT_EQ(restarted.frameLog().front().first, 3); // the held ones first, then what it asked for
}

} // namespace
} // namespace orv::camera
