#include "ServerConfig.h"

namespace orv::server {

std::array<IniKey, 8> ServerIniKeys(ServerConfig& config)
{
    return {{
        {"LOCALPORT", &config.LOCALPORT, proto::kDefaultPort},
        {"MAXUSERS", &config.MAXUSERS, kDefaultMaxUsers},
        {"PASSWORD", &config.PASSWORD},
        {"SERVER", &config.SERVER},
        {"LOCALHOST", &config.LOCALHOST},
        {"MAXPERADDRESS", &config.MAXPERADDRESS, 0},
        {"DIRECTORY", &config.DIRECTORY, 0, true},
        {"HTTPPORT", &config.HTTPPORT, kHttpOff},
    }};
}

bool ReadServerIni(const std::string& path, ServerConfig& config)
{
    const auto keys = ServerIniKeys(config);
    return ReadIni(path, keys);
}

std::string CheckServerConfig(const ServerConfig& config)
{
    if (config.LOCALPORT < 0 || config.LOCALPORT > 65535)
        return "LOCALPORT must be a port number from 0 (any free one) to 65535, not " +
               std::to_string(config.LOCALPORT) + ".";
    if (config.MAXUSERS < 1)
        return "MAXUSERS must be at least 1, not " + std::to_string(config.MAXUSERS) + ".";
    if (config.MAXPERADDRESS < 0)
        return "MAXPERADDRESS must be 0 (no limit) or more, not " + std::to_string(config.MAXPERADDRESS) + ".";
    if (config.HTTPPORT != kHttpOff && (config.HTTPPORT < 0 || config.HTTPPORT > 65535))
        return "HTTPPORT must be off or a port number from 0 (any free one) to 65535, not " +
               std::to_string(config.HTTPPORT) + ".";
    if (config.HTTPPORT > 0 && config.HTTPPORT == config.LOCALPORT)
        return "HTTPPORT must differ from LOCALPORT.";
    return {};
}

} // namespace orv::server
