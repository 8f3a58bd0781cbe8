// What every program does the same way at its edges: --help and --version,
// and the headless output (console lines to stdout, message-box texts to stderr).
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

#include "ProgramSupport.h"

namespace orv::app {

// "OrvantaS 0.4.0.110".
QString VersionLine(const QString& programName);

// Adds --help and --version to `parser` (after the program's own options) and
// parses `arguments`. Returns an exit status when the program ends here: 0
// after printing the help or the version to stdout, 2 after a usage error on
// stderr. Nothing when the program goes on.
std::optional<int> ParseArguments(QCommandLineParser& parser, const QStringList& arguments, const QString& programName);

// HasFlag, DesktopRequested, PrintLine and PrintError: ProgramSupport.h.

// The ini file a program reads: `commandLinePath` when the command line names
// one; else `fileName` beside the program (in `appDir`) when it is there, so a
// build tree or a copied folder keeps its own settings; else the one in
// `systemDir` when it is there. With neither, the file beside the program, so
// the program reports it missing as it always did.
QString ConfigFilePath(const QString& fileName, const QString& commandLinePath, const QString& appDir,
                       const QString& systemDir = QString::fromLatin1(kSystemConfigDir));

} // namespace orv::app
