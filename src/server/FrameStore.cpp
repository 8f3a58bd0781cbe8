/*
 * Keeps each broadcast's frames on disk, one append-only file of checksummed records per broadcast
 * in a data folder, and indexes them in memory by frame number. The constructor takes a lock on
 * the folder and then scans the .ovs files. Each file's header record gives the id, start time and
 * camera name. Its frame records fill the index, and an ended record sets how and when the
 * broadcast ended. Torn tails are cut and bad records are skipped by searching for the next whole
 * record. begin creates a file (or resume reopens a scanned one), append and end write records at
 * the tracked size, and sync flushes at most once a second. read serves frames from an LRU cache
 * or by reading their record back. Frames just written have their own byte share of that cache,
 * and prune removes finished broadcasts by age or total size.
 */
#include "FrameStore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <zlib.h>

#include "Catalogue.h"
#include "StoreFiles.h"

namespace orv::server {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'O', 'V', 'R', '1'};
// A record head is the four magic bytes, then the body length and a CRC, each as four
// little-endian bytes.
constexpr std::size_t kHead = 12;                    // magic, length, crc
constexpr std::uint32_t kMaxBody = 64u << 20;        // far above any frame message
constexpr std::uint8_t kFormat = 1;
constexpr std::uint8_t kTypeHeader = 1;
constexpr std::uint8_t kTypeFrame = 2;
constexpr std::uint8_t kTypeEnded = 3;
// A frame body starts with its type byte and four-byte number; the message itself follows, and
// slots record the whole body length including these five bytes.
constexpr std::size_t kFrameBodyHead = 5;            // type, number
constexpr std::int64_t kSyncEveryMs = 1000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kExtension = ".ovs";

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads `bytes` bytes as little-endian, shifting in from the highest byte down: the bytes 0x34
// 0x12 give 0x1234.
std::uint64_t getLE(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The CRC covers the four length bytes as well as the body, so a corrupted length fails the check,
// not only a corrupted body; the magic is not covered.
std::uint32_t crcOf(const char* length4, const char* body, std::size_t n) {
    uLong c = crc32(0L, reinterpret_cast<const Bytef*>(length4), 4);
    c = crc32(c, reinterpret_cast<const Bytef*>(body), static_cast<uInt>(n));
    return static_cast<std::uint32_t>(c);
}

// A whole record around `body`.
std::string record(const std::string& body) {
    std::string r;
    r.reserve(kHead + body.size());
    r.append(kMagic, 4);
    put32(r, static_cast<std::uint32_t>(body.size()));
    // The CRC reads the length bytes just appended at offset 4, so it must be computed after put32
    // of the length and before the body is appended.
    put32(r, crcOf(r.data() + 4, body.data(), body.size()));
    r += body;
    return r;
}

using storefile::Mode;

long readAt(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    return storefile::ReadAt(fd, buf, n, offset);
}

bool writeAt(int fd, const char* buf, std::size_t n, std::uint64_t offset) {
    return storefile::WriteAt(fd, buf, n, offset);
}

// The body of the whole record at `offset`, if there is one.
std::optional<std::string> recordAt(int fd, std::uint64_t offset, std::uint64_t fileSize) {
    // Checks in order: the head fits in the file, the magic matches, the length is nonzero, at
    // most kMaxBody and fits before fileSize, the body reads whole, and the CRC matches. Any
    // failure is nullopt, with no reason given. The first check keeps the subtraction below from
    // wrapping.
    if (fileSize < offset + kHead)
        return std::nullopt;
    char head[kHead];
    if (readAt(fd, head, kHead, offset) != static_cast<long>(kHead) || std::memcmp(head, kMagic, 4) != 0)
        return std::nullopt;
    const auto length = static_cast<std::uint32_t>(getLE(head + 4, 4));
    if (length == 0 || length > kMaxBody || fileSize - offset - kHead < length)
        return std::nullopt;
    std::string body(length, '\0');
    if (readAt(fd, body.data(), length, offset + kHead) != static_cast<long>(length))
        return std::nullopt;
    if (crcOf(head + 4, body.data(), length) != static_cast<std::uint32_t>(getLE(head + 8, 4)))
        return std::nullopt;
    return body;
}

// The next offset after `from` where a whole record starts, if any.
std::optional<std::uint64_t> nextRecord(int fd, std::uint64_t from, std::uint64_t fileSize) {
    // Reads 1 MiB chunks with three extra bytes, so a magic that starts in the last three bytes of
    // one chunk is still seen whole. A chunk at 0 reads 1048579 bytes and tests offsets up to
    // 1048575, and the next chunk starts at 1048576. Each magic found must also pass recordAt, so
    // magic bytes inside a frame's data are not taken for a record.
    constexpr std::size_t kChunk = 1 << 20;
    std::string buf(kChunk + 3, '\0');
    for (std::uint64_t at = from; at + kHead <= fileSize; at += kChunk) {
        const long got = readAt(fd, buf.data(), std::min<std::uint64_t>(kChunk + 3, fileSize - at), at);
        // A short or failed read ends the search as if nothing whole followed.
        if (got < 4)
            return std::nullopt;
        for (long i = 0; i + 4 <= got; ++i) {
            if (std::memcmp(buf.data() + i, kMagic, 4) == 0 && recordAt(fd, at + i, fileSize))
                return at + static_cast<std::uint64_t>(i);
        }
    }
    return std::nullopt;
}

// An id as it may appear in a console line.
std::string printable(std::string_view id) {
    // At most 80 bytes, with control bytes and DEL shown as '?'; bytes above 0x7f pass through
    // unchanged.
    std::string out;
    for (char c : id.substr(0, 80))
        out.push_back(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f ? c : '?');
    if (id.size() > 80)
        out += "...";
    return "\"" + out + "\"";
}

bool safeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Names Windows keeps for its devices, whatever the extension: "CON.ovs" is
// the console there. Avoided everywhere, so that a folder moves between systems.
bool deviceName(std::string_view id) {
    // Uppercases ASCII letters only. COM and LPT match with exactly one digit after them, so
    // "COM1" is a device name and "COM12" is not.
    std::string upper;
    for (char c : id)
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
           upper[3] <= '9';
}

} // namespace

