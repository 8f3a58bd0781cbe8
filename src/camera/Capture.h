// Recording capture: follows the recording the game writes in camera mode and
// cuts what it appended since the last tick into numbered frames.
//
// A pure core: the caller passes the game folder, "now" and whether the server
// has accepted the camera, and sends the messages it gets back. It reads real
// files and nothing else; no sockets, timers or clock. Broadcast tokens come
// from a source the caller may replace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QString>

#include "Msg.h"

namespace orv::camera {

// One frame: the bytes exactly as read from the recording, where they start in
// it, and the marker line of the tick that cut them.
struct TFrame {
    proto::Bytes Data;
    std::int32_t Offset = 0;
    proto::Bytes Marker;
};

class Capture {
public:
    // A recording is live while it was written less than this long ago, or when
    // its time lies ahead of the clock.
    static constexpr qint64 kLiveMs = 10'000;
    // The most bytes of the recording one frame carries.
    static constexpr std::size_t kMaxFrameBytes = std::size_t{4} << 20;

    // Draws the random part of a broadcast token.
    using TokenSource = std::function<std::uint64_t()>;

    explicit Capture(QString gamePath);
    void setTokenSource(TokenSource source) { tokenSource_ = std::move(source); }

    // Steps 3 to 5 of the camera's tick: find the live recording, read the
    // marker line, cut frames when the camera is on. Returns the messages to
    // send, in order (206 before a frame when both are due).
    std::vector<proto::MsgStream> TRecTimer(const QDateTime& now, bool cameraOn);

    // Makes `name` in the recordings folder the current recording: frames
    // dropped, numbering from 1, reading from offset 0.
    void OpenRecording(const QString& name);
    void ClearFrames();

    // Frame n as message 200, compressed anew; nothing for a number outside
    // 1..gFrameCount (a frame of a replaced recording, or never cut). Frame 1
    // carries the broadcast token.
    std::optional<proto::MsgStream> SendFrame(std::int32_t n) const;
    static proto::MsgStream SendBroadcastDone();

    const std::vector<TFrame>& frames() const { return gFrames; }
    std::int32_t frameCount() const { return gFrameCount; }
    // Every frame cut since the start, whatever recording it belonged to: the
    // frames a tick cut are the last ones of frames().
    std::uint64_t framesCut() const { return framesCut_; }
    const QString& recName() const { return gRecName; }
    bool recOpen() const { return gRecOpen; }
    bool streaming() const { return gStreaming; }
    // Names the recording being streamed, so that a relay that still holds it
    // takes a reconnecting camera as the same broadcast: 16 hex digits, drawn
    // when frame 1 of a recording is cut and kept while that recording lasts.
    // Empty while no frame of the current recording has been cut.
    const std::string& broadcastToken() const { return token_; }

private:
    bool FindLiveRecording(const QDateTime& now);
    proto::Bytes ReadMarker() const;
    void CutFrame(bool live, const proto::Bytes& marker, std::vector<proto::MsgStream>& out);

    QString gPath;
    std::vector<TFrame> gFrames;
    std::int32_t gFrameCount = 0;
    QString gRecName;
    QFile gRecFile;
    bool gRecOpen = false;
    qint64 gRecPosition = 0; // where the next frame starts
    QString gMarker;         // the marker file, bound when a recording is made current
    bool gStreaming = false;
    std::uint64_t framesCut_ = 0;
    std::string token_;
    TokenSource tokenSource_;
};

} // namespace orv::camera
