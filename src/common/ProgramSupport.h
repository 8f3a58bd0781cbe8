// What a program without Qt does at its edges, as the Qt programs do it
// (AppSupport.h): --help and --version with the same texts, the headless
// output (console lines to stdout, message texts to stderr), where its ini
// file is, whether a desktop is there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::app {

// "OrvantaS 0.4.0.110".
std::string VersionLine(std::string_view programName);

// One line to stdout or stderr, written and flushed at once. The bytes pass
// unchanged; the line end is added.
void PrintLine(std::string_view line);
void PrintError(std::string_view line);

// Whether `option` ("--headless") is among the arguments.
bool HasFlag(int argc, char** argv, std::string_view option);

// Whether a tray program should start on the desktop: a display is there and
// the arguments ask for neither --headless nor only --help or --version.
bool DesktopRequested(int argc, char** argv);

// The folder of the running executable; empty when it cannot be told.
std::string ExecutableDir();

// Where a packaged program's ini files are installed.
inline constexpr const char* kSystemConfigDir = "/etc/orvanta";

// The ini file a program reads: `commandLinePath` when the command line names
// one; else `fileName` in `appDir` when it is there; else the one in
// `systemDir` when it is there; else the one in `appDir`, reported missing.
std::string ConfigFile(std::string_view fileName, std::string_view commandLinePath, std::string_view appDir,
                       std::string_view systemDir = kSystemConfigDir);

// Long options ("--name", "--name VALUE", "--name=VALUE"), -h, --help and
// --version; other arguments are left to the program. The help reads as
// QCommandLineParser writes it.
class CommandLine {
public:
    CommandLine(std::string programName, std::string description);
    // `valueName` empty: a flag.
    void addOption(std::string name, std::string description, std::string valueName = {});

    // Returns an exit status when the program ends here: 0 after the help or
    // the version on stdout, 2 after a usage error on stderr.
    std::optional<int> parse(int argc, char** argv);

    bool isSet(std::string_view name) const { return values_.count(std::string(name)) != 0; }
    std::string value(std::string_view name) const;
    const std::vector<std::string>& positional() const { return positional_; }

    std::string helpText(std::string_view argv0) const;

private:
    struct Option {
        std::string name, description, valueName;
    };
    const Option* find(std::string_view name) const;

    std::string program_;
    std::string description_;
    std::vector<Option> options_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

} // namespace orv::app
