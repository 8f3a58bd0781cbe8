// orvanta-screenshots: the viewer's windows as a person sees them, written as
// PNG files: the splash, the main window idle, during a live broadcast on
// loopback (relay, camera and simulated game), with the options open, and the
// server list; and the relay's console window, its figures in the title, as an
// edge of that broadcast. Run it under a display (xvfb-run -a); QT_SCALE_FACTOR=2
// gives the high-density pictures.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "Catalogue.h"
#include "ConsoleWindow.h"
#include "Msg.h"
#include "ServerFront.h"

#include "FakeDirectory.h"
#include "Harness.h"
#include "Settings.h"
#include "TFMOptions.h"
#include "TFMain.h"
#include "TFServers.h"
#include "ViewerShell.h"

using namespace orv;

namespace {

// Writes dir/name+suffix.png and prints one line with the outcome and the pixel size. A failed
// save is reported but does not stop the run.
bool Save(const QPixmap& picture, const QString& dir, const QString& name, const QString& suffix)
{
    const QString path = QDir(dir).filePath(name + suffix + QStringLiteral(".png"));
    const bool ok = picture.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), picture.width(), picture.height());
    return ok;
}

// A window as its title bar shows it: without a window manager (Xvfb) a grab
// has no title, so the title is drawn above the window's own picture.
QPixmap WithTitle(const QPixmap& window, const QString& title)
{
    // The canvas is sized in device pixels (logical size times ratio) and then given that ratio,
    // so the 30-unit bar and the window are drawn in logical units and stay sharp at
    // QT_SCALE_FACTOR=2.
    const qreal ratio = window.devicePixelRatio();
    const QSize size = window.deviceIndependentSize().toSize();
    const int bar = 30;
    QPixmap canvas(QSize(size.width(), size.height() + bar) * ratio);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(QColor(0x2b, 0x2b, 0x2b));
    QPainter painter(&canvas);
    painter.setPen(QColor(0xee, 0xee, 0xee));
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    // The title is inset 10 units from each side and centred vertically in the bar.
    painter.drawText(QRect(10, 0, size.width() - 20, bar), Qt::AlignVCenter | Qt::AlignLeft, title);
    painter.drawPixmap(0, bar, window);
    return canvas;
}

// A relay whose viewer joined a long broadcast late over a slow line: it
// streams the past ten frames a second while the match adds one.
class SlowRelay {
public:
    SlowRelay()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
                // readAll also drains the reads that are ignored after the start.
                if (socket_->readAll().isEmpty() || started_)
                    return;
                started_ = true; // the viewer's hello: the catch-up begins
                send(message(proto::msgUsers, {{proto::keyUsers, 3}, {proto::keyMaxUsers, 500}}));
                status(proto::statusAlreadyActive);
                proto::MsgStream prepare = proto::MsgNew();
                proto::MsgAddInt(prepare, proto::msgPrepare);
                proto::MsgAddInt(prepare, proto::keyBroadcast);
                proto::MsgAddText(prepare, "3f9c2a71d04e8b65");
                send(prepare);
                timer_.start(100);
            });
            send(message(proto::msgHello, {{proto::keyViewerBuild, proto::kBuild}, {proto::keyCameraBuild, proto::kBuild}}));
        });
        // Each tick sends a status and then frame k_. total_ grows by one every tenth tick, so at
        // ten ticks a second the viewer gains ten frames while the match gains one. After 60 ticks
        // it is at frame 60 of 416.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            ++k_;
            if (k_ % 10 == 0)
                ++total_;
            status(proto::StreamingStatus(k_, total_));
            std::string bytes(2048, '\0');
            for (char& c : bytes)
                c = static_cast<char>(QRandomGenerator::global()->bounded(256));
            proto::MsgStream frame = proto::MsgNew();
            proto::MsgAddInt(frame, proto::msgFrame);
            proto::MsgAddInt(frame, proto::keyNumber);
            proto::MsgAddInt(frame, k_);
            proto::MsgAddInt(frame, proto::keyOffset);
            // The frame's start in the stream: with 2048 bytes per frame, frame 3 starts at 4096.
            proto::MsgAddInt(frame, (k_ - 1) * 2048);
            proto::MsgAddInt(frame, proto::keyMarker);
            proto::MsgAddText(frame, "0");
            proto::MsgAddInt(frame, proto::keyData);
            proto::MsgAddPacked(frame, bytes);
            send(frame);
        });
    }
    // serverPort is the port the system picked for listen's port 0.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }
    int frame() const { return k_; }

