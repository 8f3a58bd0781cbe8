/*
 * Prepares and starts the game for the viewer. PrepareGameFolder makes a patched copy of the game
 * executable through MakeGameCopy. That copy goes to a temporary name, gets each kPatchTable entry
 * applied with PatchFile, and only then is renamed. PrepareGameFolder then places the camera
 * script when it needs copying. LaunchGame later writes the viewer script with its synch delay
 * line substituted and runs the patched copy in the game folder.
 */
#include "GameIntegration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "GameFolder.h"
#include "RunProgram.h"

namespace orv::viewer {

using namespace std::string_view_literals;

// Each replacement has the same length as its pattern, so patching never shifts the bytes after
// it.
const Patch kPatchTable[2] = {
    {"\xFF\x52\x24\x6A\x00\x68\x80\x00\x00\x00\x6A\x03\x6A\x00\x6A\x01"sv,
     "\xFF\x52\x24\x6A\x00\x68\x80\x00\x00\x00\x6A\x03\x6A\x00\x6A\x03"sv},
    {"\xFF\x52\x24\x6A\x00\x68\x80\x00\x00\x00\x6A\x02\x6A\x00\x6A\x00\x68\x00\x00\x00\x40"sv,
     "\xFF\x52\x24\x6A\x00\x68\x80\x00\x00\x80\x6A\x02\x6A\x00\x6A\x03\x68\x00\x00\x00\xC0"sv},
};

FileResult PatchFile(const QString& path, const Patch& patch, bool* found)
{
    // Cleared first so that every early return, whether an error or a missing pattern, reports
    // false.
    if (found)
        *found = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {false, QStringLiteral("Cannot open %1: %2").arg(path, file.errorString())};
    QByteArray bytes = file.readAll();
    file.close();
    const QByteArray pattern(patch.pattern.data(), static_cast<qsizetype>(patch.pattern.size()));
    // Only the first match is replaced; with no match the result is ok and the file is not
    // rewritten.
    const qsizetype at = bytes.indexOf(pattern);
    if (at < 0)
        return {};
    bytes.replace(at, pattern.size(),
                  QByteArray(patch.replacement.data(), static_cast<qsizetype>(patch.replacement.size())));
    // Replaced whole or not at all: a rewrite cut short would leave a broken game.
    QSaveFile out(path);
    // QSaveFile writes to a temporary file and replaces the original only on commit, so a failed
    // write or commit leaves the file as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        return {false, QStringLiteral("Cannot write %1: %2").arg(path, out.errorString())};
    if (found)
        *found = true;
    return {};
}

FileResult MakeGameCopy(const QString& gameExe, const QString& copy, const std::function<void(const QString&)>& status)
{
    status(QStringLiteral("Making Orvanta.exe ..."));
    // Made under another name and renamed once patched: a copy that exists is
    // whole, and one that failed half-way (or was cut off) is made again at
    // the next start instead of being started broken.
    const QString partial = copy + QStringLiteral(".partial");
    // A leftover partial file from an interrupted run is removed first, since QFile::copy does not
    // overwrite an existing file.
    QFile::remove(partial);
    QFile source(gameExe);
    if (!source.copy(partial)) {
        QFile::remove(partial);
        return {false, QStringLiteral("Cannot copy %1: %2").arg(gameExe, source.errorString())};
    }
    for (const Patch& patch : kPatchTable) {
        const FileResult result = PatchFile(partial, patch);
        if (!result.ok) {
            QFile::remove(partial);
            return result;
        }
    }
    // The old copy is removed first because QFile::rename fails when the target exists.
    QFile::remove(copy);
    if (!QFile::rename(partial, copy)) {
        QFile::remove(partial);
        return {false, QStringLiteral("Cannot write %1").arg(copy)};
    }
    status(QStringLiteral("Done Making Orvanta.exe ..."));
    return {};
}

void WriteViewerScript(const QString& source, const QString& destination, int delaySeconds)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return;
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    // The substituted line is tab-indented with a ".0" suffix: a delay of 5 gives "\t$synchDelay =
    // 5.0;".
    const QByteArray delayLine = "\t$synchDelay = " + QByteArray::number(delaySeconds) + ".0;";
    while (!in.atEnd()) {
        QByteArray line = in.readLine();
        // LF and then CR are stripped, so lines ending in LF or in CR LF both come out with one CR
        // LF.
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        out.write(line.contains("$synchDelay =") ? delayLine : line);
        out.write("\r\n");
    }
}

bool IsGameExecutable(const QString& filePath)
{
    return QFileInfo(filePath).fileName().toUpper() == QLatin1String("TRIBES.EXE");
}

FileResult PrepareGameFolder(const QString& gamePath, const QString& appDir,
                             const std::function<void(const QString&)>& status)
{
    const QString gameExe = game::GamePath(gamePath, game::kGameExe);
    const QString copy = game::GamePath(gamePath, game::kGameCopy);
    // An existing copy is left alone, since MakeGameCopy only makes it appear whole; without the
    // game executable nothing is made and the result is still ok.
    if (QFileInfo::exists(gameExe) && !QFileInfo::exists(copy)) {
        const FileResult made = MakeGameCopy(gameExe, copy, status);
        if (!made.ok)
            return made;
    }
    if (game::CameraScriptNeedsCopy(appDir, gamePath)) {
        status(QStringLiteral("Copying OrvantaC.cs script ..."));
        game::CopyCameraScript(appDir, gamePath);
        status(QStringLiteral("Done Copying OrvantaC.cs script ..."));
    }
    return {};
}

void LaunchGame(const QString& gamePath, const QString& appDir, int delaySeconds)
{
    // The script is rewritten on every launch so the current delay reaches the game.
    WriteViewerScript(QDir(appDir).filePath(game::kViewerScript), game::GamePath(gamePath, game::kViewerScriptFile),
                      delaySeconds);
    RunProgram(game::GamePath(gamePath, game::kGameCopy), game::kViewerExec, gamePath);
}

} // namespace orv::viewer
