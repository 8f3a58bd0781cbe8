/*
 * Qt-side wrappers over the std::string helpers of ProgramSupport. VersionLine and ConfigFilePath
 * convert between QString and std::string around them. ParseArguments adds the two standard
 * options, parses, and prints the help, the version or a usage error, returning an exit status
 * only when the program should end there.
 */
#include "AppSupport.h"

#include <QFile>

namespace orv::app {

QString VersionLine(const QString& programName)
{
    return QString::fromStdString(VersionLine(std::string_view(programName.toStdString())));
}

std::optional<int> ParseArguments(QCommandLineParser& parser, const QStringList& arguments, const QString& programName)
{
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Shows the version and ends."));
    parser.addOption(help);
    parser.addOption(version);
    // A parse failure prints both lines to stderr and returns 2, while a successful help or
    // version returns 0.
    if (!parser.parse(arguments)) {
        PrintError((programName + QStringLiteral(": ") + parser.errorText()).toStdString());
        PrintError(QStringLiteral("Try '%1 --help'.").arg(programName).toStdString());
        return 2;
    }
    // Help is checked before version, so a command line that sets both prints only the help.
    if (parser.isSet(help)) {
        std::string text = (VersionLine(programName) + QLatin1Char('\n') + parser.helpText()).toStdString();
        // Trailing newlines of the combined text are stripped before it is printed with PrintLine.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        PrintLine(text);
        return 0;
    }
    if (parser.isSet(version)) {
        PrintLine(VersionLine(programName).toStdString());
        return 0;
    }
    return std::nullopt;
}

QString ConfigFilePath(const QString& fileName, const QString& commandLinePath, const QString& appDir,
                       const QString& systemDir)
{
    // Each path goes through the local 8-bit file-name encoding and back, so names outside ASCII
    // reach ConfigFile as the file system spells them.
    auto local = [](const QString& path) { return QFile::encodeName(path).toStdString(); };
    return QFile::decodeName(QByteArray::fromStdString(
        ConfigFile(local(fileName), local(commandLinePath), local(appDir), local(systemDir))));
}

} // namespace orv::app
