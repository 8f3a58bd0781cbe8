// Names of the settings the programs keep with QSettings, and the readers the
// camera and the viewer share.
//
// On Linux QSettings keeps them in $XDG_CONFIG_HOME/Halvorn/<application>.conf,
// on Windows in HKEY_CURRENT_USER\Software\Halvorn\<application>.
#pragma once

#include <QString>

#include "SettingsNames.h"

namespace orv::settings {

// Values in the viewer's FMain group.
inline constexpr const char* kGamePath = "gPath";
// The command that starts a Windows program (see RunProgram.h).
inline constexpr const char* kGameLauncher = "GameLauncher";

#ifdef Q_OS_WIN
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// The launcher when none is set: Wine, except on Windows, where the game is
// started itself (an empty launcher).
QString DefaultGameLauncher(bool onWindows = kOnWindows);
// The web directory's CGI URL, where orvanta-directory listens by default; the
// relay's DIRECTORY key has the same default.
inline constexpr const char* kDirectory = "Directory";
inline constexpr const char* kDefaultDirectory = "http://localhost:36180/cgi-bin/server.cgi";

// The game folder the viewer stored, without a trailing separator; empty when
// there is none. Only reads: the group is never created.
QString ReadGamePath();

// The launcher command for Windows programs; DefaultGameLauncher() when none is set.
QString ReadGameLauncher();

} // namespace orv::settings
