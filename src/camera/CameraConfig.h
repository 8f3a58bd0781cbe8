// The camera's settings: read once at start-up, never changed while it runs.
#pragma once

#include <cstdint>
#include <string>

#include <QString>

#include "Catalogue.h"

namespace orv::camera {

struct CameraConfig {
    QString gAppPath; // the camera's own folder, with a trailing separator
    QString iniFile;  // OrvantaC.ini in gAppPath unless the command line names another
    QString gPath;    // the game folder, without a trailing separator; empty when unknown
    std::int32_t gBuild = proto::kBuild;

    // From the ini file, upper-cased as every value there is.
    std::string gRemoteHost;
    std::int32_t gRemotePort = proto::kDefaultPort;
    std::string gCamera;
    std::string gPassword;
};

// Applies config.iniFile to the four ini settings. False when the file cannot
// be opened or read to its end; the lines read before stay applied.
bool ReadIni(CameraConfig& config);

} // namespace orv::camera
