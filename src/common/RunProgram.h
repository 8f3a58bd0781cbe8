// Starting the game (and any other program) without waiting for it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace orv {

// What is started: a program and its arguments.
struct StartCommand {
    QString program;
    QStringList arguments;
    bool operator==(const StartCommand&) const = default;
};

// The command that starts `file` with `parameters` split into arguments as a
// command line is (quotes group). A Windows program (a name ending in ".exe" in
// any letter case) goes through `launcher` (itself a command line, such as
// "wine" or "flatpak run ...") as `launcher file parameters...`; with an empty
// launcher, as on Windows, it is started itself. Nothing for an empty file.
std::optional<StartCommand> StartCommandFor(const QString& file, const QString& parameters, const QString& launcher);

// Starts `file` detached, with `parameters` split into arguments as a command
// line is (quotes group, no shell runs), in the working folder `folder`. A
// Windows program (a name ending in ".exe" in any letter case) is started
// through `launcher` as `launcher file parameters...`; the launcher is itself a
// command line, such as "wine" or "flatpak run ...". Returns whether the start
// succeeded; callers may ignore it, as nothing is shown either way.
bool RunProgram(const QString& file, const QString& parameters, const QString& folder, const QString& launcher);

// As above, with the launcher of the setting GameLauncher (default "wine"; on
// Windows none).
bool RunProgram(const QString& file, const QString& parameters, const QString& folder);

} // namespace orv
