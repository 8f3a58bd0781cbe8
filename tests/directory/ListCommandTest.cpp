// `Orvanta --headless --list`: the directory's list on standard output.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSettings>

#include "DirectoryListing.h"
#include "DirectoryProcesses.h"

using namespace orv::test;
using orv::viewer::ParseServerList;

namespace {

// Each line splits on "~" into id, server name, a third field, ip, users and status; a field is
// taken only when a "~" ends it, and the blank line yields no entry, so five lines give four
// servers.
TEST(ServerList, ParsesLinesAsTheViewerDoes)
{
    const auto servers = ParseServerList("{A}~ONE~CAM~1.2.3.4~1/5~Online~\r\n"
                                         "{B}~TWO~~5.6.7.8:9~0/5~Offline\n"
                                         "{C}~THREE\n"
                                         "\n"
                                         "{D}~FOUR~C~h~2/2~Online~tail~");
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[0].ip, "1.2.3.4");
    EXPECT_EQ(servers[0].status, "Online"); // what follows the sixth "~" is ignored
    EXPECT_EQ(servers[1].users, "0/5");
    EXPECT_EQ(servers[1].status, ""); // no final "~": empty
    EXPECT_EQ(servers[2].serverName, ""); // no "~" after it: empty, and so is the rest
    EXPECT_EQ(servers[2].id, "{C}");
    EXPECT_EQ(servers[3].status, "Online");
    // ListingLine drops the id and joins ip, name, third field, users and status with tabs.
    EXPECT_EQ(orv::viewer::ListingLine(servers[0]), "1.2.3.4\tONE\tCAM\t1/5\tOnline");
}

// Runs the viewer with its config home pointed at `config` and DISPLAY removed, waits up to 15 s
// for it to end, and hands back the same process for its exit code and output.
QProcess* RunList(QProcess& process, const QStringList& extra, const QString& config)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config);
    env.remove("DISPLAY");
    process.setProcessEnvironment(env);
    process.start(ORVANTA_VIEWER_BIN, QStringList{"--headless", "--list"} + extra);
    WaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000);
    return &process;
}

TEST(ServerList, PrintsTheDirectorysServersAndEnds)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100"});
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl(), "LISTED RELAY");
    ASSERT_TRUE(relay.start());
    // The relay must be in the directory's view first, or the list would have nothing to print.
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));

    QTemporaryDir config;
    QProcess byOption;
    RunList(byOption, {"--directory", directory.cgiUrl()}, config.path());
    EXPECT_EQ(byOption.exitCode(), 0);
    // The relay's third field is empty, hence the double tab.
    EXPECT_EQ(byOption.readAllStandardOutput(), relay.address().toLatin1() + "\tLISTED RELAY\t\t0/500\tOffline\n");

    // Without the option, the Directory setting.
    {
        // Written where the viewer's QSettings looks under XDG_CONFIG_HOME; closing the scope
        // destroys the QSettings, which writes the file before the viewer starts.
        QSettings settings(config.path() + "/Halvorn/Orvanta.conf", QSettings::IniFormat);
        settings.setValue("FMain/Directory", directory.cgiUrl());
    }
    QProcess bySetting;
    RunList(bySetting, {}, config.path());
    EXPECT_EQ(bySetting.exitCode(), 0);
    EXPECT_TRUE(bySetting.readAllStandardOutput().startsWith(relay.address().toLatin1() + "\tLISTED RELAY"));

    // A directory that is down: an error and a failing status.
    QProcess down;
    // Nothing listens on an unused loopback port, so fetching the list fails.
    RunList(down, {"--directory", QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(UnusedLoopbackPort())},
            config.path());
    EXPECT_EQ(down.exitCode(), 1);
    EXPECT_TRUE(down.readAllStandardError().contains("directory"));
}

} // namespace
