// Packed MS-DOS date-times, the resolution in which the programs compare the
// last-write times of the game scripts.
#pragma once

#include <cstdint>

#include <QDateTime>
#include <QString>

namespace orv {

// Year − 1980 in bits 25–31, month 21–24, day 16–20, hour 11–15, minute 5–10,
// seconds / 2 in 0–4, of `time` in local time. Years outside 1980..2107 are
// clamped to the range the format holds; an invalid time gives 0.
std::uint32_t PackedDosDateTime(const QDateTime& time);

// The packed last-write time of a file, or −1 when the file does not exist.
// Compare the results as plain integers: every packed value is above −1.
std::int64_t FileDosDateTime(const QString& path);

} // namespace orv
