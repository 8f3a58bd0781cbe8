/*
 * Turns OrvantaS.ini into a ServerConfig and judges it. ServerIniKeys binds each key to the field
 * it fills, ReadServerIni hands that table to ReadIni, and CheckServerConfig then refuses the
 * first unusable value with a message naming its key. Address values pass through inet_pton and
 * inet_ntop, so each accepted address comes back in the system's own spelling. HttpListenPort,
 * MetricsListenPort and ArchiveFolder turn the checked fields into what the listeners and the
 * archive take.
 */
#include "ServerConfig.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace orv::server {

std::array<IniKey, 16> ServerIniKeys(ServerConfig& config)
{
    // Each entry points into `config`, so the table is only usable while that ServerConfig lives;
    // HTTPPORT and METRICSPORT also carry the word AUTO and the flag it sets.
    return {{
        {"LOCALPORT", &config.LOCALPORT, proto::kDefaultPort},
        {"MAXUSERS", &config.MAXUSERS, kDefaultMaxUsers},
        {"PASSWORD", &config.PASSWORD},
        {"SERVER", &config.SERVER},
        {"LOCALHOST", &config.LOCALHOST},
        {"MAXPERADDRESS", &config.MAXPERADDRESS, 0},
        {"DIRECTORY", &config.DIRECTORY, 0, true},
        {"HTTPPORT", &config.HTTPPORT, kHttpPortUnreadable, false, "AUTO", &config.HTTPPORTAuto},
        {"HTTPMAXPERADDRESS", &config.HTTPMAXPERADDRESS, kDefaultHttpPerAddress},
        {"HTTPCACHE", &config.HTTPCACHE},
        {"HTTPHOST", &config.HTTPHOST},
        {"METRICSPORT", &config.METRICSPORT, kHttpPortUnreadable, false, "AUTO", &config.METRICSPORTAuto},
        {"METRICSHOST", &config.METRICSHOST},
        {"ARCHIVEDIR", &config.ARCHIVEDIR, 0, true},
        {"ARCHIVEMAXMB", &config.ARCHIVEMAXMB, -1},
        {"ARCHIVEDAYS", &config.ARCHIVEDAYS, -1},
    }};
}

std::optional<std::vector<std::string>> CacheAddresses(const std::string& list)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // `<=` lets the text after the last separator be read, and an empty list yields an empty
    // vector: for "", at 0 finds no separator, the item is empty and skipped, and the loop ends
    // with at at 1.
    while (at <= list.size()) {
        std::size_t end = list.find_first_of(", ", at);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(at, end - at);
        at = end + 1;
        if (item.empty())
            continue;
        // Sixteen bytes hold an IPv6 address, and IPv4 uses the first four; an item that is
        // neither form fails the whole list.
        char text[INET6_ADDRSTRLEN] = {};
        unsigned char bytes[16] = {};
        if (::inet_pton(AF_INET, item.c_str(), bytes) == 1)
            ::inet_ntop(AF_INET, bytes, text, sizeof text);
        else if (::inet_pton(AF_INET6, item.c_str(), bytes) == 1)
            ::inet_ntop(AF_INET6, bytes, text, sizeof text);
        else
            return std::nullopt;
        out.emplace_back(text);
    }
    return out;
}

std::optional<std::string> ListenAddress(const std::string& value)
{
    // Only these two spellings mean every address; "Any" falls through to the literal test and is
    // refused.
    if (value == "ANY" || value == "any")
        return std::string("any");
    char text[INET6_ADDRSTRLEN] = {};
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, value.c_str(), bytes) == 1)
        ::inet_ntop(AF_INET, bytes, text, sizeof text);
    else if (::inet_pton(AF_INET6, value.c_str(), bytes) == 1)
        ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    else
        return std::nullopt;
    return std::string(text);
}

bool ReadServerIni(const std::string& path, ServerConfig& config)
{
    // The table's pointers make ReadIni write straight into `config`.
    const auto keys = ServerIniKeys(config);
    return ReadIni(path, keys);
}

