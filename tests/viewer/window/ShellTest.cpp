// The viewer's windows in this process (offscreen), driven as a user drives
// them, against the real relay, camera and simulated game on loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include "Catalogue.h"
#include "DirectoryProcesses.h"
#include "FakeDirectory.h"
#include "Harness.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "Settings.h"
#include "Skin.h"
#include "TFMOptions.h"
#include "TFMain.h"
#include "TFServers.h"
#include "ViewerShell.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv::viewer;
using orv::e2e::Broadcast;
using orv::e2e::FakeDirectory;
using orv::e2e::MatchOptions;
using orv::test::WaitFor;

namespace {

// Paths of the relay, camera, viewer and simulated game programs, given as build-time macros and
// used by the Broadcast helper.
const orv::e2e::ProgramPaths kPaths{ORVANTA_RELAY_BIN, ORVANTA_CAMERA_BIN, ORVANTA_VIEWER_BIN, ORVANTA_SIMGAME_BIN};

// A file that cannot be opened reads as an empty array, so a missing playback file never equals a
// real recording.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads back what the viewer stored, through a new QSettings on the same organisation and
// application names.
QVariant Stored(const QString& key)
{
    QSettings store("Halvorn", "Orvanta");
    return store.value(key);
}

// Each test starts with no stored settings and a temporary game folder that already holds
// recordings and config subfolders.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing the settings keeps values one test stored from shaping the next test's
        // start-up.
        QSettings("Halvorn", "Orvanta").clear();
        QDir().mkpath(game.filePath("recordings"));
        QDir().mkpath(game.filePath("config"));
    }

    void TearDown() override
    {
        // Both are checked because a test may end with no shell, or with a shell already reset.
        // Closing the main window lets the shell wind down before it is destroyed.
        if (shell && shell->main())
            shell->main()->close();
        shell.reset();
    }

    void Store(const QString& key, const QVariant& value) { QSettings("Halvorn", "Orvanta").setValue(key, value); }

    // Starts the viewer and waits for its first tick.
    void Start(QStringList parameters = {}, QStringList fonts = {"DejaVu Sans"})
    {
        ShellOptions options;
        options.parameters = std::move(parameters);
        options.appDir = ORVANTA_VIEWER_DIR;
        options.executable = ORVANTA_VIEWER_BIN;
        // A 1 ms splash keeps each start short.
        options.splashMs = 1;
        // No URL scheme is registered with the system from a test run.
        options.registerUrlScheme = false;
        // The font list is supplied by the test, so the skin's font choice does not depend on the
        // fonts of the machine.
        options.installedFonts = [fonts] { return fonts; };
        // Stands in for the file dialog: it counts each call and answers at once with
        // chooserAnswer, so no dialog opens.
        options.chooseFile = [this](QWidget*, const QString&, std::function<void(const QString&)> done) {
            ++chooserAsked;
            done(chooserAnswer);
        };
        shell = std::make_unique<ViewerShell>(options);
        // Connected before Start, so a first tick emitted during Start is not missed.
        QObject::connect(shell.get(), &ViewerShell::firstTickDone, [this] { ticked = true; });
        shell->Start();
        // From here on, every status text the main window shows is appended to statuses, in order.
        QObject::connect(shell->main(), &TFMain::statusShown, [this](const QString& t) { statuses << t; });
        ASSERT_TRUE(WaitFor([&] { return ticked; }, 10000));
    }

    bool WaitForStatus(const QString& text, int ms = 30000)
    {
        // True once the text has appeared at any time since statuses was last cleared, not only if
        // it is showing now.
        return WaitFor([&] { return statuses.contains(text); }, ms);
    }

    // Temporary folder standing for the game's folder, removed when the fixture ends.
    QTemporaryDir game;
    std::unique_ptr<ViewerShell> shell;
    QStringList statuses;
    // What the fake file chooser answers. In the first case an empty answer leaves the game path
    // empty.
    QString chooserAnswer;
    int chooserAsked = 0;
    bool ticked = false;
};

} // namespace

