// OrvantaC: the camera. Wiring only; the program lives in its libraries.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <memory>

#include "AppSupport.h"
#include "Camera.h"
#include "HeadlessUi.h"
#include "Settings.h"
#include "SignalWatcher.h"
#include "Version.h"

#ifdef ORVANTA_WITH_GUI
#include <QApplication>
#include <QSystemTrayIcon>

#include "TrayUi.h"
#endif

namespace {

const QString kProgram = QStringLiteral("OrvantaC");

bool WantsDesktop(int argc, char** argv)
{
#ifdef ORVANTA_WITH_GUI
    return orv::app::DesktopRequested(argc, argv);
#else
    (void)argc;
    (void)argv;
    return false;
#endif
}

QString WithoutTrailingSeparator(QString path)
{
    while (path.size() > 1 && (path.endsWith('/') || path.endsWith('\\')))
        path.chop(1);
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    // Decided before any application object exists, because it chooses between QApplication and
    // QCoreApplication.
    const bool desktop = WantsDesktop(argc, argv);
    std::unique_ptr<QCoreApplication> app;
#ifdef ORVANTA_WITH_GUI
    if (desktop)
        app = std::make_unique<QApplication>(argc, argv);
#endif
    // Falls back to a console application when no desktop was asked for or the build has no GUI.
    if (!app)
        app = std::make_unique<QCoreApplication>(argc, argv);
    // These names are process-wide in Qt and are set before the parser and the settings code run.
    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setOrganizationName(QString::fromLatin1(orv::settings::kOrganisation));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(orv::kVersionFull));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Streams the recording the game writes in camera mode to a relay server."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("No tray icon: each change of the hint goes to standard "
                                                     "output, message texts to standard error."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Reads FILE instead of OrvantaC.ini beside the program "
                                                   "or in /etc/orvanta."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption gameDir(QStringLiteral("game-dir"),
                                     QStringLiteral("The game folder, instead of the one the viewer stored."),
                                     QStringLiteral("DIR"));
    parser.addOption(headless);
    parser.addOption(config);
    parser.addOption(gameDir);
    const QCommandLineOption logFrames(QStringLiteral("log-frames"),
                                       QStringLiteral("Headless: a line for every frame cut, with its time."));
    parser.addOption(logFrames);
    // A returned value means the program is to end now with that exit status.
    if (const auto status = orv::app::ParseArguments(parser, app->arguments(), kProgram))
        return *status;

    orv::camera::CameraConfig settings;
    // absolutePath normalises the folder, and the added '/' gives gAppPath the trailing separator
    // CameraConfig expects.
    settings.gAppPath = QDir(QCoreApplication::applicationDirPath()).absolutePath() + '/';
    settings.iniFile = orv::app::ConfigFilePath(QStringLiteral("OrvantaC.ini"), parser.value(config), settings.gAppPath);
    // An explicit folder loses its trailing separators, so "C:/Game/" becomes "C:/Game"; a lone
    // "/" is kept.
    settings.gPath =
        parser.isSet(gameDir) ? WithoutTrailingSeparator(parser.value(gameDir)) : orv::settings::ReadGamePath();
    settings.gBuild = orv::kVersionBuild;

    std::unique_ptr<orv::camera::CameraUi> ui;
#ifdef ORVANTA_WITH_GUI
    orv::camera::TrayUi* tray = nullptr;
    // A desktop request without a system tray still falls through to the headless interface.
    if (desktop && QSystemTrayIcon::isSystemTrayAvailable()) {
        auto trayUi = std::make_unique<orv::camera::TrayUi>();
        tray = trayUi.get();
        ui = std::move(trayUi);
    }
#endif
    // --log-frames takes effect only here, with the headless interface.
    if (!ui)
        ui = std::make_unique<orv::camera::HeadlessUi>(parser.isSet(logFrames));

    // ui is declared before camera, so it is destroyed after it.
    orv::camera::Camera camera(settings, *ui);
#ifdef ORVANTA_WITH_GUI
    if (tray != nullptr) {
        // No window of its own: closing a message box must not end the camera.
        QApplication::setQuitOnLastWindowClosed(false);
        // The start callback can only run inside app->exec(), while camera still exists.
        tray->setActions([&camera] { camera.PMStartClick(); }, [] { QCoreApplication::quit(); });
        tray->show();
    }
#endif
    // SIGINT and SIGTERM end the event loop just as Exit does, so FormClose still runs.
    orv::app::SignalWatcher signalWatcher({SIGINT, SIGTERM});
    QObject::connect(&signalWatcher, &orv::app::SignalWatcher::received, app.get(), &QCoreApplication::quit);

    camera.StartCamera();
    const int status = app->exec();
    // Runs after the event loop returns, whatever ended it.
    camera.FormClose();
    return status;
}
