// The viewer's address rules: the address box, its most-recent list, links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::viewer {

struct ServerAddress {
    std::string host;
    std::uint16_t port = 0;
};

// "host" or "host:port"; a port that is not a number means the default port.
// No blanks are trimmed. Empty when the port is a number outside 1-65535.
std::optional<ServerAddress> ParseAddress(const std::string& text);

// True when the text is an http:// or https:// address (any letter case):
// a broadcast followed over HTTP fragments, not a relay's TCP address.
bool IsHttpAddress(const std::string& text);

inline constexpr std::size_t kMaxRecentAddresses = 10;

// Puts `text` at the top unless it already is the first entry; keeps ten.
void AddRecentAddress(std::vector<std::string>& recent, const std::string& text);

// The address inside an "ovt://host:port/" link (or "ovt:\\host\"): what follows
// the two slashes or backslashes, trimmed, without one trailing separator.
// Empty when the text holds neither.
std::string AddressFromUrl(const std::string& text);

// The address given by "/COMMAND=<link>" among the parameters (key in any letter
// case, the last one wins); nothing when no such parameter is there.
std::optional<std::string> AddressFromCommandLine(const std::vector<std::string>& parameters);

} // namespace orv::viewer
