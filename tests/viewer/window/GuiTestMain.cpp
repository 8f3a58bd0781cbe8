// GoogleTest with a QApplication on the offscreen platform; settings, desktop
// entries and the single-instance lock of the run live in a folder of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv)
{
    QTemporaryDir root;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("HOME", QFile::encodeName(root.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath("data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    app.setOrganizationName("Halvorn");
    app.setApplicationName("Orvanta");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
