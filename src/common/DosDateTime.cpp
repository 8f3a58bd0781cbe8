/*
 * Packs a local date-time into the 32-bit MS-DOS layout, and gives a file's last-write time in
 * that form, with −1 for a missing file.
 */
#include "DosDateTime.h"

#include <QFileInfo>

#include <algorithm>

namespace orv {

std::uint32_t PackedDosDateTime(const QDateTime& time)
{
    if (!time.isValid())
        return 0;
    const QDateTime local = time.toLocalTime();
    const QDate date = local.date();
    const QTime clock = local.time();
    if (date.year() < 1980)
        return (1u << 21) | (1u << 16); // 1980-01-01 00:00:00
    if (date.year() > 2107)
        return 0xFF9FBF7Du; // 2107-12-31 23:59:58
    const auto year = static_cast<std::uint32_t>(date.year() - 1980);
    // Seconds are halved, so 13:45:59 and 13:45:58 pack to the same value.
    return (year << 25) | (static_cast<std::uint32_t>(date.month()) << 21) |
           (static_cast<std::uint32_t>(date.day()) << 16) | (static_cast<std::uint32_t>(clock.hour()) << 11) |
           (static_cast<std::uint32_t>(clock.minute()) << 5) | static_cast<std::uint32_t>(clock.second() / 2);
}

std::int64_t FileDosDateTime(const QString& path)
{
    const QFileInfo info(path);
    // An empty path gives −1 without asking the file system.
    if (path.isEmpty() || !info.exists())
        return -1;
    return PackedDosDateTime(info.lastModified());
}

} // namespace orv