// Ids that proto::IsMatchId accepts and that are no device name are used as they are. Any other id
// becomes up to 32 of its safe characters, then '_' and 16 hex digits of its FNV-1a hash, so two
// such ids share a stem only when both their safe characters and their hashes agree. begin probes
// numbered names for any clash that remains.
std::string FrameStore::fileStem(std::string_view id) {
    if (proto::IsMatchId(id) && !deviceName(id))
        return std::string(id);
    std::string stem;
    for (char c : id) {
        if (stem.size() == 32)
            break;
        if (safeChar(c))
            stem.push_back(c);
    }
    std::uint64_t h = 0xcbf29ce484222325ull; // FNV-1a: names only; clashes are probed away
    for (char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    static constexpr char hex[] = "0123456789abcdef";
    stem.push_back('_');
    for (int i = 15; i >= 0; --i)
        stem.push_back(hex[(h >> (4 * i)) & 0xf]);
    return stem;
}

FrameStore::FrameStore(Options options)
    : folder_(std::move(options.folder)), cacheLimit_(options.cacheBytes), recentLimit_(options.recentBytes) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    std::vector<fs::path> files;
    if (!ec) {
        // The first error ends the listing and makes the whole folder unusable below; a file whose
        // type cannot be read is only left out.
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeEc;
            if (it->path().extension() == kExtension && it->is_regular_file(typeEc))
                files.push_back(it->path());
        }
    }
    if (ec) {
        folderError_ = "Store: cannot use the data folder " + folder_.string() + ": " + ec.message();
        return;
    }
    // Two relays writing one folder would take each other's broadcasts for
    // their own. A record lock is the process's: the kernel drops it when the
    // process dies, however it dies.
    // A folder we cannot write to takes no lock; its broadcasts stay readable.
    lockFd_ = storefile::Open(folder_ / ".lock", Mode::OpenOrCreate);
    // A lock file that cannot be opened skips the lock but leaves the folder usable, as its
    // comment says; only a refused lock stops here, with EAGAIN read as another relay.
    if (lockFd_ >= 0 && !storefile::LockWhole(lockFd_)) {
        const int err = errno;
        folderError_ = "Store: the data folder " + folder_.string() +
                       (err == EAGAIN ? std::string(" is in use by another relay")
                                                       : ": " + std::string(std::strerror(err)));
        return;
    }
    usable_ = true;
    // Sorted by path so that, when two files hold one id, the first name is kept and scan skips
    // the later one.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        scan(f);
}