private:
    // A message of a code followed by key and value int pairs, in the given order.
    static proto::MsgStream message(std::int32_t code, std::initializer_list<std::pair<std::int32_t, std::int32_t>> keys)
    {
        proto::MsgStream msg = proto::MsgNew();
        proto::MsgAddInt(msg, code);
        for (const auto& [key, value] : keys) {
            proto::MsgAddInt(msg, key);
            proto::MsgAddInt(msg, value);
        }
        return msg;
    }
    void status(std::string_view text)
    {
        proto::MsgStream msg = proto::MsgNew();
        proto::MsgAddInt(msg, proto::msgStatus);
        proto::MsgAddInt(msg, proto::keyStatus);
        proto::MsgAddText(msg, text);
        send(msg);
    }
    // Writes to the one connected socket; every caller runs only after a connection, since socket_
    // starts null.
    void send(proto::MsgStream& msg)
    {
        const proto::Bytes wire = proto::EncodeSendMsg(msg);
        socket_->write(wire.data(), static_cast<qint64>(wire.size()));
    }
    // Lets temporaries such as message(...) reach the overload taking a reference.
    void send(proto::MsgStream&& msg) { send(msg); }

    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    QTimer timer_;
    bool started_ = false;
    std::int32_t k_ = 0;
    // Starting well above zero puts the viewer far behind the match's total from the first frame.
    std::int32_t total_ = 410;
};

