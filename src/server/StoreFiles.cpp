/*
 * Gives the store its file primitives on int descriptors, one build over Windows handles and one
 * over POSIX calls. Reads and writes take an explicit offset and loop until the whole count is
 * done, the file ends or an error comes; failures leave errno set in POSIX terms on both builds.
 * On Windows the handle is wrapped in a C runtime descriptor, and the whole-file lock is made to
 * act per process by remembering which files this process locked until their descriptor is closed.
 */
#include "StoreFiles.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <tuple>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::server::storefile {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// Windows' error in errno's terms, for the store's messages and its checks.
void SetErrno(DWORD error)
{
    // Sharing and lock violations both become EAGAIN, the value the POSIX LockWhole also reports
    // for a lock held elsewhere; anything unlisted becomes EIO.
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: errno = EACCES; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EAGAIN; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    case ERROR_INVALID_HANDLE: errno = EBADF; break;
    default: errno = EIO; break;
    }
}

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// POSIX record locks belong to the process, Windows' to the handle. The
// store relies on the former (a second store in the same process is no
// second relay), so the locks this process took are remembered by file:
// the descriptor that took one, until it is closed.
using FileKey = std::tuple<DWORD, DWORD, DWORD>; // volume, index high, index low
std::mutex locksMutex;
std::map<FileKey, int> locksHeld;

// Volume serial and file index identify the file however it was opened, so two handles on one file
// give one key.
std::optional<FileKey> KeyOf(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return std::nullopt;
    return FileKey{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Splits the offset into its two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

} // namespace

int Open(const fs::path& file, Mode mode)
{
    const DWORD access = mode == Mode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD how = mode == Mode::CreateNew ? CREATE_NEW : mode == Mode::OpenOrCreate ? OPEN_ALWAYS : OPEN_EXISTING;
    // All three share modes are granted so other readers, writers, deletes and renames are not
    // refused; CREATE_NEW fails on an existing file, which SetErrno reports as EEXIST.
    const HANDLE h = ::CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrno(::GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (mode == Mode::Read ? _O_RDONLY : 0));
    // On failure the handle is closed here, since no descriptor owns it, and the negative result
    // is returned with EMFILE.
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

void Close(int fd)
{
    {
        const std::lock_guard<std::mutex> hold(locksMutex);
        // The entry is dropped first, so a later LockWhole on the same file locks afresh instead
        // of trusting a closed descriptor.
        std::erase_if(locksHeld, [fd](const auto& held) { return held.second == fd; });
    }
    ::_close(fd); // closes the handle too, and with it its lock
}

long ReadAt(int fd, char* buffer, std::size_t n, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED o = At(offset + done);
        DWORD got = 0;
        // Each call is capped at 1 GiB to fit a DWORD: a 3 GiB read takes three calls. A result
        // shorter than n means the file ended.
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        if (!::ReadFile(HandleOf(fd), buffer + done, ask, &got, &o)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF)
                break;
            SetErrno(error);
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<long>(done);
}

bool WriteAt(int fd, const char* buffer, std::size_t n, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED o = At(offset + done);
        DWORD put = 0;
        const DWORD give = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        if (!::WriteFile(HandleOf(fd), buffer + done, give, &put, &o)) {
            SetErrno(::GetLastError());
            return false;
        }
        // A write of nothing would loop forever, so it fails as EIO.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += put;
    }
    return true;
}

bool Truncate(int fd, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Sets the end of file, shortening or lengthening the file.
    if (::SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end))
        return true;
    SetErrno(::GetLastError());
    return false;
}

std::optional<std::uint64_t> Size(int fd)
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(HandleOf(fd), &size)) {
        SetErrno(::GetLastError());
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool SyncData(int fd)
{
    if (::FlushFileBuffers(HandleOf(fd)))
        return true;
    SetErrno(::GetLastError());
    return false;
}

void SyncFolder(const fs::path&)
{
    // NTFS journals a file's name with the file itself.
}

bool LockWhole(int fd)
{
    const auto key = KeyOf(HandleOf(fd));
    const std::lock_guard<std::mutex> hold(locksMutex);
    // Returns true when this process already holds the lock, as fcntl grants a process its own
    // lock again.
    if (key && locksHeld.count(*key))
        return true; // this process holds it already
    OVERLAPPED o = At(0);
    // Fails at once instead of waiting, like F_SETLK, over the widest range the call takes.
    if (!::LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &o)) {
        SetErrno(::GetLastError());
        return false;
    }
    // When the key cannot be read the lock is still taken, only not remembered.
    if (key)
        locksHeld[*key] = fd;
    return true;
}

#else

int Open(const fs::path& file, Mode mode)
{
    const int flags = mode == Mode::Read        ? O_RDONLY
                      : mode == Mode::ReadWrite ? O_RDWR
                      : mode == Mode::CreateNew ? O_RDWR | O_CREAT | O_EXCL
                                                : O_RDWR | O_CREAT;
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of child processes; 0644 applies only when the file
        // is created.
        fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void Close(int fd)
{
    ::close(fd);
}

long ReadAt(int fd, char* buffer, std::size_t n, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        // pread leaves the file offset alone, so calls on one descriptor share no position; EINTR
        // retries, and 0 ends the read early at end of file.
        const ssize_t r = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long>(done);
}

bool WriteAt(int fd, const char* buffer, std::size_t n, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool Truncate(int fd, std::uint64_t size)
{
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

std::optional<std::uint64_t> Size(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool SyncData(int fd)
{
    return ::fdatasync(fd) == 0;
}

void SyncFolder(const fs::path& folder)
{
    int dfd;
    do {
        // Syncing the folder makes a new or renamed entry durable; a folder that cannot be opened
        // is skipped without error.
        dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dfd < 0 && errno == EINTR);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool LockWhole(int fd)
{
    // Zeroed start and length cover the whole file, including bytes written past its present end.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) == 0)
        return true;
    if (errno == EACCES)
        errno = EAGAIN; // held by another process, as some systems say it
    return false;
}

#endif

} // namespace orv::server::storefile
