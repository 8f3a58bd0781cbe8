// Which ini file a program reads: the command line's, the one beside the
// program, or the installed one.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "AppSupport.h"

namespace {

// One scenario: which of the three files exist and which path is expected back.
struct Case {
    const char* name;
    const char* commandLine; // relative to the temporary folder; empty: none given
    bool besideExists;
    bool systemExists;
    const char* expected; // "cmd", "beside" or "system"
};

// Opening write-only creates an empty file, which QFile closes when it goes out of scope. On
// failure the ASSERT returns from Touch alone, not from the test.
void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

} // namespace

TEST(ConfigFilePath, CommandLineThenBesideThenSystem)
{
    const Case cases[] = {
        {"command line wins over both", "given.ini", true, true, "cmd"},
        {"command line names a missing file", "missing.ini", true, true, "cmd"},
        {"beside the program wins over the system", "", true, true, "beside"},
        {"only the installed one", "", false, true, "system"},
        {"neither: the one beside, reported missing", "", false, false, "beside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own temporary root, removed at the end of the loop body, so files from
        // one case never reach the next.
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QDir dir(root.path());
        ASSERT_TRUE(dir.mkpath("lib/orvanta") && dir.mkpath("etc/orvanta"));
        const QString appDir = dir.filePath("lib/orvanta");
        const QString systemDir = dir.filePath("etc/orvanta");
        if (c.besideExists)
            Touch(appDir + "/OrvantaS.ini");
        if (c.systemExists)
            Touch(systemDir + "/OrvantaS.ini");
        // No command-line file gives a null QString, which means none was given.
        const QString commandLine = *c.commandLine ? dir.filePath(c.commandLine) : QString();

        // A command-line path is returned even when that file is missing. When neither installed
        // file exists, the path beside the program is returned.
        const QString expected = QString(c.expected) == "cmd"      ? commandLine
                                 : QString(c.expected) == "beside" ? appDir + "/OrvantaS.ini"
                                                                   : systemDir + "/OrvantaS.ini";
        // The Qt and std::string versions must pick the same path for every case.
        EXPECT_EQ(orv::app::ConfigFilePath("OrvantaS.ini", commandLine, appDir, systemDir).toStdString(),
                  expected.toStdString());
        // The same without Qt.
        EXPECT_EQ(orv::app::ConfigFile("OrvantaS.ini", commandLine.toStdString(), appDir.toStdString(),
                                       systemDir.toStdString()),
                  expected.toStdString());
    }
}
