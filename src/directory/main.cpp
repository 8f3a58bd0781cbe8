// orvanta-directory: the web directory of relays. Wiring only.
#include <QCoreApplication>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdio>

#include "AppSupport.h"
#include "Service.h"
#include "SignalWatcher.h"
#include "Version.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvanta-directory"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(orv::kVersionFull));

    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.contains(QStringLiteral("GATEWAY_INTERFACE")))
        return orv::directory::RunCgi(env, stdout);

    QString error;
    bool done = false;
    int status = 0;
    const auto options = orv::directory::ParseOptions(app.arguments(), &error, &done, &status);
    if (done)
        return status;
    if (!options) {
        orv::app::PrintError(("orvanta-directory: " + error).toStdString());
        return 2;
    }

    // Before anything is announced: a SIGTERM right after the first line ends it in order too.
    orv::app::SignalWatcher watcher({SIGINT, SIGTERM});
    QObject::connect(&watcher, &orv::app::SignalWatcher::received, &app, &QCoreApplication::quit);

    orv::directory::Service service(*options);
    if (!service.start()) {
        orv::app::PrintError(("orvanta-directory: " + service.error()).toStdString());
        return 1;
    }
    if (options->http)
        orv::app::PrintLine(QStringLiteral("orvanta-directory: listening on %1:%2, calling back %3 relays")
                                .arg(options->listenAddress.toString())
                                .arg(service.port())
                                .arg(orv::directory::ScopeName(service.scope()))
                                .toStdString());

    return app.exec();
}
