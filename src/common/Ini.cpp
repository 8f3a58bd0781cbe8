/*
 * Reads key=value ini files into variables the caller names. ReadIni streams the file in 4096-byte
 * chunks, cuts lines at CR or LF and hands each to ParseIniLine. ParseIniLine splits it with
 * SplitIniLine and assigns the value to every IniKey of that name. Integers go through
 * ParseIniInteger with a per-key fallback and an optional word; texts are stored upper-cased
 * unless keepCase.
 */
#include "Ini.h"

#include <cstdio>
#include <limits>
#include <memory>

namespace orv {
namespace {

bool IsBlankOrControl(char c)
{
    // Every byte up to 0x20 counts, space, tab and CR among them; the unsigned cast keeps bytes
    // above 0x7F as text.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlankOrControl(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlankOrControl(text.back()))
        text.remove_suffix(1);
    return text;
}

// Byte-wise, ASCII letters only: the files are 8-bit text without a code page.
std::string UpperAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The value of a line that is known to hold one, before upper-casing.
std::string RawIniValue(std::string_view line)
{
    line = Trim(line);
    const std::size_t equals = line.find('=');
    return equals == std::string_view::npos ? std::string() : std::string(line.substr(equals + 1));
}

} // namespace

std::optional<IniLine> SplitIniLine(std::string_view line)
{
    line = Trim(line);
    if (line.empty() || line.starts_with("//"))
        return std::nullopt;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return IniLine{UpperAscii(line), {}};
    // Split at the first "=": "A=B=C" gives key "A", value "B=C".
    return IniLine{UpperAscii(line.substr(0, equals)), UpperAscii(line.substr(equals + 1))};
}

// Digits are accumulated in 64 bits and checked against the limit after each one. The negative
// limit is 2147483648, so "-2147483648" is accepted. "+12" gives 12; "-" alone gives nothing.
std::optional<std::int32_t> ParseIniInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

// Every table entry with the line's key is assigned, and a later line for the same key overwrites
// an earlier one.
void ParseIniLine(std::string_view line, std::span<const IniKey> keys)
{
    const std::optional<IniLine> split = SplitIniLine(line);
    if (!split)
        return;
    for (const IniKey& key : keys) {
        if (split->key != key.name)
            continue;
        if (auto* const* number = std::get_if<std::int32_t*>(&key.target)) {
            // The word is compared after upper-casing, so "auto" matches "AUTO".
            const bool word = key.wordGiven && split->value == key.word;
            if (key.wordGiven)
                *key.wordGiven = word;
            **number = word ? 0 : ParseIniInteger(split->value).value_or(key.fallback);
        }
        else if (key.keepCase)
            *std::get<std::string*>(key.target) = RawIniValue(line);
        else
            *std::get<std::string*>(key.target) = split->value;
    }
}

bool ReadIni(const std::string& path, std::span<const IniKey> keys)
{
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;

    // Lines end at LF, CR or CR LF; the empty line between CR and LF is ignored.
    std::string line;
    char chunk[4096];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        for (std::size_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n' || chunk[i] == '\r') {
                ParseIniLine(line, keys);
                line.clear();
            } else {
                line += chunk[i];
            }
        }
        // A short read means end of file or an error; ferror tells them apart.
        if (got < sizeof chunk) {
            if (std::ferror(file.get()))
                return false;
            break;
        }
    }
    // The last line may have no line end.
    ParseIniLine(line, keys);
    return true;
}

} // namespace orv
