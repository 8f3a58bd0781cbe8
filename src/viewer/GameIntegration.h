// What the viewer does in the game folder: the patched game copy, the viewer
// script with the synch delay, and the checks around choosing the folder.
#pragma once

#include <QString>

#include <functional>
#include <string_view>

namespace orv::viewer {

struct Patch {
    std::string_view pattern;
    std::string_view replacement;
};

// Applied in this order to the game copy. Entry 1 lets the game open the
// playback file while the viewer writes it; entry 2 lets the camera read the
// recording while the game writes it through to the disk.
extern const Patch kPatchTable[2];

struct FileResult {
    bool ok = true;
    QString error; // when not ok
};

// Replaces the first occurrence of the pattern; leaves the file untouched when
// the pattern is not there. `found` tells which.
FileResult PatchFile(const QString& path, const Patch& patch, bool* found = nullptr);

// Copies the game's executable to `copy` (overwriting) and patches it; `copy`
// appears only once complete. Status texts go to `status`. Fails when the game
// cannot be copied or the copy cannot be patched, leaving no copy made.
FileResult MakeGameCopy(const QString& gameExe, const QString& copy, const std::function<void(const QString&)>& status);

// Rewrites `destination` from `source`, every line holding "$synchDelay ="
// replaced by the delay line, every line ending in CR LF. Nothing happens
// without a source; errors are swallowed.
void WriteViewerScript(const QString& source, const QString& destination, int delaySeconds);

// Whether the file the user chose is the game's executable, in any letter case.
bool IsGameExecutable(const QString& filePath);

} // namespace orv::viewer

namespace orv::viewer {

// The start-up checks once the game folder is known: the patched copy made when
// the game is there and the copy is not, then the camera script placed. Stops
// at a copy that cannot be made, with its error.
FileResult PrepareGameFolder(const QString& gamePath, const QString& appDir,
                             const std::function<void(const QString&)>& status);

// 303: the viewer script written with the delay, then the patched game started
// on it in the game folder. Errors are not reported: the recording goes on.
void LaunchGame(const QString& gamePath, const QString& appDir, int delaySeconds);

} // namespace orv::viewer
