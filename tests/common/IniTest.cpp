// The shared ini reader, with the server's keys and with another program's.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "Ini.h"

using namespace orv;

namespace {

// The field defaults equal the defaults in Keys, so a key never seen and a key with a bad number
// leave the same value.
struct Settings {
    std::int32_t LOCALPORT = 36125;
    std::int32_t MAXUSERS = 500;
    std::string PASSWORD;
    std::string SERVER;
};

std::array<IniKey, 4> Keys(Settings& s)
{
    // Each key points into s, so the array is usable only while s lives; integer keys carry the
    // default applied when the value is not a valid number, and text keys carry none.
    return {{{"LOCALPORT", &s.LOCALPORT, 36125},
             {"MAXUSERS", &s.MAXUSERS, 500},
             {"PASSWORD", &s.PASSWORD},
             {"SERVER", &s.SERVER}}};
}

Settings Parse(std::initializer_list<std::string_view> lines)
{
    Settings s;
    // Lines are applied in order to one Settings, so a later line overrides an earlier one.
    const auto keys = Keys(s);
    for (std::string_view line : lines)
        ParseIniLine(line, keys);
    return s;
}

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> serial{0};
        // The steady-clock count and a process-wide counter give every folder made in one run a
        // different name; create_directories throws if it fails.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("orvanta-ini-" + std::to_string(stamp) + '-' + std::to_string(serial++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that two objects never remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path() const { return path_.string(); }
    std::string filePath(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace

TEST(Ini, SplitsTrimsAndUpperCases)
{
    struct Case {
        std::string_view line;
        bool kept;
        std::string key;
        std::string value;
    };
    // The split is at the first '=' only, and only the line's ends lose spaces, tabs and CR, so
    // spaces around '=' stay; both halves are upper-cased, a line without '=' has an empty value,
    // and only blank lines or lines starting with "//" are dropped.
    const Case cases[] = {
        {"LocalPort=5000", true, "LOCALPORT", "5000"},
        {"  \t SERVER=My Server \r", true, "SERVER", "MY SERVER"},
        {"LOCALPORT = 5000", true, "LOCALPORT ", " 5000"},
        {"PASSWORD=a=b", true, "PASSWORD", "A=B"},
        {"MAXUSERS", true, "MAXUSERS", ""},
        {"=x", true, "", "X"},
        {"// LOCALPORT=1", false, "", ""},
        {"   //LOCALPORT=1", false, "", ""},
        {"LOCALPORT=1 // note", true, "LOCALPORT", "1 // NOTE"},
        {"", false, "", ""},
        {" \t\r", false, "", ""},
        {"n\xe4me=\xe4", true, "N\xe4ME", "\xe4"}, // 8-bit letters pass as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        const auto split = SplitIniLine(c.line);
        ASSERT_EQ(split.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(split->key, c.key);
            EXPECT_EQ(split->value, c.value);
        }
    }
}

TEST(Ini, ConvertsPlainDecimalIntegersOnly)
{
    struct Case {
        std::string_view text;
        std::optional<std::int32_t> value;
    };
    // Only an optional sign and decimal digits within int32 pass; a leading space, hex, "$" or a
    // fraction gives nullopt, and the minimum is written as -2147483647 - 1 because 2147483648
    // does not fit before negation.
    const Case cases[] = {
        {"5000", 5000},
        {"+5", 5},
        {"-5", -5},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"99999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"5X", std::nullopt},
        {" 5", std::nullopt},
        {"$10", std::nullopt},
        {"0X10", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(ParseIniInteger(c.text), c.value);
    }
}

TEST(Ini, AppliesKnownKeysWithTheirDefaultsForBadNumbers)
{
    // OTHER is no known key and is ignored; "ABC" is no number, so MAXUSERS keeps 500.
    const Settings s = Parse({"localport=5000", "MAXUSERS=ABC", "Server=My Server", "PASSWORD=Sec=ret", "OTHER=1"});
    EXPECT_EQ(s.LOCALPORT, 5000);
    EXPECT_EQ(s.MAXUSERS, 500);
    EXPECT_EQ(s.SERVER, "MY SERVER");
    EXPECT_EQ(s.PASSWORD, "SEC=RET");

    // A bare MAXUSERS has an empty value, which is no number, so the default 500 replaces the
    // earlier 20.
    EXPECT_EQ(Parse({"MAXUSERS=20", "MAXUSERS"}).MAXUSERS, 500);
    EXPECT_EQ(Parse({"LOCALPORT=1", "LOCALPORT=2"}).LOCALPORT, 2);
    // The key "LOCALPORT " keeps its space and matches no key.
    EXPECT_EQ(Parse({"LOCALPORT = 5000"}).LOCALPORT, 36125);
    // "5000 // THE PORT" is no number, so the default applies.
    EXPECT_EQ(Parse({"LOCALPORT=5000 // the port"}).LOCALPORT, 36125);
    EXPECT_EQ(Parse({"  // LOCALPORT=5000"}).LOCALPORT, 36125);
    EXPECT_EQ(Parse({"MAXUSERS=-3"}).MAXUSERS, -3); // the program checks the range
}

TEST(Ini, ReadsAFileWithAnyLineEnding)
{
    TempDir dir;
    const std::string path = dir.filePath("OrvantaS.ini");
    // CRLF, a bare CR and LF are mixed, and the last line has no ending; all three values must
    // still be read.
    std::ofstream(path, std::ios::binary) << "// comment\r\nLOCALPORT=5000\rMAXUSERS=20\nSERVER=last line";
    Settings s;
    const auto keys = Keys(s);
    EXPECT_TRUE(ReadIni(path, keys));
    EXPECT_EQ(s.LOCALPORT, 5000);
    EXPECT_EQ(s.MAXUSERS, 20);
    EXPECT_EQ(s.SERVER, "LAST LINE");
}

TEST(Ini, AFileThatCannotBeReadLeavesTheDefaults)
{
    TempDir dir;
    Settings s;
    const auto keys = Keys(s);
    EXPECT_FALSE(ReadIni(dir.filePath("missing.ini"), keys));
    // A folder is not readable as a file either, and a failed read leaves the defaults untouched.
    EXPECT_FALSE(ReadIni(dir.path(), keys)); // a folder
    EXPECT_EQ(s.LOCALPORT, 36125);
    EXPECT_EQ(s.MAXUSERS, 500);
    EXPECT_EQ(s.SERVER, "");
}

TEST(Ini, ServesAnotherProgramsKeys)
{
    std::string host;
    std::int32_t port = 36125;
    std::string camera;
    // The same reader serves any list of names and pointers; LOCALPORT is not in this list, so its
    // line changes nothing.
    const IniKey keys[] = {{"REMOTEHOST", &host}, {"REMOTEPORT", &port, 36125}, {"CAMERA", &camera}};
    for (std::string_view line : {"RemoteHost=relay.example", "REMOTEPORT=x", "CAMERA=Cam 1", "LOCALPORT=1"})
        ParseIniLine(line, keys);
    EXPECT_EQ(host, "RELAY.EXAMPLE");
    EXPECT_EQ(port, 36125);
    EXPECT_EQ(camera, "CAM 1");
}