// Dirty files are flushed before they are closed; a failed broadcast is not flushed, since its
// file no longer counts.
FrameStore::~FrameStore() {
    for (auto& [id, b] : broadcasts_) {
        if (b.dirty && !b.failed)
            storefile::SyncData(b.fd);
        closeFile(b);
    }
    if (lockFd_ >= 0)
        storefile::Close(lockFd_);
}

// Closing does not clear `failed`: a failed broadcast stays refused after its descriptor is gone.
void FrameStore::closeFile(Broadcast& b) {
    if (b.fd >= 0)
        storefile::Close(b.fd);
    b.fd = -1;
    b.writable = false;
}

void FrameStore::scan(const fs::path& file) {
    const std::string name = file.filename().string();
    bool canCut = true;
    // A file that only opens read-only is still indexed, but canCut stays false, so a torn tail is
    // then only ignored.
    int fd = storefile::Open(file, Mode::ReadWrite);
    if (fd < 0) {
        canCut = false;
        fd = storefile::Open(file, Mode::Read);
    }
    if (fd < 0) {
        notes_.push_back("Store: cannot read " + name + ": " + std::strerror(errno));
        return;
    }
    // A size that cannot be read counts as zero, so the header check below fails and the file is
    // set aside.
    const auto fileSize = storefile::Size(fd).value_or(0);

    // The header: without it the file is no broadcast. Set it aside, so that
    // it is neither misread nor in the way of a new file.
    Broadcast b;
    std::uint64_t offset = 0;
    {
        const auto body = recordAt(fd, 0, fileSize);
        // The header body is the type, the format, an eight-byte start time, a two-byte id length
        // and the id, then a two-byte name length and the name. 14 bytes is its size with both
        // empty, and the later checks keep each length inside the body.
        bool ok = body && body->size() >= 14 && (*body)[0] == static_cast<char>(kTypeHeader) &&
                  (*body)[1] == static_cast<char>(kFormat);
        if (ok) {
            const char* p = body->data();
            b.info.startMs = static_cast<std::int64_t>(getLE(p + 2, 8));
            const std::size_t idLen = getLE(p + 10, 2);
            ok = body->size() >= 14 + idLen;
            if (ok) {
                b.info.id.assign(p + 12, idLen);
                const std::size_t nameLen = getLE(p + 12 + idLen, 2);
                ok = body->size() >= 14 + idLen + nameLen;
                if (ok)
                    b.info.cameraName.assign(p + 14 + idLen, nameLen);
            }
        }
        if (!ok) {
            storefile::Close(fd);
            std::error_code ec;
            // The ".bad" suffix changes the extension, so later scans no longer list the file.
            fs::rename(file, fs::path(file) += ".bad", ec);
            notes_.push_back("Store: " + name + " has no readable header; " +
                             (ec ? "skipped" : "set aside as " + name + ".bad"));
            return;
        }
        offset = kHead + body->size();
    }
    // The header alone decides the id; a second file with an id already indexed is left untouched
    // on disk.
    if (broadcasts_.count(b.info.id)) {
        storefile::Close(fd);
        notes_.push_back("Store: " + name + " holds broadcast " + printable(b.info.id) +
                         " a second time; skipped");
        return;
    }

    std::vector<std::int32_t> guessed;
    std::uint64_t skipped = 0;
    while (offset < fileSize) {
        const auto body = recordAt(fd, offset, fileSize);
        if (!body) {
            // The search starts one byte on, so the bad record's own magic is not found again.
            const auto next = nextRecord(fd, offset + 1, fileSize);
            if (!next) {
                // Nothing whole follows: a torn tail.
                const std::uint64_t cut = fileSize - offset;
                // The file is cut back to the end of the last whole record; resume cuts to the
                // same size later if this fails.
                if (canCut && storefile::Truncate(fd, offset))
                    notes_.push_back("Store: " + name + ": cut " + std::to_string(cut) +
                                     " bytes of a torn last record");
                else
                    notes_.push_back("Store: " + name + ": " + std::to_string(cut) +
                                     " bytes of a torn last record ignored (cannot cut: " +
                                     std::strerror(errno) + ")");
                break;
            }
            // A bad record between good ones. If its length still fits the gap,
            // its number is worth reporting as missing too.
            char head[kHead + kFrameBodyHead];
            // A number is guessed only if the head reads, its stated length exactly fills the gap
            // up to the next whole record, and its type byte is a frame.
            if (readAt(fd, head, sizeof head, offset) == static_cast<long>(sizeof head) &&
                getLE(head + 4, 4) == *next - offset - kHead && head[kHead] == static_cast<char>(kTypeFrame))
                guessed.push_back(static_cast<std::int32_t>(getLE(head + kHead + 1, 4)));
            ++skipped;
            notes_.push_back("Store: " + name + ": skipped a bad record of " + std::to_string(*next - offset) +
                             " bytes at offset " + std::to_string(offset));
            offset = *next;
            continue;
        }
        const auto type = static_cast<std::uint8_t>((*body)[0]);
        if (type == kTypeFrame && body->size() >= kFrameBodyHead) {
            const auto n = static_cast<std::int32_t>(getLE(body->data() + 1, 4));
            // Frames numbered outside 1..kMaxFrameNumber are not indexed, but the offset still
            // moves past them.
            if (n >= 1 && n <= proto::kMaxFrameNumber) {
                if (b.index.size() < static_cast<std::size_t>(n))
                    b.index.resize(static_cast<std::size_t>(n));
                auto& slot = b.index[static_cast<std::size_t>(n) - 1];
                // A number stored twice points at its later record and is counted once.
                if (slot.offset == 0)
                    ++b.info.frames;
                slot = {offset, static_cast<std::uint32_t>(body->size())};
            }
        } else if (type == kTypeEnded && body->size() >= 10) {
            // Any "how" byte other than Terminated is read as Done.
            const auto how = static_cast<std::uint8_t>((*body)[1]);
            b.info.end = how == static_cast<std::uint8_t>(End::Terminated) ? End::Terminated : End::Done;
            b.info.endMs = static_cast<std::int64_t>(getLE(body->data() + 2, 8));
        }
        // Other types: written by a later version; skipped by their length.
        offset += kHead + body->size();
    }

    // Missing numbers are worked out only when a bad record was skipped. With index size 5, an
    // empty slot 3 and guesses 6, 7 and 9, the missing list is 3, 6, 7: 6 and then 7 each extend
    // the run by one, and 9 does not.
    if (skipped > 0) {
        for (std::size_t i = 0; i < b.index.size(); ++i)
            if (b.index[i].offset == 0)
                b.missing.push_back(static_cast<std::int32_t>(i + 1));
        // Gaps cover bad records below the highest good frame; a guessed number
        // counts only where it extends the run, as the last frames before an
        // "ended" record would (a hit in the number itself guesses wildly).
        std::sort(guessed.begin(), guessed.end());
        auto top = static_cast<std::int32_t>(b.index.size());
        for (auto n : guessed)
            if (n == top + 1 && n <= proto::kMaxFrameNumber)
                b.missing.push_back(top = n);
        if (!b.missing.empty()) {
            std::string list;
            for (std::size_t i = 0; i < b.missing.size() && i < 10; ++i)
                list += (i ? ", " : "") + std::to_string(b.missing[i]);
            if (b.missing.size() > 10)
                list += ", ...";
            notes_.push_back("Store: " + name + ": frames missing after bad records: " + list);
        }
    }

    // The serial keys the cache, so entries of one broadcast never answer for another, even one
    // later made under the same id.
    b.serial = nextSerial_++;
    // The size is the end of the last whole record, or the cut point; resume cuts the file back to
    // it before writing on.
    b.size = offset;
    b.info.bytes = offset;
    b.info.file = file;
    storefile::Close(fd); // reopened when read or resumed: a folder of old matches holds no descriptors
    broadcasts_.emplace(b.info.id, std::move(b));
}

