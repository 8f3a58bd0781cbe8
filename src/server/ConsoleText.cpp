#include "ConsoleText.h"

#include <algorithm>

#include <QStringDecoder>

namespace orv::server {

QString ConsoleStamp(const QDateTime& local, const QLocale& locale)
{
    const QString date = locale.toString(local.date(), QLocale::ShortFormat);
    if (local.time() == QTime(0, 0))
        return date;
    return date + QLatin1Char(' ') + locale.toString(local.time(), QLocale::LongFormat);
}

const QString& ConsoleClock::stamp(qint64 msecsSinceEpoch)
{
    const qint64 second = msecsSinceEpoch / 1000;
    if (second != second_) {
        second_ = second;
        stamp_ = ConsoleStamp(QDateTime::fromSecsSinceEpoch(second), locale_);
    }
    return stamp_;
}

QByteArray ConsoleLine(const QString& stamp, const QByteArray& text)
{
    return '[' + stamp.toUtf8() + "] " + text;
}

QByteArray PrintableText(QByteArray text)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return text;
}

QString DecodeText(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

QString ConsoleTitle(const ConsoleFigures& f)
{
    QString sent;
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double size = static_cast<double>(f.bytesSent);
    int unit = 0;
    while (size >= 1024 && unit < 4) {
        size /= 1024;
        ++unit;
    }
    sent = unit == 0 ? QString::number(f.bytesSent) + QStringLiteral(" B")
                     : QString::number(size, 'f', 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
    const qint64 s = std::max<qint64>(f.uptimeSeconds, 0);
    QString up = QStringLiteral("%1:%2:%3")
                     .arg(s / 3600 % 24)
                     .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                     .arg(s % 60, 2, 10, QLatin1Char('0'));
    if (s >= 86400)
        up = QStringLiteral("%1 d ").arg(s / 86400) + up;
    const QString camera = !f.cameraPresent     ? QStringLiteral("no camera")
                           : f.camera.isEmpty() ? QStringLiteral("camera on")
                                                : QStringLiteral("camera ") + f.camera;
    return QStringLiteral("Console: %1 viewer%2, %3, %4 sent, up %5")
        .arg(f.viewers)
        .arg(f.viewers == 1 ? QString() : QStringLiteral("s"), camera, sent, up);
}

} // namespace orv::server
