// OrvantaS's command line, the same for the relay and its tray front.
#pragma once

#include "ProgramSupport.h"

namespace orv::server {

inline constexpr const char* kProgram = "OrvantaS";

inline app::CommandLine ServerCommandLine()
{
    app::CommandLine line(kProgram, "Relays a live broadcast from one camera to its viewers.");
    line.addOption("headless", "No tray icon: console lines go to standard output, message texts to standard error.");
    line.addOption("config", "Reads FILE instead of OrvantaS.ini beside the program or in /etc/orvanta.", "FILE");
    line.addOption("upstream",
                   "An edge relay: takes the broadcast from the HTTP fragments at URL (another relay's HTTPPORT, or "
                   "a cache in front of it) instead of a camera.",
                   "URL");
    return line;
}

// The --upstream value as the relay takes it, blanks trimmed.
inline std::string TrimmedAddress(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

} // namespace orv::server
