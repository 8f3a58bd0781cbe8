/*
 * Paints three camera icons differing only in lamp colour and wires the two menu items to
 * callbacks supplied later. While the camera is off, a one-second timer alternates the two ITray
 * icons; once it is on, the steady red Icon is shown and the timer stopped. Message boxes open
 * without blocking and delete themselves when closed.
 */
#include "TrayUi.h"

#include <QAction>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

namespace orv::camera {
namespace {

// A small camera with its lamp in the given colour.
QIcon CameraIcon(const QColor& lamp)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(30, 30, 30));
    painter.setBrush(QColor(90, 90, 100));
    painter.drawRoundedRect(QRectF(1.5, 4.5, 10, 8), 1.5, 1.5);
    painter.drawPolygon(QPolygonF({QPointF(11.5, 7), QPointF(15, 5), QPointF(15, 12), QPointF(11.5, 10)}));
    painter.setBrush(lamp);
    painter.drawEllipse(QRectF(3, 1, 4, 4));
    return QIcon(pixmap);
}

} // namespace

TrayUi::TrayUi(QObject* parent) : QObject(parent)
{
    ITray[0] = CameraIcon(QColor(60, 60, 60));
    ITray[1] = CameraIcon(QColor(240, 170, 0));
    Icon = CameraIcon(QColor(220, 0, 0));

    QAction* start = PMTray.addAction(QStringLiteral("&Start Tribes in camera mode ..."));
    PMTray.addSeparator();
    QAction* exit = PMTray.addAction(QStringLiteral("&Exit"));
    // Each lambda checks for an empty callback, so a click before setActions does nothing.
    connect(start, &QAction::triggered, this, [this] {
        if (start_)
            start_();
    });
    connect(exit, &QAction::triggered, this, [this] {
        if (exit_)
            exit_();
    });
    Tray1.setContextMenu(&PMTray); // a left click or a double click does nothing

    animation_.setInterval(kFrameMs);
    connect(&animation_, &QTimer::timeout, this, &TrayUi::nextFrame);
    // Starts on the steady icon; blinking begins only when ShowCameraState(false) arrives.
    Tray1.setIcon(Icon);
}

void TrayUi::setActions(std::function<void()> start, std::function<void()> exit)
{
    start_ = std::move(start);
    exit_ = std::move(exit);
}

void TrayUi::SetHint(const QString& hint)
{
    Tray1.setToolTip(hint);
}

void TrayUi::ShowCameraState(bool on)
{
    if (on) {
        animation_.stop();
        Tray1.setIcon(Icon);
    } else if (!animation_.isActive()) {
        frame_ = 0;
        Tray1.setIcon(ITray[frame_]);
        animation_.start();
    }
}

void TrayUi::ShowMessage(const QString& text)
{
    // Not modal to the event loop: the camera goes on ticking meanwhile.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("OrvantaC"), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TrayUi::nextFrame()
{
    // Flips between 0 and 1, the two indices of ITray.
    frame_ = 1 - frame_;
    Tray1.setIcon(ITray[frame_]);
}

} // namespace orv::camera