FrameStore::Broadcast* FrameStore::find(const std::string& id) {
    auto it = broadcasts_.find(id);
    return it == broadcasts_.end() ? nullptr : &it->second;
}

const FrameStore::Broadcast* FrameStore::find(const std::string& id) const {
    auto it = broadcasts_.find(id);
    return it == broadcasts_.end() ? nullptr : &it->second;
}

// Only the first failure of a broadcast is reported; the broadcast stays in the map as failed.
void FrameStore::fail(Broadcast& b, const std::string& what, int err) {
    if (!b.failed)
        errors_.push_back("Store: " + what + " for broadcast " + printable(b.info.id) + ": " +
                          std::strerror(err) + "; it is no longer kept on disk");
    b.failed = true;
    b.writable = false;
}

bool FrameStore::begin(const std::string& id, std::string_view cameraName, std::int64_t startMs) {
    if (Broadcast* b = find(id)) {
        // A known id is resumed unless it failed; an ended one is refused and marked failed, so it
        // is never written again.
        if (b->failed)
            return false;
        if (b->info.end != End::None) {
            fail(*b, "a new start of an ended broadcast", EEXIST);
            return false;
        }
        return resume(*b);
    }

    Broadcast b;
    b.serial = nextSerial_++;
    b.info.id = id;
    b.info.cameraName = std::string(cameraName);
    b.info.startMs = startMs;
    // A refused broadcast is kept with no file, so a later begin returns false without a second
    // error, and info, list and usage skip it.
    auto refuse = [&](const std::string& what, int err) {
        fail(b, what, err);
        broadcasts_.emplace(id, std::move(b)); // no file: remembered only to report once
        return false;
    };
    if (!usable_)
        return refuse("no usable data folder", ENOENT);
    if (id.size() > 0xffff || cameraName.size() > 0xffff)
        return refuse("an id or name too long", ENAMETOOLONG);

    const std::string stem = fileStem(id);
    int fd = -1;
    fs::path file;
    // Tries stem.ovs, then stem.2.ovs up to stem.1000.ovs; any error other than EEXIST ends the
    // search, and errno then gives the reason passed to refuse.
    for (int k = 1; k <= 1000 && fd < 0; ++k) {
        file = folder_ / (stem + (k == 1 ? "" : "." + std::to_string(k)) + kExtension);
        fd = storefile::Open(file, Mode::CreateNew);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return refuse("cannot create a file in " + folder_.string(), errno);

    std::string body;
    body.push_back(static_cast<char>(kTypeHeader));
    body.push_back(static_cast<char>(kFormat));
    put64(body, static_cast<std::uint64_t>(startMs));
    put16(body, static_cast<std::uint16_t>(id.size()));
    body += id;
    put16(body, static_cast<std::uint16_t>(cameraName.size()));
    body += cameraName;
    const std::string header = record(body);
    // The header is written at offset 0 before the broadcast is entered, so no file is indexed
    // without one.
    if (!writeAt(fd, header.data(), header.size(), 0)) {
        const int err = errno;
        storefile::Close(fd);
        std::error_code ec;
        fs::remove(file, ec); // a file without its header would be set aside at the next scan
        return refuse("cannot write " + file.filename().string(), err);
    }
    b.fd = fd;
    b.writable = true;
    b.dirty = true;
    b.size = header.size();
    b.info.bytes = b.size;
    b.info.file = file;
    // The folder itself is flushed at the next sync so the new file's name reaches the device.
    folderDirty_ = true;
    broadcasts_.emplace(id, std::move(b));
    ++changes_;
    return true;
}

bool FrameStore::resume(Broadcast& b) {
    if (b.writable)
        return true;
    // A broadcast found by the scan: written on from the end of its last whole record.
    const int fd = storefile::Open(b.info.file, Mode::ReadWrite);
    if (fd < 0) {
        fail(b, "cannot reopen " + b.info.file.filename().string(), errno);
        return false;
    }
    // Cutting to the recorded size drops a torn tail that scan could not cut and anything after
    // the last whole record.
    if (!storefile::Truncate(fd, b.size)) {
        const int err = errno;
        storefile::Close(fd);
        fail(b, "cannot cut " + b.info.file.filename().string(), err);
        return false;
    }
    // Closes any descriptor that read() opened read-only before the read-write one replaces it.
    closeFile(b);
    b.fd = fd;
    b.writable = true;
    return true;
}

bool FrameStore::writeRecord(Broadcast& b, const std::string& rec) {
    // Each record is written at the tracked size, not the file's current end, so size and file
    // stay in step.
    if (writeAt(b.fd, rec.data(), rec.size(), b.size)) {
        b.size += rec.size();
        b.info.bytes = b.size;
        b.dirty = true;
        return true;
    }
    const int err = errno;
    // Leave no part of it for the next scan to find.
    const bool cut = storefile::Truncate(b.fd, b.size);
    fail(b, std::string("cannot write to ") + b.info.file.filename().string() + (cut ? "" : " (nor cut it back)"),
         err);
    return false;
}

bool FrameStore::append(const std::string& id, std::int32_t n, StoredBytes message) {
    Broadcast* b = find(id);
    if (!b || !b->writable || b->failed || !message)
        return false;
    // An out-of-range number or an oversized message is dropped without writing, yet reported as
    // success so the broadcast goes on; the limit keeps the body within kMaxBody, which recordAt
    // accepts.
    if (n < 1 || n > proto::kMaxFrameNumber || message->size() > kMaxBody - kFrameBodyHead)
        return true; // not a frame the relay keeps; the broadcast goes on
    std::string body;
    body.reserve(kFrameBodyHead + message->size());
    body.push_back(static_cast<char>(kTypeFrame));
    put32(body, static_cast<std::uint32_t>(n));
    body += *message;
    const std::uint64_t at = b->size;
    if (!writeRecord(*b, record(body)))
        return false;
    if (b->index.size() < static_cast<std::size_t>(n))
        b->index.resize(static_cast<std::size_t>(n));
    auto& slot = b->index[static_cast<std::size_t>(n) - 1];
    if (slot.offset == 0)
        ++b->info.frames;
    slot = {at, static_cast<std::uint32_t>(body.size())};
    // The frame enters the cache marked as written, counted against the recent share until someone
    // reads it.
    cachePut(b->serial, n, std::move(message), true);
    return true;
}

bool FrameStore::end(const std::string& id, End how, std::int64_t whenMs) {
    Broadcast* b = find(id);
    if (!b || b->info.end != End::None)
        return false;
    if (how == End::None)
        how = End::Done;
    // The end is set in memory before any write, so the broadcast reads as ended even when the
    // record cannot be stored.
    b->info.end = how;
    b->info.endMs = whenMs;
    ++changes_;
    // resume is needed for a broadcast found by the scan, which has no writable descriptor.
    if (b->failed || b->info.file.empty() || !resume(*b))
        return false;
    std::string body;
    body.push_back(static_cast<char>(kTypeEnded));
    body.push_back(static_cast<char>(how));
    put64(body, static_cast<std::uint64_t>(whenMs));
    if (!writeRecord(*b, record(body)))
        return false;
    // The ended record is flushed at once rather than at the next sync.
    if (!storefile::SyncData(b->fd)) {
        fail(*b, "cannot flush " + b->info.file.filename().string(), errno);
        return false;
    }
    b->dirty = false;
    b->writable = false; // the descriptor stays for reading
    return true;
}

bool FrameStore::persisting(const std::string& id) const {
    const Broadcast* b = find(id);
    return b && b->writable && !b->failed;
}

void FrameStore::sync(std::int64_t nowMs) {
    // The first call always flushes; later ones wait kSyncEveryMs since the last one.
    if (lastSync_ && nowMs - *lastSync_ < kSyncEveryMs)
        return;
    lastSync_ = nowMs;
    for (auto& [id, b] : broadcasts_) {
        if (!b.dirty || b.failed || b.fd < 0)
            continue;
        if (!storefile::SyncData(b.fd))
            fail(b, "cannot flush " + b.info.file.filename().string(), errno);
        b.dirty = false;
    }
    if (folderDirty_) {
        // New files' names reach the device with their folder.
        storefile::SyncFolder(folder_);
        folderDirty_ = false;
    }
}

std::vector<std::string> FrameStore::takeErrors() {
    return std::exchange(errors_, {});
}

std::vector<std::int32_t> FrameStore::missing(const std::string& id) const {
    const Broadcast* b = find(id);
    std::vector<std::int32_t> out;
    if (!b)
        return out;
    // Numbers that append has stored again since are left out; numbers beyond the index are still
    // listed.
    for (auto n : b->missing)
        if (static_cast<std::size_t>(n) > b->index.size() || b->index[static_cast<std::size_t>(n) - 1].offset == 0)
            out.push_back(n);
    return out;
}

StoredBytes FrameStore::read(const std::string& id, std::int32_t n) {
    Broadcast* b = find(id);
    if (!b || n < 1 || static_cast<std::size_t>(n) > b->index.size())
        return nullptr;
    auto& slot = b->index[static_cast<std::size_t>(n) - 1];
    if (slot.offset == 0)
        return nullptr;
    if (auto hit = cacheGet(b->serial, n))
        return hit;
    // The descriptor is opened read-only on first need and kept; if opening fails it stays -1 and
    // the next read tries again.
    if (b->fd < 0)
        b->fd = storefile::Open(b->info.file, Mode::Read);
    std::optional<std::string> body;
    if (b->fd >= 0)
        body = recordAt(b->fd, slot.offset, slot.offset + kHead + slot.length);
    if (!body || body->size() != slot.length || (*body)[0] != static_cast<char>(kTypeFrame) ||
        static_cast<std::int32_t>(getLE(body->data() + 1, 4)) != n) {
        // Changed under us: forget it, so the relay asks the camera again.
        errors_.push_back("Store: frame " + std::to_string(n) + " of broadcast " + printable(id) +
                          " could not be read back from " + b->info.file.filename().string());
        // Forgetting the slot lowers the frame count, adds the number to missing and bumps
        // changes_, so the frame reads as absent.
        slot = {};
        --b->info.frames;
        ++changes_;
        b->missing.push_back(n);
        return nullptr;
    }
    // The five-byte frame head is stripped so callers get the stored message alone.
    body->erase(0, kFrameBodyHead);
    auto bytes = std::make_shared<const std::string>(std::move(*body));
    cachePut(b->serial, n, bytes);
    return bytes;
}

std::optional<FrameStore::BroadcastInfo> FrameStore::info(const std::string& id) const {
    const Broadcast* b = find(id);
    // Broadcasts refused without a file are never reported.
    if (!b || b->info.file.empty())
        return std::nullopt;
    return b->info;
}

std::vector<bool> FrameStore::present(const std::string& id) const {
    std::vector<bool> out;
    if (const Broadcast* b = find(id)) {
        out.reserve(b->index.size());
        // Entry i says whether frame i + 1 is indexed.
        for (const Slot& slot : b->index)
            out.push_back(slot.offset != 0);
    }
    return out;
}

std::vector<FrameStore::BroadcastInfo> FrameStore::list() const {
    std::vector<BroadcastInfo> out;
    for (const auto& [id, b] : broadcasts_)
        if (!b.info.file.empty())
            out.push_back(b.info);
    // A stable sort by start time, so ties keep the order broadcasts_ iterates in.
    std::stable_sort(out.begin(), out.end(),
                     [](const BroadcastInfo& a, const BroadcastInfo& b) { return a.startMs < b.startMs; });
    return out;
}

FrameStore::Usage FrameStore::usage() const {
    Usage u;
    for (const auto& [id, b] : broadcasts_) {
        if (b.info.file.empty())
            continue;
        u.bytes += b.info.bytes;
        ++u.broadcasts;
    }
    return u;
}

std::vector<FrameStore::BroadcastInfo> FrameStore::finished() const {
    auto all = list();
    std::erase_if(all, [](const BroadcastInfo& i) { return i.end == End::None; });
    return all;
}

bool FrameStore::removeBroadcast(const std::string& id) {
    Broadcast* b = find(id);
    if (!b)
        return false;
    // If the file cannot be removed, the broadcast stays in the map, indexed as before.
    if (!b->info.file.empty()) {
        std::error_code ec;
        fs::remove(b->info.file, ec);
        if (ec) {
            errors_.push_back("Store: cannot remove " + b->info.file.filename().string() + ": " + ec.message());
            return false;
        }
        folderDirty_ = true;
    }
    closeFile(*b);
    // Its cache entries go too; its serial is not reused, since each new Broadcast takes the next
    // one.
    cacheDrop(b->serial);
    broadcasts_.erase(id);
    ++changes_;
    return true;
}

bool FrameStore::remove(const std::string& id) {
    return removeBroadcast(id);
}

std::vector<FrameStore::BroadcastInfo> FrameStore::prune(std::uint64_t maxMB, std::uint32_t maxDays,
                                                         std::int64_t nowMs, const std::set<std::string>& keep) {
    // The total counts every broadcast, live ones included, though only finished ones are
    // candidates.
    std::uint64_t total = 0;
    for (const auto& [id, b] : broadcasts_)
        total += b.info.bytes;
    auto candidates = finished();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const BroadcastInfo& a, const BroadcastInfo& b) { return a.endMs < b.endMs; });
    // Candidates go oldest end first. A limit of 0 turns that limit off. With maxMB 100, a total
    // of 120 MiB and an oldest finished broadcast of 30 MiB, that one goes and the total falls to
    // 90 MiB. Later ones then go only if too old or kept out of `keep` is not their case.
    const std::uint64_t budget = maxMB << 20;
    std::vector<BroadcastInfo> removed;
    for (const auto& c : candidates) {
        const bool tooOld = maxDays > 0 && c.endMs < nowMs - static_cast<std::int64_t>(maxDays) * kDayMs;
        const bool tooBig = maxMB > 0 && total > budget;
        if ((!tooOld && !tooBig) || keep.contains(c.id))
            continue;
        if (removeBroadcast(c.id)) {
            total -= c.bytes;
            removed.push_back(c);
        }
    }
    return removed;
}

