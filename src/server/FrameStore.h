// The relay's broadcasts on disk: one append-only file per broadcast in a data
// folder, a bounded cache of hot frames in memory. No Qt, no Boost, no clock:
// every time is passed in by the caller. POSIX file calls (Linux, the BSDs);
// not built for Windows yet.
//
// Durability: every append is written to its file at once, so the page cache
// holds it and a crash of the process loses nothing. Data reaches the device
// (fdatasync) only when the caller calls sync(now), at most once a second, and
// when a broadcast ends: a power cut loses at most about the last second.
// A program that runs under a file size limit ignores SIGXFSZ, so that the
// limit comes back as a write error (reported, as a full disk is) instead of
// ending the process.
//
// File layout, all integers little-endian. Each record is
//   magic "OVR1" | length u32 | crc u32 | body (length bytes)
// with the CRC-32 taken over the length and the body. The body's first byte is
// its type: the header (format, start, id, camera name) comes first, then
// frames (number i32, the encoded frame message as sent, "EOL" included) and at
// most one "ended" record (done or terminated, with the time). A frame stored
// again is appended again; the newest record is the one that is read.
//
// At open every file is scanned: a torn tail (a record cut short, or bad from
// some point to the end) is cut back to the last whole record; a bad record with
// good ones after it is skipped and its frame reported missing. The index holds
// 12 bytes per stored frame; frame bytes live only in the bounded cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BroadcastStore.h"

namespace orv::server {

class FrameStore final : public BroadcastStore {
public:
    struct Options {
        std::filesystem::path folder;
        std::size_t cacheBytes = std::size_t{256} << 20;
        // Of the cache, what frames just written may hold until read: the
        // newest few seconds, which followers and lagging viewers ask for.
        // Frames nobody reads leave, so a long match costs no memory.
        std::size_t recentBytes = std::size_t{4} << 20;
    };

    // Opens (creating) the folder and scans every broadcast file in it. What
    // the scan mended or skipped is in notes(), a console line each.
    explicit FrameStore(Options options);
    ~FrameStore() override;
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // False when the folder cannot be used at all; error() says why. The store
    // then keeps nothing and every write reports not persisting.
    bool usable() const override { return usable_; }
    const std::string& error() const override { return folderError_; }
    const std::vector<std::string>& notes() const override { return notes_; }
    // Frames of a broadcast whose records the scan found bad: ask again.
    std::vector<std::int32_t> missing(const std::string& id) const override;
    // Which frames of a broadcast are stored: element n - 1 for frame n.
    std::vector<bool> present(const std::string& id) const override;

    // Writing. Each returns whether the broadcast is being persisted. The first
    // failure of a broadcast is queued for takeErrors(); afterwards that
    // broadcast is not persisted (what is already on disk stays readable).
    // begin() resumes a broadcast of the same id that has not ended (found by
    // the scan after a restart); an ended one is not started again. end() also
    // closes a broadcast the scan found unfinished.
    bool begin(const std::string& id, std::string_view cameraName, std::int64_t startMs) override;
    bool append(const std::string& id, std::int32_t n, StoredBytes message) override;
    bool end(const std::string& id, End how, std::int64_t whenMs) override;
    bool persisting(const std::string& id) const;
    // Flushes written data to the device if a second has passed since the last
    // flush; `nowMs` is any clock that moves forward.
    void sync(std::int64_t nowMs) override;
    std::vector<std::string> takeErrors() override;

    // Reading: frame n's message, from the cache or the file; null if absent.
    StoredBytes read(const std::string& id, std::int32_t n) override;
    std::optional<BroadcastInfo> info(const std::string& id) const override;
    std::vector<BroadcastInfo> list() const override;     // every broadcast, oldest start first
    std::vector<BroadcastInfo> finished() const override; // the ended ones

    // Removes finished broadcasts, oldest end first: those ended more than
    // maxDays ago, then more until every file together fits in maxMB (live
    // ones count but stay). 0 means no budget. Returns what was removed.
    // Broadcasts in `keep` (being watched) stay whatever their age.
    std::vector<BroadcastInfo> prune(std::uint64_t maxMB, std::uint32_t maxDays, std::int64_t nowMs,
                                     const std::set<std::string>& keep = {}) override;
    bool remove(const std::string& id) override;
    std::uint64_t changes() const override { return changes_; }
    Usage usage() const override;

    std::size_t cachedBytes() const { return cacheUsed_; }
    std::size_t cacheLimit() const { return cacheLimit_; }

    // The file name a broadcast id starts from: the id itself when it is
    // 1 to 64 of [A-Za-z0-9_-], else a safe part of it and a hash.
    static std::string fileStem(std::string_view id);

private:
    struct Slot {
        std::uint64_t offset = 0; // of the record; 0: not stored
        std::uint32_t length = 0; // of the record's body
    };
    struct Broadcast {
        std::uint64_t serial = 0;
        BroadcastInfo info;
        std::vector<Slot> index; // frame n at n - 1
        std::uint64_t size = 0;  // end of the last whole record
        int fd = -1;
        bool writable = false;
        bool failed = false;
        bool dirty = false;
        std::vector<std::int32_t> missing;
    };
    struct CacheKey {
        std::uint64_t serial;
        std::int32_t n;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& k) const noexcept {
            return std::hash<std::uint64_t>{}(k.serial * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.n));
        }
    };
    struct CacheEntry {
        CacheKey key;
        StoredBytes bytes;
        bool written = false; // put by a write and not read since
    };

    void scan(const std::filesystem::path& file);
    bool resume(Broadcast& b);
    bool writeRecord(Broadcast& b, const std::string& record);
    void fail(Broadcast& b, const std::string& what, int err);
    Broadcast* find(const std::string& id);
    const Broadcast* find(const std::string& id) const;
    void cachePut(std::uint64_t serial, std::int32_t n, StoredBytes bytes, bool written = false);
    void cacheErase(std::list<CacheEntry>::iterator entry);
    StoredBytes cacheGet(std::uint64_t serial, std::int32_t n);
    void cacheDrop(std::uint64_t serial);
    void closeFile(Broadcast& b);
    bool removeBroadcast(const std::string& id);

    std::filesystem::path folder_;
    bool usable_ = false;
    int lockFd_ = -1; // holds the folder's lock while the store is open
    std::uint64_t changes_ = 0;
    std::string folderError_;
    std::vector<std::string> notes_;
    std::vector<std::string> errors_;
    std::map<std::string, Broadcast> broadcasts_;
    std::uint64_t nextSerial_ = 1;
    std::optional<std::int64_t> lastSync_;
    bool folderDirty_ = false;

    std::size_t cacheLimit_;
    std::size_t recentLimit_;
    std::size_t cacheUsed_ = 0;
    std::size_t writtenUsed_ = 0;
    std::deque<CacheKey> written_; // in the order written; entries read since are skipped
    std::list<CacheEntry> lru_; // most recent first
    std::unordered_map<CacheKey, std::list<CacheEntry>::iterator, CacheKeyHash> cacheIndex_;
};

} // namespace orv::server
