/*
 * Reads and writes single string settings where QSettings keeps them, without Qt. On Windows each
 * group is a registry key under HKEY_CURRENT_USER, and values are converted between UTF-8 and
 * UTF-16 REG_SZ strings. Elsewhere the ini file is read whole and parsed line by line by
 * IniTextValue. IniTextWithValue rebuilds the text, copying every other line and putting the one
 * entry in place, and WriteUserValue writes that text to a temporary file and renames it over the
 * original.
 */
#include "UserSettings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace orv::settings {

#ifdef _WIN32

namespace {

std::wstring Wide(std::string_view text)
{
    if (text.empty())
        return {};
    // The first call, with no buffer, returns the length in wide characters, and the second fills
    // a string of exactly that length. The input length comes from text.size(), so no terminator
    // is involved.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Example: organisation Halvorn, application Orvanta and group FMain give
// Software\Halvorn\Orvanta\FMain.
std::wstring KeyPath(Place place, std::string_view group)
{
    return L"Software\\" + Wide(place.organisation) + L"\\" + Wide(place.application) + L"\\" + Wide(group);
}

} // namespace

std::optional<std::string> ReadUserValue(Place place, std::string_view group, std::string_view key)
{
    HKEY handle = nullptr;
    // A key that is missing or cannot be opened simply means the value is absent.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(place, group).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    const std::wstring name = Wide(key);
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> out;
    // The first query learns only the type and the size in bytes. A value of any type other than
    // the two string types counts as absent.
    if (::RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One extra wide character of room is allowed. The stored data may or may not end in a
        // terminator, so the length is taken from the returned size and any trailing nulls are
        // dropped.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        if (::RegQueryValueExW(handle, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            data.resize(size / sizeof(wchar_t));
            while (!data.empty() && data.back() == L'\0')
                data.pop_back();
            out = Narrow(data);
        }
    }
    ::RegCloseKey(handle);
    return out;
}

bool WriteUserValue(Place place, std::string_view group, std::string_view key, std::string_view value)
{
    HKEY handle = nullptr;
    // RegCreateKeyExW opens the key or creates it along with its parents, so the first write to a
    // group works.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(place, group).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                          &handle, nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring data = Wide(value);
    // The size passed includes the terminating null, which REG_SZ data carries.
    const bool ok = ::RegSetValueExW(handle, Wide(key).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    ::RegCloseKey(handle);
    return ok;
}

#else

namespace {

std::string_view Trimmed(std::string_view s)
{
    // Only spaces and tabs are removed at the front. A trailing carriage return is removed too, so
    // files with CRLF line ends read the same.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // A last line without a newline is kept. Text that ends in a newline gives no empty last line,
    // and empty text gives no lines at all.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool IsSection(std::string_view line, std::string_view group)
{
    line = Trimmed(line);
    // Example: "  [FMain] " trims to "[FMain]" and matches group FMain, while "[FMain" does not
    // match.
    return line.size() >= 2 && line.front() == '[' && line.back() == ']' && line.substr(1, line.size() - 2) == group;
}

bool IsAnySection(std::string_view line)
{
    line = Trimmed(line);
    // Any line that starts with '[' ends the current group, even one without a closing bracket, so
    // the reader and the writer agree on where groups end.
    return !line.empty() && line.front() == '[';
}

// The key of a "key=value" line; empty when the line is none.
std::string_view KeyOf(std::string_view line, std::string_view* value = nullptr)
{
    // Only the first '=' splits the line, so a value may itself contain '='. A line with no '='
    // yields an empty key, which matches only an empty key.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return {};
    if (value)
        *value = Trimmed(line.substr(eq + 1));
    return Trimmed(line.substr(0, eq));
}

// QSettings' string value: parts in double quotes keep their blanks and
// separators, backslash escapes, ';' outside quotes starts a comment.
std::string Unescaped(std::string_view raw)
{
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Quotes switch the quoted state and are dropped. A backslash escapes the next character
        // both inside and outside quotes.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            break;
        } else if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case '0': out += '\0'; break;
            default: out += e; break;
            }
        } else {
            out += c;
        }
    }
    // Example: the raw text abc ;note reads as "abc", because the comment is cut off and the blank
    // before it is trimmed. A value that ends inside quotes keeps its trailing blanks.
    if (!quoted) {
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
            out.pop_back();
    }
    // A leading "@" is doubled by the writer, as "@" starts a variant's type.
    if (out.starts_with("@@"))
        out.erase(0, 1);
    return out;
}

