// The console window and the console's line format (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "ConsoleText.h"
#include "ConsoleWindow.h"

using namespace orv::server;

// The 200 lines are added before the window is ever shown, to check that lines added while it is
// hidden are kept.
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
    // After ShowInFront, the scroll bar is expected at its maximum.
    EXPECT_EQ(bar->value(), bar->maximum()); // the newest line in view

    QPushButton* ok = console.findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "&OK");
    // OK is expected only to hide the window. A line added afterwards still lands, giving 201
    // lines with the first one kept.
    ok->click();
    EXPECT_FALSE(console.isVisible());
    console.AddLine("[stamp] after");
    const QStringList lines = console.lines();
    ASSERT_EQ(lines.size(), 201);
    EXPECT_EQ(lines.first(), "[stamp] line 0");
    EXPECT_EQ(lines.last(), "[stamp] after");
}

int main(int argc, char** argv)
{
    // This must be set before QApplication is built, so that widgets work with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST(ConsoleWindow, TheTitleShowsTheFigures)
{
    ConsoleWindow console;
    // The expected title reads the figures in order: 1 viewer, camera on, named Dark Horse, 1023
    // bytes sent, and 59 seconds up.
    console.ShowFigures({1, true, "Dark Horse", 1023, 59});
    EXPECT_EQ(console.windowTitle(), "Console: 1 viewer, camera Dark Horse, 1023 B sent, up 0:00:59");
}
