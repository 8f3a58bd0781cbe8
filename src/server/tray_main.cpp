// OrvantaS-tray: the relay with its tray icon and console window, which
// OrvantaS starts on a desktop. The relay is the same ServerApp; its events
// come to Qt's thread through ServerFront.
#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <csignal>
#include <memory>

#include "AppSupport.h"
#include "ServerFront.h"
#include "ServerOptions.h"
#include "ServerTray.h"
#include "SettingsNames.h"
#include "SignalWatcher.h"
#include "UpstreamFeed.h"
#include "Version.h"

int main(int argc, char** argv)
{
    orv::app::CommandLine line = orv::server::ServerCommandLine();
    if (const auto status = line.parse(argc, argv))
        return *status;

    // Options are parsed before QApplication is built, so a parse that returns a status exits
    // without starting Qt.
    QApplication app(argc, argv);
    const QString program = QString::fromLatin1(orv::server::kProgram);
    QCoreApplication::setApplicationName(program);
    QCoreApplication::setOrganizationName(QString::fromLatin1(orv::settings::kOrganisation));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(orv::kVersionFull));

    orv::server::RaiseOpenFileLimit();
    std::string upstream;
    if (line.isSet("upstream")) {
        // The address is trimmed before the check, and the error quotes the text as given; a bad
        // address exits with status 2 before the relay is built.
        upstream = orv::server::TrimmedAddress(line.value("upstream"));
        if (!orv::server::UpstreamFeed::IsFollowable(upstream)) {
            orv::app::PrintError(std::string(orv::server::kProgram) +
                                 ": --upstream needs an http:// or https:// address, not " + line.value("upstream"));
            return 2;
        }
    }

    orv::server::ServerFront front(line.isSet("config") ? line.value("config")
                                                        : orv::server::ServerApp::DefaultIniPath());
    if (!upstream.empty())
        front.app().setUpstream(upstream);
    // SIGINT and SIGTERM only ask the relay for its ordered end; the application quits when the
    // front reports finished.
    orv::app::SignalWatcher signalWatcher({SIGINT, SIGTERM});
    QObject::connect(&signalWatcher, &orv::app::SignalWatcher::received, &front, [&front] { front.app().exit(); });
    // Queued, so quit runs from the event loop after the finished emission has returned, not
    // inside it.
    QObject::connect(&front, &orv::server::ServerFront::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    std::unique_ptr<orv::server::ServerTray> tray;
    // A tray is made only when the desktop offers one and --headless is not set; otherwise lines
    // and messages are printed.
    if (QSystemTrayIcon::isSystemTrayAvailable() && !line.isSet("headless")) {
        tray = std::make_unique<orv::server::ServerTray>(front);
    } else {
        // No tray to live in: the console lines go to standard output.
        QObject::connect(&front, &orv::server::ServerFront::lineAdded,
                         [](const QString& text) { orv::app::PrintLine(text.toStdString()); });
        QObject::connect(&front, &orv::server::ServerFront::messageText,
                         [](const QString& text) { orv::app::PrintError(text.toStdString()); });
    }

    // A start failure returns its status without entering the event loop; with a tray the error is
    // also shown in a dialog, as there may be no console to read it.
    if (const auto status = front.app().start()) {
        const std::string error = front.app().startError();
        orv::app::PrintError(std::string(orv::server::kProgram) + ": " + error);
        if (tray)
            QMessageBox::critical(nullptr, program, QString::fromStdString(error));
        return *status;
    }
    // Runs until the finished signal calls quit.
    return app.exec();
}