TEST_F(ShellTest, StartUpCases)
{
    // Besides what each case stores and passes, it gives everything checked after start.
    // autoConnect means a connection began at once, seen as the Connecting status. latency also
    // decides which of MM3Sec and MM10Sec is checked.
    struct Case {
        const char* what;
        QVariantMap stored;
        QStringList parameters;
        QStringList fonts;
        QString chooserAnswer; // "GAME/" stands for the game folder
        QString address;
        bool autoConnect;
        int latency;
        bool askedForGame;
        QString gamePath; // "GAME" stands for the game folder
        QString font;
    };
    // A /COMMAND= parameter, with its key in any case, overrides the stored address and connects
    // at once. Without a separator the address is empty but a connection still starts. The chooser
    // is asked only when no game path is stored. Picking tribes.EXE keeps its folder, while
    // notes.txt keeps nothing. Tahoma is taken even when listed after Arial; otherwise the default
    // family applies.
    const std::vector<Case> cases{
        {"first start", {}, {}, {"DejaVu Sans"}, "", "", false, 3, true, "", "fallback"},
        {"first start, the game chosen in any case", {}, {}, {}, "GAME/tribes.EXE", "", false, 3, true, "GAME",
         "fallback"},
        {"first start, another file chosen", {}, {}, {}, "GAME/notes.txt", "", false, 3, true, "", "fallback"},
        {"stored delay 10", {{"FMain/gLatency", 10}, {"FMain/gPath", "GAME"}}, {}, {"Tahoma"}, "", "", false, 10,
         false, "GAME", "Tahoma"},
        {"stored address, no command line", {{"FMain/CIP.Text", "127.0.0.1:9"}, {"FMain/gPath", "GAME"}}, {}, {},
         "", "127.0.0.1:9", false, 3, false, "GAME", "fallback"},
        {"a link on the command line", {{"FMain/CIP.Text", "127.0.0.1:9"}, {"FMain/gPath", "GAME"}},
         {"/COMMAND=ovt://127.0.0.1:1/"}, {"Arial", "Tahoma"}, "", "127.0.0.1:1", true, 3, false, "GAME", "Tahoma"},
        {"the key in lower case", {{"FMain/gPath", "GAME"}}, {"/command=ovt://127.0.0.1:1"}, {}, "", "127.0.0.1:1",
         true, 3, false, "GAME", "fallback"},
        {"no separator empties the address and still connects", {{"FMain/gPath", "GAME"}}, {"/COMMAND=host"}, {}, "",
         "", true, 3, false, "GAME", "fallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from empty settings, with the fields that Start's callbacks write
        // reset.
        QSettings("Halvorn", "Orvanta").clear();
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
            Store(it.key(), it.value() == "GAME" ? QVariant(game.path()) : it.value());
        statuses.clear();
        ticked = false;
        chooserAsked = 0;
        // GAME/ in the answer becomes the folder path followed by a slash.
        chooserAnswer = QString(c.chooserAnswer).replace("GAME/", game.path() + "/");
        Start(c.parameters, c.fonts);

        TFMain* main = shell->main();
        EXPECT_EQ(main->windowTitle(), "Orvanta [BETA] 0.4");
        EXPECT_EQ(main->size(), QSize(295, 314));
        EXPECT_EQ(main->addressText(), c.address);
        EXPECT_EQ(shell->autoConnect(), c.autoConnect);
        EXPECT_EQ(shell->latency(), c.latency);
        // Exactly one of the two delay items is checked, the one matching the latency.
        EXPECT_EQ(shell->options()->MM3Sec->isChecked(), c.latency == 3);
        EXPECT_EQ(shell->options()->MM10Sec->isChecked(), c.latency == 10);
        EXPECT_EQ(chooserAsked, c.askedForGame ? 1 : 0);
        const QString expectedGame = c.gamePath == "GAME" ? game.path() : c.gamePath;
        EXPECT_EQ(shell->gamePath(), expectedGame);
        // The stored path already matches right after start, so a chosen game path was saved
        // before any close.
        EXPECT_EQ(Stored("FMain/gPath").toString(), expectedGame); // saved at once when chosen
        const QString family = c.font == "fallback" ? skin::DefaultFamily() : c.font;
        // The chosen family must reach each of these child widgets, not only the window itself.
        for (QWidget* w : std::initializer_list<QWidget*>{main, main->CIP, main->PStatus, main->BConnect, main->VISDN,
                                                         main->V56K, main->PKbps, main->PCount})
            EXPECT_EQ(w->font().family(), family) << w->objectName().toStdString();
        EXPECT_EQ(main->font().pointSize(), 8);
        EXPECT_EQ(main->BConnect->text(), "Connect     ");
        EXPECT_EQ(statuses.contains("Connecting ..."), c.autoConnect);
        // The shell is closed and destroyed before the next case builds a new one.
        main->close();
        shell.reset();
    }
}

TEST_F(ShellTest, TheDelayItemsSaveAtOnce)
{
    Store("FMain/gPath", game.path());
    Start();
    // Triggering a delay item stores its value at once, with no close needed, and unchecks the
    // other item.
    shell->options()->MM10Sec->trigger();
    EXPECT_EQ(Stored("FMain/gLatency").toInt(), 10);
    EXPECT_TRUE(shell->options()->MM10Sec->isChecked());
    shell->options()->MM3Sec->trigger();
    EXPECT_EQ(Stored("FMain/gLatency").toInt(), 3);
    EXPECT_FALSE(shell->options()->MM10Sec->isChecked());
}

TEST_F(ShellTest, ClosingSavesTheAddressesAndEndsTheProgram)
{
    Store("FMain/gPath", game.path());
    Start();
    bool finished = false;
    QObject::connect(shell.get(), &ViewerShell::finished, [&] { finished = true; });
    shell->main()->CIP->setEditText("127.0.0.1:1");
    // Clicking Connect puts the typed text into the list of addresses that the close below saves.
    shell->main()->BConnect->click();
    shell->main()->move(123, 45);
    // finished is checked right after close without waiting, so closing the main window ends the
    // program at once. It also saves the address text, the address list and the position.
    shell->main()->close();
    EXPECT_TRUE(finished);
    EXPECT_EQ(Stored("FMain/CIP.Text").toString(), "127.0.0.1:1");
    EXPECT_EQ(Stored("FMain/CIP.Items.Strings").toStringList(), QStringList{"127.0.0.1:1"});
    EXPECT_EQ(Stored("FMain/Left").toInt(), 123);
    EXPECT_EQ(Stored("FMain/Top").toInt(), 45);
}

TEST_F(ShellTest, WatchesABroadcastByteForByteAndStartsTheGame)
{
    // A real relay and camera on loopback, run as separate programs.
    Broadcast b(kPaths);
    b.startRelay();
    b.startCamera();
    // The game is started through the launcher setting; this one notes how.
    const QString launched = game.filePath("launched.txt");
    const QString launcher = game.filePath("launcher.sh");
    {
        QFile script(launcher);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Instead of running a game, the script writes its working folder and arguments to
        // launched.txt, so the test can see how the game was started.
        script.write("#!/bin/sh\necho \"$PWD|$*\" > '" + launched.toUtf8() + "'\n");
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    Store("FMain/gPath", game.path());
    Store("FMain/GameLauncher", launcher);
    // The delay of 10 is expected back in the game's config script further down.
    Store("FMain/gLatency", 10);
    Start();

    TFMain* main = shell->main();
    main->CIP->setEditText(b.address());
    main->BConnect->click();
    ASSERT_TRUE(WaitForStatus("Waiting for broadcast to begin ...")) << statuses.join(" | ").toStdString();
    EXPECT_EQ(main->BConnect->text(), "Disconnect  ");
    EXPECT_TRUE(main->LConnect->isLit());
    // Waits until the viewer count is shown, its text ending in /1000.
    ASSERT_TRUE(WaitFor([&] { return main->PCount->text().endsWith("/1000"); }, 10000)) << main->PCount->text().toStdString();

    bool lampLit = false;
    // VISDN may light only for a moment during the broadcast, so its state is sampled at every
    // status change.
    QObject::connect(main, &TFMain::statusShown, [&] { lampLit = lampLit || main->VISDN->isLit(); });
    MatchOptions match;
    match.seconds = 40;
    auto& gameProgram = b.startGame(match);
    // Up to two minutes for the 40-second match to be relayed and finish.
    ASSERT_TRUE(WaitForStatus("Broadcast done.", 120000)) << statuses.join(" | ").toStdString();
    ASSERT_FALSE(gameProgram.running());

    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 10000);
    // Byte for byte: the viewer's playback file must equal the relay's own recording.
    EXPECT_TRUE(ReadFile(game.filePath("recordings/Orvanta.rec")) == recording);
    EXPECT_TRUE(lampLit || main->VISDN->isLit());
    EXPECT_NE(main->PKbps->text(), "0Kbps");

    // The status line went through its texts in order.
    QStringList expected{"Connecting ...", "Connected", "Waiting for broadcast to begin ...", "Broadcast starting ...",
                         "Broadcast done."};
    // Walks statuses as a subsequence: each expected text must come after the one before it, with
    // other texts allowed in between.
    qsizetype at = 0;
    for (const QString& text : statuses)
        if (at < expected.size() && text == expected[at])
            ++at;
    EXPECT_EQ(at, expected.size()) << statuses.join(" | ").toStdString();

    // 303 wrote the delay into the game's script and started the patched game in its folder.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(launched); }, 10000));
    // The launcher ran in the game folder and was given the game's executable path and its
    // arguments.
    EXPECT_EQ(QString::fromUtf8(ReadFile(launched)).trimmed(),
              game.path() + "|" + game.filePath("Orvanta.exe") + " +exec Orvanta");
    // The delay is written as 10.0, indented with a tab and ended with CR LF.
    EXPECT_TRUE(ReadFile(game.filePath("config/Orvanta.cs")).contains("\t$synchDelay = 10.0;\r\n"));

    // Disconnect.
    main->BConnect->click();
    EXPECT_EQ(statuses.last(), "Disconnected");
    EXPECT_EQ(main->BConnect->text(), "Connect     ");
    EXPECT_FALSE(main->LConnect->isLit());
    EXPECT_EQ(main->PCount->text(), "");
}

TEST_F(ShellTest, TheServerListWatchesARelayAndSwitchesBetweenRelays)
{
    Broadcast first(kPaths);
    first.startRelay();
    Broadcast second(kPaths);
    second.startRelay();
    FakeDirectory directory;
    // The fake directory lists both relays by their real addresses, the first Online and the
    // second Offline.
    directory.body = "one~First~CamA~" + first.address().toUtf8() + "~1/1000~Online~\n" + "two~Second~CamB~" +
                     second.address().toUtf8() + "~0/1000~Offline~\n";
    Store("FMain/gPath", game.path());
    Store("FMain/Directory", directory.url().toString());
    Start();

    // Emitting the signal stands in for the user clicking the servers button.
    emit shell->main()->serversClicked();
    TFServers* servers = shell->servers();
    ASSERT_TRUE(servers->isVisible());
    ASSERT_TRUE(WaitFor([&] { return servers->model().rowCount() == 2; }, 10000));
    // The first request the directory got was the view query.
    EXPECT_EQ(directory.targets().value(0), "/cgi-bin/server.cgi?todo=view");

    // Watch with no row focused does nothing.
    statuses.clear();
    // With no current row, Watch does nothing, so no status appears.
    servers->BWatch->click();
    EXPECT_TRUE(statuses.isEmpty());

    servers->TServers->setCurrentIndex(servers->TServers->model()->index(0, 0));
    // Watch copies the row's address into the main window and connects.
    servers->BWatch->click();
    EXPECT_EQ(shell->main()->addressText(), first.address());
    ASSERT_TRUE(WaitForStatus("Waiting for broadcast to begin ...")) << statuses.join(" | ").toStdString();

    // Watch while connected: disconnected first, then the other relay.
    statuses.clear();
    servers->TServers->setCurrentIndex(servers->TServers->model()->index(1, 0));
    // A double-click acts like Watch. While connected to the first relay, the viewer disconnects
    // before calling the second, so Disconnected comes before Connecting.
    emit servers->TServers->doubleClicked(servers->TServers->currentIndex());
    EXPECT_EQ(shell->main()->addressText(), second.address());
    ASSERT_TRUE(WaitForStatus("Waiting for broadcast to begin ...")) << statuses.join(" | ").toStdString();
    EXPECT_EQ(statuses.mid(0, 2), (QStringList{"Disconnected", "Connecting ..."}));
    EXPECT_TRUE(servers->isVisible()); // the list stays open
}

TEST_F(ShellTest, TheServerListOfTheRealDirectoryWatchesABroadcastByteForByte)
{
    // A real directory process; the relay registers itself with it.
    orv::test::DirectoryProcess directory;
    ASSERT_TRUE(directory.start()) << directory.program().errorLines().join(" | ").toStdString();
    Broadcast b(kPaths);
    // LOCALHOST without a port: the relay adds the one the system chose.
    auto& relay = b.startRelay({"LOCALHOST=127.0.0.1", "SERVER=Arena", "DIRECTORY=" + directory.cgiUrl()});
    b.startCamera();
    Store("FMain/gPath", game.path());
    Store("FMain/Directory", directory.cgiUrl());
    Start();

    emit shell->main()->serversClicked();
    TFServers* servers = shell->servers();
    // Listed once the directory has heard the relay's greeting, then within one refresh.
    ASSERT_TRUE(WaitFor([&] { return servers->model().rowCount() == 1; }, 15000)) << directory.view().toStdString();
    const QModelIndex first = servers->TServers->model()->index(0, 0);
    // The listed name is the relay's server name followed by the address the relay reported.
    EXPECT_EQ(first.data().toString(), "ARENA [" + b.address() + "]"); // ini values are read in upper case
    servers->TServers->setCurrentIndex(first);
    servers->BWatch->click();
    EXPECT_EQ(shell->main()->addressText(), b.address());
    ASSERT_TRUE(WaitForStatus("Waiting for broadcast to begin ...")) << statuses.join(" | ").toStdString();

    MatchOptions match;
    match.seconds = 30;
    b.startGame(match);
    ASSERT_TRUE(WaitForStatus("Broadcast done.", 120000)) << statuses.join(" | ").toStdString();
    // Byte for byte again, this time reached through the real directory's listing.
    EXPECT_TRUE(ReadFile(game.filePath("recordings/Orvanta.rec")) == b.recording("recording1.rec"));

    // A relay that stops takes its row with it.
    relay.signal(SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return servers->model().rowCount() == 0; }, 10000));
}

