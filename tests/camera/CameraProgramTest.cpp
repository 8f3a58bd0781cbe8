// OrvantaC as a process: --headless output, the settings it reads, the signals
// that end it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "ScriptedServer.h"
#include "WaitFor.h"

namespace orv::camera {
namespace {

using test::ScriptedServer;
using test::WaitFor;

// Each run gets a fresh temporary tree holding a game folder (with recordings and config) and a
// config home, and the camera is started with XDG_CONFIG_HOME pointed there, so it reads only the
// settings written here.
class CameraProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(game() + "/recordings"));
        ASSERT_TRUE(QDir().mkpath(game() + "/config"));
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/xdg/Halvorn"));
    }
    void TearDown() override
    {
        // A process left running after a failed assertion is killed, with up to 5 s to reap it.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString game() const { return dir.path() + "/game"; }

    // Truncates unless `append` is set; a failed open ends only this helper, not the calling test.
    void Write(const QString& path, const std::string& content, bool append = false)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)));
        file.write(content.data(), static_cast<qint64>(content.size()));
    }
    // The viewer's settings, where the camera finds the game folder.
    void ViewerSettings(const QString& gamePath)
    {
        // Written under the config home given in Run, in the [FMain] group.
        Write(dir.path() + "/xdg/Halvorn/Orvanta.conf", "[FMain]\ngPath=" + gamePath.toStdString() + "\n");
    }

    // Standard output and error build up in `out` and `err` as they arrive, so a test can wait for
    // exact text; meant to be called once per test, since each call connects the handlers again.
    void Run(const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir.path() + "/xdg");
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput().toStdString(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError().toStdString(); });
        process.start(ORVANTA_CAMERA_BINARY, arguments);
        ASSERT_TRUE(process.waitForStarted(5000));
    }

    // Returns the exit code only for a normal exit; death by a signal gives -1.
    int Terminate()
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return process.state() == QProcess::NotRunning; }));
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Streams a few pieces and waits until the server holds all of them.
    void StreamsTheRecording()
    {
        // Three pieces of 4000, 4001 and 4002 bytes ('k', 'l', 'm') are appended one by one, and
        // each must reach the server before the next is written, so the camera has to follow a
        // growing file.
        std::string recording;
        for (int i = 0; i < 3; ++i) {
            const std::string piece(4000 + i, static_cast<char>('k' + i));
            Write(game() + "/recordings/recording1.rec", piece, true);
            recording += piece;
            ASSERT_TRUE(WaitFor([&] { return server.joined() == recording; }, 8000)) << i;
        }
    }

    QTemporaryDir dir;
    ScriptedServer server;
    QProcess process;
    std::string out;
    std::string err;
};

TEST_F(CameraProgramTest, HeadlessPrintsEachHintChangeAndStreams)
{
    ASSERT_TRUE(server.listen());
    // The camera settings name the server's port and a headless camera.
    Write(dir.path() + "/camera.ini",
          "REMOTEHOST=127.0.0.1\nREMOTEPORT=" + std::to_string(server.port()) + "\nCAMERA=headless\n");
    ViewerSettings(dir.path() + "/not-the-game"); // --game-dir wins
    Run({"--headless", "--config", dir.path() + "/camera.ini", "--game-dir", game() + "/"});
    // Exactly these two lines and nothing more, in this order.
    ASSERT_TRUE(WaitFor([&] { return out == "Camera: Connected\nCamera: ON\n"; }, 8000)) << out;
    EXPECT_EQ(server.names(), std::vector<std::string>{"HEADLESS"});
    StreamsTheRecording();
    EXPECT_EQ(Terminate(), 0);
    // A clean run writes nothing to standard error.
    EXPECT_EQ(err, "");
}

TEST_F(CameraProgramTest, GameFolderComesFromTheViewersSettings)
{
    ASSERT_TRUE(server.listen());
    Write(dir.path() + "/camera.ini", "REMOTEHOST=127.0.0.1\nREMOTEPORT=" + std::to_string(server.port()) + "\n");
    ViewerSettings(game());
    // With no --game-dir, the game folder must come from the viewer's settings.
    Run({"--headless", "--config", dir.path() + "/camera.ini"});
    ASSERT_TRUE(WaitFor([&] { return server.names().size() == 1; }, 8000));
    StreamsTheRecording();
    EXPECT_EQ(Terminate(), 0);
    EXPECT_EQ(err, ""); // a game folder, so no first-tick message
}

TEST_F(CameraProgramTest, MessageTextsGoToStandardError)
{
    // A missing settings file still starts the camera: it reports the problem on standard error,
    // fails to connect, and exits with 0 on SIGTERM.
    Run({"--headless", "--config", dir.path() + "/missing.ini"});
    const std::string expected = "Unable to access the OrvantaC.ini\n"
                                 "You must run Orvanta and specify your Tribes directory.\n";
    ASSERT_TRUE(WaitFor([&] { return err == expected; }, 8000)) << err;
    ASSERT_TRUE(WaitFor([&] { return out == "Camera: Unable to connect\n"; }, 8000)) << out;
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(CameraProgramTest, VersionAndHelp)
{
    Run({"--version"});
    ASSERT_TRUE(process.waitForFinished(5000));
    // Picks up any output the readyRead handler has not already taken.
    out += process.readAllStandardOutput().toStdString();
    EXPECT_EQ(out, "OrvantaC 0.4.0.110\n");
    EXPECT_EQ(process.exitCode(), 0);

    // A separate process, started without the fixture's environment, since --help needs no
    // settings.
    QProcess help;
    help.start(ORVANTA_CAMERA_BINARY, {"--help"});
    ASSERT_TRUE(help.waitForFinished(5000));
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    EXPECT_TRUE(text.startsWith("OrvantaC 0.4.0.110\n")) << text.toStdString();
    // Each option must appear in the help text as written here, including its argument name.
    for (const char* option : {"--headless", "--config <FILE>", "--game-dir <DIR>", "--version"})
        EXPECT_TRUE(text.contains(option)) << option;
    EXPECT_EQ(help.exitCode(), 0);
}

} // namespace
} // namespace orv::camera
