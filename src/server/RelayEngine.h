// The relay server's connection table and broadcast engine, as a pure state
// machine: connection and data events in; sends, closes, console lines and
// directory notices out through RelayOutput. No sockets, no clock, no Qt.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "Catalogue.h"
#include "LogThrottle.h"
#include "GapTracker.h"
#include "ConnectionIds.h"
#include "BroadcastStore.h"
#include "Msg.h"
#include "ReceiveBuffer.h"
#include "RelayMetrics.h"
#include "SendQueue.h"

namespace orv::server {

using net::SendQueue;
using net::SharedBytes;

// What a connection has said it is.
inline constexpr std::int32_t roleNone = 0;
inline constexpr std::int32_t roleViewer = 3;
inline constexpr std::int32_t roleCamera = 6;

// A viewer's place: the live traffic, or being caught up and passed by.
inline constexpr std::int32_t groupLive = 0;
inline constexpr std::int32_t groupCatchUp = 1;
// Watching a past match from the disk store: no live traffic at all.
inline constexpr std::int32_t groupReplay = 2;

using proto::kMaxFrameNumber;

class RelayOutput {
public:
    virtual ~RelayOutput() = default;

    // Queue the bytes (one encoded message, "EOL" included) for the connection.
    virtual void Send(ConnId id, const SharedBytes& bytes) = 0;
    // Close the connection; Closed(id) follows once it is gone. `why` is the
    // reason it counts under among the closes; none for a connection refused
    // (counted among the refusals already).
    virtual void Close(ConnId id, std::optional<CloseLabel> why) = 0;
    // Call Drained(id) from the event loop once the connection's queue is
    // below the low-water mark.
    virtual void WantDrain(ConnId id) = 0;
    // One console line, without the time stamp.
    virtual void Log(std::string_view text) = 0;
    // The state shown in the web directory changed (Delete: the server ends).
    virtual void DirectoryChanged(bool Delete) = 0;
    // Bytes queued for the connection that its peer has been slow to take
    // (0 for a queue that is only a burst just queued).
    virtual std::size_t Queued(ConnId) const { return 0; }
    // An edge was asked for a past broadcast it does not keep: fetch it from
    // upstream and hand it over with the UpstreamMatch calls.
    virtual void WantMatch(const std::string& /*id*/) {}
};

// A finished broadcast the relay keeps on disk, to be watched again.
struct PastMatch {
    std::string id;           // as a link names it: 1 to 64 of [A-Za-z0-9_-]
    std::string cameraName;
    std::int64_t startMs = 0; // wall clock, ms since the epoch
    std::int64_t endMs = 0;
    std::uint64_t bytes = 0;
    std::size_t frames = 0;
    bool done = false;        // ended by its camera, not cut off
};

// Finished broadcasts kept: megabytes and days, 0 meaning no limit.
struct Retention {
    std::uint64_t maxMB = 0;
    std::uint32_t maxDays = 0;
};

struct RelaySettings {
    std::int32_t MAXUSERS = 500;
    std::string PASSWORD;
    std::int32_t MAXPERADDRESS = 0; // connections one address may hold; 0: no limit
    // Tells this relay's broadcasts from another's, or from those before a
    // restart, where a camera gives no name of its own for them.
    std::string instance = "relay";
};

// Milliseconds on the caller's steady clock.
using Millis = std::int64_t;

// A connection that has not said what it is (a valid 204 or 300) by then is closed.
inline constexpr Millis kIdentifyMs = 10'000;
// Every viewer hears the user count at most this often; the joiner at once.
// A count to everyone costs a send per connection, so with many connections
// the interval grows (0.15 ms a connection): counts then take a tenth of the
// relay's time at most, and a crowd joining is not held up by them.
inline constexpr Millis kUsersIntervalMs = 250;
inline constexpr Millis UsersInterval(std::int32_t connections)
{
    return std::max<Millis>(kUsersIntervalMs, Millis{connections} * 3 / 20);
}
// A connection's queue may hold the larger of this and twice what the camera
// sent in the last few seconds; beyond it the peer is not keeping up. (Queued
// frames are shared with the store, so the cap is not memory per viewer; it
// ends peers that would hold old broadcasts for ever.) A burst keeps the cap
// raised for a while after it, so a peer that takes it in at a fair pace is not
// judged by the quiet that follows.
inline constexpr std::size_t kMinQueueCap = std::size_t{8} << 20;
inline constexpr Millis kQueueCapWindowMs = 8000;
inline constexpr Millis kQueueCapHoldMs = 30000;
// A live viewer with more than this queued is behind: instead of queuing more
// frames it is caught up in place, paced by what it takes, and is live again
// once it has everything. So a modem that falls behind a burst costs no
// memory and is never closed for being slow.
inline constexpr std::size_t kBehindBytes = std::size_t{256} << 10;
// Every connection hears something at least this often while a camera is on,
// so a peer that hears nothing for long knows its link is dead.
inline constexpr Millis kKeepAliveMs = 1000;
// After a restart, the camera of the unfinished broadcast held has this long
// to come back and go on with it; until then the broadcast is not over.
inline constexpr Millis kCameraReturnMs = 30'000;

struct TUser {
    bool Active = false;    // open and ready for sending
    bool Receiving = false; // incoming data is taken in
    proto::ReceiveBuffer Buffer;
    std::int32_t Role = roleNone;
    std::int32_t Group = groupLive;

