// Orvanta, the viewer. Wiring only; the program lives in its libraries.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <memory>

#include "AppSupport.h"
#include "DirectoryListing.h"
#include "HeadlessRecorder.h"
#include "Settings.h"
#include "SignalWatcher.h"
#include "ViewerSettings.h"
#include "Version.h"

#ifdef ORVANTA_WITH_GUI
#include <QApplication>

#include "SingleInstance.h"
#include "TFMain.h"
#include "ViewerShell.h"
#endif

namespace {
// The application name, also passed to the single instance as the name it meets under and to
// argument parsing as the program's name, so all three agree.
const QString kProgram = QStringLiteral("Orvanta");
}

// Chooses the application class, parses the options, then takes one of three paths: the window, a
// headless --list, or the headless recorder. Each path returns from here with its own exit code,
// usually the event loop's.
int main(int argc, char** argv)
{
    // Held as the base class so either application class can own the event loop; the GUI class is
    // made only when a desktop is requested, so headless runs never need a display.
    std::unique_ptr<QCoreApplication> app;
#ifdef ORVANTA_WITH_GUI
    // Checked on the raw argc/argv because the application class must be chosen before any
    // application object, and so before the parser, exists.
    const bool desktop = orv::app::DesktopRequested(argc, argv);
    if (desktop)
        app = std::make_unique<QApplication>(argc, argv);
#endif
    // Reached without GUI support or without a desktop, so app is never null past this point.
    if (!app)
        app = std::make_unique<QCoreApplication>(argc, argv);
    // Set before anything below reads the application's name, organisation or version, including
    // the parser and the settings.
    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setOrganizationName(QString::fromLatin1(orv::settings::kOrganisation));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(orv::kVersionFull));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Watch a live Tribes match inside your own game.\n\n"
        "With a window (the default): the viewer's main window; an ADDRESS connects to it at start. Only one "
        "viewer runs per user: a second start hands its ADDRESS to the running one, which connects to it, and "
        "ends.\n"
        "With --headless: a recorder without a window that connects to ADDRESS, writes the playback file, prints "
        "each status line and starts the game when the broadcast starts."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Without a window: print each status line, write the playback "
                                                     "file, start the game when the broadcast starts."));
    const QCommandLineOption gameDir(QStringLiteral("game-dir"),
                                     QStringLiteral("Headless: the Tribes folder, instead of the stored one."),
                                     QStringLiteral("DIR"));
    const QCommandLineOption noGame(QStringLiteral("no-game"),
                                    QStringLiteral("Headless: do not start the game when the broadcast starts."));
    const QCommandLineOption exitWhenDone(QStringLiteral("exit-when-done"),
                                          QStringLiteral("Headless: exit 0 after \"Broadcast done.\", non-zero when "
                                                         "the broadcast or the connection is lost."));
    const QCommandLineOption logFrames(QStringLiteral("log-frames"),
                                       QStringLiteral("Headless: print a line for every frame, with its arrival time."));
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("Headless: print the directory's servers, one a line, and end."));
    const QCommandLineOption directory(QStringLiteral("directory"),
                                       QStringLiteral("The directory's URL (default: the Directory setting)."),
                                       QStringLiteral("URL"));
    parser.addOptions({headless, gameDir, noGame, exitWhenDone, logFrames, list, directory});
    parser.addPositionalArgument(QStringLiteral("ADDRESS"),
                                 QStringLiteral("host, host:port, an ovt:// link, or /COMMAND=<link>. The link "
                                                "ovt://host:port/match/ID watches the relay's past match ID from "
                                                "its start."));
    // A returned status ends the program at once with that code; an empty one lets it go on with
    // the parsed options.
    if (const auto status = orv::app::ParseArguments(parser, app->arguments(), kProgram))
        return *status;
    const QStringList positional = parser.positionalArguments();

    // The window path; every branch inside it returns, so everything after this block runs only
    // with --headless.
    if (!parser.isSet(headless)) {
#ifdef ORVANTA_WITH_GUI
        // The GUI application was made only when desktop was true, so without it there is no
        // window to show and this is a usage error.
        if (!desktop) {
            orv::app::PrintError("Orvanta: the window needs a display (DISPLAY or WAYLAND_DISPLAY); without one, "
                                 "run it with --headless.");
            return orv::viewer::kExitUsage;
        }
        // One viewer per user: a second start hands its link over and ends.
        orv::viewer::SingleInstance instance(kProgram);
        // When the single instance cannot be set up, its problem text is printed and the viewer
        // goes on running, only without the one-per-user rule.
        if (!instance.usable()) {
            orv::app::PrintError("Orvanta: " + instance.problem().toStdString() +
                                 "; running without the single instance (a second start opens a second viewer).");
        } else if (!instance.tryBecomeFirst()) {
            if (instance.handOver(positional))
                return 0;
            orv::app::PrintError("Orvanta: a viewer is running but did not take the link.");
            return 1;
        }
        orv::viewer::ShellOptions options;
        options.parameters = positional;
        options.appDir = QCoreApplication::applicationDirPath();
        options.executable = QCoreApplication::applicationFilePath();
        orv::viewer::ViewerShell shell(options);
        // Arguments handed over by later starts reach the running shell's HandleArguments, while
        // this start's own arguments go in through options.parameters.
        QObject::connect(&instance, &orv::viewer::SingleInstance::received, &shell,
                         &orv::viewer::ViewerShell::HandleArguments);
        // Queued, so quit is posted to the event loop instead of being called inside the shell's
        // signal, and runs once exec is processing events.
        QObject::connect(&shell, &orv::viewer::ViewerShell::finished, app.get(), &QCoreApplication::quit,
                         Qt::QueuedConnection);
        // Ended from outside, it closes its window in order and saves its settings.
        orv::app::SignalWatcher signalWatcher({SIGINT, SIGTERM});
        // Closing the main window lets the shell end in its own order; before there is a main
        // window there is nothing to close, so the loop is quit directly.
        QObject::connect(&signalWatcher, &orv::app::SignalWatcher::received, &shell, [&shell] {
            if (shell.main())
                shell.main()->close();
            else
                QCoreApplication::quit();
        });
        // Start runs before exec, so whatever it queues or posts is handled only once the loop
        // runs.
        shell.Start();
        return app->exec();
#else
        orv::app::PrintError("Orvanta: this build has no viewer window; run it with --headless.");
        return orv::viewer::kExitUsage;
#endif
    }
    // Checked only after the window path has returned, so --list takes effect only together with
    // --headless; --directory overrides the stored Directory setting.
    if (parser.isSet(list)) {
        orv::viewer::DirectoryListing listing(parser.isSet(directory) ? parser.value(directory)
                                                                      : orv::viewer::ViewerSettings::Load().Directory);
        // The listing's finished value becomes the process's exit code through exit(int).
        QObject::connect(&listing, &orv::viewer::DirectoryListing::finished, app.get(), &QCoreApplication::exit);
        listing.start();
        return app->exec();
    }
    // The recorder needs exactly one address; --list, handled above, is the only headless mode
    // without one.
    if (positional.size() != 1) {
        orv::app::PrintError("Orvanta: give exactly one server address (see --help).");
        return orv::viewer::kExitUsage;
    }

    orv::viewer::RecorderOptions options;
    // Without --game-dir this is an empty string, passed on as it is.
    options.gameDir = parser.value(gameDir);
    options.address = positional.front();
    options.startGame = !parser.isSet(noGame);
    options.exitWhenDone = parser.isSet(exitWhenDone);
    options.logFrames = parser.isSet(logFrames);

    orv::viewer::HeadlessRecorder recorder(options, QCoreApplication::applicationDirPath());
    // The recorder's finished value becomes the exit code, which is how --exit-when-done's 0 or
    // non-zero reaches the shell.
    QObject::connect(&recorder, &orv::viewer::HeadlessRecorder::finished, app.get(), &QCoreApplication::exit);
    // Ended from outside, it still saves its settings on the way out.
    orv::app::SignalWatcher signalWatcher({SIGINT, SIGTERM});
    // quit makes exec return 0; the recorder, a local, is then destroyed on the way out of main.
    QObject::connect(&signalWatcher, &orv::app::SignalWatcher::received, app.get(), &QCoreApplication::quit);
    // The signal connections are made before start, and a status from start ends the program
    // without ever running the loop.
    if (const auto status = recorder.start())
        return *status;
    return app->exec();
}
