// OrvantaS.ini: the server's settings, their defaults and the start-up check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Catalogue.h"
#include "Ini.h"

namespace orv::server {

inline constexpr std::string_view kIniFileName = "OrvantaS.ini";
inline constexpr std::string_view kIniUnreadable = "Unable to access the OrvantaS.ini";

inline constexpr std::int32_t kDefaultMaxUsers = 500;
// Where orvanta-directory listens by default.
// The viewer's FMain/Directory has the same default (Settings.h).
inline constexpr std::string_view kDefaultDirectory = "http://localhost:36180/cgi-bin/server.cgi";

// HTTPPORT when the key is absent, empty or "off": no HTTP side.
inline constexpr std::int32_t kHttpOff = -1;

// Values are stored upper-cased, as the ini rules read them.
struct ServerConfig {
    std::int32_t LOCALPORT = proto::kDefaultPort; // 0: any free port, named in the first console line
    std::int32_t MAXUSERS = kDefaultMaxUsers;
    std::string PASSWORD;
    std::string SERVER;
    std::string LOCALHOST;
    std::int32_t MAXPERADDRESS = 0; // 0: no limit
    std::string DIRECTORY{kDefaultDirectory}; // the directory's CGI URL, as written; empty: none
    std::int32_t HTTPPORT = kHttpOff; // the broadcast as HTTP fragments for caches; 0: any free port
};

std::array<IniKey, 8> ServerIniKeys(ServerConfig& config);

// False when the file cannot be read; the keys read before a failure stay set.
bool ReadServerIni(const std::string& path, ServerConfig& config);

// Empty when the values can be used, else the start-up error naming the key.
std::string CheckServerConfig(const ServerConfig& config);

} // namespace orv::server
