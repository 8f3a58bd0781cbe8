// The console's lines: "[" + local date and time + "] " + text.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace orv::server {

// The date and time as the C locale writes them short and long
// ("5 Mar 2024 14:07:09 CET"); the date alone at exactly midnight.
std::string ConsoleStamp(const std::tm& local);
// The same for a moment in the local time zone.
std::string ConsoleStampAt(std::int64_t secondsSinceEpoch);

// The stamp of the current second, made once a second: a crowd joining writes
// thousands of lines a second, and each stamp made afresh reads the time zone
// again.
class ConsoleClock {
public:
    // `msecsSinceEpoch`: now, in milliseconds since 1970 (UTC).
    const std::string& stamp(std::int64_t msecsSinceEpoch);
    // The same at the system clock's now.
    const std::string& now();

private:
    std::int64_t second_ = -1;
    std::string stamp_;
};

// "[" + stamp + "] " + text, as written to standard output.
std::string ConsoleLine(std::string_view stamp, std::string_view text);

// Control characters in texts that peers chose (user and camera names) are
// shown as "?", so a name cannot forge console lines or steer the terminal.
std::string PrintableText(std::string text);

// The texts are 8-bit without a code page: kept where they are valid UTF-8,
// else read as Latin-1. The result is UTF-8.
std::string DecodeText(std::string_view bytes);

// What the console window's title tells, refreshed about once a second.
struct ConsoleFigures {
    int viewers = 0;
    bool cameraPresent = false;
    std::string camera; // UTF-8, as DecodeText made it
    std::uint64_t bytesSent = 0;
    std::int64_t uptimeSeconds = 0;
};

// "Console: 2 viewers, camera Dark Horse, 1.5 MiB sent, up 1:02:03".
std::string ConsoleTitle(const ConsoleFigures& figures);

} // namespace orv::server
