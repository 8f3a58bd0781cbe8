// What every program does the same way at its edges: --help and --version,
// and the headless output (console lines to stdout, message-box texts to stderr).
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

namespace orv::app {

// "OrvantaS 0.4.0.110".
QString VersionLine(const QString& programName);

// Adds --help and --version to `parser` (after the program's own options) and
// parses `arguments`. Returns an exit status when the program ends here: 0
// after printing the help or the version to stdout, 2 after a usage error on
// stderr. Nothing when the program goes on.
std::optional<int> ParseArguments(QCommandLineParser& parser, const QStringList& arguments, const QString& programName);

// Whether `option` ("--headless") is among the arguments, before any
// application object exists to parse them.
bool HasFlag(int argc, char** argv, std::string_view option);

// Whether a tray program should start on the desktop: a display is there and
// the arguments ask for neither --headless nor only --help or --version.
// Without one, QApplication cannot start.
bool DesktopRequested(int argc, char** argv);

// Where a packaged program's ini files are installed.
inline constexpr const char* kSystemConfigDir = "/etc/orvanta";

// The ini file a program reads: `commandLinePath` when the command line names
// one; else `fileName` beside the program (in `appDir`) when it is there, so a
// build tree or a copied folder keeps its own settings; else the one in
// `systemDir` when it is there. With neither, the file beside the program, so
// the program reports it missing as it always did.
QString ConfigFilePath(const QString& fileName, const QString& commandLinePath, const QString& appDir,
                       const QString& systemDir = QString::fromLatin1(kSystemConfigDir));

// One line to stdout or stderr, written and flushed at once. The bytes pass
// unchanged; the line end is added.
void PrintLine(std::string_view line);
void PrintError(std::string_view line);

} // namespace orv::app
