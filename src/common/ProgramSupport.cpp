/*
 * Gives programs without Qt their command-line and startup helpers: printing flushed lines,
 * testing flags, detecting a desktop, finding the executable's folder and the ini file to read.
 * CommandLine is used in order: addOption() registers options, parse() fills values_ and
 * positional_ or prints help, version or a usage error, then isSet(), value() and positional()
 * read the results.
 */
#include "ProgramSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "Version.h"

namespace orv::app {
namespace {

// Flushing after each line makes it appear at once even when the stream is a pipe.
void WriteLine(std::FILE* stream, std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

bool EnvironmentSet(const char* name)
{
    return std::getenv(name) != nullptr;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool Exists(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Greedy word wrap at `width` columns, lines after the first indented by `indent`.
std::string Wrapped(std::string_view text, std::size_t width, std::size_t indent)
{
    std::string out, line;
    auto flush = [&] {
        if (!out.empty())
            out += '\n' + std::string(indent, ' ');
        out += line;
        line.clear();
    };
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        if (word.empty())
            continue;
        if (!line.empty() && line.size() + 1 + word.size() > width)
            flush();
        if (!line.empty())
            line += ' ';
        line += word;
    }
    flush();
    return out;
}

} // namespace

std::string VersionLine(std::string_view programName)
{
    return std::string(programName) + ' ' + kVersionFull;
}

void PrintLine(std::string_view line)
{
    WriteLine(stdout, line);
}

void PrintError(std::string_view line)
{
    WriteLine(stderr, line);
}

bool HasFlag(int argc, char** argv, std::string_view option)
{
    for (int i = 1; i < argc; ++i) {
        // Exact match only: "--headless=1" does not count.
        if (argv[i] == option)
            return true;
    }
    return false;
}

bool DesktopRequested(int argc, char** argv)
{
    for (const char* flag : {"--headless", "--help", "-h", "--version"}) {
        if (HasFlag(argc, argv, flag))
            return false;
    }
#ifdef _WIN32
    return true;
#else
    // A variable counts as set even when its value is empty.
    return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY") || EnvironmentSet("QT_QPA_PLATFORM");
#endif
}

std::string ExecutableDir()
{
    std::error_code ec;
#ifdef _WIN32
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // then 520, ...) and the call is repeated.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path().string();
#else
    // On Linux the running executable is the target of /proc/self/exe.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.parent_path().string();
#endif
}

std::string ConfigFile(std::string_view fileName, std::string_view commandLinePath, std::string_view appDir,
                       std::string_view systemDir)
{
    if (!commandLinePath.empty())
        return std::string(commandLinePath);
    const std::filesystem::path beside = std::filesystem::path(appDir) / fileName;
    if (Exists(beside))
        return beside.string();
    const std::filesystem::path system = std::filesystem::path(systemDir) / fileName;
    if (Exists(system))
        return system.string();
    // When neither file exists, the path beside the executable is returned, so a missing-file
    // message names that one.
    return beside.string();
}

CommandLine::CommandLine(std::string programName, std::string description)
    : program_(std::move(programName)), description_(std::move(description))
{
}

void CommandLine::addOption(std::string name, std::string description, std::string valueName)
{
    options_.push_back({std::move(name), std::move(description), std::move(valueName)});
}

const CommandLine::Option* CommandLine::find(std::string_view name) const
{
    for (const Option& o : options_) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

std::string CommandLine::value(std::string_view name) const
{
    const auto it = values_.find(std::string(name));
    return it == values_.end() ? std::string() : it->second;
}

// Names take a column of the widest name plus four; descriptions wrap in the rest of 80 columns,
// or in 20 when that leaves too few. Example: widest 18 gives column 22 and width 58.
std::string CommandLine::helpText(std::string_view argv0) const
{
    struct Row {
        std::string names, description;
    };
    std::vector<Row> rows;
    for (const Option& o : options_)
        rows.push_back({"--" + o.name + (o.valueName.empty() ? "" : " <" + o.valueName + ">"), o.description});
    rows.push_back({"-h, --help", "Shows this help and ends."});
    rows.push_back({"--version", "Shows the version and ends."});
    std::size_t widest = 0;
    for (const Row& r : rows)
        widest = std::max(widest, r.names.size());
    const std::size_t column = 2 + widest + 2;
    const std::size_t width = column < 80 ? 80 - column : 20;
    std::string text = "Usage: " + std::string(argv0) + " [options]\n" + description_ + "\n\nOptions:\n";
    for (const Row& r : rows) {
        text += "  " + r.names + std::string(column - 2 - r.names.size(), ' ');
        text += Wrapped(r.description, width, column) + '\n';
    }
    return text;
}

// An argument that does not start with "-", a lone "-", and every argument after "--" are
// positional. "-h" is the only short option. "--name=value" splits at the first "="; a value
// option without one takes the next argument whatever it is. A flag is stored with an empty value
// so isSet() holds. Help and version act only after the whole scan, so a usage error anywhere
// wins, and help wins over version.
std::optional<int> CommandLine::parse(int argc, char** argv)
{
    auto usageError = [this](const std::string& error) {
        PrintError(program_ + ": " + error);
        PrintError("Try '" + program_ + " --help'.");
        return 2;
    };
    bool help = false, version = false, optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            positional_.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "-h") {
            help = true;
            continue;
        }
        // Example: "-x" reports "Unknown option 'x'".
        if (arg[1] != '-')
            return usageError("Unknown option '" + std::string(arg.substr(1)) + "'.");
        std::string_view name = arg.substr(2);
        std::optional<std::string> given;
        if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
            given = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        if (name == "help" || name == "version") {
            if (given)
                return usageError("Unexpected value after '--" + std::string(name) + "'.");
            (name == "help" ? help : version) = true;
            continue;
        }
        const Option* option = find(name);
        if (!option)
            return usageError("Unknown option '" + std::string(name) + "'.");
        if (option->valueName.empty()) {
            if (given)
                return usageError("Unexpected value after '--" + std::string(name) + "'.");
            values_[option->name];
            continue;
        }
        if (!given) {
            if (i + 1 >= argc)
                return usageError("Missing value after '--" + std::string(name) + "'.");
            given = argv[++i];
        }
        // A repeated option keeps its last value.
        values_[option->name] = *given;
    }
    if (help) {
        std::string text = VersionLine(program_) + '\n' + helpText(argc > 0 ? argv[0] : program_);
        // PrintLine adds the line end itself, so trailing newlines of the help text are removed.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        PrintLine(text);
        return 0;
    }
    if (version) {
        PrintLine(VersionLine(program_));
        return 0;
    }
    return std::nullopt;
}

} // namespace orv::app
