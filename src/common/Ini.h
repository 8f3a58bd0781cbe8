// The ini files of the server and the camera: one "key=value" per line.
//
// A line is trimmed of blanks and control characters; "//" at its start makes
// it a comment; key and value are split at the first "=" and both are
// upper-cased, then not trimmed again, so "KEY = 1" sets nothing. Each program
// passes its own table of keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orv {

// One known key: its name (upper case) and where its value goes.
struct IniKey {
    std::string_view name;
    std::variant<std::int32_t*, std::string*> target;
    std::int32_t fallback = 0; // stored for an integer value that does not convert
    bool keepCase = false;     // a text value as written (a URL's path is case-sensitive)
    std::string_view word;     // a word an integer key takes besides numbers (upper case), e.g. "AUTO":
    bool* wordGiven = nullptr; // set when the value is that word (the number is then 0), cleared when not
};

struct IniLine {
    std::string key;
    std::string value;
};

// The key and value of one line; nothing for a comment or an empty line.
std::optional<IniLine> SplitIniLine(std::string_view line);

// Plain decimal with an optional sign; nothing for anything else, or past 32 bits.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

// Applies one line: a known key takes its value, anything else is ignored.
void ParseIniLine(std::string_view line, std::span<const IniKey> keys);

// Applies the file line by line. False when it cannot be opened or read to
// its end; the lines applied before the failure stay applied.
bool ReadIni(const std::string& path, std::span<const IniKey> keys);

} // namespace orv
