// What of a folder's files the kernel holds in its page cache, and dropping
// them from it without root, so that the next reads come from the device.
#pragma once

#include <cstdint>
#include <string>

namespace orv::bench {

struct Residency {
    std::uint64_t bytes = 0;    // the regular files' sizes, added up
    std::uint64_t resident = 0; // of which in the page cache
    std::size_t files = 0;
    bool known = false; // false when a file could not be looked at
    double fraction() const { return bytes ? static_cast<double>(resident) / static_cast<double>(bytes) : 0; }
};

// Every regular file directly in `folder` (not below it).
Residency FolderResidency(const std::string& folder);

// fdatasync, then POSIX_FADV_DONTNEED on each regular file in `folder`: dirty
// pages cannot be dropped, so they are written first. Other processes may
// keep the files open. False, with `error`, when a file could not be opened.
bool DropFromPageCache(const std::string& folder, std::string& error);

} // namespace orv::bench
