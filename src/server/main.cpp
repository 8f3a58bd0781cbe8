// OrvantaS: the relay server. Wiring only; the program lives in its libraries.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <memory>

#include "AppSupport.h"
#include "ConsoleText.h"
#include "FragmentFollower.h"
#include "ServerApp.h"
#include "Settings.h"
#include "SignalWatcher.h"
#include "Version.h"

#ifdef ORVANTA_WITH_GUI
#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "ServerTray.h"
#endif

namespace {

const QString kProgram = QStringLiteral("OrvantaS");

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

} // namespace

int main(int argc, char** argv)
{
    [[maybe_unused]] const bool desktop = WantsDesktop(argc, argv);
    std::unique_ptr<QCoreApplication> app;
#ifdef ORVANTA_WITH_GUI
    if (desktop)
        app = std::make_unique<QApplication>(argc, argv);
#endif
    if (!app)
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setOrganizationName(QString::fromLatin1(orv::settings::kOrganisation));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(orv::kVersionFull));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Relays a live broadcast from one camera to its viewers."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("No tray icon: console lines go to standard output, "
                                                     "message texts to standard error."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Reads FILE instead of OrvantaS.ini beside the program "
                                                   "or in /etc/orvanta."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption upstream(QStringLiteral("upstream"),
                                      QStringLiteral("An edge relay: takes the broadcast from the HTTP fragments at "
                                                     "URL (another relay's HTTPPORT, or a cache in front of it) "
                                                     "instead of a camera."),
                                      QStringLiteral("URL"));
    parser.addOption(headless);
    parser.addOption(config);
    parser.addOption(upstream);
    if (const auto status = orv::app::ParseArguments(parser, app->arguments(), kProgram))
        return *status;

    orv::server::RaiseOpenFileLimit();

    orv::server::ServerApp server(parser.isSet(config) ? parser.value(config)
                                                       : orv::server::ServerApp::DefaultIniPath());
    if (parser.isSet(upstream)) {
        if (!orv::FragmentFollower::IsFollowable(parser.value(upstream).toStdString())) {
            orv::app::PrintError((kProgram + QStringLiteral(": --upstream needs an http:// or https:// address, not ") +
                                  parser.value(upstream)).toStdString());
            return 2;
        }
        server.setUpstream(QUrl(parser.value(upstream).trimmed()));
    }
    orv::app::SignalWatcher signalWatcher({SIGINT, SIGTERM});
    QObject::connect(&signalWatcher, &orv::app::SignalWatcher::received, &server, &orv::server::ServerApp::exit);
    QObject::connect(&server, &orv::server::ServerApp::finished, app.get(), &QCoreApplication::quit,
                     Qt::QueuedConnection);

    bool onDesktop = false;
#ifdef ORVANTA_WITH_GUI
    std::unique_ptr<orv::server::ServerTray> tray;
    if (desktop && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = std::make_unique<orv::server::ServerTray>(server);
        onDesktop = true;
    }
#endif
    if (!onDesktop) {
        QObject::connect(&server, &orv::server::ServerApp::lineAdded, [](const QString& stamp, const QByteArray& text) {
            orv::app::PrintLine(orv::server::ConsoleLine(stamp, text).toStdString());
        });
        QObject::connect(&server, &orv::server::ServerApp::messageText,
                         [](const QString& text) { orv::app::PrintError(text.toStdString()); });
    }

    if (const auto status = server.start()) {
        orv::app::PrintError((kProgram + QStringLiteral(": ") + server.startError()).toStdString());
#ifdef ORVANTA_WITH_GUI
        if (onDesktop)
            QMessageBox::critical(nullptr, kProgram, server.startError());
#endif
        return *status;
    }
    return app->exec();
}
