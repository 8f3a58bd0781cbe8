// Starting the game (and any other program) without waiting for it.
#pragma once

#include <QString>

namespace orv {

// Starts `file` detached, with `parameters` split into arguments as a command
// line is (quotes group, no shell runs), in the working folder `folder`. A
// Windows program (a name ending in ".exe" in any letter case) is started
// through `launcher` as `launcher file parameters...`; the launcher is itself a
// command line, such as "wine" or "flatpak run ...". Returns whether the start
// succeeded; callers may ignore it, as nothing is shown either way.
bool RunProgram(const QString& file, const QString& parameters, const QString& folder, const QString& launcher);

// As above, with the launcher of the setting GameLauncher (default "wine").
bool RunProgram(const QString& file, const QString& parameters, const QString& folder);

} // namespace orv
