// The few file calls the frame store makes, on POSIX descriptors or on
// Windows handles behind the C runtime's descriptors. Errors are left in
// errno on both, so the store's messages read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orv::server::storefile {

enum class Mode { Read, ReadWrite, CreateNew, OpenOrCreate };

// A descriptor, or -1 with errno set (EEXIST when CreateNew finds the file).
// On Windows others may read, write, rename and delete the file while it is
// open, as on POSIX.
int Open(const std::filesystem::path& file, Mode mode);
void Close(int fd);
// Up to n bytes at `offset`; fewer only at the end of the file; -1 on an error.
long ReadAt(int fd, char* buffer, std::size_t n, std::uint64_t offset);
bool WriteAt(int fd, const char* buffer, std::size_t n, std::uint64_t offset);
bool Truncate(int fd, std::uint64_t size);
std::optional<std::uint64_t> Size(int fd);
// The file's data on the device (its times need not be).
bool SyncData(int fd);
// New names in the folder on the device; nothing to do where the system
// keeps them with the file.
void SyncFolder(const std::filesystem::path& folder);
// Holds a lock on the whole file while `fd` stays open; the system drops it
// when the process ends, however it ends. False with errno EAGAIN when
// another process holds it.
bool LockWhole(int fd);

} // namespace orv::server::storefile