    bool Open = false;           // between established and closed
    bool PasswordPassed = false; // a 204 on this connection passed the check
    std::string Address;
    Millis Since = 0;            // when it was established
    std::uint64_t Serial = 0;    // tells this connection from an earlier one with the same id
    std::int8_t Counted = -1;    // the RoleLabel it counts under among the connections; -1: none

    // A late joiner's catch-up, one step per drain of its queue.
    struct CatchUp {
        bool running = false;
        bool inPlace = false;    // a live viewer that fell behind: to the newest frame, no 303
        std::int32_t next = 0;   // k: the frame the next step sends
        std::int32_t total = 0;  // frames stored when it began
        std::int32_t m = 0;      // frames stored, counted again after each step
        std::uint64_t store = 0; // the store it is catching up on
        std::string match;       // or a past broadcast on disk, by id
        Millis began = 0;
    } Catching;
    // The store whose broadcast this viewer was prepared for, if any.
    std::optional<std::uint64_t> Holds;
    // Waiting for the broadcast held to go on: the frame its catch-up starts from.
    std::int32_t WaitsFrom = 1;
};

struct TFrame {
    bool Received = false;
    std::int32_t Offset = 0;
    proto::Bytes Marker;
    // The frame message as every viewer receives it (checksum pair and "EOL"
    // included), built once when the frame arrives; Data is the compressed
    // field inside it, exactly as the camera sent it.
    SharedBytes Message;
    std::string_view Data;
};

class RelayEngine {
public:
    RelayEngine(RelaySettings settings, RelayOutput& out);

    RelayEngine(const RelayEngine&) = delete;
    RelayEngine& operator=(const RelayEngine&) = delete;

    // Events from the listener. `now` moves forward with Tick, which also
    // runs what is due: identification deadlines, user counts, gap requests.
    void Tick(Millis now);
    // False for a connection to refuse (counted and told).
    bool ConnectionRequested(std::string_view address);
    void Established(ConnId c, std::string address);
    void DataIn(ConnId c, std::string_view bytes);
    void Closed(ConnId c);
    void Drained(ConnId c);
    // The server ends: the directory is told, the frames are released.
    // A broadcast on disk stays open, so its camera may go on after a restart.
    void Shutdown();

    // Broadcasts go to this store on disk (null: memory only). Its newest
    // broadcast becomes the one this relay holds, so a restart loses nothing
    // and the camera of an unfinished one may go on with it. `wallClock`
    // gives ms since the epoch for the times kept with a broadcast.
    void AttachStore(BroadcastStore* store, std::function<std::int64_t()> wallClock, Retention retention = {});
    // Frame n's message as stored, from memory or the disk store; null if absent.
    SharedBytes FrameMessage(std::int32_t n) const;
    // Finished broadcasts that can be watched by id, newest end first.
    std::vector<PastMatch> PastMatches(std::size_t most = SIZE_MAX) const;
    // A past broadcast's frame n, from the disk store; null if absent.
    SharedBytes MatchFrame(const std::string& id, std::int32_t n) const;
    std::optional<PastMatch> Match(const std::string& id) const;

    // What the relay counts; the server, its HTTP side and the program add
    // theirs to the same registry before the relay serves.
    RelayMetrics& metrics() { return metrics_; }
    const RelayMetrics& metrics() const { return metrics_; }
    metrics::Registry& registry() { return registry_; }
    const metrics::Registry& registry() const { return registry_; }
    // A console line of a kind that may come in floods (refusals, slow peers
    // closed): at most one of each kind in 10 s; the next tells how many were
    // held back, and Tick tells them once the time is up.
    void LogLimited(std::string_view kind, std::string text);

