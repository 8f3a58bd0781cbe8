// The viewer's side of the conversation with a relay server, and the playback
// and marker files it writes. No sockets and no clock: the connection adapter
// feeds it events and messages with the time, and carries out what it asks.
#pragma once

#include <QFile>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CatchUp.h"
#include "FrameRate.h"
#include "GapTracker.h"
#include "Msg.h"

namespace orv::viewer {

using Clock = std::chrono::steady_clock;

// How a connection that was open ended.
enum class LinkEnd {
    Closed, // the peer closed it, it stalled, or we did
    Silent, // the silence rule: nothing arrived for its timeout
};

// What the session needs of the connection.
class ViewerTransport {
public:
    virtual ~ViewerTransport() = default;
    virtual bool isConnected() const = 0;
    virtual void connectTo(const std::string& host, std::uint16_t port) = 0; // cancels an attempt under way
    virtual void disconnectFromServer() = 0;
    virtual void send(proto::Bytes wire) = 0;
    // Follows a broadcast over HTTP fragments (an http:// address) instead.
    virtual void followUrl(const std::string& /*url*/) {}
    // The session wants its Tick() once `delay` has passed (a reconnect is due).
    virtual void wakeAfter(std::chrono::milliseconds /*delay*/) {}
    // The open connection ends as LinkEnd::Silent when nothing arrives for
    // `ms`; 0 turns that off. Every new connection starts with it off.
    virtual void setSilenceTimeout(int /*ms*/) {}
};

// What the session shows and starts. Every method has a default that does
// nothing, so a headless recorder overrides only what it prints.
class ViewerView {
public:
    virtual ~ViewerView() = default;
    virtual void statusChanged(const std::string& /*text*/) {}
    // The lamp (lime when connected, green otherwise) and the button caption.
    virtual void connectionShown(bool /*connected*/) {}
    // Waiting to reconnect: the lamp is dark, the button stops the waiting.
    // connectionShown() ends it.
    virtual void reconnectShown() {}
    virtual void userCountChanged(const std::string& /*text*/) {}
    virtual void rateChanged(const FrameRate& /*rate*/) {}
    // A frame was taken into the table (and written when a playback file is open).
    virtual void frameReceived(std::int32_t /*number*/, std::int32_t /*offset*/, std::size_t /*bytes*/) {}
    // The information box "You must update your Orvanta application."
    virtual void updateRequired() {}
    // 303: write the viewer script with the delay and start the game. Once a
    // broadcast: a resumed one does not start it again.
    virtual void startGame() {}
    // The relay streams frames the viewer does not have yet (joining late,
    // resuming, or fallen behind); reported at each text and frame.
    virtual void catchUpProgress(const CatchUpProgress& /*progress*/) {}
    // Live again, or the catch-up stopped.
    virtual void catchUpEnded() {}
    // The playback file could not be written (the status line says so too).
    // `gaveUp`: it failed so often that the session disconnected.
    virtual void playbackFailed(const std::string& /*text*/, bool /*gaveUp*/) {}
};

inline constexpr const char* kConnectCaption = "Connect     ";
inline constexpr const char* kDisconnectCaption = "Disconnect  ";
inline constexpr const char* kUpdateMessage = "You must update your Orvanta application.";
// A past match was asked for and the relay began another broadcast: it does not know key 17.
inline constexpr const char* kNoReplayText = "This server does not replay past matches.";

// The most a frame's 32-bit offset can address: no frame of a real broadcast
// makes the playback file larger (a match recording is tens of MiB). A user
// may set a lower limit; a higher one means this.
inline constexpr std::int64_t kDefaultPlaybackLimit = std::int64_t{2} << 30;
// Failed writes in a row before the session gives up on the playback file.
inline constexpr int kMaxWriteFailures = 30;
// A link lost by itself is tried again after 1 s, doubling up to 30 s, each
// wait varied by up to a fifth so that viewers dropped together do not return together.
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{1000};
inline constexpr std::chrono::milliseconds kMaxReconnectDelay{30000};
inline constexpr double kReconnectJitter = 0.2;
// During a broadcast, a relay that sends keep-alives and then nothing for this long is taken for gone.
inline constexpr int kDefaultSilenceMs = 15000;

class ViewerSession {
public:
    struct TFrame {
        bool Received = false;
        std::int32_t Offset = 0;
        std::string Marker;
    };

    // The playback and marker files, resolved under the game folder when a
    // broadcast is prepared (the folders may appear while the viewer runs).
    struct Files {
        QString playback;
        QString marker;
    };
    using FileResolver = std::function<Files()>;

    ViewerSession(ViewerTransport& transport, ViewerView& view, FileResolver files, std::int32_t build);
    ~ViewerSession();

    // The address box: its text and most-recent list.
    std::string addressText;
    std::vector<std::string> recentAddresses;

    // Connects to `addressText`, or disconnects when connected or waiting to
    // reconnect. A link of a past match ("ovt://host:port/match/<id>") watches
    // that match from its start; any other text, the live broadcast.
    void ConnectServer();
    // The user's Disconnect: ends the connection, an attempt, or the waiting
    // to reconnect. No reconnect follows.
    void Disconnect();

