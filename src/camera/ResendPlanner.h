// What the camera does with a relay's requests to send frames again, so that
// a flood of them costs bounded work: each frame waits at most once among the
// requests, a frame goes out at most once a second on a connection (a request
// that comes sooner waits for the second to pass), the compressed messages of
// recent frames are kept (within a byte budget) and sent again as they are,
// and compressing a frame anew is rationed per second.
//
// A frame the peer was already sent on this connection reaches it anyway (TCP
// loses nothing while the connection lasts); asking again means the copy is
// still on its way, or, rarely, that the peer dropped it. Such a repeat goes
// only when it would be through within a second at the pace the link has
// shown, queued bytes included, or when its last copy went a minute ago: on a
// slow link a large frame sent over and over would keep the new frames waiting
// behind it for seconds each time.
//
// A pure core: frames are known by their serial (counted across recordings),
// time is the caller's monotonic milliseconds, and the caller does the
// compressing and the sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "Msg.h"

namespace orv::camera {

class ResendPlanner {
public:
    using Wire = std::shared_ptr<const proto::Bytes>;

    struct Limits {
        std::size_t cacheBytes = std::size_t{32} << 20;         // compressed messages kept
        std::int64_t repeatMs = 1000;                           // the same frame at most once in this
        std::size_t compressPerSecond = std::size_t{8} << 20;   // raw bytes compressed anew per second
        std::int64_t repeatBudgetMs = 1000;                     // a repeat must be through within this
        std::int64_t slowRepeatMs = 60'000;                     // a repeat that is not goes after this
    };

    ResendPlanner() : ResendPlanner(Limits{}) {}
    explicit ResendPlanner(Limits limits) : limits_(limits) {}

    // A request for frame `serial`. False when it adds nothing: it waits already.
    bool request(std::uint64_t serial, std::int64_t nowMs);
    // The next request due, taken out; nothing when none is due.
    std::optional<std::uint64_t> next(std::int64_t nowMs);
    // Puts a request taken by next() back at the front (its answer must wait).
    void putBack(std::uint64_t serial);
    std::size_t waiting() const { return queued_.size(); }
    // When the earliest request that is not due yet will be; nothing when none waits so.
    std::optional<std::int64_t> nextDueAt() const;

    // The frame went out (as a new frame or an answer) at `nowMs`; `delivered`
    // when the peer counts it (sent after it accepted the camera on this connection).
    void answered(std::uint64_t serial, std::int64_t nowMs, bool delivered = true);

    // What the link has shown so far: all that the peer has taken of this
    // connection, and what has not left the host yet. Called every second or so.
    void linkSample(std::int64_t nowMs, std::uint64_t taken, std::size_t unsent);
    // Bytes a second the link carried while it had more to carry; nothing
    // until it has been seen busy.
    std::optional<std::uint64_t> linkRate() const { return rate_; }
    // Whether an answer of `wireBytes` for this frame may go now, with
    // `unsent` bytes ahead of it.
    bool mayRepeat(std::uint64_t serial, std::size_t wireBytes, std::size_t unsent, std::int64_t nowMs) const;

    // The compressed message of a frame, when kept; a hit counts as recent use.
    Wire cached(std::uint64_t serial);
    void remember(std::uint64_t serial, Wire wire);
    std::size_t cachedBytes() const { return cachedBytes_; }

    // Whether `rawBytes` more may be compressed in the current second; when
    // so, they are counted.
    bool mayCompress(std::size_t rawBytes, std::int64_t nowMs);
    // When compressing is allowed again.
    std::int64_t compressAgainAt() const { return windowStart_ + 1000; }

    // A new connection: its peer knows nothing of what the last one was sent.
    void newConnection();
    // Frames below `serial` belong to a replaced recording.
    void forgetBelow(std::uint64_t serial);

private:
    struct Entry {
        Wire wire;
        std::list<std::uint64_t>::iterator use;
    };

    void sweepAnswered(std::int64_t nowMs);

    Limits limits_;
    std::deque<std::uint64_t> queue_;                 // due, in the order asked
    std::multimap<std::int64_t, std::uint64_t> later_; // by the time they are due
    std::unordered_set<std::uint64_t> queued_;        // in either
    std::unordered_map<std::uint64_t, std::int64_t> answered_;
    std::unordered_map<std::uint64_t, std::int64_t> delivered_; // this connection's, by when last sent
    struct Sample {
        std::int64_t at = 0;
        std::uint64_t taken = 0;
        std::size_t unsent = 0;
    };
    std::optional<Sample> lastSample_;
    std::optional<std::uint64_t> rate_;
    std::int64_t lastSweep_ = 0;
    std::unordered_map<std::uint64_t, Entry> cache_;
    std::list<std::uint64_t> uses_; // least recently used first
    std::size_t cachedBytes_ = 0;
    std::int64_t windowStart_ = 0;
    std::size_t compressed_ = 0;
    bool windowOpen_ = false;
};

} // namespace orv::camera
