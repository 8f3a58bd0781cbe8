// The viewer's address rules: the address box, its most-recent list, links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalogue.h"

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

// What a link names: a relay, and on it a past match or (no id) the live broadcast.
struct WatchTarget {
    std::string address; // as AddressFromUrl gives it, without the match's path
    std::string match;   // empty: the live broadcast
};

// Which ids a link may name.
using proto::IsMatchId;

// "ovt://host:port/match/<id>" (either separator, "match" in any letter case):
// the address and the id. Anything else after the address, or an id that
// breaks the rule, leaves the match empty and the address as AddressFromUrl gives it.
WatchTarget TargetFromUrl(const std::string& text);

// The link of a past match: "ovt://address/match/id".
std::string MatchLink(const std::string& address, const std::string& match);

// True for an ovt:// link (it holds "//" or "\\"), false for http:// and https://.
bool IsLink(const std::string& text);

// What the address box holds for a link: the address alone for the live
// broadcast, the link of the match for a past one (so that Connect and the
// recent list keep the match).
std::string AddressTextFromUrl(const std::string& text);

// The address box text given by "/COMMAND=<link>" among the parameters (key in
// any letter case, the last one wins); nothing when no such parameter is there.
std::optional<std::string> AddressFromCommandLine(const std::vector<std::string>& parameters);

} // namespace orv::viewer