    // Events of the connection.
    void cTCPConnected(bool ok, Clock::time_point now);
    void cTCPDisconnected(Clock::time_point now, LinkEnd how = LinkEnd::Closed);
    // One message that passed its check (checksum pair included).
    void ProcessMessage(proto::Bytes message, Clock::time_point now);
    // Asks again for frames still missing after the quiet interval, and
    // reconnects when that is due.
    void Tick(Clock::time_point now);

    // Draws from [0, 1) for the reconnect jitter; a seeded generator when not set.
    void setRandom(std::function<double()> random) { random_ = std::move(random); }
    // How long the relay may be silent during a broadcast once it sent keep-alives.
    void setSilenceTimeout(int ms) { silenceMs_ = ms; }

    // The frames written, by number.
    const std::map<std::int32_t, TFrame>& frames() const { return gFrames; }
    // Frames below the highest one seen that are not written yet.
    std::size_t missingFrames() const { return gaps_.missing(); }
    // Bytes the playback file may reach; outside 1..kDefaultPlaybackLimit, that limit.
    void setPlaybackLimit(std::int64_t bytes)
    {
        playbackLimit_ = bytes > 0 && bytes < kDefaultPlaybackLimit ? bytes : kDefaultPlaybackLimit;
    }
    std::int64_t playbackLimit() const { return playbackLimit_; }
    bool accepted() const { return gAccepted; }
    bool connecting() const { return gConnecting; }
    bool playbackOpen() const { return gPlayback != nullptr; }
    // Connected, or bound to reconnect (waiting or trying): Connect then means Disconnect.
    bool linked() const;
    bool reconnectPending() const { return reconnectAt_.has_value(); }
    std::optional<Clock::time_point> reconnectDue() const { return reconnectAt_; }
    // The relay's id of the broadcast in the playback file (from its 302), and
    // the frames held from 1 without a gap.
    const std::string& broadcastId() const { return broadcastId_; }
    std::int32_t held() const { return held_; }
    bool gameStarted() const { return gameStarted_; }
    // The past match the link asks for; empty for the live broadcast.
    const std::string& watching() const;
    // Closes the playback file, as closing the window does.
    void ClosePlayback();

private:
    struct Target {
        std::string host;
        std::uint16_t port = 0;
        std::string match; // a past match's id, sent in every hello on this link
        bool operator==(const Target&) const = default;
    };

    void SetStatus(const std::string& text);
    void CheckVersion(proto::MsgStream& msg);
    void ReceiveFrame(proto::MsgStream& msg, std::size_t messageBytes, Clock::time_point now);
    void ShowUserCount(proto::MsgStream& msg);
    void PreparePlayback(proto::MsgStream& msg, Clock::time_point now);
    void StartGame();
    void ShowServerStatus(proto::MsgStream& msg, Clock::time_point now);
    // Ends the link on the session's own account: no reconnect follows.
    void DropLink();
    void ScheduleReconnect(Clock::time_point now, const std::string& why);
    void StopReconnecting();
    void SetBroadcastOn(bool on);
    void UpdateSilenceRule();
    void ReportCatchUp(Clock::time_point now);
    void EndCatchUp();
    void SendHello();
    void RequestFrame(std::int32_t n);
    void RequestMissingFrames(Clock::time_point now);
    void WriteFailed(std::int32_t n, Clock::time_point now, const std::string& error);
    // Empty when the bytes are in the file, else what went wrong.
    std::optional<std::string> WritePlayback(std::int32_t offset, const proto::Bytes& data);
    void WriteMarker(const std::string& marker);

    ViewerTransport& transport_;
    ViewerView& view_;
    FileResolver files_;
    std::int32_t gBuild;

    std::map<std::int32_t, TFrame> gFrames;
    proto::GapTracker gaps_;
    std::unique_ptr<QFile> gPlayback;
    bool gPrepared = false;       // a 302 opened (or tried to open) the playback file
    int writeFailures_ = 0;       // in a row
    bool doneHeld_ = false;       // "Broadcast done." waits for the missing frames
    bool limitNoted_ = false;
    std::int64_t playbackLimit_ = kDefaultPlaybackLimit;
    QString gMarker;
    bool gConnecting = false;
    bool gAccepted = false;
    std::optional<Clock::time_point> gLastFrameTime;

    // Reconnecting: the address of the link, and whether losing it reconnects
    // (from an accepted hello until the user or the session ends it).
    std::optional<Target> target_;
    bool keepLink_ = false;
    std::optional<Clock::time_point> reconnectAt_;
    std::chrono::milliseconds backoff_ = kFirstReconnectDelay;
    std::function<double()> random_;

    // The broadcast held: the relay's id, where it came from, the frames 1..held_ in the file.
    std::string broadcastId_;
    std::optional<Target> broadcastFrom_;
    std::int32_t held_ = 0;
    bool gameStarted_ = false;

    // The silence rule: on once this connection brought a keep-alive, while a broadcast is on.
    int silenceMs_ = kDefaultSilenceMs;
    bool keepAliveSeen_ = false;
    bool broadcastOn_ = false;
    bool silenceOn_ = false;

    CatchUpMeter catchUp_;
};

} // namespace orv::viewer
