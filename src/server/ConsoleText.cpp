#include "ConsoleText.h"

#include <QStringDecoder>

namespace orv::server {

QString ConsoleStamp(const QDateTime& local, const QLocale& locale)
{
    const QString date = locale.toString(local.date(), QLocale::ShortFormat);
    if (local.time() == QTime(0, 0))
        return date;
    return date + QLatin1Char(' ') + locale.toString(local.time(), QLocale::LongFormat);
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

} // namespace orv::server
