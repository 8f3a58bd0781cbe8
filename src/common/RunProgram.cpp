/*
 * Works out the program and arguments that start a file, sending names that end in ".exe" through
 * a launcher command line, and starts the result detached without a shell. StartCommandFor only
 * builds the command, RunProgram starts it, and the three-argument RunProgram takes its launcher
 * from the stored setting.
 */
#include "RunProgram.h"

#include <QProcess>
#include <QStringList>

#include "Settings.h"

namespace orv {

std::optional<StartCommand> StartCommandFor(const QString& file, const QString& parameters, const QString& launcher)
{
    if (file.isEmpty())
        return std::nullopt;
    StartCommand start{file, QProcess::splitCommand(parameters)};
    QStringList command = QProcess::splitCommand(launcher);
    // Example: file "game.exe", parameters "-x 1" and launcher "flatpak run app" give program
    // "flatpak" with the arguments run, app, game.exe, -x, 1. An empty launcher keeps the .exe
    // itself as the program.
    if (file.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) && !command.isEmpty()) {
        start.program = command.takeFirst();
        start.arguments = command + QStringList{file} + start.arguments;
    }
    return start;
}

bool RunProgram(const QString& file, const QString& parameters, const QString& folder, const QString& launcher)
{
    const auto start = StartCommandFor(file, parameters, launcher);
    return start && QProcess::startDetached(start->program, start->arguments, folder);
}

bool RunProgram(const QString& file, const QString& parameters, const QString& folder)
{
    return RunProgram(file, parameters, folder, settings::ReadGameLauncher());
}

} // namespace orv
