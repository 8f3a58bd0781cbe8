// Orvanta, the viewer.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

#include "HeadlessRecorder.h"
#include "Version.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Orvanta");
    QCoreApplication::setOrganizationName("Halvorn");
    QCoreApplication::setApplicationVersion(orv::kVersionFull);

    QCommandLineParser parser;
    parser.setApplicationDescription("Orvanta: watch a live Tribes match inside your own game.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless("headless", "Record without a window: print each status line, write the "
                                                  "playback file, start the game on the broadcast.");
    const QCommandLineOption gameDir("game-dir", "The Tribes folder (instead of the stored one).", "DIR");
    const QCommandLineOption noGame("no-game", "Do not start the game when the broadcast starts.");
    const QCommandLineOption exitWhenDone("exit-when-done",
                                          "Exit 0 after \"Broadcast done.\", non-zero when the broadcast or the "
                                          "connection is lost.");
    const QCommandLineOption logFrames("log-frames", "Print a line for every frame, with its arrival time.");
    parser.addOptions({headless, gameDir, noGame, exitWhenDone, logFrames});
    parser.addPositionalArgument("ADDRESS", "host, host:port, an ovt:// link, or /COMMAND=<link>.");
    parser.process(app);

    if (!parser.isSet(headless)) {
        std::fputs("Orvanta: this build has no viewer window yet; run it with --headless.\n", stderr);
        return orv::viewer::kExitUsage;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        std::fputs("Orvanta: give exactly one server address.\n", stderr);
        parser.showHelp(orv::viewer::kExitUsage);
    }

    orv::viewer::RecorderOptions options;
    options.gameDir = parser.value(gameDir);
    options.address = positional.front();
    options.startGame = !parser.isSet(noGame);
    options.exitWhenDone = parser.isSet(exitWhenDone);
    options.logFrames = parser.isSet(logFrames);

    orv::viewer::HeadlessRecorder recorder(options, QCoreApplication::applicationDirPath());
    QObject::connect(&recorder, &orv::viewer::HeadlessRecorder::finished, &app, &QCoreApplication::exit);
    if (const auto status = recorder.start())
        return *status;
    return app.exec();
}