void FrameStore::cacheErase(std::list<CacheEntry>::iterator entry) {
    // Both byte counts drop with the entry; the key is read before the list node is erased, since
    // erasing invalidates `entry`.
    cacheUsed_ -= entry->bytes->size();
    if (entry->written)
        writtenUsed_ -= entry->bytes->size();
    cacheIndex_.erase(entry->key);
    lru_.erase(entry);
}

void FrameStore::cachePut(std::uint64_t serial, std::int32_t n, StoredBytes bytes, bool written) {
    const CacheKey key{serial, n};
    if (auto it = cacheIndex_.find(key); it != cacheIndex_.end())
        cacheErase(it->second);
    if (!bytes || bytes->size() > cacheLimit_ || (written && bytes->size() > recentLimit_))
        return;
    cacheUsed_ += bytes->size();
    lru_.push_front({key, std::move(bytes), written});
    cacheIndex_[key] = lru_.begin();
    if (written) {
        writtenUsed_ += lru_.front().bytes->size();
        written_.push_back(key);
    }
    // The least recently used entries go from the back until the total fits its limit.
    while (cacheUsed_ > cacheLimit_)
        cacheErase(std::prev(lru_.end()));
    // Written frames nobody read go first once they pass their share; the
    // front of written_ may name entries read or gone since.
    while (!written_.empty()) {
        const auto it = cacheIndex_.find(written_.front());
        const bool stillWritten = it != cacheIndex_.end() && it->second->written;
        if (stillWritten && writtenUsed_ <= recentLimit_)
            break;
        written_.pop_front();
        if (stillWritten)
            cacheErase(it->second);
    }
}

// A hit moves the entry to the front; a read also clears its written mark, so it leaves the recent
// share and only LRU eviction removes it. written_ still names it and skips it when reached.
StoredBytes FrameStore::cacheGet(std::uint64_t serial, std::int32_t n) {
    auto it = cacheIndex_.find({serial, n});
    if (it == cacheIndex_.end())
        return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    CacheEntry& entry = *it->second;
    if (entry.written) {
        entry.written = false;
        writtenUsed_ -= entry.bytes->size();
    }
    return entry.bytes;
}

void FrameStore::cacheDrop(std::uint64_t serial) {
    for (auto it = lru_.begin(); it != lru_.end();) {
        // The next iterator is taken before erasing, since cacheErase invalidates `it`.
        const auto next = std::next(it);
        if (it->key.serial == serial)
            cacheErase(it);
        it = next;
    }
}

} // namespace orv::server
