#include "ServerTray.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include "ConsoleText.h"
#include "ServerApp.h"

namespace orv::server {
namespace {

QIcon TrayImage()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 40), 2));
    painter.setBrush(QColor(200, 30, 30));
    painter.drawEllipse(4, 4, 24, 24);
    painter.setBrush(Qt::white);
    painter.drawEllipse(12, 12, 8, 8);
    return QIcon(pixmap);
}

} // namespace

ServerTray::ServerTray(ServerApp& app, QObject* parent) : QObject(parent)
{
    QApplication::setQuitOnLastWindowClosed(false);

    QAction* exitAction = menu_.addAction(QStringLiteral("&Exit"));
    connect(exitAction, &QAction::triggered, &app, &ServerApp::exit);

    tray_.setIcon(TrayImage());
    tray_.setToolTip(QStringLiteral("OrvantaS"));
    tray_.setContextMenu(&menu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            console_.ShowInFront();
    });
    tray_.show();

    connect(&app, &ServerApp::lineAdded, this, [this](const QString& stamp, const QByteArray& text) {
        console_.AddLine(QLatin1Char('[') + stamp + QStringLiteral("] ") + DecodeText(text));
    });
    // The relay is made when the program starts, after this.
    running_.start();
    connect(&figuresTimer_, &QTimer::timeout, this, [this, &app] {
        RelayHost* relay = app.relay();
        if (!relay)
            return;
        if (!askingFigures_) {
            askingFigures_ = true;
            connect(relay, &RelayHost::figures, this, [this](const RelayHost::Figures& f) {
                console_.ShowFigures(
                    {f.viewers, f.cameraPresent, f.cameraName, f.bytesSent, running_.elapsed() / 1000});
            });
        }
        relay->askFigures();
    });
    figuresTimer_.start(1000);
    connect(&app, &ServerApp::messageText, this, [](const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("OrvantaS"), text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

} // namespace orv::server
