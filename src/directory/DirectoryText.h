// The directory's texts: the query of a registration, the values it stores,
// the public id, the advertised address, and the list formats it serves.
#pragma once

#include "MatchList.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace orv::directory {

inline constexpr int kNameLimit = 64;    // server and camera names
inline constexpr int kAddressLimit = 255; // a host name with a port
inline constexpr int kShortLimit = 32;   // users, status
inline constexpr int kIdLimit = 128;     // the relay's registration id
inline constexpr quint16 kRelayPort = 36125;
inline constexpr int kMatchesLimit = 5;   // past matches kept per relay

// %XX decoded; a "%" not followed by two hex digits stays as it is. "+" is
// no blank here: the relays never encode one.
QByteArray DecodePercent(QByteArrayView text);

// "todo=add;id=...;server_name=..." into its fields, each value decoded.
// Fields are separated by ";"; a later field of the same name wins.
QHash<QByteArray, QByteArray> ParseQuery(QByteArrayView query);

// A value as stored: UTF-8 (invalid bytes replaced), without "~", ";" and
// control characters, at most `limit` characters. "~" and ";" separate the
// fields of the list and of the query: a name must not be able to forge one.
QString CleanField(const QByteArray& value, int limit);

// The id the list shows. The registration id authorises modifies, so it stays
// secret; the public one is a hash of it in the same braced GUID form.
QString PublicId(const QString& secretId);

// "host", "host:port", "[v6]:port" or a bare IPv6 address.
struct RelayAddress {
    QString host;
    quint16 port = kRelayPort;
};
std::optional<RelayAddress> ParseRelayAddress(const QString& text);

// One text for every spelling of the same relay address ("127.0.0.1",
// "127.0.0.1:36125", "[::ffff:127.0.0.1]:36125", host names in any case):
// what "one listing per address" compares.
QString AddressKey(const RelayAddress& address);

QString HtmlEscape(const QString& text);

// A finished broadcast a relay keeps, to be watched by its link.
using orv::ListedMatch;

// A field's value as the query carries it, still encoded; the last of that
// name wins, as in ParseQuery. Empty when there is none.
QByteArray RawField(QByteArrayView query, QByteArrayView name);

// The "matches" field, still encoded: "<id>.<end>.<frames>.<bytes>.<camera>"
// joined by ",", the camera %XX-encoded. A malformed match is dropped, and so
// is a repeated id; the first kMatchesLimit are kept. Everything after the
// fourth "." is the camera: an HTTP client may send a name's %2E as ".".
std::vector<ListedMatch> ParseMatches(QByteArrayView field);

// The same text made from matches, "%", ".", ",", "~", ";" and control
// characters of the camera encoded: what the store keeps, and what the list's
// seventh field carries.
QByteArray MatchesText(const std::vector<ListedMatch>& matches);

// "ovt://<address>/match/<id>", the link that watches it.
QString MatchLink(const QString& address, const QString& id);

} // namespace orv::directory
