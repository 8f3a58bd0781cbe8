/*
 * Sorts addresses into loopback, private or public, works out which class a listening directory
 * serves, and allows a probe only when the target is in exactly that class. It also turns a source
 * address into the text the per-source limits count against, and converts scope names to and from
 * text. ScopeOf and SourcePrefix judge an IPv4-mapped IPv6 address as the IPv4 address it carries.
 */
#include "AddressPolicy.h"

#include <QNetworkInterface>

namespace orv::directory {
namespace {

bool InRange(const QHostAddress& address, const char* network, int bits)
{
    return address.isInSubnet(QHostAddress(QString::fromLatin1(network)), bits);
}

} // namespace

std::optional<Scope> ScopeOf(const QHostAddress& input)
{
    QHostAddress address = input;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    if (address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 ||
        address.isMulticast() || address.isBroadcast())
        return std::nullopt;
    if (address.protocol() == QAbstractSocket::IPv4Protocol && InRange(address, "0.0.0.0", 8))
        return std::nullopt; // "this network": not a destination
    if (address.isLoopback())
        return Scope::Loopback;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        // Besides the three private IPv4 ranges, link-local 169.254/16 and the shared 100.64/10
        // range also count as private.
        if (InRange(address, "10.0.0.0", 8) || InRange(address, "172.16.0.0", 12) ||
            InRange(address, "192.168.0.0", 16) || InRange(address, "169.254.0.0", 16) ||
            InRange(address, "100.64.0.0", 10))
            return Scope::Private;
        return Scope::Public;
    }
    // For IPv6, unique local fc00::/7 and link-local fe80::/10 are private. Every other IPv6
    // address that is not loopback is public.
    if (InRange(address, "fc00::", 7) || InRange(address, "fe80::", 10))
        return Scope::Private;
    return Scope::Public;
}

Scope ServedScope(const QHostAddress& listen)
{
    // A specific listen address serves its own class. One that is never probed falls back to
    // Loopback.
    if (listen != QHostAddress::Any && listen != QHostAddress::AnyIPv4 && listen != QHostAddress::AnyIPv6)
        return ScopeOf(listen).value_or(Scope::Loopback);
    Scope widest = Scope::Loopback;
    for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
        const auto scope = ScopeOf(own);
        // This relies on the enum order Loopback < Private < Public. Example: a machine with only
        // loopback and a 192.168 address serves Private.
        if (scope && static_cast<int>(*scope) > static_cast<int>(widest))
            widest = *scope;
    }
    return widest;
}

bool MayProbe(const QHostAddress& target, Scope served)
{
    const auto scope = ScopeOf(target);
    // The class must be equal, not merely narrower: a public directory does not probe private
    // addresses.
    return scope && *scope == served;
}

std::optional<Scope> ParseScope(const QString& text)
{
    // Case is ignored, so "Private" and "PRIVATE" both parse.
    const QString lower = text.toLower();
    if (lower == u"loopback")
        return Scope::Loopback;
    if (lower == u"private")
        return Scope::Private;
    if (lower == u"public")
        return Scope::Public;
    return std::nullopt;
}

QString SourcePrefix(const QString& source)
{
    const QHostAddress address(source);
    // Text that is not an address, such as a host name, is returned unchanged.
    if (address.isNull())
        return source;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Only the first 8 bytes are kept. Example: 2001:db8:1:2:aaaa::1 becomes "2001:db8:1:2::/64".
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString ScopeName(Scope scope)
{
    switch (scope) {
    case Scope::Loopback:
        return QStringLiteral("loopback");
    case Scope::Private:
        return QStringLiteral("private");
    case Scope::Public:
        return QStringLiteral("public");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

} // namespace orv::directory
