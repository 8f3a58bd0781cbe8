// The desktop front of the server: the tray icon with its "&Exit" menu, the
// console window opened by a double click, message boxes.
#pragma once

#include <QElapsedTimer>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include "ConsoleWindow.h"

namespace orv::server {

class ServerFront;

class ServerTray : public QObject {
    Q_OBJECT
public:
    explicit ServerTray(ServerFront& front, QObject* parent = nullptr);

    ConsoleWindow& console() { return console_; }

private:
    ConsoleWindow console_;
    QMenu menu_;
    QSystemTrayIcon tray_;
    QTimer figuresTimer_; // the console's title, about once a second
    QElapsedTimer running_;
};

} // namespace orv::server
