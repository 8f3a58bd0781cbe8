// Follows a relay's broadcast over HTTP fragments, directly from the relay or
// through any HTTP cache. broadcast.json (polled about once a second) tells a
// new broadcast, its frames so far and its end; one blocking request for the
// next frame (highest + 1) is always outstanding, so a frame comes as soon as
// the relay has it; frames already known are fetched beside it (complete,
// aligned runs for a late start, so that every follower asks for the same
// cacheable addresses). Frames are checked and handed on as they arrive, in
// whatever order that is: a frame that fails is asked again with backoff and
// never holds back the others.
//
// Nothing an upstream sends can exhaust the follower: every body is taken as
// it comes and refused as soon as it passes its cap (chunked or not); the
// fragment bytes of all requests together stay within kBudget; a piece of
// kPiece is parsed per turn of the event loop, so the loop goes on answering
// whatever a body holds.
//
// No Qt: everything runs on the io_context's thread, the events are callbacks
// on it. An event may stop() the follower, not destroy it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Msg.h"

namespace orv {

namespace net {
class HttpGet;
}

class FragmentFollower {
public:
    static constexpr int kPollMs = 1000;
    static constexpr int kMaxFetches = 6;                  // known frames at once, besides the next-frame request
    static constexpr std::int32_t kRun = 64;               // frames in one run; runs start at 1, 65, 129 ...
    static constexpr std::int64_t kMaxStateBytes = 64 << 10;
    static constexpr std::int64_t kMaxFrameBody = std::int64_t{6} << 20; // one frame (a camera's holds 4 MiB of data at most)
    static constexpr std::int64_t kMaxRunBody = std::int64_t{9} << 20;   // a run (the relay sends 8 MiB at most); past it one by one
    static constexpr std::int64_t kBudget = std::int64_t{64} << 20;       // fragment bytes buffered or in flight, all together
    static constexpr std::int64_t kPiece = 64 << 10;                      // read and parsed at a time
    static constexpr int kTimeoutMs = 10000;                              // no byte for so long: the request failed
    // A request has no deadline of its own: a large frame over a slow link may
    // take minutes. But a peer that sends a byte now and then, under every cap,
    // would hold the request for ever; so once its first byte is this old, a
    // request must have averaged the rate below, a small part of what a 56K
    // modem gives each of the follower's requests at once.
    static constexpr int kTrickleGraceMs = 30000;
    static constexpr std::int64_t kMinBytesPerSecond = 256;
    static constexpr int kRetryFirstMs = 250;                 // a failed frame: asked again after this,
    static constexpr int kRetryMaxMs = 8000;                  // doubling up to this

    // How requests are judged: the constants above, shorter in tests.
    struct Timing {
        int noByteMs = kTimeoutMs;
        int graceMs = kTrickleGraceMs;
        std::int64_t minBytesPerSecond = kMinBytesPerSecond;
    };

    struct Events {
        // The first answer to a state request.
        std::function<void()> reached;
        // A state request failed; `firstTime`: none has succeeded yet.
        std::function<void(const std::string& why, bool firstTime)> unreachable;
        // The upstream has no broadcast yet.
        std::function<void()> waiting;
        // A new broadcast, `highest` frames of it known at that moment (0 when its
        // first frame came before any state said so). Frames of it follow.
        std::function<void(const proto::Bytes& camera, std::int32_t highest)> broadcastBegun;
        // One checked frame message (checksum pair included), each number once, in any order.
        std::function<void(std::int32_t number, const proto::Bytes& message)> frame;
        // The upstream answered that it does not have this frame, below its highest:
        // a hole there. Said once; the frame is still asked for again.
        std::function<void(std::int32_t number)> missing;
        // The broadcast is over (done, or its camera was lost) and every frame
        // known has come or is a hole upstream.
        std::function<void(bool done)> ended;
    };

    // `base`: where broadcast.json and b/ are, e.g. http://cache:8080/ (http or https).
    FragmentFollower(boost::asio::io_context& context, std::string base);
    ~FragmentFollower();
    FragmentFollower(const FragmentFollower&) = delete;
    FragmentFollower& operator=(const FragmentFollower&) = delete;

    void setEvents(Events events) { events_ = std::move(events); }
    // For requests made from now on.
    void setTiming(Timing timing) { timing_ = timing; }

    // True for an http or https address.
    static bool IsFollowable(std::string_view address);

    void start();
    void stop();
    bool running() const { return running_; }
    const std::string& base() const { return base_; }
    // Frames of this broadcast handed on so far.
    std::int32_t delivered() const { return delivered_; }
    // Fragment bytes held or reserved for requests under way (at most kBudget).
    std::int64_t bytesInFlight() const;
    // Requests under way, broadcast.json included.
    int requests() const { return static_cast<int>(fetches_.size()); }

private:
    struct Fetch;
    enum class Failure { Network, NotFound, TooLarge, Junk };
    using FetchId = std::uint64_t;

    void poll();
    void onState(Fetch& f);
    void beginBroadcast(const std::string& id);
    void schedule();
    void request(std::int32_t from, std::int32_t to, bool next);
    std::unique_ptr<net::HttpGet> get(const std::string& path, FetchId id);
    void onReadable(FetchId id);
    void drain(FetchId id);
    bool takeFrames(Fetch& f);
    void conclude(FetchId id);
    void failed(Fetch& f, Failure why);
    void remove(FetchId id);
    void checkEnd();
    void tick();
    void onTick();
    void grow(std::int32_t highest);
    std::int64_t now() const;

    boost::asio::io_context& context_;
    std::string base_;
    Events events_;
    Timing timing_;
    boost::asio::steady_timer poll_;
    std::chrono::steady_clock::time_point clock_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0); // posted work checks it is still here
    bool running_ = false;
    bool reached_ = false;
    FetchId lastId_ = 0;
    std::unordered_map<FetchId, std::unique_ptr<Fetch>> fetches_;
    FetchId stateReply_ = 0;
    FetchId nextReply_ = 0;
    std::int64_t nextAfter_ = 0; // when the next-frame request may go again

    // The broadcast followed.
    std::string id_;
    bool begun_ = false;
    std::uint64_t generation_ = 0; // answers for an earlier broadcast are dropped
    proto::Bytes camera_;
    std::int32_t known_ = 0; // frames known to exist: 1..known_
    int end_ = 0;            // 0: going on, 1: done, 2: terminated
    bool endSent_ = false;
    std::int32_t delivered_ = 0;
    enum : std::uint8_t { kWanted = 0, kAsked = 1, kHave = 2, kHole = 4 };
    std::vector<std::uint8_t> frames_;   // per frame (n at n - 1): kWanted, kAsked or kHave, and kHole once said
    std::int32_t firstWanted_ = 1;       // every frame below it is here
    struct Retry {
        int attempts = 0;
        std::int64_t due = 0;
    };
    std::map<std::int32_t, Retry> retry_; // frames whose requests failed
    std::set<std::int32_t> singly_;       // runs whose frames are fetched one by one
};

} // namespace orv
