/*
 * Resolves paths below the game folder one component at a time, taking an entry found in any
 * letter case, and copies the camera script there when its DOS date-time is newer.
 * CopyCameraScript runs the same check through CameraScriptNeedsCopy, reads the whole source,
 * writes it with QSaveFile, then gives the target the source's modification time, so the next
 * comparison finds them equal.
 */
#include "GameFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "DosDateTime.h"

namespace orv::game {
namespace {

// The entry of `dir` named `name` in some letter case, or `name` itself.
QString FindEntry(const QString& dir, const QString& name)
{
    // The exact name is tried first, so where two spellings both exist the one asked for wins;
    // only then is the folder listed, hidden and system entries included.
    if (QFileInfo::exists(dir + '/' + name))
        return name;
    const QStringList entries =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return name;
}

} // namespace

bool IsRecordingName(const QString& fileName)
{
    return fileName.size() >= 13 && fileName.startsWith(QLatin1String("recording"), Qt::CaseInsensitive) &&
           fileName.endsWith(QLatin1String(".rec"), Qt::CaseInsensitive);
}

QString GamePath(const QString& root, const QString& relative)
{
    if (root.isEmpty())
        return {};
    QString path = root;
    // Trailing slashes go but a lone '/' stays, so '/' with 'config' gives '/config', not
    // '//config'.
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    QString normalized = relative;
    normalized.replace('\\', '/');
    // Empty parts are skipped, so 'config//x' or a leading '\' adds no component.
    const QStringList components = normalized.split('/', Qt::SkipEmptyParts);
    for (const QString& component : components) {
        const QString found = FindEntry(path, component);
        path = path.endsWith('/') ? path + found : path + '/' + found;
    }
    return path;
}

bool CameraScriptNeedsCopy(const QString& appDir, const QString& gamePath)
{
    if (gamePath.isEmpty())
        return false;
    const QString source = QDir(appDir).filePath(QString::fromLatin1(kCameraScript));
    const QString target = GamePath(gamePath, QString::fromLatin1(kCameraScriptFile));
    const std::int64_t sourceTime = FileDosDateTime(source);
    const std::int64_t targetTime = FileDosDateTime(target);
    // A negative time counts as no file: without a source nothing is copied, and without a target
    // any source is.
    return sourceTime >= 0 && (targetTime < 0 || sourceTime > targetTime);
}

bool CopyCameraScript(const QString& appDir, const QString& gamePath)
{
    if (!CameraScriptNeedsCopy(appDir, gamePath))
        return false;
    const QString source = QDir(appDir).filePath(QString::fromLatin1(kCameraScript));
    const QString target = GamePath(gamePath, QString::fromLatin1(kCameraScriptFile));

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = in.readAll();
    const QDateTime sourceTime = QFileInfo(source).lastModified();
    in.close();

    // Written aside and renamed, so a failed copy leaves the old script whole.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        return false;
    QFile written(target);
    // The copy still returns true when the time cannot be set.
    if (written.open(QIODevice::ReadWrite))
        written.setFileTime(sourceTime, QFileDevice::FileModificationTime);
    return true;
}

} // namespace orv::game
