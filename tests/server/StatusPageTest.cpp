// The relay's status page in headless Chromium: what a person sees once its
// script has read status.json, and a screenshot for make screenshots.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "ConfigHome.h"
#include "ServerApp.h"
#include "TestPeer.h"

using namespace orv;
using namespace orv::proto;
using orv::test::TestPeer;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

QStringList ChromiumFlags(const QString& profile)
{
    // Virtual time runs the page's timers and waits for its fetches.
    return {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--virtual-time-budget=4000",
            "--user-data-dir=" + profile};
}

// Runs Chromium on `url` with `extra` flags; its standard output.
QByteArray Chromium(const QStringList& extra, const QString& url)
{
    QTemporaryDir profile;
    QProcess chromium;
    chromium.start(QStandardPaths::findExecutable("chromium"),
                   ChromiumFlags(profile.path()) + extra + QStringList{url});
    // With the event loop running: the camera's and viewers' sockets are Qt's.
    EXPECT_TRUE(WaitFor([&] { return chromium.state() == QProcess::NotRunning; }, 60000));
    return chromium.readAllStandardOutput();
}

} // namespace

TEST(StatusPage, ShowsTheCameraTheBroadcastAndTheViewersOnceItHasReadTheStatus)
{
    if (QStandardPaths::findExecutable("chromium").isEmpty())
        GTEST_SKIP() << "chromium is not installed";
    orv::test::ConfigHome();
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("OrvantaS.ini"));
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("LOCALPORT=0\nDIRECTORY=\nARCHIVEDIR=\nMETRICSPORT=AUTO\n");
    }
    server::ServerApp app(ini.toStdString());
    ASSERT_EQ(app.start(), std::nullopt) << app.startError();
    const quint16 port = app.relay()->port();

    TestPeer camera(false), live, late;
    ASSERT_TRUE(camera.Open(port));
    camera.Send(WireBuilder(msgPassword).text(keyPassword, "").wire());
    camera.Send(WireBuilder(msgCameraName).text(keyCamera, "Dark Horse <cam>").wire());
    ASSERT_TRUE(camera.WaitForMessages(3));
    for (int n = 1; n <= 12; ++n)
        camera.Send(orv::test::FrameWire(n));
    for (TestPeer* viewer : {&live, &late}) {
        ASSERT_TRUE(viewer->Open(port));
        viewer->Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
        ASSERT_TRUE(viewer->WaitForStatus("Broadcast starting ..."));
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/status").arg(app.relay()->metricsPort());

    const QString dom = QString::fromUtf8(Chromium({"--dump-dom"}, url));
    const auto text = [&](const QString& id) {
        const QRegularExpression element("id=\"" + id + "\"[^>]*>([^<]*)<");
        return element.match(dom).captured(1);
    };
    EXPECT_EQ(text("camera"), "Dark Horse &lt;cam&gt;") << dom.toStdString(); // as text, not markup
    EXPECT_EQ(text("present"), "connected");
    EXPECT_EQ(text("state"), "running");
    EXPECT_EQ(text("frames"), "12");
    EXPECT_EQ(text("viewers"), "2");
    EXPECT_EQ(text("live"), "2");
    EXPECT_EQ(text("users"), "3");
    EXPECT_TRUE(text("lead").startsWith("Orvanta relay 0.4.0.110, up 0 min since ")) << text("lead").toStdString();
    EXPECT_TRUE(text("seen").startsWith("Updated ")) << text("seen").toStdString();

    // Where screenshots are wanted, the page as a person sees it, wide and on a phone.
    if (const QString shots = qEnvironmentVariable("ORVANTA_SCREENSHOT_DIR"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        for (const auto& [file, size] :
             {std::pair{"relay-status.png", "1000,560"}, std::pair{"relay-status-phone.png", "390,1100"}}) {
            Chromium({"--hide-scrollbars", QStringLiteral("--window-size=%1").arg(size),
                      "--screenshot=" + shots + "/" + file},
                     url);
            EXPECT_TRUE(QFile::exists(shots + "/" + file)) << file;
        }
    }
    app.exit();
}