std::string Escaped(std::string_view value)
{
    std::string out;
    // Quotes are needed for a leading or trailing space, which the reader would trim, and for ';',
    // ',' or '=', which QSettings reads specially. Example: a;b is written as "a;b" in quotes.
    bool quote = !value.empty() && (value.front() == ' ' || value.back() == ' ');
    // The doubled '@' is undone by Unescaped.
    if (value.starts_with('@'))
        out += '@';
    for (const char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case ';':
        case ',':
        case '=':
            quote = true;
            out += c;
            break;
        default: out += c; break;
        }
    }
    return quote ? '"' + out + '"' : out;
}

std::string HomeConfig()
{
    // A relative XDG_CONFIG_HOME is ignored, following the XDG base directory convention.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    std::string base;
    // Without HOME, the password database supplies the home folder.
    if (home && *home) {
        base = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        base = pw->pw_dir;
    }
    return base + "/.config";
}

} // namespace

std::string UserSettingsFile(Place place)
{
    return HomeConfig() + '/' + std::string(place.organisation) + '/' + std::string(place.application) + ".conf";
}

std::optional<std::string> IniTextValue(std::string_view text, std::string_view group, std::string_view key)
{
    bool inGroup = false;
    std::optional<std::string> found;
    // Keys that appear before any section header belong to no group and are never found.
    for (std::string_view line : Lines(text)) {
        if (IsAnySection(line)) {
            inGroup = IsSection(line, group);
            continue;
        }
        std::string_view raw;
        if (inGroup && KeyOf(line, &raw) == key)
            found = Unescaped(raw); // the last one counts
    }
    return found;
}

std::string IniTextWithValue(std::string_view text, std::string_view group, std::string_view key,
                             std::string_view value)
{
    // Every line is copied unchanged except in the target group. There, the first line with the
    // key is replaced by the entry, and any later lines with the same key are dropped.
    const std::string entry = std::string(key) + '=' + Escaped(value);
    std::string out;
    bool inGroup = false;
    bool groupSeen = false;
    bool done = false;
    std::vector<std::string_view> lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (IsAnySection(line)) {
            if (inGroup && !done) {
                // The group ends without the key: it goes last in it, before
                // the blank line that separates the groups.
                while (!out.empty() && out.ends_with("\n\n"))
                    out.pop_back();
                // Example: text "[A]\nx=1\n\n[B]\n" with y=2 set in A becomes
                // "[A]\nx=1\ny=2\n\n[B]\n".
                out += entry + "\n\n";
                done = true;
            }
            inGroup = IsSection(line, group);
            groupSeen = groupSeen || inGroup;
        } else if (inGroup && KeyOf(line) == key) {
            if (!done)
                out += entry + '\n';
            done = true;
            continue;
        }
        out += line;
        out += '\n';
    }
    if (!done) {
        // A missing group is appended, with a blank line before it unless the text already ends in
        // one. When the group ran to the end of the text, the entry follows its last line once the
        // trailing blank lines are removed. Empty text gives just "[group]\n" and the entry.
        if (!groupSeen) {
            if (!out.empty() && !out.ends_with("\n\n"))
                out += '\n';
            out += '[' + std::string(group) + "]\n";
        } else {
            while (out.ends_with("\n\n"))
                out.pop_back();
        }
        out += entry + '\n';
    }
    return out;
}

std::optional<std::string> ReadUserValue(Place place, std::string_view group, std::string_view key)
{
    // Binary mode passes CRLF lines to the parser with their '\r' in place, and the trimming
    // removes it.
    std::ifstream file(UserSettingsFile(place), std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return IniTextValue(text.str(), group, key);
}

bool WriteUserValue(Place place, std::string_view group, std::string_view key, std::string_view value)
{
    namespace fs = std::filesystem;
    const fs::path path = UserSettingsFile(place);
    std::error_code ec;
    // Any error here is left to the open below: without the folder the temporary file cannot be
    // made, and false is returned.
    fs::create_directories(path.parent_path(), ec);
    std::string text;
    // A missing or unreadable file is treated as empty text, so the first write makes a new file
    // holding only the group and the entry.
    if (std::ifstream in(path, std::ios::binary); in) {
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // Written beside and renamed over it, so a reader never finds half a file.
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << IniTextWithValue(text, group, key, value);
        // The stream closes at the end of this block, before the rename.
        if (!out.flush())
            return false;
    }
    // If the rename fails, the temporary file is removed and the original file stays as it was.
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

#endif

} // namespace orv::settings
