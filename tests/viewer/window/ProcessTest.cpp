// The viewer program with its window (offscreen), as a desktop starts it: its
// help, a second start handing its link over, and an ovt link opened with
// xdg-open under a test home.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv::proto;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

// A relay played here: greets each viewer and notes its hello and its leaving.
class GreetingServer {
public:
    // Listens on a free loopback port. Each connection is greeted at once with a hello carrying
    // build numbers 110. Each socket gets its own ReceiveBuffer, held through a shared_ptr by the
    // read handler.
    GreetingServer()
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            auto buffer = std::make_shared<ReceiveBuffer>();
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, buffer] {
                buffer->feed(socket->readAll().toStdString());
                Bytes message;
                // One read can hold several messages or part of one, so every complete message is
                // taken before waiting for more.
                while (buffer->next(message) == ReceiveBuffer::Next::Message)
                    DispatchMessage(message, [this](std::int32_t code, MsgStream&) {
                        if (code == msgViewerHello)
                            ++hellos;
                    });
            });
            // Counts any viewer's disconnect; the tests check it for the relay the first viewer
            // leaves.
            QObject::connect(socket, &QTcpSocket::disconnected, [this] { ++departures; });
            socket->write(QByteArray::fromStdString(
                WireBuilder(msgHello).integer(keyViewerBuild, 110).integer(keyCameraBuild, 110).wire()));
        });
    }
    QString link() const { return QStringLiteral("ovt://127.0.0.1:%1/").arg(server_.serverPort()); }

    int hellos = 0;
    int departures = 0;

private:
    QTcpServer server_;
};

