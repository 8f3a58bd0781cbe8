/*
 * Measures how much of a folder's regular files sit in the kernel page cache, and evicts them.
 * FolderResidency maps each file read-only and asks mincore which pages are resident; a file it
 * cannot inspect clears `known` but the scan goes on. DropFromPageCache flushes each file and
 * advises the kernel to drop its pages, stopping at the first failure. Both look only at direct
 * entries of the folder.
 */
#include "PageCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace orv::bench {
namespace {

// The resident bytes of one open file, by mincore over a read-only mapping.
bool ResidentBytes(int fd, std::uint64_t size, std::uint64_t& resident)
{
    resident = 0;
    // An empty file counts as known with nothing resident; mmap rejects a zero length.
    if (size == 0)
        return true;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    // One status byte per page, rounded up: a 10000-byte file with 4096-byte pages needs 3
    // entries.
    std::vector<unsigned char> pages((size + static_cast<std::uint64_t>(page) - 1) / static_cast<std::uint64_t>(page));
    const bool ok = ::mincore(map, size, pages.data()) == 0;
    ::munmap(map, size);
    if (!ok)
        return false;
    // Bit 0 of each byte marks a resident page. The last page counts only the file's own bytes:
    // for the 10000-byte file, page 2 adds min(4096, 10000 - 8192) = 1808.
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i] & 1)
            resident += std::min<std::uint64_t>(static_cast<std::uint64_t>(page), size - i * static_cast<std::uint64_t>(page));
    return true;
}

} // namespace

Residency FolderResidency(const std::string& folder)
{
    Residency r;
    r.known = true;
    std::error_code ec;
    // With `ec`, a folder that cannot be listed yields an empty loop instead of throwing; the
    // check after the loop reports it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec))
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            r.known = false;
            continue;
        }
        const std::uint64_t size = entry.file_size(ec);
        std::uint64_t resident = 0;
        if (ec || !ResidentBytes(fd, size, resident))
            r.known = false;
        ::close(fd);
        // Sizes are added even when residency failed, so `bytes` covers every file seen.
        r.bytes += size;
        r.resident += resident;
        ++r.files;
    }
    if (ec)
        r.known = false;
    return r;
}

bool DropFromPageCache(const std::string& folder, std::string& error)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec))
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + entry.path().string() + ": " + std::strerror(errno);
            return false;
        }
        ::fdatasync(fd);
        // Offset 0 with length 0 covers the whole file. posix_fadvise returns its error number
        // rather than setting errno, hence strerror(err).
        const int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        if (err != 0) {
            error = "posix_fadvise on " + entry.path().string() + ": " + std::strerror(err);
            return false;
        }
    }
    if (ec) {
        error = "cannot list " + folder + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace orv::bench
