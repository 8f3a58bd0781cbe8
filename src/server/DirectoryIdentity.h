// Who the relay is to the web directory: its id (made once, then kept in the
// user's settings) and the address viewers are told to connect to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::server {

// A new identity in the braced registry form, upper case
// ("{0F8FAD5B-D9CB-469F-A165-70867728950E}"); empty on failure.
std::string NewGUIDText();

struct InterfaceAddress {
    bool up = false;
    bool loopback = false;
    bool ipv4 = false;
    std::string address; // as the system writes it
};
// The first IPv4 address of an interface that is up and not loopback;
// "0.0.0.0" when there is none.
std::string PickLocalAddress(const std::vector<InterfaceAddress>& addresses);
// The same over the machine's interfaces. (The host name resolves to
// 127.0.1.1 on many Linux systems, which no viewer can reach.)
std::string LocalIPAddress();

// What the directory is told: LOCALHOST as the ini gives it, else the
// machine's address, with ":port" unless the port is the default one.
std::string AdvertisedAddress(std::string_view LOCALHOST, int LOCALPORT);

} // namespace orv::server