std::string CheckServerConfig(const ServerConfig& config)
{
    // The checks run in this order and only the first failure is returned, so a file with two bad
    // keys reports one per start.
    if (config.LOCALPORT < 0 || config.LOCALPORT > 65535)
        return "LOCALPORT must be a port number from 1 to 65535 (0: the system chooses), not " +
               std::to_string(config.LOCALPORT) + ".";
    if (config.MAXUSERS < 1)
        return "MAXUSERS must be at least 1, not " + std::to_string(config.MAXUSERS) + ".";
    if (config.MAXPERADDRESS < 0)
        return "MAXPERADDRESS must be 0 (no limit) or more, not " + std::to_string(config.MAXPERADDRESS) + ".";
    // Tested before the range so the unreadable case gets a message without a number.
    if (config.HTTPPORT == kHttpPortUnreadable)
        return "HTTPPORT must be 0 (off), AUTO (the system chooses) or a port number from 1 to 65535.";
    if (config.HTTPPORT < 0 || config.HTTPPORT > 65535)
        return "HTTPPORT must be 0 (off), AUTO (the system chooses) or a port number from 1 to 65535, not " +
               std::to_string(config.HTTPPORT) + ".";
    // AUTO leaves HTTPPORT at 0, so it never clashes here with LOCALPORT.
    if (config.HTTPPORT > 0 && config.HTTPPORT == config.LOCALPORT)
        return "HTTPPORT must differ from LOCALPORT.";
    if (config.HTTPMAXPERADDRESS < 0)
        return "HTTPMAXPERADDRESS must be 0 (no limit) or more, not " + std::to_string(config.HTTPMAXPERADDRESS) + ".";
    if (!CacheAddresses(config.HTTPCACHE))
        return "HTTPCACHE must list IP addresses (such as 127.0.0.1, ::1), not " + config.HTTPCACHE + ".";
    if (!ListenAddress(config.HTTPHOST))
        return "HTTPHOST must be an IP address (such as 127.0.0.1, ::1) or ANY (every address), not " +
               config.HTTPHOST + ".";
    if (config.METRICSPORT == kHttpPortUnreadable)
        return "METRICSPORT must be 0 (off), AUTO (the system chooses) or a port number from 1 to 65535.";
    if (config.METRICSPORT < 0 || config.METRICSPORT > 65535)
        return "METRICSPORT must be 0 (off), AUTO (the system chooses) or a port number from 1 to 65535, not " +
               std::to_string(config.METRICSPORT) + ".";
    // With HTTPPORT at 0 (off or AUTO) only LOCALPORT can clash, since METRICSPORT is above 0
    // here.
    if (config.METRICSPORT > 0 && (config.METRICSPORT == config.LOCALPORT || config.METRICSPORT == config.HTTPPORT))
        return "METRICSPORT must differ from LOCALPORT and HTTPPORT.";
    if (!ListenAddress(config.METRICSHOST))
        return "METRICSHOST must be an IP address (such as 127.0.0.1, ::1) or ANY (every address), not " +
               config.METRICSHOST + ".";
    if (config.ARCHIVEMAXMB < 0)
        return "ARCHIVEMAXMB must be 0 (no limit) or a number of megabytes.";
    if (config.ARCHIVEDAYS < 0)
        return "ARCHIVEDAYS must be 0 (no limit) or a number of days.";
    return {};
}

std::optional<std::uint16_t> HttpListenPort(const ServerConfig& config)
{
    // AUTO is tested first because its HTTPPORT reads 0, which the next test would take for off.
    // Example: AUTO gives 0, 8080 gives 8080, 0 gives nothing.
    if (config.HTTPPORTAuto)
        return 0;
    if (config.HTTPPORT > 0 && config.HTTPPORT <= 65535)
        return static_cast<std::uint16_t>(config.HTTPPORT);
    return std::nullopt;
}

std::optional<std::uint16_t> MetricsListenPort(const ServerConfig& config)
{
    if (config.METRICSPORTAuto)
        return 0;
    if (config.METRICSPORT > 0 && config.METRICSPORT <= 65535)
        return static_cast<std::uint16_t>(config.METRICSPORT);
    return std::nullopt;
}

} // namespace orv::server

namespace orv::server {

std::string ArchiveFolder(const ServerConfig& config, const std::string& stateDirectory, const std::string& dataHome)
{
    // An ARCHIVEDIR written in the ini wins even when empty, which keeps broadcasts in memory
    // only. Example: no ARCHIVEDIR and STATE_DIRECTORY "/var/lib/a:/var/lib/b" give
    // "/var/lib/a/archive".
    if (config.ARCHIVEDIR != kArchiveDirDefault)
        return config.ARCHIVEDIR;
    // systemd may list several state folders, separated by colons: ours is the first.
    if (!stateDirectory.empty())
        return stateDirectory.substr(0, stateDirectory.find(':')) + "/archive";
    if (!dataHome.empty())
        return dataHome + "/orvanta-relay/archive";
    return {};
}

} // namespace orv::server
