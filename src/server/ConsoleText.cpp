/*
 * Builds the console's text: stamps from a broken-down local time, a cached stamp of the current
 * second, the bracketed line, and the window title from the relay's figures. Texts that peers
 * chose go through DecodeText to become UTF-8 and through PrintableText to lose control
 * characters. ValidUtf8 decides which of DecodeText's two paths a text takes. ConsoleClock keeps
 * the last second and its stamp between calls, without a lock.
 */
#include "ConsoleText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace orv::server {
namespace {

// Checks strict UTF-8 one sequence at a time: C0, C1 and F5 to FF never lead, and each lead's
// payload bits are gathered with its continuation bytes into cp, so the range tests below run on
// the decoded value.
bool ValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that must be a valid index: "\xC3"
        // alone (i 0, extra 1, size 1) is rejected.
        if (i + extra >= s.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and what lies past U+10FFFF are not UTF-8.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

std::string ConsoleStamp(const std::tm& local)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[32];
    // tm_mon is clamped so that a field outside 0..11 still indexes the month table; tm_year
    // counts from 1900.
    std::snprintf(date, sizeof date, "%d %s %d", local.tm_mday, kMonths[std::clamp(local.tm_mon, 0, 11)],
                  local.tm_year + 1900);
    // Exactly 00:00:00 yields the date alone, e.g. "5 Mar 2024".
    if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0)
        return date;
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    char zone[64] = "";
    // %Z may write nothing when the zone has no name; the stamp then ends with the time.
    std::strftime(zone, sizeof zone, "%Z", &local);
    std::string stamp = std::string(date) + ' ' + time;
    if (zone[0])
        stamp += std::string(" ") + zone;
    return stamp;
}

std::string ConsoleStampAt(std::int64_t secondsSinceEpoch)
{
    const auto t = static_cast<std::time_t>(secondsSinceEpoch);
    // localtime_s and localtime_r fill this local tm rather than a shared static one; their
    // argument orders differ, hence the two branches.
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return ConsoleStamp(local);
}

const std::string& ConsoleClock::stamp(std::int64_t msecsSinceEpoch)
{
    // Floor division, so milliseconds before the epoch fall into the earlier second: -1 gives (-1
    // - 999) / 1000 = -1, not 0.
    const std::int64_t second = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000;
    // Only a new second rebuilds the stamp. The returned reference shows the new text once a later
    // call moves to another second.
    if (second != second_) {
        second_ = second;
        stamp_ = ConsoleStampAt(second);
    }
    return stamp_;
}

const std::string& ConsoleClock::now()
{
    return stamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
}

std::string ConsoleLine(std::string_view stamp, std::string_view text)
{
    std::string line;
    // Three more bytes for "[" and "] ".
    line.reserve(stamp.size() + text.size() + 3);
    line += '[';
    line += stamp;
    line += "] ";
    line += text;
    return line;
}

std::string PrintableText(std::string text)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1F and DEL become "?". Bytes from 0x80 up pass, so UTF-8 names keep
        // their letters.
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return text;
}

std::string DecodeText(std::string_view bytes)
{
    // Valid UTF-8 is returned as it stands, so an ASCII text costs only the scan.
    if (ValidUtf8(bytes))
        return std::string(bytes);
    std::string out;
    // Each input byte becomes at most two.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            // Latin-1 byte u is code point u, which takes two UTF-8 bytes from 0x80 up: 0xE9 gives
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::string ConsoleTitle(const ConsoleFigures& f)
{
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double size = static_cast<double>(f.bytesSent);
    int unit = 0;
    // Divides by 1024 until the value is under 1024 or the unit is TiB: 1536 bytes gives 1.5 KiB.
    while (size >= 1024 && unit < 4) {
        size /= 1024;
        ++unit;
    }
    char sent[48];
    // Plain bytes are shown exact, without a decimal.
    if (unit == 0)
        std::snprintf(sent, sizeof sent, "%llu B", static_cast<unsigned long long>(f.bytesSent));
    else
        std::snprintf(sent, sizeof sent, "%.1f %s", size, kUnits[unit]);
    const std::int64_t s = std::max<std::int64_t>(f.uptimeSeconds, 0);
    char up[64];
    // From one day up, days lead: 90061 s gives "1 d 1:01:01".
    if (s >= 86400)
        std::snprintf(up, sizeof up, "%lld d %lld:%02lld:%02lld", static_cast<long long>(s / 86400),
                      static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60),
                      static_cast<long long>(s % 60));
    else
        std::snprintf(up, sizeof up, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600 % 24),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    // A camera that is present but has no name reads "camera on".
    const std::string camera = !f.cameraPresent    ? std::string("no camera")
                               : f.camera.empty() ? std::string("camera on")
                                                  : "camera " + f.camera;
    return "Console: " + std::to_string(f.viewers) + " viewer" + (f.viewers == 1 ? "" : "s") + ", " + camera + ", " +
           sent + " sent, up " + up;
}

} // namespace orv::server