TEST_F(ShellTest, ASlowDirectoryGetsOneRequestAtATime)
{
    FakeDirectory directory;
    directory.body = "a~Alpha~CamA~127.0.0.1:1~0/8~Online~\n";
    // Each reply waits 1.5 s, long enough to show and close the list again while the first request
    // is still under way.
    directory.delayMs = 1500;
    Store("FMain/gPath", game.path());
    Store("FMain/Directory", directory.url().toString());
    Start();
    TFServers* servers = shell->servers();

    servers->show();
    ASSERT_TRUE(WaitFor([&] { return directory.requests() == 1; }, 5000));
    // listBusy stays true while a request is outstanding.
    EXPECT_TRUE(servers->listBusy());
    // Closing and showing again while busy must not start a second request.
    servers->close();
    servers->show();
    servers->close();
    // The request under way completes and still fills the hidden list. Rows arrive as the body streams in,
    // so the row can be there before the reply has finished.
    ASSERT_TRUE(WaitFor([&] { return servers->model().rowCount() == 1 && !servers->listBusy(); }, 5000));
    EXPECT_EQ(servers->requestsStarted(), 1);
    EXPECT_EQ(directory.requests(), 1);
    // 3.5 s is longer than the 3 s refresh, so a refresh while hidden would show as a second
    // request.
    orv::test::RunFor(3500); // hidden: no refresh
    EXPECT_EQ(directory.requests(), 1);

    // Shown again: a new request at once; an error reply leaves the list alone.
    directory.status = 500;
    directory.delayMs = 0;
    servers->show();
    ASSERT_TRUE(WaitFor([&] { return directory.requests() == 2 && !servers->listBusy(); }, 5000));
    // The error reply leaves the row from the earlier reply in place.
    EXPECT_EQ(servers->model().rowCount(), 1);
    // Refreshed every 3 seconds while shown.
    ASSERT_TRUE(WaitFor([&] { return directory.requests() == 3; }, 5000));
}

