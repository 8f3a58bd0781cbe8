// The query texts of the relay's directory notices, without Qt: what both
// directory clients send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::server {

// Text for the directory's query: "~" and ";" are left out (they separate the
// directory's fields), a blank and every byte that would not reach the
// directory intact ("%", "#", control and non-ASCII bytes) are %XX-encoded.
std::string EncodeDirectoryText(std::string_view text);

struct RegistrationMatch {
    std::string id; // what a link names: 1 to 64 of [A-Za-z0-9_-]
    std::string camera; // UTF-8
    std::int64_t ended = 0; // unix seconds
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

struct RegistrationFields {
    std::string server;
    std::string camera;
    std::int32_t users = 0;
    std::int32_t maxUsers = 0;
    bool cameraPresent = false;
    std::vector<RegistrationMatch> matches; // newest end first
};

// "?todo=add;id=...;server_name=...;camera_name=...;ip=...;users=N/M;status=..."
// and, when the relay keeps finished broadcasts, ";matches=" with each as
// "<id>.<end unix seconds>.<frames>.<bytes>.<camera>", joined by ",". The
// camera name (at most 64 UTF-16 units, never half a pair) is encoded as the
// other names, "." and "," as %2E and %2C too. Matches with an id a link could
// not name are left out.
std::string RegistrationQueryText(bool add, std::string_view id, std::string_view ip, const RegistrationFields& state);
std::string DeleteQueryText(std::string_view ip);

} // namespace orv::server