    // State, for the program and the tests.
    const RelaySettings& settings() const { return settings_; }
    std::int32_t users() const { return gUsers; }
    ConnId highestId() const { return gHighestId; }
    bool cameraPresent() const { return gCameraPresent; }
    bool broadcasting() const { return gBroadcasting; }
    const proto::Bytes& cameraName() const { return gCameraName; }
    ConnId cameraId() const { return gCameraId; }
    std::size_t storedFrames() const { return gFrames.size(); }
    const TFrame* frame(std::int32_t n) const;
    const TUser* user(ConnId c) const;
    // The most bytes a connection's queue may hold.
    // A frame sent on its own (a catch-up's, a replay's) always fits with
    // room to spare, however long ago the camera sent it: a late camera's
    // first frame holds its whole file so far.
    std::size_t queueCap() const { return std::max({kMinQueueCap, 2 * recentBytes_, heldCap_, 2 * largestSent_}); }

    // What the HTTP side serves. The store number changes whenever a store
    // with frames is emptied, so a new number is a new broadcast to the outside.
    enum class BroadcastEnd { None, Done, Terminated };
    std::uint64_t storeNumber() const { return storeNumber_; }
    // The name of the broadcast the store holds, as the viewers are told it.
    const std::string& broadcastId() const { return broadcastId_; }
    std::size_t framesReceived() const { return framesReceived_; }
    BroadcastEnd broadcastEnd() const { return end_; }

    // An edge relay: its frames come from another relay's broadcast, followed
    // over HTTP from `source`, and never from a camera, from the start on.
    void FollowUpstream(std::string_view source);
    // A new broadcast upstream, `name` its camera's: the store is emptied and
    // the viewers are told a broadcast starts, as a camera's frame 1 does.
    void UpstreamBroadcast(const proto::Bytes& name);
    // One checked frame message (checksum pair included) of that broadcast, in
    // any order; frame 1 starts the viewers' playback.
    void UpstreamFrame(proto::Bytes message);
    // The upstream broadcast ended: done, or its camera was lost.
    void UpstreamEnded(bool done);
    bool upstream() const { return upstream_; }
    // A past broadcast fetched from upstream for viewers that asked for it:
    // its description, then its frames (each the exact stored message), then
    // the end (complete: every frame came; else the viewers hear there is no
    // such match).
    void UpstreamMatchBegin(const PastMatch& match);
    void UpstreamMatchFrame(const std::string& id, std::int32_t n, SharedBytes message);
    void UpstreamMatchEnded(const std::string& id, bool complete);

private:
    void ProcessMessage(proto::Bytes message, ConnId c);
    void HandlePassword(proto::MsgStream& msg, ConnId c);
    void HandleCameraName(proto::MsgStream& msg, ConnId c);
    void HandleViewerHello(proto::MsgStream& msg, ConnId c);
    void HandleFrame(proto::MsgStream& msg, ConnId c);
    void HandleResend(proto::MsgStream& msg, ConnId c);
    void HandleDone(proto::MsgStream& msg, ConnId c);
    void StoreFrame(proto::MsgStream& msg, const std::string& source);
    void OpenBroadcast(const std::string& source, const std::string& token);
    const std::string& SourceAddress() const;

    void BeginCatchUp(ConnId c, std::int32_t from = 1);
    void FallBehind(ConnId c, std::int32_t n);
    void BackLive(ConnId c);
    void SendKeepAlives();
    void ResumeCamera();
    void EndCatchUp(ConnId c);
    void StopCatchUpEarly(ConnId c);
    void WatchMatch(ConnId c, const std::string& id, const proto::Bytes& holds, std::int32_t held);
    void ReplayStep(ConnId c);
    void LoadNewest();
    void StoreProblems();
    void EndStored(BroadcastStore::End how);
    void Prune();
    void CameraNotBack();
    std::int64_t WallNow() const { return wallClock_ ? wallClock_() : 0; }
    void RebuildPrepare();
    void SendEnded(ConnId c, bool done);

    void SendServerHello(ConnId c);
    void SendUsers();
    void BroadcastUsers();
    SharedBytes UsersMessage() const;
    void RequestMissingFrames();
    void ClearCamera();
    void CloseUnidentified();
    void ForgetOldFrameSizes();
    void SendFrameTo(std::int32_t n, ConnId c);
    void RelayFrame(std::int32_t n, const SharedBytes& message, std::int32_t group);
    void SendPrepare(ConnId c);
    void PrepareGroup(std::int32_t group);
    void SendStart(ConnId c);
    void StartGroup(std::int32_t group);
    void SendStatus(std::string_view text, ConnId c);
    void StatusToGroup(std::string_view text, std::int32_t group);
    void RequestFrame(std::int32_t n, ConnId c);
    void SendCameraOn(ConnId c);
    void ClearFrames();

