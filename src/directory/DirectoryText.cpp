/*
 * Turns the text a relay sends into what the directory stores and compares, and turns stored
 * values back into the list's text. Queries are split on ";" with percent decoding, and field
 * values are stripped of the list's separators and control characters and capped in length. Relay
 * addresses are parsed and then reduced to one canonical key. The secret registration id is hashed
 * into the public id the list shows. Past matches are read through SplitMatches and written back
 * with the camera name re-encoded so it can never split a field.
 */
#include "DirectoryText.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QUuid>

#include <algorithm>

namespace orv::directory {
namespace {

// Returns the value of one hex digit in either case, or -1, which makes DecodePercent keep the "%"
// as it stands.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QByteArray DecodePercent(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Decodes only when two more characters follow the "%". For example, "a%2" and "%zz" are
        // both copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QHash<QByteArray, QByteArray> ParseQuery(QByteArrayView query)
{
    QHash<QByteArray, QByteArray> fields;
    if (query.startsWith('?'))
        query = query.sliced(1);
    // Every piece, including an empty one from ";;" or a trailing ";", goes through the checks
    // below. Because insert replaces, "id=a;id=b" leaves id as "b".
    for (const QByteArray& piece : query.toByteArray().split(';')) {
        const qsizetype equals = piece.indexOf('=');
        // A bare name such as "x" is kept with an empty value, so the field counts as present. An
        // empty piece adds nothing.
        if (equals < 0) {
            if (!piece.isEmpty())
                fields.insert(DecodePercent(piece), QByteArray());
            continue;
        }
        fields.insert(DecodePercent(piece.left(equals)), DecodePercent(QByteArrayView(piece).sliced(equals + 1)));
    }
    return fields;
}

QString CleanField(const QByteArray& value, int limit)
{
    const QString text = QString::fromUtf8(value);
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Each dropped character is either a list or query separator or a line break that could
        // split a line of the list. All other characters, non-ASCII ones included, pass through.
        if (c == u'~' || c == u';' || c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            continue;
        out += c;
    }
    // Never cut a surrogate pair in half.
    if (out.size() > limit) {
        // Example: with limit 64, if index 63 holds the high half of a pair, the text is cut to 63
        // characters rather than 64.
        qsizetype cut = limit;
        if (out.at(cut - 1).isHighSurrogate())
            --cut;
        out.truncate(cut);
    }
    return out;
}

QString PublicId(const QString& secretId)
{
    // SHA-256 of a fixed prefix and the UTF-8 id. The same secret always gives the same public id,
    // and the secret cannot be recovered from it.
    QByteArray digest =
        QCryptographicHash::hash("orvanta directory public id\n" + secretId.toUtf8(), QCryptographicHash::Sha256);
    // The first 16 bytes are read in RFC 4122 byte order and shown as an upper-case braced GUID.
    digest.truncate(16);
    return QUuid::fromRfc4122(digest).toString(QUuid::WithBraces).toUpper();
}

std::optional<RelayAddress> ParseRelayAddress(const QString& text)
{
    RelayAddress address;
    QString portText;
    // In "[::1]:8080" the host is "::1" and the port is 8080. Anything other than ":port" after
    // "]" rejects the whole text.
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        address.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else if (text.count(u':') > 1) {
        address.host = text; // a bare IPv6 address
    } else {
        const qsizetype colon = text.indexOf(u':');
        address.host = colon < 0 ? text : text.left(colon);
        if (colon >= 0)
            portText = text.mid(colon + 1);
    }
    if (address.host.isEmpty())
        return std::nullopt;
    // A port only counts when one was written, and then it must be a number from 1 to 65535.
    // Otherwise the default 36125 set in RelayAddress stays.
    if (!portText.isNull()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
        address.port = static_cast<quint16>(port);
    }
    return address;
}

QString AddressKey(const RelayAddress& address)
{
    QHostAddress literal(address.host);
    QString host;
    // Not an IP literal, so it is treated as a name. Case and one trailing dot are dropped, so
    // "Host.Lan." and "host.lan" give the same key.
    if (literal.isNull()) {
        host = address.host.toLower();
        if (host.endsWith(u'.'))
            host.chop(1);
    } else {
        bool mapped = false;
        const quint32 v4 = literal.toIPv4Address(&mapped);
        if (mapped)
            literal = QHostAddress(v4);
        // The zone is dropped, so "fe80::1%eth0" keys as "[fe80::1]:<port>". IPv6 keeps brackets
        // so the port stays separable.
        literal.setScopeId({});
        host = literal.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + literal.toString() + u']'
                                                                    : literal.toString();
    }
    return host + u':' + QString::number(address.port);
}

QString HtmlEscape(const QString& text)
{
    return text.toHtmlEscaped();
}

QByteArray RawField(QByteArrayView query, QByteArrayView name)
{
    if (query.startsWith('?'))
        query = query.sliced(1);
    QByteArray value;
    while (!query.isEmpty()) {
        qsizetype end = query.indexOf(';');
        if (end < 0)
            end = query.size();
        const QByteArrayView piece = query.first(end);
        const qsizetype equals = piece.indexOf('=');
        // The name is decoded before comparing but the value is kept encoded. Every piece is
        // scanned, so the last match wins.
        if (equals >= 0 && DecodePercent(piece.first(equals)) == name)
            value = piece.sliced(equals + 1).toByteArray();
        query = end < query.size() ? query.sliced(end + 1) : QByteArrayView();
    }
    return value;
}

std::vector<ListedMatch> ParseMatches(QByteArrayView field)
{
    std::vector<ListedMatch> matches;
    // SplitMatches does the splitting, dropping and capping. Here only the camera name is decoded
    // and cleaned like any other stored name.
    for (SplitMatch& s : SplitMatches(field, kMatchesLimit)) {
        s.match.camera = CleanField(DecodePercent(s.camera), kNameLimit);
        matches.push_back(std::move(s.match));
    }
    return matches;
}

QByteArray MatchesText(const std::vector<ListedMatch>& matches)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray text;
    for (const ListedMatch& m : matches) {
        if (!text.isEmpty())
            text += ',';
        text += m.id.toLatin1() + '.' + QByteArray::number(m.ended) + '.' + QByteArray::number(m.frames) + '.' +
                QByteArray::number(m.bytes) + '.';
        for (const char c : m.camera.toUtf8()) {
            const auto byte = static_cast<unsigned char>(c);
            // Only single bytes are tested. The bytes of multibyte UTF-8 characters are 128 or
            // more and pass unchanged. For example, camera "a.b" is written as "a%2Eb".
            if (byte < ' ' || byte == 127 || c == '%' || c == '.' || c == ',' || c == '~' || c == ';') {
                text += '%';
                text += kHex[byte >> 4];
                text += kHex[byte & 15];
            } else {
                text += c;
            }
        }
    }
    return text;
}

// Joins the text as given, with no checks or encoding of address or id.
QString MatchLink(const QString& address, const QString& id)
{
    return QStringLiteral("ovt://") + address + QStringLiteral("/match/") + id;
}

} // namespace orv::directory