class ViewerProcessTest : public ::testing::Test {
protected:
    // Writes Halvorn/Orvanta.conf under the test's config home, with [FMain] gPath pointing at the
    // game folder prepared here.
    void SetUp() override
    {
        QDir().mkpath(home.filePath("config/Halvorn"));
        QDir().mkpath(home.filePath("game/recordings"));
        QDir().mkpath(home.filePath("game/config"));
        QFile conf(home.filePath("config/Halvorn/Orvanta.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("[FMain]\ngPath=" + home.filePath("game").toUtf8() + "\n");
    }

    // Every folder the viewer or xdg-open consults lies under the test home. The runtime folder is
    // the home itself, so the viewer's lock is home/Orvanta.lock, which LockHolder reads.
    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        // Nothing of the machine's own: an installed package's entry would take the link.
        env.insert("XDG_DATA_DIRS", home.filePath("system-data"));
        env.insert("XDG_CONFIG_DIRS", home.filePath("system-config"));
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    std::unique_ptr<QProcess> StartViewer(const QStringList& arguments)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(Environment());
        // The macro names the viewer binary to run.
        p->start(ORVANTA_VIEWER_BIN, arguments);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    // The running viewer's process id, from its single-instance lock.
    qint64 LockHolder() const
    {
        QLockFile lock(home.filePath("Orvanta.lock"));
        qint64 pid = 0;
        QString host, app;
        // Gives 0 when there is no lock or it cannot be read.
        return lock.getLockInfo(&pid, &host, &app) ? pid : 0;
    }

    static void Stop(QProcess& p)
    {
        if (p.state() == QProcess::NotRunning)
            return;
        p.terminate(); // SIGTERM: the viewer closes its window in order
        if (!p.waitForFinished(10000))
            p.kill();
    }

    QTemporaryDir home;
};

} // namespace

TEST_F(ViewerProcessTest, HelpListsBothModes)
{
    QProcess p;
    p.setProcessEnvironment(Environment());
    p.start(ORVANTA_VIEWER_BIN, {"--help"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString help = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(help.contains("With a window")) << help.toStdString();
    EXPECT_TRUE(help.contains("--headless")) << help.toStdString();
    EXPECT_TRUE(help.contains("ADDRESS")) << help.toStdString();
}

TEST_F(ViewerProcessTest, ASecondStartHandsItsLinkToTheRunningViewer)
{
    GreetingServer firstRelay;
    GreetingServer secondRelay;
    // The first viewer is started with the first relay's link and must greet that relay before the
    // second start.
    auto first = StartViewer({"/COMMAND=" + firstRelay.link()});
    ASSERT_TRUE(WaitFor([&] { return firstRelay.hellos == 1; }, 15000))
        << first->readAllStandardError().toStdString();
    // The link handler's entry was written on the way.
    EXPECT_TRUE(QFile::exists(home.filePath("data/applications/orvanta.desktop")));

    auto second = StartViewer({"/COMMAND=" + secondRelay.link()});
    // The second start only hands its link over and ends with code 0.
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();

    // The first one left its relay and connected to the second's.
    ASSERT_TRUE(WaitFor([&] { return secondRelay.hellos == 1 && firstRelay.departures == 1; }, 15000));
    EXPECT_EQ(first->state(), QProcess::Running);
    // The lock still names the first viewer, so the second never took it.
    EXPECT_EQ(LockHolder(), first->processId());

    Stop(*first);
    EXPECT_EQ(first->exitCode(), 0);
    // The address the link named is what the viewer kept.
    QFile conf(home.filePath("config/Halvorn/Orvanta.conf"));
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(conf.readAll().contains(secondRelay.link().mid(6).chopped(1).toUtf8()));
}

TEST_F(ViewerProcessTest, XdgOpenOfALinkStartsTheViewerWhichConnects)
{
    const QString xdgOpen = QStandardPaths::findExecutable("xdg-open");
    if (xdgOpen.isEmpty())
        GTEST_SKIP() << "xdg-open is not installed (make deps)";
    // A first start registers the link handler.
    {
        // Started only to register the link handler; it is stopped once the entry exists.
        auto once = StartViewer({});
        ASSERT_TRUE(WaitFor([&] { return QFile::exists(home.filePath("data/applications/orvanta.desktop")); },
                            15000));
        Stop(*once);
    }
    QFile mimeapps(home.filePath("config/mimeapps.list"));
    ASSERT_TRUE(mimeapps.open(QIODevice::ReadOnly));
    EXPECT_TRUE(mimeapps.readAll().contains("x-scheme-handler/ovt=orvanta.desktop;"));

    GreetingServer relay;
    QProcess open;
    QProcessEnvironment env = Environment();
    // A plain desktop: xdg-open asks the freedesktop defaults. It only checks that a display is named.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "BROWSER", "WAYLAND_DISPLAY"})
        env.remove(name);
    // A display name that need not exist, only be set.
    env.insert("DISPLAY", ":orvanta-test");
    open.setProcessEnvironment(env);
    open.start(xdgOpen, {relay.link()});
    ASSERT_TRUE(open.waitForStarted(10000));
    // 20 s, since xdg-open has to find the handler and start the viewer before the viewer
    // connects.
    ASSERT_TRUE(WaitFor([&] { return relay.hellos == 1; }, 20000))
        << open.readAllStandardError().toStdString() << open.readAllStandardOutput().toStdString();

    // xdg-open waits for the viewer; end the viewer by its own pid.
    const qint64 viewer = LockHolder();
    ASSERT_GT(viewer, 0);
    ::kill(static_cast<pid_t>(viewer), SIGTERM);
    ASSERT_TRUE(open.waitForFinished(15000));
    EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
}

TEST_F(ViewerProcessTest, WithoutARuntimeFolderThePrivateFallbackIsMadeAndAPlantedOneRefused)
{
    // Runs once with the fallback folder missing and once with a world-writable one already there.
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "planted by someone else" : "made by the viewer");
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("orvanta-%1").arg(::getuid()));
        if (planted) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        }
        QProcessEnvironment env = Environment();
        // Without XDG_RUNTIME_DIR, the viewer falls back to orvanta-<uid> under TMPDIR.
        env.remove("XDG_RUNTIME_DIR");
        env.insert("TMPDIR", tmp.path());
        GreetingServer relay;
        QProcess viewer;
        viewer.setProcessEnvironment(env);
        viewer.start(ORVANTA_VIEWER_BIN, {"/COMMAND=" + relay.link()});
        ASSERT_TRUE(viewer.waitForStarted(10000));
        // It runs either way.
        ASSERT_TRUE(WaitFor([&] { return relay.hellos == 1; }, 15000)) << viewer.readAllStandardError().toStdString();
        // The lock is made in the fallback folder only when the viewer made that folder itself.
        EXPECT_EQ(QFile::exists(folder + "/Orvanta.lock"), !planted);
        Stop(viewer);
        const QString errors = QString::fromUtf8(viewer.readAllStandardError());
        struct stat info {};
        // The folder exists in both rounds, either made by the viewer or planted.
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        if (planted) {
            EXPECT_TRUE(errors.contains(folder + " is writable by other users; running without the single instance"))
                << errors.toStdString();
            EXPECT_FALSE(QFile::exists(folder + "/Orvanta.lock"));
            EXPECT_FALSE(QFile::exists(folder + "/Orvanta.socket"));
        } else {
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_FALSE(errors.contains("single instance")) << errors.toStdString();
        }
    }
}
