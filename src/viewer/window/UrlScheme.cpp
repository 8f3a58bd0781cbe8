/*
 * Makes this program the handler of ovt links for the current user. Pure text functions quote the
 * executable for an Exec line, build the desktop entry, and read or edit a mimeapps.list text.
 * RegisterUrlScheme combines them with file access: it writes the user's entry unless a
 * system-wide one exists, then makes it the default only when no list names a handler whose entry
 * still exists. On Windows the same goal is reached with a list of registry values, each written
 * only where it differs.
 */
#include "UrlScheme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace orv::viewer {
namespace {

// A missing or unreadable file reads as empty text, so callers treat it like an empty list.
QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// An identical file counts as success without being touched. QSaveFile writes to a temporary file
// and replaces the target only on commit, so a failed write leaves the old file. Returns false if
// opening or committing fails.
bool WriteIfChanged(const QString& path, const QString& text)
{
    if (QFileInfo::exists(path) && ReadText(path) == text)
        return true;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    return file.commit();
}

bool IsGroupHeader(const QString& line)
{
    return line.startsWith('[') && line.endsWith(']');
}

// Splits a colon-separated variable, drops empty parts and cleans each path. For example,
// "/usr/share::/opt/x/" gives /usr/share and /opt/x. An unset or empty variable uses the fallback.
QStringList XdgDirs(const char* variable, const QString& fallback)
{
    QString value = qEnvironmentVariable(variable);
    if (value.isEmpty())
        value = fallback;
    QStringList dirs;
    for (const QString& d : value.split(':', Qt::SkipEmptyParts))
        dirs << QDir::cleanPath(d);
    return dirs;
}

} // namespace

// Quotes the argument when it is empty or holds a reserved character. Inside the quotes it escapes
// " ` $ and \, then doubles every % and every backslash for the entry's string value. For example,
// a\b becomes "a\\b" after quoting and "a\\\\b" in the file, and 50% stays unquoted as 50%%.
std::optional<QString> DesktopExecArgument(const QString& argument)
{
    for (const QChar c : argument)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    // An empty argument still becomes "" so that it counts as one argument.
    bool quote = argument.isEmpty();
    for (const QChar c : argument)
        quote = quote || reserved.contains(c);
    QString text;
    if (quote) {
        text += '"';
        for (const QChar c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    } else {
        text = argument;
    }
    // A literal percent sign is doubled; then the value's own escaping of the
    // backslash applies on top of the quoting.
    text.replace('%', QLatin1String("%%"));
    text.replace('\\', QLatin1String("\\\\"));
    return text;
}

std::optional<QString> DesktopEntryText(const QString& executable)
{
    const auto exec = DesktopExecArgument(executable);
    if (!exec)
        return std::nullopt;
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.0\n"
                          "Name=Orvanta\n"
                          "GenericName=Tribes broadcast viewer\n"
                          "Comment=Watch a live Tribes match inside your own game\n"
                          "Exec=%1 /COMMAND=%u\n"
                          "Terminal=false\n"
                          "NoDisplay=true\n"
                          "Categories=Game;\n"
                          "MimeType=%2;\n")
        .arg(*exec, QLatin1String(kSchemeMimeType));
}

// Only lines inside a [Default Applications] group count, and the first line for the MIME type
// with a non-empty value wins. For example, x-scheme-handler/ovt=a.desktop;b.desktop; gives
// a.desktop. A matching line with an empty value is passed over.
std::optional<QString> DefaultHandler(const QString& mimeappsText, const QString& mimeType)
{
    bool inDefaults = false;
    for (QString line : mimeappsText.split('\n')) {
        line = line.trimmed();
        if (IsGroupHeader(line)) {
            inDefaults = line == QLatin1String("[Default Applications]");
            continue;
        }
        if (!inDefaults)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0 || line.left(equals).trimmed() != mimeType)
            continue;
        const QString first = line.mid(equals + 1).split(';', Qt::SkipEmptyParts).value(0).trimmed();
        if (!first.isEmpty())
            return first;
    }
    return std::nullopt;
}

QString WithDefaultHandler(const QString& mimeappsText, const QString& mimeType, const QString& desktopId)
{
    const QString entry = mimeType + '=' + desktopId + ';';
    QStringList lines = mimeappsText.split('\n');
    // Drops the empty piece after a final newline, so the join below does not add a blank line
    // each time the file is rewritten.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    qsizetype group = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (IsGroupHeader(line)) {
            // Only the first [Default Applications] group is edited, so the scan stops at the next
            // header.
            if (group >= 0)
                break;
            if (line == QLatin1String("[Default Applications]"))
                group = i;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (group >= 0 && equals > 0 && line.left(equals).trimmed() == mimeType) {
            // The whole line is replaced, so any other handlers listed for this type on it are
            // dropped.
            lines[i] = entry;
            return lines.join('\n') + '\n';
        }
    }
    if (group >= 0)
        lines.insert(group + 1, entry);
    else
        lines << QStringLiteral("[Default Applications]") << entry;
    return lines.join('\n') + '\n';
}

