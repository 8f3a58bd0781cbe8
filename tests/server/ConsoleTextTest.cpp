// The console's line format without Qt, held against what Qt's C locale
// writes, so that the texts stay what the Qt program wrote.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdlib>
#include <ctime>

#include "ConsoleText.h"

using namespace orv::server;

namespace {

// What the Qt program stamped: the locale's short date, a blank and its long
// time; the date alone at exactly midnight.
std::string QtStamp(std::int64_t seconds)
{
    const QLocale locale = QLocale::c();
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds);
    QString stamp = locale.toString(at.date(), QLocale::ShortFormat);
    if (at.time() != QTime(0, 0))
        stamp += QLatin1Char(' ') + locale.toString(at.time(), QLocale::LongFormat);
    return stamp.toStdString();
}

} // namespace

TEST(ConsoleText, StampsAsTheCLocaleWritesShortDateAndLongTime)
{
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        const struct {
            int year, month, day, hour, minute, second;
        } moments[] = {
            {2024, 3, 5, 14, 7, 9},   // a one-digit day
            {2024, 12, 31, 23, 59, 59},
            {2024, 3, 5, 0, 0, 0},    // midnight: the date alone
            {2024, 3, 5, 0, 0, 1},
        };
        for (const auto& m : moments) {
            const QDateTime local(QDate(m.year, m.month, m.day), QTime(m.hour, m.minute, m.second));
            const std::int64_t seconds = local.toSecsSinceEpoch();
            EXPECT_EQ(ConsoleStampAt(seconds), QtStamp(seconds)) << zone << " " << seconds;
        }
    }
    // Summer time is named as the zone names it (Qt's stamp kept the
    // standard time's name all year).
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    std::tm july{};
    july.tm_year = 124;
    july.tm_mon = 6;
    july.tm_mday = 21;
    july.tm_hour = 9;
    july.tm_isdst = -1;
    EXPECT_EQ(ConsoleStampAt(std::mktime(&july)), "21 Jul 2024 09:00:00 CEST");
    ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(ConsoleLine("5 Mar 2024 14:07:09 UTC", "[CAM] Camera added 10.0.0.1"),
              "[5 Mar 2024 14:07:09 UTC] [CAM] Camera added 10.0.0.1");
}

TEST(ConsoleText, ClockStampsEachSecondAsTheStampOfItsLocalTime)
{
    ConsoleClock clock;
    const std::int64_t second = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)).toSecsSinceEpoch();
    const std::string expected = ConsoleStampAt(second);
    EXPECT_EQ(clock.stamp(second * 1000), expected);
    EXPECT_EQ(clock.stamp(second * 1000 + 999), expected);
    EXPECT_EQ(clock.stamp((second + 1) * 1000), ConsoleStampAt(second + 1));
    // The clock going back (a corrected system time) is stamped as it reads.
    EXPECT_EQ(clock.stamp(second * 1000 + 5), expected);
}

TEST(ConsoleText, ShowsControlCharactersFromPeersAsQuestionMarks)
{
    EXPECT_EQ(PrintableText("[Cam\n[x] Camera added 1.2.3.4\x1b[2J]"), "[Cam?[x] Camera added 1.2.3.4?[2J]");
    EXPECT_EQ(PrintableText("K\xe4mera \x7f"), "K\xe4mera ?");
}

// Names are 8-bit without a code page: UTF-8 where they are, else Latin-1,
// as Qt's decoder told them apart.
TEST(ConsoleText, DecodesUtf8AndElseLatin1)
{
    const char* cases[] = {
        "K\xc3\xa4mera",        // UTF-8
        "K\xe4mera",            // Latin-1
        "\xe2\x82\xac 5",       // three bytes
        "\xf0\x9f\x8e\xae",     // four bytes
        "\xc0\xaf",             // overlong: not UTF-8
        "\xed\xa0\x80",         // a surrogate: not UTF-8
        "\xe2\x82",             // cut short
        "plain",
        "",
    };
    for (const char* c : cases) {
        const QByteArray bytes(c);
        const QString qt = QString::fromUtf8(bytes).toUtf8() == bytes && !QString::fromUtf8(bytes).contains(QChar::ReplacementCharacter)
                               ? QString::fromUtf8(bytes)
                               : QString::fromLatin1(bytes);
        EXPECT_EQ(DecodeText(c), qt.toStdString()) << c;
    }
}

TEST(ConsoleText, TheTitleTellsViewersCameraSentAndUptime)
{
    const struct {
        ConsoleFigures figures;
        const char* title;
    } cases[] = {
        {{0, false, "", 0, 0}, "Console: 0 viewers, no camera, 0 B sent, up 0:00:00"},
        {{1, true, "Dark Horse", 1023, 59}, "Console: 1 viewer, camera Dark Horse, 1023 B sent, up 0:00:59"},
        {{2, true, "", 1536, 3723}, "Console: 2 viewers, camera on, 1.5 KiB sent, up 1:02:03"},
        {{5000, true, "C", 5ull << 30, 90061}, "Console: 5000 viewers, camera C, 5.0 GiB sent, up 1 d 1:01:01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConsoleTitle(c.figures), c.title);
}
