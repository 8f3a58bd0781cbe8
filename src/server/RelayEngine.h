// The relay server's connection table and broadcast engine, as a pure state
// machine: connection and data events in; sends, closes, console lines and
// directory notices out through RelayOutput. No sockets, no clock, no Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Catalogue.h"
#include "ConnectionIds.h"
#include "Msg.h"
#include "ReceiveBuffer.h"
#include "SendQueue.h"

namespace orv::server {

// What a connection has said it is.
inline constexpr std::int32_t roleNone = 0;
inline constexpr std::int32_t roleViewer = 3;
inline constexpr std::int32_t roleCamera = 6;

// A viewer's place: the live traffic, or being caught up and passed by.
inline constexpr std::int32_t groupLive = 0;
inline constexpr std::int32_t groupCatchUp = 1;

using proto::kMaxFrameNumber;

class RelayOutput {
public:
    virtual ~RelayOutput() = default;

    // Queue the bytes (one encoded message, "EOL" included) for the connection.
    virtual void Send(ConnId id, const SharedBytes& bytes) = 0;
    // Close the connection; Closed(id) follows once it is gone.
    virtual void Close(ConnId id) = 0;
    // Call Drained(id) from the event loop once the connection's queue is
    // below the low-water mark.
    virtual void WantDrain(ConnId id) = 0;
    // One console line, without the time stamp.
    virtual void Log(std::string_view text) = 0;
    // The state shown in the web directory changed (Delete: the server ends).
    virtual void DirectoryChanged(bool Delete) = 0;
};

struct RelaySettings {
    std::int32_t MAXUSERS = 500;
    std::string PASSWORD;
};

struct TUser {
    bool Active = false;    // open and ready for sending
    bool Receiving = false; // incoming data is taken in
    proto::ReceiveBuffer Buffer;
    std::int32_t Role = roleNone;
    std::int32_t Group = groupLive;

    bool Open = false;           // between established and closed
    bool PasswordPassed = false; // a 204 on this connection passed the check
    std::string Address;

    // A late joiner's catch-up, one step per drain of its queue.
    struct CatchUp {
        bool running = false;
        std::int32_t next = 0;   // k: the frame the next step sends
        std::int32_t total = 0;  // frames stored when it began
        std::int32_t m = 0;      // frames stored, counted again after each step
        std::uint64_t store = 0; // the store it is catching up on
    } Catching;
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

    // Events from the listener.
    bool ConnectionRequested() const;
    void Established(ConnId c, std::string address);
    void DataIn(ConnId c, std::string_view bytes);
    void Closed(ConnId c);
    void Drained(ConnId c);
    // The server ends: the directory is told, the frames are released.
    void Shutdown();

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

private:
    void ProcessMessage(proto::Bytes message, ConnId c);
    void HandlePassword(proto::MsgStream& msg, ConnId c);
    void HandleCameraName(proto::MsgStream& msg, ConnId c);
    void HandleViewerHello(proto::MsgStream& msg, ConnId c);
    void HandleFrame(proto::MsgStream& msg, ConnId c);
    void HandleResend(proto::MsgStream& msg, ConnId c);
    void HandleDone(proto::MsgStream& msg, ConnId c);

    void BeginCatchUp(ConnId c);
    void EndCatchUp(ConnId c);
    void StopCatchUpEarly(ConnId c);

    void SendServerHello(ConnId c);
    void SendUsers();
    void SendFrameTo(std::int32_t n, ConnId c);
    void RelayFrame(std::int32_t n, std::int32_t group);
    void SendPrepare(ConnId c);
    void PrepareGroup(std::int32_t group);
    void SendStart(ConnId c);
    void StartGroup(std::int32_t group);
    void SendStatus(std::string_view text, ConnId c);
    void StatusToGroup(std::string_view text, std::int32_t group);
    void RequestFrame(std::int32_t n, ConnId c);
    void SendCameraOn(ConnId c);
    void ClearFrames();

    void SendToAny(ConnId c, const SharedBytes& bytes);
    void SendToViewer(ConnId c, const SharedBytes& bytes);
    void SendToGroup(std::int32_t group, const SharedBytes& bytes);
    void CloseConnection(ConnId c);
    bool IsKnown(ConnId c) const { return c >= 1 && c <= gHighestId; }
    const std::string& AddressOf(ConnId c) const { return gUserList[static_cast<std::size_t>(c)].Address; }
    TUser& User(ConnId c) { return gUserList[static_cast<std::size_t>(c)]; }

    RelaySettings settings_;
    RelayOutput& out_;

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
