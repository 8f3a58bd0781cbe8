/*
 * Builds the tray front over a ServerFront: a drawn icon, an Exit menu that starts the ordered
 * end, a console window shown on double click, and warning boxes. A one-second timer asks the
 * relay for its figures, and each answer updates the console with the seconds counted since this
 * object was built.
 */
#include "ServerTray.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include "ConsoleText.h"
#include "ServerFront.h"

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

ServerTray::ServerTray(ServerFront& front, QObject* parent) : QObject(parent)
{
    // Hiding the console window must leave the program running.
    QApplication::setQuitOnLastWindowClosed(false);

    QAction* exitAction = menu_.addAction(QStringLiteral("&Exit"));
    // `front` is captured by reference and must outlive this object.
    connect(exitAction, &QAction::triggered, this, [&front] { front.app().exit(); });

    tray_.setIcon(TrayImage());
    tray_.setToolTip(QStringLiteral("OrvantaS"));
    tray_.setContextMenu(&menu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            console_.ShowInFront();
    });
    tray_.show();

    connect(&front, &ServerFront::lineAdded, &console_, &ConsoleWindow::AddLine);
    // The relay is made when the program starts, after this.
    running_.start();
    connect(&front, &ServerFront::figures, this, [this](const RelayHost::Figures& f) {
        // Milliseconds to whole seconds: 65400 ms shows as 65.
        console_.ShowFigures({f.viewers, f.cameraPresent, f.cameraName, f.bytesSent, running_.elapsed() / 1000});
    });
    connect(&figuresTimer_, &QTimer::timeout, &front, &ServerFront::askFigures);
    figuresTimer_.start(1000);
    connect(&front, &ServerFront::messageText, this, [](const QString& text) {
        // Opened without blocking and deleted on close, so Qt's thread keeps delivering lines
        // while a box is up.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("OrvantaS"), text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

} // namespace orv::server
