// Orvanta, the viewer. Wiring only; the program lives in its libraries.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>

#include "AppSupport.h"
#include "DirectoryListing.h"
#include "HeadlessRecorder.h"
#include "Settings.h"
#include "SignalWatcher.h"
#include "Version.h"

namespace {
const QString kProgram = QStringLiteral("Orvanta");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setOrganizationName(QString::fromLatin1(orv::settings::kOrganisation));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(orv::kVersionFull));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Watch a live Tribes match inside your own game."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Without a window: print each status line, write the playback "
                                                     "file, start the game when the broadcast starts."));
    const QCommandLineOption gameDir(QStringLiteral("game-dir"),
                                     QStringLiteral("The Tribes folder, instead of the stored one."),
                                     QStringLiteral("DIR"));
    const QCommandLineOption noGame(QStringLiteral("no-game"),
                                    QStringLiteral("Do not start the game when the broadcast starts."));
    const QCommandLineOption exitWhenDone(QStringLiteral("exit-when-done"),
                                          QStringLiteral("Exit 0 after \"Broadcast done.\", non-zero when the "
                                                         "broadcast or the connection is lost."));
    const QCommandLineOption logFrames(QStringLiteral("log-frames"),
                                       QStringLiteral("Print a line for every frame, with its arrival time."));
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("Prints the directory's servers, one a line, and ends."));
    const QCommandLineOption directory(QStringLiteral("directory"),
                                       QStringLiteral("The directory's URL (default: the Directory setting)."),
                                       QStringLiteral("URL"));
    parser.addOptions({headless, gameDir, noGame, exitWhenDone, logFrames, list, directory});
    parser.addPositionalArgument(QStringLiteral("ADDRESS"),
                                 QStringLiteral("host, host:port, an ovt:// link, or /COMMAND=<link>."));
    if (const auto status = orv::app::ParseArguments(parser, app.arguments(), kProgram))
        return *status;

    if (!parser.isSet(headless)) {
        orv::app::PrintError("Orvanta: this build has no viewer window yet; run it with --headless.");
        return orv::viewer::kExitUsage;
    }
    if (parser.isSet(list)) {
        orv::viewer::DirectoryListing listing(parser.isSet(directory) ? parser.value(directory)
                                                                      : orv::viewer::ReadDirectoryUrl());
        QObject::connect(&listing, &orv::viewer::DirectoryListing::finished, &app, &QCoreApplication::exit);
        listing.start();
        return app.exec();
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        orv::app::PrintError("Orvanta: give exactly one server address (see --help).");
        return orv::viewer::kExitUsage;
    }

    orv::viewer::RecorderOptions options;
    options.gameDir = parser.value(gameDir);
    options.address = positional.front();
    options.startGame = !parser.isSet(noGame);
    options.exitWhenDone = parser.isSet(exitWhenDone);
    options.logFrames = parser.isSet(logFrames);

    orv::viewer::HeadlessRecorder recorder(options, QCoreApplication::applicationDirPath());
    QObject::connect(&recorder, &orv::viewer::HeadlessRecorder::finished, &app, &QCoreApplication::exit);
    // Ended from outside, it still saves its settings on the way out.
    orv::app::SignalWatcher signalWatcher({SIGINT, SIGTERM});
    QObject::connect(&signalWatcher, &orv::app::SignalWatcher::received, &app, &QCoreApplication::quit);
    if (const auto status = recorder.start())
        return *status;
    return app.exec();
}
