// The console window and the console's line format (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "ConsoleText.h"
#include "ConsoleWindow.h"

using namespace orv::server;

TEST(ConsoleWindow, KeepsLinesWhileHiddenAndOkOnlyHidesIt)
{
    ConsoleWindow console;
    EXPECT_EQ(console.windowTitle(), "Console");
    for (int i = 0; i < 200; ++i)
        console.AddLine(QStringLiteral("[stamp] line %1").arg(i));
    console.ShowInFront();
    EXPECT_TRUE(console.isVisible());
    QPlainTextEdit* memo = console.findChild<QPlainTextEdit*>();
    ASSERT_NE(memo, nullptr);
    EXPECT_TRUE(memo->isReadOnly());
    QScrollBar* bar = memo->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()); // the newest line in view

    QPushButton* ok = console.findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "&OK");
    ok->click();
    EXPECT_FALSE(console.isVisible());
    console.AddLine("[stamp] after");
    const QStringList lines = console.lines();
    ASSERT_EQ(lines.size(), 201);
    EXPECT_EQ(lines.first(), "[stamp] line 0");
    EXPECT_EQ(lines.last(), "[stamp] after");
}

TEST(ConsoleText, StampsWithTheLocalesShortDateAndLongTime)
{
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    const QDateTime at(QDate(2024, 3, 5), QTime(14, 7, 9));
    EXPECT_EQ(ConsoleStamp(at, locale),
              locale.toString(at.date(), QLocale::ShortFormat) + " " + locale.toString(at.time(), QLocale::LongFormat));
    // At exactly midnight the time is left out.
    const QDateTime midnight(QDate(2024, 3, 5), QTime(0, 0));
    EXPECT_EQ(ConsoleStamp(midnight, locale), locale.toString(midnight.date(), QLocale::ShortFormat));
    EXPECT_EQ(ConsoleLine("5.3.24 14:07:09", "[CAM] Camera added 10.0.0.1"),
              "[5.3.24 14:07:09] [CAM] Camera added 10.0.0.1");
}

TEST(ConsoleText, ClockStampsEachSecondAsTheStampOfItsLocalTime)
{
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    ConsoleClock clock(locale);
    const qint64 second = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)).toSecsSinceEpoch();
    const QString expected = ConsoleStamp(QDateTime::fromSecsSinceEpoch(second), locale);
    EXPECT_EQ(clock.stamp(second * 1000), expected);
    EXPECT_EQ(clock.stamp(second * 1000 + 999), expected);
    EXPECT_EQ(clock.stamp((second + 1) * 1000), ConsoleStamp(QDateTime::fromSecsSinceEpoch(second + 1), locale));
    // The clock going back (a corrected system time) is stamped as it reads.
    EXPECT_EQ(clock.stamp(second * 1000 + 5), expected);
}

TEST(ConsoleText, ShowsControlCharactersFromPeersAsQuestionMarks)
{
    EXPECT_EQ(PrintableText("[Cam\n[x] Camera added 1.2.3.4\x1b[2J]"), "[Cam?[x] Camera added 1.2.3.4?[2J]");
    EXPECT_EQ(PrintableText("K\xe4mera \x7f"), "K\xe4mera ?");
    EXPECT_EQ(DecodeText("K\xc3\xa4mera"), QString::fromUtf8("K\xc3\xa4mera"));
    EXPECT_EQ(DecodeText("K\xe4mera"), QString::fromLatin1("K\xe4mera"));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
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
    ConsoleWindow console;
    console.ShowFigures(cases[1].figures);
    EXPECT_EQ(console.windowTitle(), cases[1].title);
}
