// The server's settings: the shipped ini file and the start-up checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "ServerConfig.h"

using namespace orv::server;

// Exercises the server's settings and start-up checks. ServerIniKeys binds the ini keys to one
// ServerConfig's fields, so orv::ParseIniLine writes each parsed value into that config.
// ReadServerIni does the same for a whole file. CheckServerConfig then returns an error text
// naming every rejected key, or an empty string when all are fine. HttpListenPort,
// MetricsListenPort, ListenAddress and CacheAddresses turn checked values into what the relay
// binds or accepts, so each is only asserted after the check passed.
TEST(ServerConfig, TheShippedIniHoldsTheDefaults)
{
    ServerConfig config;
    // Non-default values first, so each assertion proves the shipped file set the field rather
    // than the defaults happening to match.
    config.LOCALPORT = 1;
    config.MAXUSERS = 1;
    config.PASSWORD = "X";
    ASSERT_TRUE(ReadServerIni(ORVANTA_DATA_DIR "/OrvantaS.ini", config));
    EXPECT_EQ(config.LOCALPORT, 36125);
    EXPECT_EQ(config.MAXUSERS, 500);
    EXPECT_EQ(config.PASSWORD, "");
    EXPECT_EQ(config.SERVER, "");
    EXPECT_EQ(config.LOCALHOST, "");
    EXPECT_EQ(config.DIRECTORY, "http://localhost:36180/cgi-bin/server.cgi");
    // No value means the HTTP listener is off.
    EXPECT_FALSE(HttpListenPort(config));
    EXPECT_EQ(config.HTTPMAXPERADDRESS, 32);
    EXPECT_EQ(config.HTTPCACHE, "");
    EXPECT_EQ(config.HTTPHOST, "127.0.0.1");
    EXPECT_FALSE(MetricsListenPort(config));
    EXPECT_EQ(config.METRICSHOST, "127.0.0.1");
}

TEST(ServerConfig, TheCachesAreAListOfAddresses)
{
    // A case with ok false must make CacheAddresses return nothing and make CheckServerConfig name
    // HTTPCACHE.
    const struct {
        const char* value;
        std::vector<std::string> addresses;
        bool ok;
    } cases[] = {
        {"", {}, true},
        {"127.0.0.1", {"127.0.0.1"}, true},
        {"127.0.0.1, ::1,10.0.0.7", {"127.0.0.1", "::1", "10.0.0.7"}, true},
        {"0:0::1,FE80::1", {"::1", "fe80::1"}, true}, // as peers' addresses are written
        {"cache.example", {}, false},
        {"127.0.0.1,300.1.1.1", {}, false},
    };
    for (const auto& c : cases) {
        const auto got = CacheAddresses(c.value);
        EXPECT_EQ(got.has_value(), c.ok) << c.value;
        // The list is compared only when parsing succeeded; a rejected value has no list to
        // compare.
        if (got)
            EXPECT_EQ(*got, c.addresses) << c.value;
        ServerConfig config;
        config.HTTPCACHE = c.value;
        // The error names HTTPCACHE exactly when CacheAddresses rejected the value.
        EXPECT_EQ(CheckServerConfig(config).find("HTTPCACHE") == std::string::npos, c.ok) << c.value;
    }
    ServerConfig config;
    // A negative per-address maximum must be refused at start.
    config.HTTPMAXPERADDRESS = -1;
    EXPECT_NE(CheckServerConfig(config).find("HTTPMAXPERADDRESS"), std::string::npos);
}

// A URL's path is case-sensitive: DIRECTORY keeps its value as written, unlike the other keys.
TEST(ServerConfig, TheDirectoryUrlKeepsItsCase)
{
    const struct {
        const char* line;
        const char* directory;
    } cases[] = {
        {"directory=http://Dir.Example:8080/cgi-bin/server.cgi", "http://Dir.Example:8080/cgi-bin/server.cgi"},
        {"  DIRECTORY=http://h/x.cgi\t", "http://h/x.cgi"},
        {"DIRECTORY=", ""},
        {"// DIRECTORY=http://h/", "http://localhost:36125/unchanged"},
    };
    for (const auto& c : cases) {
        ServerConfig config;
        // A known value beforehand lets the commented-out line show that nothing was written.
        config.DIRECTORY = "http://localhost:36125/unchanged";
        config.SERVER = "";
        const auto keys = ServerIniKeys(config);
        // Keys match whatever their case, and surrounding spaces and tabs are trimmed. A line
        // starting with // changes nothing, and an empty value clears the field.
        orv::ParseIniLine(c.line, keys);
        EXPECT_EQ(config.DIRECTORY, c.directory) << c.line;
    }
    ServerConfig config;
    const auto keys = ServerIniKeys(config);
    // Keys other than DIRECTORY keep their value in upper case: "My Relay" becomes "MY RELAY".
    orv::ParseIniLine("server=My Relay", keys);
    EXPECT_EQ(config.SERVER, "MY RELAY");
}

