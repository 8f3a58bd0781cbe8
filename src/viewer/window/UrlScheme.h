// The "ovt" link handler: on a freedesktop system a desktop entry in the user's
// applications folder, made the default handler when no other one is; on
// Windows keys under HKEY_CURRENT_USER\Software\Classes.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orv::viewer {

inline constexpr const char* kSchemeMimeType = "x-scheme-handler/ovt";
inline constexpr const char* kDesktopFileName = "orvanta.desktop";

// One argument of an Exec line, quoted when it holds a reserved character.
// Nothing for a text that cannot stand in a desktop entry (control characters).
std::optional<QString> DesktopExecArgument(const QString& argument);

// The desktop entry that hands an ovt link to `executable`.
std::optional<QString> DesktopEntryText(const QString& executable);

// The default handler of `mimeType` named in a mimeapps.list text, if any.
std::optional<QString> DefaultHandler(const QString& mimeappsText, const QString& mimeType);

// `mimeappsText` with `desktopId` as the default handler of `mimeType`; other
// lines are kept as they are.
QString WithDefaultHandler(const QString& mimeappsText, const QString& mimeType, const QString& desktopId);

struct UrlSchemePaths {
    QString applicationsDir;     // where the entry is written
    QString userMimeapps;        // the mimeapps.list written when needed
    QStringList mimeappsLists;   // every mimeapps.list consulted, most important first
    QStringList applicationDirs; // where desktop entries are looked for
};

// The freedesktop locations for this user.
UrlSchemePaths DefaultUrlSchemePaths();

// Writes the entry (when it changed) and makes it the default handler when no
// other existing entry is. Never fails the start: problems are quietly left.
void RegisterUrlScheme(const QString& executable, const UrlSchemePaths& paths);

// A value under HKEY_CURRENT_USER\Software\Classes: `key` below it, parts
// separated by '\\'; an empty `name` is the key's default value.
struct RegistryValue {
    QString key;
    QString name;
    QString data;
    bool operator==(const RegistryValue&) const = default;
};

// The values that make `executable` (a Windows path) the ovt handler of this
// user, which needs no administrator. Nothing for a path that cannot stand in a
// command line (a quote or a control character).
std::optional<QList<RegistryValue>> UrlSchemeRegistryValues(const QString& executable);

#ifdef Q_OS_WIN
// Writes those values where they differ. Never fails the start.
void RegisterUrlSchemeInRegistry(const QString& executable);
#endif

} // namespace orv::viewer
