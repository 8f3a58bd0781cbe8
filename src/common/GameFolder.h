// The game folder: the names of the files the programs share with the game,
// paths below the folder found in any letter case, and the camera script copy.
//
// The game comes from a case-insensitive file system, so its folders may be
// spelt "Config" or "RECORDINGS". Every component below the game folder is
// looked up case-insensitively; a component that does not exist keeps the name
// as given, so new files get exactly the names below.
#pragma once

#include <QString>

namespace orv::game {

// Below the game folder. No folders are created: "recordings" and "config"
// must exist.
inline constexpr const char* kGameExe = "TRIBES.EXE";
inline constexpr const char* kGameCopy = "Orvanta.exe"; // patched copy made by the viewer
inline constexpr const char* kRecordingsFolder = "recordings";
inline constexpr const char* kPlaybackFile = "recordings/Orvanta.rec";
inline constexpr const char* kCameraMarkerFile = "config/OrvantaMarkerC.cs";
inline constexpr const char* kViewerMarkerFile = "config/OrvantaMarker.cs";
inline constexpr const char* kViewerScriptFile = "config/Orvanta.cs";
inline constexpr const char* kCameraScriptFile = "config/OrvantaC.cs";

// Beside the programs: the scripts copied into the config folder.
inline constexpr const char* kCameraScript = "OrvantaC.cs";
inline constexpr const char* kViewerScript = "Orvanta.cs";

// The parameters the game copy is started with.
inline constexpr const char* kViewerExec = "+exec Orvanta";
inline constexpr const char* kCameraExec = "+exec OrvantaC";

// True for the names of the recordings the game writes in camera mode:
// "recording*.rec" in any letter case.
bool IsRecordingName(const QString& fileName);

// The path of `relative` (components separated by '/' or '\') below `root`.
// A component that exists in some letter case is taken as found (an exact
// match first); the others keep the name as given. An empty root gives an
// empty path: without a game folder there is nothing to find.
QString GamePath(const QString& root, const QString& relative);

// True when the camera script beside the programs is newer than the one in the
// game's config folder (packed DOS date-times), or that one is missing.
bool CameraScriptNeedsCopy(const QString& appDir, const QString& gamePath);

// Copies `appDir`/OrvantaC.cs to the game folder's config/OrvantaC.cs when
// CameraScriptNeedsCopy says so, overwriting it and keeping the source's
// last-write time (as a Windows file copy does, so a newer script installed
// later is still seen as newer). Returns true when it copied. Failures are
// quiet: the game then runs whatever script it has.
bool CopyCameraScript(const QString& appDir, const QString& gamePath);

} // namespace orv::game
