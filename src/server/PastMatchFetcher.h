// An edge's past matches: a viewer asked for one the edge does not keep, so it
// is read from upstream (the relay the edge follows, or the cache in front of
// it). archive.json describes it; its frames come in aligned, immutable runs
// (a/<id>/1-256, a/<id>/257-512 ...), so every edge behind one cache asks for
// the same addresses and the origin sends each once. Each frame is checked
// and handed on in order; a run the origin refuses as too large is fetched in
// smaller aligned runs, down to single frames.
//
// Bounded: one fetch per id, a few ids at once and a short queue behind them;
// every body is capped as it is read; a request fails when no byte came for a
// while, or when from its first byte on it trickles below a minimum rate.
//
// No Qt: everything runs on the io_context's thread. Events run from the
// fetcher's own handlers or from inside fetch(); the owner may call fetch() or
// stop(), or destroy the fetcher, inside any of them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "RelayEngine.h"

namespace orv::server {

class PastMatchFetcher {
public:
    static constexpr std::int32_t kRun = 256;  // frames in one run, as the relay serves at most
    static constexpr std::int32_t kShrink = 4; // a refused run is fetched in runs this much smaller
    static constexpr std::int64_t kMaxArchiveBody = std::int64_t{8} << 20;
    static constexpr std::int64_t kMaxFrameBody = std::int64_t{6} << 20; // one frame
    static constexpr std::int64_t kMaxRunBody = std::int64_t{9} << 20;   // a run (the relay sends 8 MiB at most)
    static constexpr std::size_t kPiece = 64 << 10;                      // read and parsed at a time
    static constexpr int kAtOnce = 2;                                    // ids fetched at the same time
    static constexpr int kMaxQueued = 64;                                // ids waiting their turn
    static constexpr int kAttempts = 3; // a request that fails on the way is made this often

    struct Timing {
        std::chrono::milliseconds noByte{10000};  // no byte for so long: the request failed
        std::chrono::milliseconds grace{30000};   // from its first byte on, a request must then
        std::int64_t minBytesPerSecond = 256;     // have averaged this
        std::chrono::milliseconds retry{1000};    // before a failed request goes again, doubling
    };

    struct Events {
        // The match as upstream describes it; its frames follow, 1 to match.frames, in order.
        std::function<void(const PastMatch& match)> begun;
        // One checked frame message, "EOL" included: the exact bytes upstream stored.
        std::function<void(const std::string& id, std::int32_t number, const SharedBytes& message)> frame;
        // Every frame came (complete), or the match is not there or could not be fetched.
        std::function<void(const std::string& id, bool complete)> ended;
        std::function<void(const std::string& line)> consoleLine;
    };

    // `base`: where archive.json and a/ are (the address the edge follows),
    // "http://host:port/path/"; its query and fragment are dropped.
    PastMatchFetcher(boost::asio::io_context& context, std::string base);
    ~PastMatchFetcher();
    PastMatchFetcher(const PastMatchFetcher&) = delete;
    PastMatchFetcher& operator=(const PastMatchFetcher&) = delete;

    void setEvents(Events events) { events_ = std::move(events); }
    void setTiming(Timing timing) { timing_ = timing; }

    // Fetches the match unless it is being fetched or waits its turn already.
    void fetch(const std::string& id);
    // Drops everything under way; nothing more is told of it.
    void stop();
    const std::string& base() const { return base_; }
    int active() const { return static_cast<int>(jobs_.size()); }

    // "http://h/p?q#f" as the directory of its path: "http://h/p/".
    static std::string BaseOf(std::string_view url);

private:
    struct Job;
    using Clock = std::chrono::steady_clock;

    void startNext();
    void request(Job& job);
    void onReadable(const std::string& id);
    bool takeFrames(Job& job);
    void concluded(Job& job);
    void onArchive(Job& job);
    void nextRun(Job& job);
    void retry(Job& job, const std::string& why);
    void fail(Job& job, const std::string& why);
    void finish(std::string id, bool complete); // `id` by value: the job holding it goes
    void startTick();
    void armTick(std::uint64_t round);
    void stopTick();
    void onTick();
    void say(const std::string& line);

    boost::asio::io_context& context_;
    std::string base_;
    Timing timing_;
    Events events_;
    boost::asio::steady_timer tick_;
    std::uint64_t tickRound_ = 0; // a tick of an earlier round is stale
    bool ticking_ = false;
    Clock::time_point epoch_ = Clock::now();
    std::uint64_t serials_ = 0; // tells a job from a later one of the same id
    std::map<std::string, std::unique_ptr<Job>> jobs_;
    std::deque<std::string> queue_;
    std::shared_ptr<char> life_ = std::make_shared<char>(); // gone with the fetcher: its handlers then return
};

// "2026-03-04T05:06:07Z" in ms since 1970, with optional fractions and a
// "+hh:mm" offset in place of Z; no zone is taken as UTC. Nothing else parses.
std::optional<std::int64_t> IsoTimeMs(std::string_view text);

} // namespace orv::server
