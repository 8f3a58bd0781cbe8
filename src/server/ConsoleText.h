// The console's lines: "[" + local date and time + "] " + text.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace orv::server {

// The locale's short date, a blank and its long time; the date alone at
// exactly midnight.
QString ConsoleStamp(const QDateTime& local, const QLocale& locale);

// The stamp of the current second, made once a second: a crowd joining writes
// thousands of lines a second, and each stamp made afresh reads the time zone
// and the locale again.
class ConsoleClock {
public:
    explicit ConsoleClock(QLocale locale = QLocale::system()) : locale_(std::move(locale)) {}
    // `msecsSinceEpoch`: now, as QDateTime::currentMSecsSinceEpoch() tells it.
    const QString& stamp(qint64 msecsSinceEpoch);

private:
    QLocale locale_;
    qint64 second_ = -1;
    QString stamp_;
};

// "[" + stamp + "] " + text, as written to standard output.
QByteArray ConsoleLine(const QString& stamp, const QByteArray& text);

// Control characters in texts that peers chose (user and camera names) are
// shown as "?", so a name cannot forge console lines or steer the terminal.
QByteArray PrintableText(QByteArray text);

// The texts are 8-bit without a code page: UTF-8 where they are valid UTF-8,
// Latin-1 otherwise.
QString DecodeText(const QByteArray& bytes);

// What the console window's title tells, refreshed about once a second.
struct ConsoleFigures {
    int viewers = 0;
    bool cameraPresent = false;
    QString camera; // as DecodeText made it
    quint64 bytesSent = 0;
    qint64 uptimeSeconds = 0;
};

// "Console: 2 viewers, camera Dark Horse, 1.5 MiB sent, up 1:02:03".
QString ConsoleTitle(const ConsoleFigures& figures);

} // namespace orv::server
