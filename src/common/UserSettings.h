// A user's settings without Qt, where QSettings keeps them, so that values
// written by the Qt programs are found here and the other way round:
// on Linux the ini file $XDG_CONFIG_HOME/<org>/<app>.conf (~/.config without
// it), a value as [group] key=value; on Windows the registry key
// HKEY_CURRENT_USER\Software\<org>\<app>\<group>, a value of type REG_SZ.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::settings {

struct Place {
    std::string_view organisation;
    std::string_view application;
};

// Nothing when the value is not there (or the store cannot be read).
std::optional<std::string> ReadUserValue(Place place, std::string_view group, std::string_view key);
// Sets one value and keeps every other one. False when it could not be written.
bool WriteUserValue(Place place, std::string_view group, std::string_view key, std::string_view value);

#ifndef _WIN32
// The ini file of `place`.
std::string UserSettingsFile(Place place);

// The ini text as QSettings reads and writes it: `value` of key in [group]
// (unquoted and unescaped), and the text with that value set.
std::optional<std::string> IniTextValue(std::string_view text, std::string_view group, std::string_view key);
std::string IniTextWithValue(std::string_view text, std::string_view group, std::string_view key,
                             std::string_view value);
#endif

} // namespace orv::settings
