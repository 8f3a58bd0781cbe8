/*
 * Builds the query strings that the directory client appends to its URL. RegistrationQueryText
 * lays out the fixed fields, each free text passed through EncodeDirectoryText, and adds the
 * matches field that MatchesField assembles. Before that, CameraForMatch cuts each camera name to
 * 64 UTF-16 units, with SequenceAt judging each UTF-8 sequence. DeleteQueryText needs only the
 * address.
 */
#include "DirectoryQuery.h"

#include "Catalogue.h"

namespace orv::server {

std::string EncodeDirectoryText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The separators are dropped, not encoded.
        if (c == '~' || c == ';')
            continue;
        // A blank and any byte outside printable ASCII become %XX: "a b%" gives "a%20b%25", and
        // the byte 0xC3 gives "%C3".
        if (byte <= ' ' || byte >= 127 || c == '%' || c == '#') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// The directory keeps 64 characters (UTF-16 units) of a name; more would only lengthen the request line.
constexpr std::size_t kMatchCameraUnits = 64;

// The UTF-8 sequence at `at`: its length, or 0 when the bytes there are no valid sequence.
std::size_t SequenceAt(std::string_view s, std::size_t at)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(at);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (at + n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    // Indexed by length, this is the smallest code point each length may carry, so overlong forms
    // fail: C0 80 decodes to 0, which is below 0x80.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// At most kMatchCameraUnits UTF-16 units of `name`, never half a pair; a byte
// that starts no valid sequence becomes U+FFFD.
std::string CameraForMatch(std::string_view name)
{
    std::string out;
    std::size_t units = 0;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t n = SequenceAt(name, at);
        // A four-byte sequence needs a surrogate pair in UTF-16, so it counts two units; a
        // replaced byte counts one.
        const std::size_t u = n == 4 ? 2 : 1;
        // Stops before a character that would pass the limit: with 63 units used, a four-byte
        // character ends the name at 63.
        if (units + u > kMatchCameraUnits)
            break;
        units += u;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(name.substr(at, n));
            at += n;
        }
    }
    return out;
}

std::string MatchesField(const std::vector<RegistrationMatch>& matches)
{
    std::string field;
    for (const RegistrationMatch& m : matches) {
        if (!proto::IsMatchId(m.id))
            continue;
        // "." and "," separate the parts and the matches.
        std::string name;
        // The name is cut first, then encoded, then its separators are escaped; the encoder leaves
        // "." and "," as they are.
        for (const char c : EncodeDirectoryText(CameraForMatch(m.camera))) {
            if (c == '.')
                name += "%2E";
            else if (c == ',')
                name += "%2C";
            else
                name += c;
        }
        if (!field.empty())
            field += ',';
        field += m.id + '.' + std::to_string(m.ended) + '.' + std::to_string(m.frames) + '.' + std::to_string(m.bytes) +
                 '.' + name;
    }
    return field;
}

} // namespace

std::string RegistrationQueryText(bool add, std::string_view id, std::string_view ip, const RegistrationFields& state)
{
    std::string query = add ? "?todo=add;id=" : "?todo=modify;id=";
    // The id goes in as given, without encoding.
    query += id;
    query += ";server_name=" + EncodeDirectoryText(state.server);
    query += ";camera_name=" + EncodeDirectoryText(state.camera);
    query += ";ip=" + EncodeDirectoryText(ip);
    // Three of ten viewers gives "users=3/10".
    query += ";users=" + std::to_string(state.users) + '/' + std::to_string(state.maxUsers);
    query += state.cameraPresent ? ";status=Online" : ";status=Offline";
    // Directories that know no such field pass it over.
    if (const std::string matches = MatchesField(state.matches); !matches.empty())
        query += ";matches=" + matches;
    return query;
}

std::string DeleteQueryText(std::string_view ip)
{
    return "?todo=delete;ip=" + std::string(ip);
}

} // namespace orv::server