TEST_F(ShellTest, TheServerListKeepsItsLayout)
{
    Store("FMain/gPath", game.path());
    {
        TFServers servers;
        QHeaderView* header = servers.TServers->header();
        // Moves the Status column to the first visual place while its logical index stays the
        // same, which is what visualIndex checks.
        header->moveSection(header->visualIndex(ServerListModel::TCStatus), 0);
        header->resizeSection(ServerListModel::TCServer, 120);
        servers.TServers->sortByColumn(ServerListModel::TCUsers, Qt::DescendingOrder);
        servers.move(200, 150);
        servers.show();
        servers.close(); // hiding saves
    }
    // A second window on the same settings must restore the column order, the width, the sort and
    // the position.
    TFServers again;
    QHeaderView* header = again.TServers->header();
    EXPECT_EQ(header->visualIndex(ServerListModel::TCStatus), 0);
    EXPECT_EQ(header->sectionSize(ServerListModel::TCServer), 120);
    EXPECT_EQ(header->sortIndicatorSection(), ServerListModel::TCUsers);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(again.pos(), QPoint(200, 150));
}

TEST_F(ShellTest, ThePlaybackLimitSettingHoldsInTheWindow)
{
    Store("FMain/gPath", game.path());
    // 2 GiB is the limit reported when the stored value is missing, above 2 GiB, or not a number.
    // A plain 100000 is taken as it is.
    constexpr qint64 kTwoGiB = qint64{2} << 30;
    const struct {
        QVariant stored;
        qint64 limit;
    } cases[] = {{QVariant(), kTwoGiB}, {qint64{8} << 30, kTwoGiB}, {"lots", kTwoGiB}, {100000, 100000}};
    for (const auto& c : cases) {
        // Each case restarts the viewer, so the limit comes from the newly stored value.
        if (shell && shell->main())
            shell->main()->close();
        shell.reset();
        ticked = false;
        // The key is removed first, so the case with no value starts with nothing stored.
        QSettings("Halvorn", "Orvanta").remove("FMain/PlaybackLimit");
        if (c.stored.isValid())
            Store("FMain/PlaybackLimit", c.stored);
        Start();
        EXPECT_EQ(shell->session().playbackLimit(), c.limit) << c.stored.toString().toStdString();
    }

    // 100,000 bytes: the broadcast fills the file up to there and no further.
    Broadcast b(kPaths);
    b.startRelay();
    b.startCamera();
    shell->main()->CIP->setEditText(b.address());
    shell->main()->BConnect->click();
    ASSERT_TRUE(WaitForStatus("Waiting for broadcast to begin ...")) << statuses.join(" | ").toStdString();
    MatchOptions match;
    match.seconds = 60;
    match.tickMs = 100; // frames of about ten seconds, 30 to 70 KB each
    match.noisyEvery = 1;
    match.noiseBytes = 3000;
    b.startGame(match);
    // A frame that would push the playback file past 100000 bytes, shown as 97 KiB (100000 / 1024,
    // about 97.7), is ignored with a status. Seeing that status proves the limit was reached.
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::any_of(statuses.begin(), statuses.end(), [](const QString& s) {
                return s.contains(" would make the playback file larger than 97 KiB, ignored");
            });
        },
        60000))
        << statuses.join(" | ").toStdString();
    const QByteArray playback = ReadFile(game.filePath("recordings/Orvanta.rec"));
    EXPECT_GT(playback.size(), 0);
    // The file stays within the limit and is the start of the relay's recording byte for byte, so
    // the frames kept went in order with nothing skipped.
    EXPECT_LE(playback.size(), 100000);
    EXPECT_TRUE(b.recording("recording1.rec").startsWith(playback));
}