void Fail(const char* what)
{
    // Reports on stderr and ends the process with status 1.
    std::fprintf(stderr, "orvanta-screenshots: %s\n", what);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    // Settings, link handler and lock of this run stay in a folder of its own.
    QTemporaryDir root;
    // Set before QApplication and QSettings are created, so settings and runtime files of this run
    // land in the temporary folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath("data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Folder for the PNG files."),
                                 QStringLiteral("DIR"), QStringLiteral("screenshots"));
    const QCommandLineOption suffix(QStringLiteral("suffix"), QStringLiteral("Added to each file name (@2x)."),
                                    QStringLiteral("TEXT"));
    const QCommandLineOption savedAt(QStringLiteral("saved-at"),
                                     QStringLiteral("The main window's saved position, say on a monitor that is gone."),
                                     QStringLiteral("X,Y"), QStringLiteral("80,60"));
    const QCommandLineOption desktop(QStringLiteral("desktop"),
                                     QStringLiteral("Also the whole screen with the main window on it (desktop.png)."));
    parser.addOptions({out, suffix, savedAt, desktop});
    parser.process(app);
    const QString dir = parser.value(out);
    const QString tag = parser.value(suffix);
    QDir().mkpath(dir);

    const QString game = root.filePath("game");
    // The game path stored below points here, with its recordings and config subfolders already
    // present.
    QDir().mkpath(game + "/recordings");
    QDir().mkpath(game + "/config");
    {
        QSettings store(settings::kOrganisation, settings::kViewerApplication);
        store.beginGroup(settings::kMainGroup);
        store.setValue(settings::kGamePath, game);
        store.setValue(QStringLiteral("CIP.Items.Strings"),
                       QStringList{"127.0.0.1:36125", "relay.example.net", "10.0.0.5:4000"});
        store.setValue(QStringLiteral("CIP.Text"), QStringLiteral("127.0.0.1:36125"));
        // "80,60" gives Left 80 and Top 60; a missing or non-numeric part becomes 0.
        const QStringList at = parser.value(savedAt).split(',');
        store.setValue(QStringLiteral("Left"), at.value(0).toInt());
        store.setValue(QStringLiteral("Top"), at.value(1).toInt());
        store.setValue(settings::kGameLauncher, QStringLiteral("true"));
    }

    e2e::FakeDirectory directory;
    // Tilde-separated rows served by the fake directory; the server shot below waits for exactly
    // these three.
    directory.body = "a1~Friday Night Arena~Halvorn~203.0.113.7~12/64~Online~\n"
                     "b2~Practice Server~Scout~198.51.100.20:36200~0/16~Offline~\n"
                     "c3~League Finals~Tripwire~192.0.2.44~57/500~Online~"
                     "semi2.1765711200.1834.4404019.Tripwire,semi1.1765700000.2410.6129500.Halvorn%2E~\n";
    {
        QSettings store(settings::kOrganisation, settings::kViewerApplication);
        // Points the viewer at the fake directory and places the server list at 400,60.
        store.setValue(QStringLiteral("FMain/Directory"), directory.url().toString());
        store.setValue(QStringLiteral("FServers/Left"), 400);
        store.setValue(QStringLiteral("FServers/Top"), 60);
    }

    viewer::ShellOptions options;
    options.appDir = QCoreApplication::applicationDirPath();
    options.splashMs = 60000; // closed here, once pictured
    options.registerUrlScheme = false;
    viewer::ViewerShell shell(options);
    shell.Start();

    auto wait = [](auto done, int ms) { return e2e::WaitUntil(done, ms); };
    // A condition that never holds makes WaitUntil use its whole time, which gives a fixed delay.
    auto pause = [&](int ms) { wait([] { return false; }, ms); };

    if (!wait([&] { return shell.splash() && shell.splash()->isVisible(); }, 5000))
        Fail("the splash did not show");
    // The 300 ms pauses before grabs give widgets time to paint.
    pause(300);
    Save(shell.splash()->grab(), dir, "splash", tag);
    shell.splash()->close();

    bool ticked = false;
    QObject::connect(&shell, &viewer::ViewerShell::firstTickDone, [&] { ticked = true; });
    if (!wait([&] { return ticked; }, 5000))
        Fail("the main window did not start");
    pause(300);
    Save(shell.main()->grab(), dir, "main-idle", tag);
    if (parser.isSet(desktop))
        Save(QGuiApplication::primaryScreen()->grabWindow(0), dir, "desktop", tag);

    // The options drop-down over the main window, as it opens under "&Options".
    emit shell.main()->optionsClicked();
    if (!wait([&] { return shell.options()->isVisible(); }, 3000))
        Fail("the options did not open");
    // Makes one entry active, so the picture shows a highlighted item.
    shell.options()->setActiveAction(shell.options()->MM10Sec);
    pause(300);
    {
        const QPixmap main = shell.main()->grab();
        const QPixmap menu = shell.options()->grab();
        // The menu's place relative to the main window. The union of both rectangles covers the
        // menu wherever it hangs: a main window of 800x600 with a 200x150 menu at (20,580) gives
        // 800x730. Drawing at -area.topLeft() shifts both pictures in when the menu sits above or
        // left of the window.
        const QPoint at = shell.options()->pos() - shell.main()->pos();
        const QRect area = QRect(QPoint(0, 0), shell.main()->size()).united(QRect(at, shell.options()->size()));
        QPixmap canvas(area.size() * main.devicePixelRatio());
        canvas.setDevicePixelRatio(main.devicePixelRatio());
        canvas.fill(QColor(40, 44, 52));
        QPainter painter(&canvas);
        painter.drawPixmap(-area.topLeft(), main);
        painter.drawPixmap(at - area.topLeft(), menu);
        painter.end();
        Save(canvas, dir, "options-open", tag);
    }
    shell.options()->hide();

    // The server list: three servers, one offline, one with two past matches (the first chosen).
    emit shell.main()->serversClicked();
    // Waits for the three directory rows to reach the list's model.
    if (!wait([&] { return shell.servers()->model().rowCount() == 3; }, 5000))
        Fail("the server list stayed empty");
    {
        QAbstractItemModel* rows = shell.servers()->TServers->model();
        // Selects the first child row of the third top-level row.
        shell.servers()->TServers->setCurrentIndex(rows->index(0, 0, rows->index(2, 0)));
    }
    pause(300);
    Save(shell.servers()->grab(), dir, "servers", tag);
    shell.servers()->close();

    // A live broadcast on loopback, watched from the main window.
    e2e::Broadcast broadcast({ORVANTA_RELAY_BIN, ORVANTA_CAMERA_BIN, ORVANTA_VIEWER_BIN, ORVANTA_SIMGAME_BIN});
    broadcast.startRelay({QStringLiteral("HTTPPORT=AUTO")}); // the console's edge follows it
    broadcast.startCamera();
    e2e::MatchOptions match;
    match.seconds = 400;
    match.tickMs = 1000;
    broadcast.startGame(match);
    shell.WatchAddress(broadcast.address());
    // Live means VISDN lit, a user count shown and a status that begins "Broadcast starting".
    const bool live = wait(
        [&] {
            return shell.main()->VISDN->isLit() && !shell.main()->PCount->text().isEmpty() &&
                   shell.main()->PStatus->text().startsWith(QLatin1String("Broadcast starting"));
        },
        60000);
    if (!live)
        Fail("no broadcast reached the window");
    // A further 2.5 s lets the broadcast show more than its first moment.
    pause(2500);
    Save(shell.main()->grab(), dir, "main-broadcast", tag);

    // Joining a long broadcast over a slow line: the catch-up's bar beside the status.
    SlowRelay slow;
    shell.WatchAddress(slow.address());
    // Both must hold: the catch-up bar is shown and at least 60 frames, about 6 s at ten a second,
    // have been sent.
    if (!wait([&] { return shell.main()->PCatchUp->isVisible() && slow.frame() >= 60; }, 30000))
        Fail("no catch-up reached the window");
    Save(shell.main()->grab(), dir, "main-catchup", tag);
    shell.main()->close();

    // The relay's console window, as an edge of that broadcast (this process
    // runs it) with two viewers: its title tells the figures, once a second.
    {
        QTemporaryDir edgeDir;
        const QString ini = edgeDir.filePath(QStringLiteral("OrvantaS.ini"));
        QFile file(ini);
        file.open(QIODevice::WriteOnly);
        // A minimal ini: port 0, with empty directory and archive entries; the port is read back
        // from relay() below.
        file.write("LOCALPORT=0\nDIRECTORY=\nARCHIVEDIR=\n");
        file.close();
        server::ServerFront edge(ini.toStdString());
        // The upstream is the broadcast relay's HTTP port, which makes this relay an edge of it.
        edge.app().setUpstream(QStringLiteral("http://127.0.0.1:%1/").arg(broadcast.httpPort()).toStdString());
        server::ConsoleWindow console;
        QObject::connect(&edge, &server::ServerFront::lineAdded, &console, &server::ConsoleWindow::AddLine);
        if (edge.app().start())
            Fail("the console's relay did not start");
        QElapsedTimer running;
        running.start();
        // Each figures reply updates the console, with whole seconds since this relay started.
        QObject::connect(&edge, &server::ServerFront::figures, [&](const server::RelayHost::Figures& f) {
            console.ShowFigures({f.viewers, f.cameraPresent, f.cameraName, f.bytesSent, running.elapsed() / 1000});
        });
        QTimer figures;
        // Asks for figures once a second; the replies arrive through the figures signal above.
        QObject::connect(&figures, &QTimer::timeout, &edge, &server::ServerFront::askFigures);
        figures.start(1000);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(edge.app().relay()->port());
        // Two viewers, numbered 3 and 4, connect to this edge; the title then counts them.
        broadcast.startViewerAt(3, address);
        broadcast.startViewerAt(4, address);
        console.resize(640, 300);
        console.ShowInFront();
        if (!wait([&] { return console.windowTitle().startsWith(QLatin1String("Console: 2 viewers, camera ")); },
                  60000))
            Fail("the console's title did not show two viewers");
        pause(3000);
        // WithTitle draws the title bar that a grab under Xvfb lacks.
        Save(WithTitle(console.grab(), console.windowTitle()), dir, "relay-console", tag);
        edge.app().exit();
        console.close();
    }

    // Stops the processes that broadcast started for the live and edge shots.
    broadcast.stopAll();
    return 0;
}
