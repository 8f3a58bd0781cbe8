/*
 * Reads values from the viewer's FMain group through QSettings, tidying the game path and giving
 * the launcher a default when none is stored.
 */
#include "Settings.h"

#include <QSettings>

namespace orv::settings {
namespace {

QString ReadViewerValue(const char* name)
{
    const QSettings settings(kOrganisation, kViewerApplication);
    return settings.value(QString::fromLatin1(kMainGroup) + '/' + QString::fromLatin1(name)).toString();
}

} // namespace

QString ReadGamePath()
{
    QString path = ReadViewerValue(kGamePath);
    // Keeps at least one character, so "/" stays "/" while "C:\Games\" becomes "C:\Games".
    while (path.size() > 1 && (path.endsWith('/') || path.endsWith('\\')))
        path.chop(1);
    return path;
}

QString DefaultGameLauncher(bool onWindows)
{
    return onWindows ? QString() : QStringLiteral("wine");
}

QString ReadGameLauncher()
{
    // A launcher made only of blanks counts as unset.
    const QString launcher = ReadViewerValue(kGameLauncher).trimmed();
    return launcher.isEmpty() ? DefaultGameLauncher() : launcher;
}

} // namespace orv::settings
