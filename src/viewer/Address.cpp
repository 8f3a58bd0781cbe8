/*
 * Parses and builds the viewer's addresses. ParseAddress splits host and port at the first colon.
 * AddressFromUrl cuts a link down to what follows its two separators, and TargetFromUrl splits a
 * "match/<id>" path off that. AddressTextFromUrl, which AddressFromCommandLine uses, turns a link
 * into the address box text, either the address alone or a MatchLink. IsLink and IsHttpAddress
 * tell links from http addresses.
 */
#include "Address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Catalogue.h"

namespace orv::viewer {

std::optional<ServerAddress> ParseAddress(const std::string& text)
{
    // Split at the first colon: "h:abc" gives host "h" with the default port, "h:" too, and "h:0"
    // gives nothing.
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return ServerAddress{text, proto::kDefaultPort};
    ServerAddress address{text.substr(0, colon), proto::kDefaultPort};
    const std::string portText = text.substr(colon + 1);
    long port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty())
        return address; // not a number: the default port
    // A number out of range, such as "h:70000", rejects the whole address instead of falling back
    // to the default port.
    if (port < 1 || port > 65535)
        return std::nullopt;
    address.port = static_cast<std::uint16_t>(port);
    return address;
}

void AddRecentAddress(std::vector<std::string>& recent, const std::string& text)
{
    // Only the first entry is compared: adding "b" to ["a","b"] gives ["b","a","b"].
    if (!recent.empty() && recent.front() == text)
        return;
    recent.insert(recent.begin(), text);
    if (recent.size() > kMaxRecentAddresses)
        recent.resize(kMaxRecentAddresses);
}

std::string AddressFromUrl(const std::string& text)
{
    auto at = text.find("\\\\");
    if (at == std::string::npos)
        at = text.find("//");
    if (at == std::string::npos)
        return {};
    std::string rest = text.substr(at + 2);
    // Any byte at or below a space, control characters included, counts as blank; the unsigned
    // cast keeps bytes above 127 from counting.
    const auto isBlank = [](unsigned char c) { return c <= ' '; };
    while (!rest.empty() && isBlank(rest.back()))
        rest.pop_back();
    rest.erase(rest.begin(), std::find_if_not(rest.begin(), rest.end(), isBlank));
    if (!rest.empty() && (rest.back() == '/' || rest.back() == '\\'))
        rest.pop_back();
    return rest;
}

WatchTarget TargetFromUrl(const std::string& text)
{
    WatchTarget target{AddressFromUrl(text), {}};
    const std::string& rest = target.address;
    const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    const auto end = rest.find_first_of("/\\");
    if (end == std::string::npos)
        return target;
    // The segments after the address: "match", the id, and whatever follows.
    constexpr std::string_view kMatch = "match";
    const std::size_t word = end + 1;
    // Needs a separator right after "match", so "h:1/match" and "h:1/matches/x" keep the whole
    // text as the address.
    if (rest.size() <= word + kMatch.size() || !isSeparator(rest[word + kMatch.size()]))
        return target;
    for (std::size_t i = 0; i < kMatch.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(rest[word + i])) != kMatch[i])
            return target;
    const std::size_t idStart = word + kMatch.size() + 1;
    // For "h:1/match/ab/x", end is 3, the id runs from 10 to the next separator and is "ab"; if
    // IsMatchId accepts it, the result is {"h:1", "ab"}.
    const auto idEnd = std::find_if(rest.begin() + static_cast<std::ptrdiff_t>(idStart), rest.end(), isSeparator);
    const std::string id(rest.begin() + static_cast<std::ptrdiff_t>(idStart), idEnd);
    if (!IsMatchId(id))
        return target;
    return WatchTarget{rest.substr(0, end), id};
}

std::string MatchLink(const std::string& address, const std::string& match)
{
    return "ovt://" + address + "/match/" + match;
}

bool IsLink(const std::string& text)
{
    return !IsHttpAddress(text) && (text.find("//") != std::string::npos || text.find("\\\\") != std::string::npos);
}

std::string AddressTextFromUrl(const std::string& text)
{
    const WatchTarget target = TargetFromUrl(text);
    return target.match.empty() ? target.address : MatchLink(target.address, target.match);
}

std::optional<std::string> AddressFromCommandLine(const std::vector<std::string>& parameters)
{
    std::optional<std::string> address;
    for (const auto& parameter : parameters) {
        const auto eq = parameter.find('=');
        std::string key = parameter.substr(0, eq);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
        // A bare "/COMMAND" with no '=' is passed on as an empty link and still sets the result.
        if (key == "/COMMAND")
            address = AddressTextFromUrl(eq == std::string::npos ? std::string() : parameter.substr(eq + 1));
    }
    return address;
}

bool IsHttpAddress(const std::string& text)
{
    auto startsWith = [&](std::string_view prefix) {
        if (text.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
                return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

} // namespace orv::viewer
