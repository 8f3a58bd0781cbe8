/*
 * Produces the relay's identity for the directory without Qt: a random version 4 id in braces, the
 * machine's first usable IPv4 address from the system's interface list, and the address to
 * advertise. LocalIPAddress gathers each IPv4 entry with its flags and hands the list to
 * PickLocalAddress, which makes the choice. AdvertisedAddress builds on both.
 */
#include "DirectoryIdentity.h"

#include <array>
#include <cstdio>
#include <random>

#include "Catalogue.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace orv::server {

std::string NewGUIDText()
{
    std::array<unsigned char, 16> b{};
    // std::random_device may throw when no random source is available, and that yields an empty
    // id.
    try {
        std::random_device random;
        for (std::size_t i = 0; i < b.size(); i += 4) {
            // Each draw fills four bytes, low byte first, so four draws make the 16.
            const unsigned int r = random();
            for (std::size_t k = 0; k < 4; ++k)
                b[i + k] = static_cast<unsigned char>(r >> (8 * k));
        }
    } catch (const std::exception&) {
        return {};
    }
    // Version 4 (random), the RFC 4122 variant.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The 38 characters and the terminating null fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string PickLocalAddress(const std::vector<InterfaceAddress>& addresses)
{
    for (const InterfaceAddress& a : addresses) {
        // Addresses beginning "127." are rejected even on an interface that is not flagged as
        // loopback.
        if (a.up && !a.loopback && a.ipv4 && !a.address.starts_with("127."))
            return a.address;
    }
    return "0.0.0.0";
}

std::string LocalIPAddress()
{
    std::vector<InterfaceAddress> addresses;
#ifdef _WIN32
    // The first try uses 16 KiB. On overflow the call reports the size it needs and is made once
    // more with that size.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG result = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, list, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        result = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, list, &size);
    }
    if (result == NO_ERROR) {
        for (auto* a = list; a; a = a->Next) {
            for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
                if (u->Address.lpSockaddr->sa_family != AF_INET)
                    continue;
                char text[INET_ADDRSTRLEN] = "";
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, text,
                            sizeof text);
                addresses.push_back({a->OperStatus == IfOperStatusUp, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK, true,
                                     text});
            }
        }
    }
#else
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // Entries without an address, or not IPv4, are skipped.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            addresses.push_back({(a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0,
                                 (a->ifa_flags & IFF_LOOPBACK) != 0, true, text});
        }
        ::freeifaddrs(list);
    }
#endif
    return PickLocalAddress(addresses);
}

std::string AdvertisedAddress(std::string_view LOCALHOST, int LOCALPORT)
{
    // A configured LOCALHOST is used as given, with no port appended.
    if (!LOCALHOST.empty())
        return std::string(LOCALHOST);
    std::string address = LocalIPAddress();
    // Only a port other than the default is added: port 36200 gives the address followed by
    // ":36200".
    if (LOCALPORT != proto::kDefaultPort)
        address += ':' + std::to_string(LOCALPORT);
    return address;
}

} // namespace orv::server
