// The camera: one timer tick a second that keeps the connection to the relay
// server up and cuts frames from the recording, and the camera's side of the
// conversation with the server.
//
// What the user sees goes through CameraUi: the tray icon (or standard output
// and standard error when headless).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Capture.h"
#include "CameraConfig.h"
#include "ClientConnection.h"
#include "Msg.h"

namespace orv::camera {

// The tray hints and the texts of the camera's message boxes.
inline constexpr const char* kHintConnected = "Camera: Connected";
inline constexpr const char* kHintOn = "Camera: ON";
inline constexpr const char* kHintUnableToConnect = "Camera: Unable to connect";
inline constexpr const char* kTextUpdate = "You must update your Orvanta application.";
inline constexpr const char* kTextNoGameFolder = "You must run Orvanta and specify your Tribes directory.";
inline constexpr const char* kTextIniUnreadable = "Unable to access the OrvantaC.ini";

class CameraUi {
public:
    virtual ~CameraUi() = default;
    virtual void SetHint(const QString& hint) = 0;
    // On the air: the steady icon. Off: the two images alternate.
    virtual void ShowCameraState(bool on) = 0;
    // A message box. It must not wait for the user: ticks go on meanwhile.
    virtual void ShowMessage(const QString& text) = 0;
    // A frame was cut from the recording and handed to the connection.
    virtual void FrameCut(std::int32_t /*number*/, const TFrame& /*frame*/) {}
};

class Camera : public QObject {
    Q_OBJECT

public:
    // Room for every frame of a long recording to be asked for again at once
    // (frames carry at most 4 MiB).
    static constexpr std::size_t kQueueCap = std::size_t{256} << 20;

    using Clock = std::function<QDateTime()>;

    Camera(CameraConfig config, CameraUi& ui, QObject* parent = nullptr);
    ~Camera() override;

    // Start-up after the paths are known: icon animated, ini read, camera
    // script copied, and the timer started (its first tick a second later).
    void StartCamera();

    // One tick: the first-tick check, the connection step, then the capture.
    void TRecTimer();

    // "&Start Tribes in camera mode ...": the viewer's game copy, "+exec OrvantaC".
    void PMStartClick();

    // The end: the frames are freed. Nothing is sent.
    void FormClose();

    // For tests: the clock the capture runs on and the tick interval.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setTickInterval(int ms) { TRec.setInterval(ms); }

    const CameraConfig& config() const { return config_; }
    const Capture& capture() const { return capture_; }
    bool cameraOn() const { return gCameraOn; }
    ClientConnection& connection() { return cTCP; }

private:
    void cTCPConnected();
    void cTCPConnectFailed();
    void cTCPDisconnected();
    void ProcessMessage(const proto::Bytes& message);
    void CheckVersion(proto::MsgStream& msg);
    void SendPassword();
    void SendCameraName();
    void CameraAccepted();
    void ResendFrame(proto::MsgStream& msg);
    std::uint64_t FrameSerial(std::int32_t n) const;
    bool IsQueued(std::int32_t n) const;
    void NoteQueued(std::int32_t n, const std::shared_ptr<const proto::Bytes>& wire);

    static constexpr std::size_t kQueuedSweep = 1024;

    CameraConfig config_;
    CameraUi& ui_;
    ClientConnection cTCP;
    Capture capture_;
    QTimer TRec;
    Clock clock_;

    bool gConnecting = false;  // an attempt is under way
    bool gCameraOn = false;    // accepted by a server; never cleared
    bool gUpdateShown = false; // the update message is shown once a run
    bool gFirstTick = true;
    // The frames sent and maybe still in the connection's queue, by serial.
    std::unordered_map<std::uint64_t, std::weak_ptr<const proto::Bytes>> queued_;
};

} // namespace orv::camera
