// Where the relay keeps its broadcasts beyond memory, as the engine sees it.
// FrameStore is the one on disk; the engine works without one too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::server {

// A frame message shared by every reader, as the relay's send queues take it.
using StoredBytes = std::shared_ptr<const std::string>;

class BroadcastStore {
public:
    enum class End : std::uint8_t { None = 0, Done = 1, Terminated = 2 };

    struct BroadcastInfo {
        std::string id;
        std::string cameraName;
        std::int64_t startMs = 0; // wall clock, ms since the epoch
        End end = End::None;
        std::int64_t endMs = 0;
        std::uint64_t bytes = 0;  // the file's size
        std::size_t frames = 0;   // distinct frames stored
        std::filesystem::path file;
    };

    virtual ~BroadcastStore() = default;

    virtual bool usable() const = 0;
    virtual const std::string& error() const = 0;
    virtual const std::vector<std::string>& notes() const = 0;
    virtual std::vector<std::int32_t> missing(const std::string& id) const = 0;
    virtual std::vector<bool> present(const std::string& id) const = 0;

    virtual bool begin(const std::string& id, std::string_view cameraName, std::int64_t startMs) = 0;
    virtual bool append(const std::string& id, std::int32_t n, StoredBytes message) = 0;
    virtual bool end(const std::string& id, End how, std::int64_t whenMs) = 0;
    virtual void sync(std::int64_t nowMs) = 0;
    virtual std::vector<std::string> takeErrors() = 0;

    virtual StoredBytes read(const std::string& id, std::int32_t n) = 0;
    virtual std::optional<BroadcastInfo> info(const std::string& id) const = 0;
    virtual std::vector<BroadcastInfo> list() const = 0;
    virtual std::vector<BroadcastInfo> finished() const = 0;
    virtual std::vector<BroadcastInfo> prune(std::uint64_t maxMB, std::uint32_t maxDays, std::int64_t nowMs,
                                             const std::set<std::string>& keep = {}) = 0;
    virtual bool remove(const std::string& id) = 0;
    // Moves whenever a broadcast begins, ends or goes: what finished() lists.
    virtual std::uint64_t changes() const = 0;

    // What the store's files hold: cheap enough to ask every tick.
    struct Usage {
        std::uint64_t bytes = 0;
        std::size_t broadcasts = 0;
    };
    virtual Usage usage() const = 0;
};

} // namespace orv::server
