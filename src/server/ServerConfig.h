// OrvantaS.ini: the server's settings, their defaults and the start-up check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalogue.h"
#include "Ini.h"

namespace orv::server {

inline constexpr std::string_view kIniFileName = "OrvantaS.ini";
inline constexpr std::string_view kIniUnreadable = "Unable to access the OrvantaS.ini";

inline constexpr std::int32_t kDefaultMaxUsers = 500;
// HTTPPORT that is neither a number nor AUTO: refused at start.
inline constexpr std::int32_t kHttpPortUnreadable = -1;
inline constexpr std::int32_t kDefaultHttpPerAddress = 32;
// HTTPPORT and METRICSPORT answer only on loopback unless told otherwise:
// only the cache (and the operator's scraper) should reach them.
inline constexpr std::string_view kDefaultHttpHost = "127.0.0.1";
// Where orvanta-directory listens by default.
// The viewer's FMain/Directory has the same default (Settings.h).
inline constexpr std::string_view kDefaultDirectory = "http://localhost:36180/cgi-bin/server.cgi";

// ARCHIVEDIR left out of the ini: the default folder (DefaultArchiveDir). No
// ini value can be this, as a value ends at its line.
inline constexpr std::string_view kArchiveDirDefault = "\n";
inline constexpr std::int32_t kDefaultArchiveMaxMB = 4096;
inline constexpr std::int32_t kDefaultArchiveDays = 30;

// Values are stored upper-cased, as the ini rules read them.
struct ServerConfig {
    std::int32_t LOCALPORT = proto::kDefaultPort; // 0: the system chooses; the console says which
    std::int32_t MAXUSERS = kDefaultMaxUsers;
    std::string PASSWORD;
    std::string SERVER;
    std::string LOCALHOST;
    std::int32_t MAXPERADDRESS = 0; // 0: no limit
    std::string DIRECTORY{kDefaultDirectory}; // the directory's CGI URL, as written; empty: none
    std::int32_t HTTPPORT = 0;      // the broadcast as HTTP fragments for caches; 0: off
    bool HTTPPORTAuto = false;      // HTTPPORT=AUTO: on a port the system chooses (HTTPPORT reads 0)
    std::int32_t HTTPMAXPERADDRESS = kDefaultHttpPerAddress; // HTTP connections one address may hold; 0: no limit
    std::string HTTPCACHE;          // the caches' addresses (comma-separated), free of that limit
    std::string HTTPHOST{kDefaultHttpHost};     // HTTPPORT's address: a literal, or ANY for every address
    std::int32_t METRICSPORT = 0;               // /metrics, /status.json and /status alone, no fragments; 0: off
    bool METRICSPORTAuto = false;               // METRICSPORT=AUTO: on a port the system chooses
    std::string METRICSHOST{kDefaultHttpHost};  // METRICSPORT's address, as HTTPHOST
    std::string ARCHIVEDIR{kArchiveDirDefault}; // broadcasts on disk, as written; empty: memory only
    std::int32_t ARCHIVEMAXMB = kDefaultArchiveMaxMB; // finished broadcasts kept; 0: no limit
    std::int32_t ARCHIVEDAYS = kDefaultArchiveDays;   // days a finished broadcast is kept; 0: no limit
};

std::array<IniKey, 16> ServerIniKeys(ServerConfig& config);

// HTTPCACHE's addresses, each as the system writes it (so "::1" and "0:0::1"
// are one); nullopt when one is not a literal IPv4 or IPv6 address.
std::optional<std::vector<std::string>> CacheAddresses(const std::string& list);

// False when the file cannot be read; the keys read before a failure stay set.
bool ReadServerIni(const std::string& path, ServerConfig& config);

// Empty when the values can be used, else the start-up error naming the key.
std::string CheckServerConfig(const ServerConfig& config);

// The port to bind the HTTP fragments on (0: the system chooses); nothing when HTTPPORT is off.
// Use this, not HTTPPORT itself, once the values have passed the check.
std::optional<std::uint16_t> HttpListenPort(const ServerConfig& config);
// The same for METRICSPORT.
std::optional<std::uint16_t> MetricsListenPort(const ServerConfig& config);

// HTTPHOST's or METRICSHOST's value as the listener takes it: a literal
// address as the system writes it, or "any"; nothing when it is neither.
std::optional<std::string> ListenAddress(const std::string& value);

// The folder broadcasts are kept in; empty: memory only. `stateDirectory` is
// the service's (systemd's STATE_DIRECTORY), `dataHome` the user's data folder
// (~/.local/share); the first that is set holds the default.
std::string ArchiveFolder(const ServerConfig& config, const std::string& stateDirectory, const std::string& dataHome);

} // namespace orv::server