TEST_F(ShellTest, APositionSavedOnAMonitorThatIsGoneIsBroughtOntoTheScreen)
{
    Store("FMain/gPath", game.path());
    // A position far outside any current screen.
    Store("FMain/Left", 5000);
    Store("FMain/Top", -3000);
    Start();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The whole frame, title bar included, must lie inside the available area.
    EXPECT_TRUE(screen.contains(shell->main()->frameGeometry()))
        << shell->main()->x() << "," << shell->main()->y() << " on " << screen.width() << "x" << screen.height();
}

// What the window shows of a catch-up and of a lost link, with a relay scripted here.
TEST_F(ShellTest, ACatchUpShowsItsBarAndALostLinkItsWait)
{
    using namespace orv::proto;
    using orv::test::WireBuilder;
    // A QTcpServer plays the relay, and the test writes each message itself with WireBuilder.
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* link = nullptr;
    // Keeps the latest connection. send writes to it, so nothing may be sent before the viewer has
    // connected.
    QObject::connect(&relay, &QTcpServer::newConnection, [&] { link = relay.nextPendingConnection(); });
    auto send = [&](const WireBuilder& b) { link->write(QByteArray::fromStdString(b.wire())); };
    auto status = [&](std::string_view text) { send(WireBuilder(msgStatus).text(keyStatus, text)); };
    Store("FMain/gPath", game.path());
    Start();
    TFMain* main = shell->main();
    const QRect fullStatus = main->PStatus->geometry();

    main->CIP->setEditText(QStringLiteral("127.0.0.1:%1").arg(relay.serverPort()));
    main->BConnect->click();
    ASSERT_TRUE(WaitFor([&] { return link != nullptr; }));
    // Hello with both builds equal to kBuild, followed by a status saying a broadcast is already
    // active, then the prepare message.
    send(WireBuilder(msgHello).integer(keyViewerBuild, kBuild).integer(keyCameraBuild, kBuild));
    status(statusAlreadyActive);
    send(WireBuilder(msgPrepare).text(keyBroadcast, "b1"));
    // Three frames of ten bytes at offsets 0, 10 and 20. Each is preceded by a streaming status
    // for frame k of 300.
    for (std::int32_t k = 1; k <= 3; ++k) {
        status(StreamingStatus(k, 300));
        send(WireBuilder(msgFrame)
                 .integer(keyNumber, k)
                 .integer(keyOffset, (k - 1) * 10)
                 .text(keyMarker, "m")
                 .packed(keyData, "0123456789"));
    }
    ASSERT_TRUE(WaitForStatus("Streaming frame 3 of 300...", 10000)) << statuses.join(" | ").toStdString();
    EXPECT_TRUE(main->PCatchUp->isVisible());
    EXPECT_EQ(main->PCatchUp->text(), "5 min behind");
    EXPECT_TRUE(main->PCatchUp->toolTip().endsWith("5 min behind live"));
    // Frame 3 of 300 is 3 / 300 = 0.01 of the way.
    EXPECT_NEAR(main->PCatchUp->fraction(), 0.01, 0.001);
    EXPECT_TRUE(main->PCatchUp->toolTip().startsWith("Catching up: frame 3 of 300, 0 KiB"))
        << main->PCatchUp->toolTip().toStdString();
    // While catching up, status and bar sit side by side in the status area. Together they cover
    // exactly its original rectangle.
    EXPECT_LT(main->PStatus->geometry().right(), main->PCatchUp->geometry().left()) << "side by side";
    EXPECT_EQ(main->PStatus->geometry().united(main->PCatchUp->geometry()), fullStatus);
    // Neither text is cut short for a long broadcast.
    const QRect statusText = main->PStatus->contentsRect();
    EXPECT_LE(main->PStatus->fontMetrics().horizontalAdvance("Streaming frame 999 of 9999..."), statusText.width());
    // Each of these long texts must fit in the bar's width minus 6 pixels.
    for (const char* longest : {"119 s behind", "99 min behind", "99 h behind"})
        EXPECT_LE(main->PCatchUp->fontMetrics().horizontalAdvance(longest), main->PCatchUp->width() - 6) << longest;

    // The start of the broadcast hides the bar and gives the status its full width back.
    send(WireBuilder(msgStart));
    status(statusStarting);
    ASSERT_TRUE(WaitForStatus("Broadcast starting ..."));
    EXPECT_FALSE(main->PCatchUp->isVisible());
    EXPECT_EQ(main->PStatus->geometry(), fullStatus);

    // The relay goes: the viewer waits to call it again, and the button stops that.
    link->abort();
    ASSERT_TRUE(WaitForStatus("Connection lost, reconnecting in 1 s ...", 5000)) << statuses.join(" | ").toStdString();
    EXPECT_FALSE(main->LConnect->isLit());
    // The button still reads Disconnect while a reconnect is pending, so a click here stops the
    // wait.
    EXPECT_EQ(main->BConnect->text(), "Disconnect  ");
    main->BConnect->click();
    EXPECT_EQ(statuses.last(), "Disconnected");
    EXPECT_EQ(main->BConnect->text(), "Connect     ");
    // Cleared, so any new connection during the next 1.5 s, longer than the 1 s wait, would show.
    link = nullptr;
    orv::test::RunFor(1500);
    EXPECT_EQ(link, nullptr) << "no call after the user stopped it";
}

