// RunProgram and the settings readers, with real processes and a settings file
// in a temporary folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>
#include <vector>

#include "RunProgram.h"
#include "Settings.h"
#include "WaitFor.h"

namespace orv {
namespace {

class RunProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // QSettings user files now live in the temporary folder, so the tests neither read nor
        // change the real viewer settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path() + "/settings");
        // The space in "work dir" checks that a folder with a space reaches the program intact.
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/work dir"));
    }

    // A program that writes its working folder and arguments, one a line.
    QString Recorder(const QString& name)
    {
        const QString path = dir.path() + '/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The script writes to a temporary file and renames it when done, so Output never reads
        // half a file; $0 puts the output beside each script.
        file.write("#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.out.tmp\"\n"
                   "mv \"$0.out.tmp\" \"$0.out\"\n");
        file.close();
        // The owner's execute bit makes the script runnable, and its first line picks the shell.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    QStringList Output(const QString& program)
    {
        QFile file(program + ".out");
        // The program runs on its own, so Output waits for the file; on timeout it returns "<no
        // output>", which fails the comparison with a readable value.
        if (!test::WaitFor([&] { return file.exists(); }))
            return {"<no output>"};
        file.open(QIODevice::ReadOnly);
        // SkipEmptyParts drops the empty piece after the final newline.
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    void SetViewerValue(const char* name, const QString& value)
    {
        // Uses the organisation and application names the readers use, under the main group.
        QSettings store(settings::kOrganisation, settings::kViewerApplication);
        store.setValue(QString(settings::kMainGroup) + '/' + name, value);
    }

    QTemporaryDir dir;
};

TEST_F(RunProgramTest, StartsAProgramWithItsArgumentsInTheFolder)
{
    const QString program = Recorder("game");
    const QString folder = dir.path() + "/work dir";
    // A program without .exe starts itself, so the launcher given is never run.
    EXPECT_TRUE(RunProgram(program, "+exec OrvantaC", folder, "never-used"));
    // The first line is the working folder, compared as its canonical path; after it, one line per
    // argument, split at spaces.
    EXPECT_EQ(Output(program), (QStringList{QDir(folder).canonicalPath(), "+exec", "OrvantaC"}));
}

TEST_F(RunProgramTest, WindowsProgramGoesThroughTheLauncher)
{
    const QString launcher = Recorder("fake wine");
    const QString folder = dir.path() + "/work dir";
    const QString exe = folder + "/Orvanta.EXE";
    // The quoted launcher path with its space stays one word; the launcher's own arguments come
    // first, then the exe, then the game's arguments.
    EXPECT_TRUE(RunProgram(exe, "+exec Orvanta", folder, '"' + launcher + "\" --quiet"));
    EXPECT_EQ(Output(launcher), (QStringList{QDir(folder).canonicalPath(), "--quiet", exe, "+exec", "Orvanta"}));
}

TEST_F(RunProgramTest, LauncherComesFromTheSettings)
{
    // With nothing stored, the launcher is "wine".
    EXPECT_EQ(settings::ReadGameLauncher(), "wine");
    const QString launcher = Recorder("launcher");
    SetViewerValue(settings::kGameLauncher, '"' + launcher + '"');
    const QString folder = dir.path() + "/work dir";
    // Without a launcher argument, RunProgram takes it from the settings.
    EXPECT_TRUE(RunProgram(folder + "/game.exe", "+exec OrvantaC", folder));
    EXPECT_EQ(Output(launcher), (QStringList{QDir(folder).canonicalPath(), folder + "/game.exe", "+exec", "OrvantaC"}));
}

// Windows has no launcher by default: its game starts itself.
TEST(StartCommand, WindowsProgramsGoThroughTheLauncherWhenThereIsOne)
{
    struct Case {
        QString file;
        QString parameters;
        QString launcher;
        std::optional<StartCommand> start;
    };
    // .exe is matched in any case; a program without it starts itself with quoted parameters kept
    // as one argument, a blank launcher starts the exe directly, and an empty file gives no
    // command.
    const std::vector<Case> cases{
        {"/games/Tribes.exe", "+exec Orvanta", "wine", StartCommand{"wine", {"/games/Tribes.exe", "+exec", "Orvanta"}}},
        {"/games/T.EXE", "", "\"/opt/my wine\" --quiet", StartCommand{"/opt/my wine", {"--quiet", "/games/T.EXE"}}},
        {"/games/tribes", "+exec \"a b\"", "wine", StartCommand{"/games/tribes", {"+exec", "a b"}}},
        {"C:\\Games\\Tribes.exe", "+exec Orvanta", settings::DefaultGameLauncher(true),
         StartCommand{"C:\\Games\\Tribes.exe", {"+exec", "Orvanta"}}},
        {"/games/Tribes.exe", "", "  ", StartCommand{"/games/Tribes.exe", {}}},
        {"", "+exec Orvanta", "wine", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StartCommandFor(c.file, c.parameters, c.launcher), c.start) << c.file.toStdString();
    EXPECT_EQ(settings::DefaultGameLauncher(false), "wine");
    EXPECT_EQ(settings::DefaultGameLauncher(true), "");
}

TEST_F(RunProgramTest, MissingProgramFailsQuietly)
{
    EXPECT_FALSE(RunProgram(dir.path() + "/nothing-here", "", dir.path(), "wine"));
    // An empty program path fails as well, before any launcher is tried.
    EXPECT_FALSE(RunProgram("", "+exec Orvanta", dir.path(), "wine"));
}

TEST_F(RunProgramTest, GamePathIsReadWithoutItsTrailingSeparator)
{
    EXPECT_EQ(settings::ReadGamePath(), "");
    EXPECT_FALSE(QFile::exists(dir.path() + "/settings/Halvorn/Orvanta.conf")); // reading creates nothing
    SetViewerValue(settings::kGamePath, "/games/Tribes/");
    EXPECT_EQ(settings::ReadGamePath(), "/games/Tribes");
    // A lone "/" keeps its separator, since removing it would leave an empty path.
    SetViewerValue(settings::kGamePath, "/");
    EXPECT_EQ(settings::ReadGamePath(), "/");
}

} // namespace
} // namespace orv
