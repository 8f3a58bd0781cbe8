// A user's settings without Qt, in the file QSettings keeps them in: what one
// writes, the other reads, and nothing else in the file is lost.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

#include "UserSettings.h"

namespace {

using orv::settings::Place;

// QSettings reads XDG_CONFIG_HOME once per process: one folder for the whole run.
const QTemporaryDir& ConfigHome()
{
    static const QTemporaryDir dir;
    static const bool set = [] {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
        return true;
    }();
    (void)set;
    return dir;
}

// Each case has an application of its own: QSettings keeps a file it read
// in memory and may not notice a change made within the same second.
QString Application(int n)
{
    return QStringLiteral("App%1").arg(n);
}

const char* const kValues[] = {
    "{11111111-2222-3333-4444-555555555555}",
    "plain",
    "",
    " blank at both ends ",
    "semi;colon",
    "comma, list",
    "quote \"inside\"",
    "back\\slash",
    "@at the start",
    "key=value",
    "tab\tand\nline",
    "K\xc3\xa4mera \xe2\x98\xba",
};

TEST(UserSettings, WhatQSettingsWritesIsReadAndTheOtherWayRound)
{
    ConfigHome();
    int n = 0;
    for (const char* value : kValues) {
        SCOPED_TRACE(value);
        // QSettings writes, this reads.
        const std::string written = Application(++n).toStdString();
        {
            QSettings settings(QStringLiteral("Halvorn"), Application(n));
            settings.setValue(QStringLiteral("FMain/gID"), QString::fromUtf8(value));
        }
        EXPECT_EQ(orv::settings::ReadUserValue(Place{"Halvorn", written}, "FMain", "gID"), std::string(value));

        // This writes, QSettings reads.
        const std::string other = Application(++n).toStdString();
        ASSERT_TRUE(orv::settings::WriteUserValue(Place{"Halvorn", other}, "FMain", "gID", value));
        const QSettings settings(QStringLiteral("Halvorn"), Application(n));
        EXPECT_EQ(settings.value(QStringLiteral("FMain/gID")).toString().toStdString(), value);
        EXPECT_EQ(orv::settings::ReadUserValue(Place{"Halvorn", other}, "FMain", "gID"), std::string(value));
    }
    EXPECT_EQ(QString::fromStdString(orv::settings::UserSettingsFile(Place{"Halvorn", "App1"})),
              QDir(ConfigHome().path()).filePath(QStringLiteral("Halvorn/App1.conf")));
}

TEST(UserSettings, AValueWrittenKeepsTheOthersInTheFile)
{
    ConfigHome();
    const QString application = QStringLiteral("Kept");
    {
        QSettings settings(QStringLiteral("Halvorn"), application);
        settings.setValue(QStringLiteral("top"), 1);
        settings.setValue(QStringLiteral("FMain/before"), QStringLiteral("b"));
        settings.setValue(QStringLiteral("FMain/gID"), QStringLiteral("old"));
        settings.setValue(QStringLiteral("Other/list"), QStringList{QStringLiteral("x"), QStringLiteral("y")});
        settings.setValue(QStringLiteral("Other/gID"), QStringLiteral("not this one"));
    }
    const Place place{"Halvorn", "Kept"};
    ASSERT_TRUE(orv::settings::WriteUserValue(place, "FMain", "gID", "new"));
    ASSERT_TRUE(orv::settings::WriteUserValue(place, "Fresh", "gID", "made"));
    EXPECT_EQ(orv::settings::ReadUserValue(place, "FMain", "gID"), "new");
    EXPECT_EQ(orv::settings::ReadUserValue(place, "Other", "gID"), "not this one");
    EXPECT_EQ(orv::settings::ReadUserValue(place, "FMain", "absent"), std::nullopt);
    EXPECT_EQ(orv::settings::ReadUserValue(Place{"Halvorn", "NoSuchFile"}, "FMain", "gID"), std::nullopt);

    const QSettings settings(QStringLiteral("Halvorn"), application);
    EXPECT_EQ(settings.value(QStringLiteral("top")).toInt(), 1);
    EXPECT_EQ(settings.value(QStringLiteral("FMain/before")).toString(), "b");
    EXPECT_EQ(settings.value(QStringLiteral("FMain/gID")).toString(), "new");
    EXPECT_EQ(settings.value(QStringLiteral("Other/list")).toStringList(), (QStringList{"x", "y"}));
    EXPECT_EQ(settings.value(QStringLiteral("Other/gID")).toString(), "not this one");
    EXPECT_EQ(settings.value(QStringLiteral("Fresh/gID")).toString(), "made");
}

} // namespace