    // Keeps the gauges by role, the user count and the camera's state as they are.
    void Recount(TUser& u);
    void Publish();
    struct Publisher {
        RelayEngine& e;
        ~Publisher() { e.Publish(); }
    };
    void CatchUpBegins(TUser& u);
    void CatchUpEnds(TUser& u);
    void Refuse(RefusalLabel why, std::string text);

    void SendToAny(ConnId c, const SharedBytes& bytes);
    void SendToViewer(ConnId c, const SharedBytes& bytes);
    void SendToGroup(std::int32_t group, const SharedBytes& bytes);
    void CloseConnection(ConnId c, std::optional<CloseLabel> why);
    bool IsKnown(ConnId c) const { return c >= 1 && c <= gHighestId; }
    const std::string& AddressOf(ConnId c) const { return gUserList[static_cast<std::size_t>(c)].Address; }
    TUser& User(ConnId c) { return gUserList[static_cast<std::size_t>(c)]; }

    RelaySettings settings_;
    RelayOutput& out_;
    metrics::Registry registry_;
    RelayMetrics metrics_{registry_};
    metrics::LogThrottle throttle_;
    std::unordered_map<std::string, std::string> lastLimited_; // by kind: the line last held back

    std::vector<TUser> gUserList; // indexed by connection id; entry 0 unused
    ConnId gHighestId = 0;
    std::int32_t gUsers = 0;

    std::vector<TFrame> gFrames; // frame n at index n - 1
    std::size_t framesReceived_ = 0;
    std::uint64_t storeNumber_ = 0; // counts the times the store was emptied
    bool gCameraPresent = false;
    bool gBroadcasting = false;
    proto::Bytes gCameraName;
    ConnId gCameraId = 0;
    BroadcastEnd end_ = BroadcastEnd::None;
    bool upstream_ = false;      // the frames come from UpstreamFrame, never from a camera
    std::string upstreamSource_; // shown where a camera's address would be

    Millis now_ = 0;
    proto::GapTracker gaps_;                  // the camera's frames still missing
    Millis usersSent_ = -kUsersIntervalMs;    // when every viewer last heard the count
    bool usersDue_ = false;                   // the count changed since
    std::uint64_t serials_ = 0;
    std::deque<std::pair<ConnId, std::uint64_t>> unidentified_; // in the order they came, so deadlines are in order
    std::unordered_map<std::string, std::int32_t> perAddress_;
    std::deque<std::pair<Millis, std::size_t>> recent_; // frames from the camera: when, how large
    std::size_t recentBytes_ = 0;
    std::size_t heldCap_ = 0; // the highest cap of a recent burst
    std::size_t largestSent_ = 0; // the largest frame sent to one viewer on its own
    Millis heldSince_ = 0;

    std::string broadcastId_;   // the store's broadcast, as the viewers know it
    Millis keepAliveDue_ = 0;
    Millis lastRelayed_ = 0;    // when a frame last went to the live viewers
    SharedBytes keepAlive_;

    BroadcastStore* store_ = nullptr;            // null: frames in memory only
    std::function<std::int64_t()> wallClock_;
    Retention retention_;
    std::int64_t endedAt_ = 0;               // wall clock: when the store's broadcast ended
    std::string storeCamera_;                // the camera name the store's broadcast began with
    Millis pruneDue_ = 0;
    bool awaitCamera_ = false;               // the held broadcast waits for its camera ...
    std::optional<Millis> cameraDue_;        // ... until then, counted from the first tick
    // Viewers waiting for a past broadcast an edge fetches, by its id.
    struct MatchWaiter {
        ConnId c = 0;
        std::uint64_t serial = 0;
        proto::Bytes holds;
        std::int32_t held = 0;
    };
    std::unordered_map<std::string, std::vector<MatchWaiter>> matchWaiters_;
    std::unordered_map<std::string, PastMatch> fetching_; // as upstream described them
    // The store's finished broadcasts, newest end first, as of its changes() then:
    // asked for at every directory notice, so not listed afresh each time.
    mutable std::vector<PastMatch> stored_;
    mutable std::optional<std::uint64_t> storedAsOf_;

    // Messages that never change, encoded once.
    SharedBytes hello_;
    SharedBytes cameraNameRequest_;
    SharedBytes cameraOn_;
    SharedBytes prepare_;
    SharedBytes start_;
};

// One message ready for the wire: checksum pair and "EOL" added.
SharedBytes EncodeShared(const proto::MsgStream& msg);

} // namespace orv::server