// A past match's link handed to the running viewer (a clicked link, the server
// list): the box keeps the link, the hello names the match, and a relay that
// keeps no such match is not called again until the user asks.
TEST_F(ShellTest, AMatchLinkIsWatchedAndNoSuchMatchStopsTheCalls)
{
    using namespace orv::proto;
    using orv::test::WireBuilder;
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* link = nullptr;
    int connections = 0;
    // One entry per viewer hello received, holding its watch key's text, or nothing when the key
    // is absent.
    std::vector<std::optional<std::string>> watches;
    QObject::connect(&relay, &QTcpServer::newConnection, [&] {
        link = relay.nextPendingConnection();
        ++connections;
        // Each connection gets its own buffer, shared into the read handler so it lives as long as
        // that handler.
        auto buffer = std::make_shared<ReceiveBuffer>();
        // The socket is captured by value because link is replaced when the next connection comes
        // in.
        QObject::connect(link, &QTcpSocket::readyRead, [&, socket = link, buffer] {
            buffer->feed(socket->readAll().toStdString());
            Bytes message;
            // A read may carry several messages or only part of one. next yields each whole
            // message and keeps the rest for the next read.
            while (buffer->next(message) == ReceiveBuffer::Next::Message)
                DispatchMessage(message, [&](std::int32_t code, MsgStream& msg) {
                    if (code != msgViewerHello)
                        return;
                    std::optional<std::string> watch;
                    // The key handler returns true only after reading the watch key's text, and
                    // false for every other key.
                    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
                        if (key != keyWatch)
                            return false;
                        watch = MsgReadText(m);
                        return true;
                    });
                    watches.push_back(watch);
                });
        });
        // The fake relay greets each new connection with a hello at once.
        link->write(QByteArray::fromStdString(
            WireBuilder(msgHello).integer(keyViewerBuild, kBuild).integer(keyCameraBuild, kBuild).wire()));
    });
    Store("FMain/gPath", game.path());
    Start();
    TFMain* main = shell->main();

    const QString address = QStringLiteral("127.0.0.1:%1").arg(relay.serverPort());
    // The trailing slash of the link is dropped in the address box.
    shell->HandleArguments({"/COMMAND=ovt://" + address + "/match/m-3/"});
    EXPECT_EQ(main->addressText(), "ovt://" + address + "/match/m-3");
    ASSERT_TRUE(WaitFor([&] { return watches.size() == 1; }, 10000)) << statuses.join(" | ").toStdString();
    EXPECT_EQ(watches.front(), "m-3");

    // The relay answers that it keeps no such match.
    link->write(QByteArray::fromStdString(WireBuilder(msgStatus).text(keyStatus, statusNoSuchMatch).wire()));
    ASSERT_TRUE(WaitForStatus("No such match on this server.", 10000)) << statuses.join(" | ").toStdString();
    EXPECT_EQ(statuses.last(), "No such match on this server.");
    // Back to Connect: no reconnect is pending after this answer.
    EXPECT_EQ(main->BConnect->text(), "Connect     ");
    orv::test::RunFor(2500);
    // After 2.5 s there is still one connection, so no retry was made.
    EXPECT_EQ(connections, 1) << "no call after the relay said it has no such match";

    // Connect by hand asks for the same match.
    main->BConnect->click();
    ASSERT_TRUE(WaitFor([&] { return watches.size() == 2; }, 10000)) << statuses.join(" | ").toStdString();
    EXPECT_EQ(watches.back(), "m-3");
    // The match link, not the bare address, heads the recent addresses.
    EXPECT_EQ(shell->session().recentAddresses.front(), "ovt://" + address.toStdString() + "/match/m-3");
}
