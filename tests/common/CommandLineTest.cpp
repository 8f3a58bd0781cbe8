// The command line without Qt: its help reads as QCommandLineParser writes it.
#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QCoreApplication>

#include <string>
#include <vector>

#include "ProgramSupport.h"

namespace {

// One option row. A value that is an empty string marks a flag; *value tests its first character
// to choose.
struct Option {
    const char* name;
    const char* description;
    const char* value; // "" for a flag
};

TEST(CommandLine, HelpReadsAsQtWritesIt)
{
    // Three sets: realistic options, a one-letter name, and a long name with a long text. Together
    // they test the column width and how descriptions wrap.
    const std::vector<Option> sets[] = {
        {
            {"headless", "No tray icon: console lines go to standard output, message texts to standard error.", ""},
            {"config", "Reads FILE instead of OrvantaS.ini beside the program or in /etc/orvanta.", "FILE"},
            {"upstream",
             "An edge relay: takes the broadcast from the HTTP fragments at URL (another relay's HTTPPORT, or a "
             "cache in front of it) instead of a camera.",
             "URL"},
        },
        {{"x", "Short.", ""}},
        {{"a-rather-long-option-name", "Words that wrap at the end of the line, which comes sooner when the "
                                       "names take more of it, as here where they take a good part.",
          "SOMETHING"}},
    };
    for (const auto& options : sets) {
        // Each set gets a new parser, so options from an earlier set never appear in a later help
        // text.
        QCommandLineParser qt;
        qt.setApplicationDescription(QStringLiteral("Relays a live broadcast from one camera to its viewers."));
        orv::app::CommandLine ours("OrvantaS", "Relays a live broadcast from one camera to its viewers.");
        for (const Option& o : options) {
            qt.addOption(*o.value ? QCommandLineOption(QString::fromLatin1(o.name), QString::fromLatin1(o.description),
                                                       QString::fromLatin1(o.value))
                                  : QCommandLineOption(QString::fromLatin1(o.name), QString::fromLatin1(o.description)));
            ours.addOption(o.name, o.description, o.value);
        }
        // Qt gets -h/--help and --version by hand. The equality then holds only if CommandLine
        // adds the same two, with these texts, after the given options.
        qt.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help and ends.")));
        qt.addOption(QCommandLineOption(QStringLiteral("version"), QStringLiteral("Shows the version and ends.")));
        // The program name is the first argument, which is what Qt's parser shows in its usage
        // line.
        EXPECT_EQ(ours.helpText(QCoreApplication::arguments().first().toStdString()), qt.helpText().toStdString());
    }
}

TEST(CommandLine, ReadsValuesInEitherFormAndLeavesOtherArgumentsAlone)
{
    orv::app::CommandLine line("P", "");
    line.addOption("headless", "", "");
    line.addOption("config", "", "FILE");
    line.addOption("upstream", "", "URL");
    // The arguments mix "--config a.ini" and "--upstream=…". The "--" ends the options, so
    // "--headless" after it counts as an ordinary argument.
    std::vector<std::string> args{"P", "--config", "a.ini", "--upstream=http://h:1/", "extra", "--", "--headless"};
    // argv points into the strings in args, which must stay alive and unchanged while parse runs.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // On success parse returns nullopt.
    EXPECT_EQ(line.parse(static_cast<int>(argv.size()), argv.data()), std::nullopt);
    EXPECT_EQ(line.value("config"), "a.ini");
    EXPECT_EQ(line.value("upstream"), "http://h:1/");
    EXPECT_FALSE(line.isSet("headless")); // after "--" it is an argument
    EXPECT_EQ(line.positional(), (std::vector<std::string>{"extra", "--headless"}));
}

} // namespace
