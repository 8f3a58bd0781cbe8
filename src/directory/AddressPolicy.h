// Which addresses the directory may connect to. It only calls back relays in
// the same class of network it serves: a directory on loopback probes only
// loopback, one on a private network only private addresses, a public one only
// public addresses. Nobody can make it knock on another network's doors.
#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

namespace orv::directory {

enum class Scope { Loopback, Private, Public };

// The class of an address; nothing for one that is never probed
// (unspecified, multicast, broadcast).
std::optional<Scope> ScopeOf(const QHostAddress& address);

// The scope a directory listening on `listen` serves. An "any" address
// serves the widest class among the machine's own addresses.
Scope ServedScope(const QHostAddress& listen);

bool MayProbe(const QHostAddress& target, Scope served);

std::optional<Scope> ParseScope(const QString& text);

// What the per-source limits count against: an IPv4 address itself ("/32"),
// the /64 network of an IPv6 one (one subscriber's allocation, which it can
// fill with addresses at will), as text. Anything else stays as it is.
QString SourcePrefix(const QString& source);
QString ScopeName(Scope scope);

} // namespace orv::directory
