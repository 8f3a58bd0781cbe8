// The console window and the console's line format (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <QTemporaryDir>
#include <QThread>

#include "ConsoleText.h"
#include "ConsoleWindow.h"
#include "ServerFront.h"
#include "TestPeer.h"
#include "WaitFor.h"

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

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST(ConsoleWindow, TheTitleShowsTheFigures)
{
    ConsoleWindow console;
    console.ShowFigures({1, true, "Dark Horse", 1023, 59});
    EXPECT_EQ(console.windowTitle(), "Console: 1 viewer, camera Dark Horse, 1023 B sent, up 0:00:59");
}

// The relay's events reach the front on Qt's thread, in the order the relay
// said them, the end last; the figures answer on the same thread.
TEST(ServerFront, TheRelaysEventsComeToQtsThreadInOrder)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("OrvantaS.ini");
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("LOCALPORT=0\nDIRECTORY=\nARCHIVEDIR=\n");
    }
    ServerFront front(ini.toStdString());
    QStringList lines;
    bool offThread = false;
    bool finished = false;
    int figures = 0;
    QObject::connect(&front, &ServerFront::lineAdded, [&](const QString& line) {
        offThread = offThread || QThread::currentThread() != qApp->thread();
        lines.append(line.section(QStringLiteral("] "), 1));
    });
    QObject::connect(&front, &ServerFront::finished, [&] { finished = true; });
    QObject::connect(&front, &ServerFront::figures, [&](const RelayHost::Figures& f) {
        offThread = offThread || QThread::currentThread() != qApp->thread();
        figures += f.cameraPresent && f.cameraName == "K\xc3\xa4m" ? 1 : 0;
    });
    ASSERT_EQ(front.app().start(), std::nullopt) << front.app().startError();
    const quint16 port = front.app().relay()->port();
    orv::test::TestPeer camera(false);
    ASSERT_TRUE(camera.Open(port));
    camera.Send(orv::test::WireBuilder(orv::proto::msgPassword).text(orv::proto::keyPassword, "").wire());
    camera.Send(orv::test::WireBuilder(orv::proto::msgCameraName).text(orv::proto::keyCamera, "K\xe4m").wire());
    ASSERT_TRUE(orv::test::WaitFor([&] { return lines.size() >= 2; }));
    front.askFigures();
    ASSERT_TRUE(orv::test::WaitFor([&] { return figures == 1; })) << lines.join('\n').toStdString();
    front.app().exit();
    ASSERT_TRUE(orv::test::WaitFor([&] { return finished; }));
    EXPECT_FALSE(offThread);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Listening on port %1").arg(port));
    EXPECT_EQ(lines[1], QString::fromUtf8("[K\xc3\xa4m] Camera added 127.0.0.1")); // Latin-1 shown as such
}