// Uses the XDG base directories, with their usual defaults when a variable is unset. The lists are
// built user first, then configuration directories, then data directories, which is the order the
// lookup below relies on.
UrlSchemePaths DefaultUrlSchemePaths()
{
    UrlSchemePaths paths;
    const QString home = QDir::homePath();
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty())
        configHome = home + QStringLiteral("/.config");
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = home + QStringLiteral("/.local/share");
    const QStringList configDirs = XdgDirs("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    const QStringList dataDirs = XdgDirs("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));

    paths.applicationsDir = dataHome + QStringLiteral("/applications");
    paths.userMimeapps = configHome + QStringLiteral("/mimeapps.list");
    paths.mimeappsLists << paths.userMimeapps;
    for (const QString& d : configDirs)
        paths.mimeappsLists << d + QStringLiteral("/mimeapps.list");
    paths.mimeappsLists << paths.applicationsDir + QStringLiteral("/mimeapps.list");
    paths.applicationDirs << paths.applicationsDir;
    for (const QString& d : dataDirs) {
        paths.mimeappsLists << d + QStringLiteral("/applications/mimeapps.list");
        paths.applicationDirs << d + QStringLiteral("/applications");
    }
    return paths;
}

void RegisterUrlScheme(const QString& executable, const UrlSchemePaths& paths)
{
    const auto entry = DesktopEntryText(executable);
    if (!entry)
        return;
    // The user's own copy, which shares its file name with any system-wide entry.
    const QString userEntry = paths.applicationsDir + '/' + kDesktopFileName;
    // An installed package provides the entry for everyone. A user entry of
    // the same id would shadow it, and ours is hidden from the menu: none is
    // written, and one we wrote before is taken away.
    bool installed = false;
    for (const QString& dir : paths.applicationDirs)
        installed = installed || (dir != paths.applicationsDir && QFileInfo::exists(dir + '/' + kDesktopFileName));
    if (installed) {
        // Only an entry carrying NoDisplay=true, as the one written here does, is removed. An
        // entry the user made differently stays.
        if (ReadText(userEntry).contains(QLatin1String("NoDisplay=true")))
            QFile::remove(userEntry);
    } else if (!WriteIfChanged(userEntry, *entry)) {
        // Without the entry on disk, naming it as the default would point at nothing, so a failed
        // write stops here.
        return;
    }
    const QString mimeType = QLatin1String(kSchemeMimeType);
    // The first list that names a default decides, as the desktop's own lookup does;
    // a default whose entry is gone counts as none.
    for (const QString& list : paths.mimeappsLists) {
        const auto handler = DefaultHandler(ReadText(list), mimeType);
        if (!handler)
            continue;
        if (*handler == QLatin1String(kDesktopFileName))
            return;
        for (const QString& dir : paths.applicationDirs)
            if (QFileInfo::exists(dir + '/' + *handler))
                return;
        // The default found names an entry that no longer exists, so the search stops and this
        // program's entry is written as the user's default.
        break;
    }
    WriteIfChanged(paths.userMimeapps,
                   WithDefaultHandler(ReadText(paths.userMimeapps), mimeType, QLatin1String(kDesktopFileName)));
}

// The path is rejected if empty or if it holds a quote or control character, because it is placed
// inside quotes. The "URL Protocol" value marks the key as a link scheme, and ",0" picks the
// executable's first icon. For C:\Orv\orv.exe the command is "C:\Orv\orv.exe" "/COMMAND=%1".
std::optional<QList<RegistryValue>> UrlSchemeRegistryValues(const QString& executable)
{
    if (executable.isEmpty())
        return std::nullopt;
    for (const QChar c : executable)
        if (c == '"' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
    const QString scheme = QStringLiteral("ovt");
    const QString quoted = '"' + executable + '"';
    // The link is one argument even if a browser hands it over with a blank.
    return QList<RegistryValue>{
        {scheme, {}, QStringLiteral("URL:Orvanta link")},
        {scheme, QStringLiteral("URL Protocol"), {}},
        {scheme + QStringLiteral("\\DefaultIcon"), {}, quoted + QStringLiteral(",0")},
        {scheme + QStringLiteral("\\shell\\open\\command"), {}, quoted + QStringLiteral(" \"/COMMAND=%1\"")},
    };
}

#ifdef Q_OS_WIN
void RegisterUrlSchemeInRegistry(const QString& executable)
{
    // Forward slashes become backslashes before the path is checked and written.
    const auto values = UrlSchemeRegistryValues(QDir::toNativeSeparators(executable));
    if (!values)
        return;
    QSettings classes(QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes"), QSettings::NativeFormat);
    for (const RegistryValue& value : *values) {
        // QSettings separates keys with '/' and calls a key's default value "Default".
        const QString path = QString(value.key).replace('\\', '/') + '/' +
                             (value.name.isEmpty() ? QStringLiteral("Default") : value.name);
        // Values that already match are left alone, so a normal start writes nothing.
        if (!classes.contains(path) || classes.value(path).toString() != value.data)
            classes.setValue(path, value.data);
    }
    classes.sync();
}
#endif

} // namespace orv::viewer
