/*
 * Binds the four ini keys to their CameraConfig fields and passes the table to the shared ini
 * reader.
 */
#include "CameraConfig.h"

#include <array>

#include <QFile>

#include "Ini.h"

namespace orv::camera {

bool ReadIni(CameraConfig& config)
{
    const std::array<IniKey, 4> keys{{
        {"REMOTEHOST", &config.gRemoteHost},
        {"REMOTEPORT", &config.gRemotePort, proto::kDefaultPort},
        {"CAMERA", &config.gCamera},
        {"PASSWORD", &config.gPassword},
    }};
    // encodeName turns the path into the local file-system encoding before it becomes a
    // std::string.
    return orv::ReadIni(QFile::encodeName(config.iniFile).toStdString(), keys);
}

} // namespace orv::camera
