// One settings folder for a test run of the program objects: QSettings reads
// XDG_CONFIG_HOME once per process, so every suite in it must use this one.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

namespace orv::test {

inline QString ConfigHome()
{
    static const QString path = [] {
        const QString dir =
            QDir::temp().filePath(QStringLiteral("orvanta-server-app-test-%1").arg(QCoreApplication::applicationPid()));
        QDir(dir).removeRecursively();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir + QStringLiteral("/data")));
        return dir;
    }();
    return path;
}

} // namespace orv::test
