// The camera against the real relay server (its listener and engine, in this
// process) over loopback: registration, a growing recording, and a restart of
// the server in the middle of it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Camera.h"
#include "RelayHost.h"
#include "WaitFor.h"

namespace orv::camera {
namespace {

using test::WaitFor;

struct QuietUi : CameraUi {
    void SetHint(const QString& h) override { hint = h.toStdString(); }
    void ShowCameraState(bool) override {}
    void ShowMessage(const QString& text) override { messages.push_back(text.toStdString()); }
    std::string hint;
    std::vector<std::string> messages;
};

class RelayIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/game/recordings"));
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/game/config"));
    }

    std::unique_ptr<server::RelayHost> StartRelay(quint16 port = 0)
    {
        auto relay = std::make_unique<server::RelayHost>(server::RelaySettings{500, "SECRET"});
        EXPECT_TRUE(relay->listen(port)) << relay->errorString();
        return relay;
    }

    void StartCamera(quint16 port)
    {
        QFile ini(dir.path() + "/OrvantaC.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(
            ("REMOTEHOST=127.0.0.1\nREMOTEPORT=" + std::to_string(port) + "\nCAMERA=cam\nPASSWORD=secret\n").c_str());
        ini.close();
        CameraConfig config;
        config.gAppPath = dir.path() + '/';
        config.iniFile = dir.path() + "/OrvantaC.ini";
        config.gPath = dir.path() + "/game";
        camera = std::make_unique<Camera>(config, ui);
        camera->setTickInterval(50);
        camera->StartCamera();
    }

    // The game appends a stretch with "EOL" inside, and the camera cuts it.
    void Record(int size)
    {
        const int before = camera->capture().frameCount();
        std::string bytes;
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>((i * 7919 + recording.size()) % 251);
        bytes.replace(static_cast<std::size_t>(size / 3), 3, "EOL");
        QFile file(dir.path() + "/game/recordings/recording1.rec");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        file.close();
        recording += bytes;
        ASSERT_TRUE(WaitFor([&] { return camera->capture().frameCount() > before; }));
    }

    // The relay's stored frames inflated and joined by offset; empty when one
    // is missing or out of place.
    static std::string Joined(server::RelayHost& relay)
    {
        return relay.inspect([](const server::RelayEngine& engine) {
            std::string out;
            for (std::size_t n = 1; n <= engine.storedFrames(); ++n) {
                const server::TFrame* frame = engine.frame(static_cast<std::int32_t>(n));
                if (frame == nullptr || !frame->Received || frame->Offset != static_cast<std::int32_t>(out.size()))
                    return std::string();
                proto::MsgStream field;
                proto::MsgAddData(field, frame->Data);
                field.pos = 0;
                out += proto::MsgReadPacked(field);
            }
            return out;
        });
    }

    bool Registered(server::RelayHost& relay)
    {
        return WaitFor([&] {
            return relay.inspect([](const server::RelayEngine& e) { return e.cameraPresent(); }) && ui.hint == kHintOn;
        });
    }

    QTemporaryDir dir;
    QuietUi ui;
    std::unique_ptr<Camera> camera;
    std::string recording;
};

TEST_F(RelayIntegrationTest, RelayStoresTheRecordingByteForByteAcrossARestart)
{
    auto relay = StartRelay();
    const quint16 port = relay->port();
    StartCamera(port);
    ASSERT_TRUE(Registered(*relay));
    EXPECT_EQ(relay->inspect([](const server::RelayEngine& e) { return e.cameraName(); }), "CAM");
    for (int i = 0; i < 4; ++i)
        Record(30000 + i * 1000);
    ASSERT_TRUE(WaitFor([&] { return Joined(*relay) == recording; }));
    EXPECT_TRUE(relay->inspect([](const server::RelayEngine& e) { return e.broadcasting(); }));

    relay.reset(); // the server goes away
    ASSERT_TRUE(WaitFor([&] { return ui.hint == kHintUnableToConnect; }));
    for (int i = 0; i < 3; ++i)
        Record(20000);
    ASSERT_EQ(camera->capture().frameCount(), 7);

    relay = StartRelay(port);
    ASSERT_TRUE(Registered(*relay));
    // The next frame makes it ask for all before it. Frame 1 among the answers
    // starts its broadcast over, as a camera joining mid-recording does; the
    // frames that follow fill it up again.
    for (int piece = 0; piece < 20 && !WaitFor([&] { return Joined(*relay) == recording; }, 300); ++piece)
        Record(5000);
    ASSERT_EQ(Joined(*relay), recording);
    EXPECT_GE(relay->inspect([](const server::RelayEngine& e) { return e.storedFrames(); }), 8u);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(RelayIntegrationTest, WrongPasswordIsRefusedAndTriedAgain)
{
    auto relay = StartRelay();
    QFile ini(dir.path() + "/OrvantaC.ini");
    StartCamera(relay->port());
    ASSERT_TRUE(Registered(*relay)); // the right one first, for contrast
    camera.reset();

    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(("REMOTEHOST=127.0.0.1\nREMOTEPORT=" + std::to_string(relay->port()) + "\nPASSWORD=wrong\n").c_str());
    ini.close();
    std::atomic<int> refusals{0}; // counted on the relay's loop
    server::RelayHost::Events events;
    events.consoleLine = [&refusals](const std::string& line) {
        refusals += line.starts_with("[INVALID PASSWORD] Camera from ") ? 1 : 0;
    };
    relay->setEvents(std::move(events));
    CameraConfig config;
    config.gAppPath = dir.path() + '/';
    config.iniFile = dir.path() + "/OrvantaC.ini";
    config.gPath = dir.path() + "/game";
    Camera wrong(config, ui);
    wrong.StartCamera(); // every second
    // Counted each time, told once: the relay throttles the line.
    const auto counted = [&] {
        return relay->inspect([](const server::RelayEngine& e) {
            return e.metrics().refusals[server::RelayMetrics::At(server::RefusalLabel::Password)].value();
        });
    };
    EXPECT_TRUE(WaitFor([&] { return counted() >= 2; }, 6000));
    EXPECT_EQ(refusals.load(), 1);
    EXPECT_FALSE(wrong.cameraOn());
    EXPECT_TRUE(ui.messages.empty());
}

} // namespace
} // namespace orv::camera