TEST(ServerConfig, ChecksThePortAndTheMaximumAtStart)
{
    struct Case {
        std::int32_t port;
        std::int32_t maxUsers;
        const char* key; // named in the error, or nothing when fine
    };
    // LOCALPORT is accepted from 0 to 65535, and MAXUSERS from 1 up to the int32 maximum; port 0
    // is allowed.
    const Case cases[] = {
        {1, 1, nullptr},        {65535, 2147483647, nullptr}, {0, 500, nullptr},       {65536, 500, "LOCALPORT"},
        {-1, 500, "LOCALPORT"}, {36125, 0, "MAXUSERS"},       {36125, -7, "MAXUSERS"},
    };
    for (const Case& c : cases) {
        ServerConfig config;
        config.LOCALPORT = c.port;
        config.MAXUSERS = c.maxUsers;
        const std::string error = CheckServerConfig(config);
        // A null key means the configuration must pass with an empty error.
        if (c.key)
            EXPECT_NE(error.find(c.key), std::string::npos) << c.port << " " << c.maxUsers;
        else
            EXPECT_EQ(error, "") << c.port << " " << c.maxUsers;
    }
}

// HTTPPORT: 0 stays "off" (the shipped ini has it), AUTO lets the system choose,
// and a value that is neither is refused rather than read as "off".
TEST(ServerConfig, HttpPortIsOffAutoOrAPort)
{
    struct Case {
        const char* line;
        const char* error; // a part of the start-up error, or nothing when fine
        std::optional<std::uint16_t> listen;
    };
    // An expected listen of nullopt means off, and 0 means the system picks the port. 36125 is
    // refused because it equals the default LOCALPORT. An empty value is an error, while an empty
    // line leaves the default, which is off.
    const Case cases[] = {
        {"HTTPPORT=0", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"HTTPPORT=auto", nullptr, 0},
        {"HTTPPORT=AUTO", nullptr, 0},
        {"HTTPPORT=36126", nullptr, 36126},
        {"HTTPPORT=65535", nullptr, 65535},
        {"HTTPPORT=36125", "differ from LOCALPORT", std::nullopt},
        {"HTTPPORT=65536", "HTTPPORT", std::nullopt},
        {"HTTPPORT=-1", "HTTPPORT", std::nullopt},
        {"HTTPPORT=automatic", "AUTO", std::nullopt},
        {"HTTPPORT=", "HTTPPORT", std::nullopt},
    };
    for (const Case& c : cases) {
        ServerConfig config;
        const auto keys = ServerIniKeys(config);
        orv::ParseIniLine(c.line, keys);
        const std::string error = CheckServerConfig(config);
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.line;
            // The listen port is only meaningful once the check has passed.
            EXPECT_EQ(HttpListenPort(config), c.listen) << c.line;
        }
    }
}

// HTTPHOST and METRICSHOST: a literal address (as the system writes it) or
// ANY; a name is refused at start rather than looked up. METRICSPORT is read
// as HTTPPORT is, and may not take a port the relay has already.
TEST(ServerConfig, TheHttpAddressesAreLiteralsOrAnyAndMetricsPortIsItsOwn)
{
    struct Case {
        const char* lines;
        const char* error; // a part of the start-up error, or nothing when fine
        std::optional<std::string> httpHost;
        std::optional<std::uint16_t> metricsPort;
    };
    // The expected host is the normalised form, so 0:0::1 reads as ::1. A host name, a list of
    // addresses or an empty value is refused.
    const Case cases[] = {
        {"", nullptr, "127.0.0.1", std::nullopt},
        {"HTTPHOST=10.0.0.7", nullptr, "10.0.0.7", std::nullopt},
        {"HTTPHOST=0:0::1", nullptr, "::1", std::nullopt},
        {"HTTPHOST=any", nullptr, "any", std::nullopt},
        {"HTTPHOST=localhost", "HTTPHOST", std::nullopt, std::nullopt},
        {"HTTPHOST=127.0.0.1,::1", "HTTPHOST", std::nullopt, std::nullopt},
        {"HTTPHOST=", "HTTPHOST", std::nullopt, std::nullopt},
        {"METRICSPORT=AUTO", nullptr, "127.0.0.1", 0},
        {"METRICSPORT=9100", nullptr, "127.0.0.1", 9100},
        {"METRICSPORT=36125", "differ from LOCALPORT", std::nullopt, std::nullopt},
        {"HTTPPORT=9100\nMETRICSPORT=9100", "differ from LOCALPORT and HTTPPORT", std::nullopt, std::nullopt},
        {"METRICSPORT=-2", "METRICSPORT", std::nullopt, std::nullopt},
        {"METRICSPORT=9100\nMETRICSHOST=host", "METRICSHOST", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ServerConfig config;
        const auto keys = ServerIniKeys(config);
        std::string_view rest = c.lines;
        while (!rest.empty()) {
            // The min turns npos into the text's length, so a last line without a newline is still
            // parsed. For "HTTPPORT=9100\nMETRICSPORT=9100", end is 13 and then 16.
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            orv::ParseIniLine(rest.substr(0, end), keys);
            // The min keeps remove_prefix within the view after the last line.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        const std::string error = CheckServerConfig(config);
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.lines << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.lines;
            // ListenAddress is only asserted here, where HTTPHOST has already passed the check.
            EXPECT_EQ(ListenAddress(config.HTTPHOST), c.httpHost) << c.lines;
            EXPECT_EQ(MetricsListenPort(config), c.metricsPort) << c.lines;
        }
    }
}
