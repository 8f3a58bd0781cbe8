// The console window: every line the server logged, newest in view; "&OK"
// hides it and the lines stay.
#pragma once

#include <QWidget>

#include "ConsoleText.h"

class QPlainTextEdit;

namespace orv::server {

class ConsoleWindow : public QWidget {
    Q_OBJECT
public:
    explicit ConsoleWindow(QWidget* parent = nullptr);

    void AddLine(const QString& line);
    QStringList lines() const;

    // Shown and brought to the front, as a double click on the tray icon does.
    void ShowInFront();

    // The relay's figures in the title.
    void ShowFigures(const ConsoleFigures& figures);

private:
    QPlainTextEdit* memo_;
};

// "Tahoma" where it is installed, else the desktop's default sans font.
QFont InterfaceFont();

} // namespace orv::server
