// Where the programs keep their per-user settings: organisation, application
// and group names, shared by the Qt programs (QSettings) and the relay.
#pragma once

namespace orv::settings {

inline constexpr const char* kOrganisation = "Halvorn";
// The viewer's settings; the camera reads the game folder from them.
inline constexpr const char* kViewerApplication = "Orvanta";
inline constexpr const char* kServerApplication = "OrvantaS";
inline constexpr const char* kMainGroup = "FMain";

} // namespace orv::settings
