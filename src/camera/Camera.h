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

#include <set>
#include <string>

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Capture.h"
#include "CameraConfig.h"
#include "ClientConnection.h"
#include "Msg.h"
#include "ResendPlanner.h"

namespace orv::camera {

// The tray hints and the texts of the camera's message boxes.
inline constexpr const char* kHintConnected = "Camera: Connected";
inline constexpr const char* kHintOn = "Camera: ON";
inline constexpr const char* kHintUnableToConnect = "Camera: Unable to connect";
inline constexpr const char* kHintSilent = "Camera: Nothing heard from the server for 15 seconds";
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
    // Something failed in a tick (said once per kind): standard error.
    virtual void ReportFailure(const QString& text);
};

class Camera : public QObject {
    Q_OBJECT

public:
    // Room for a long backlog of new frames (frames carry at most 4 MiB);
    // answers to resend requests wait in the camera, one at a time in the queue.
    static constexpr std::size_t kQueueCap = std::size_t{256} << 20;
    // A relay that sends keep-alives and then nothing for this long is taken
    // for a dead link (a modem line dropped without a word).
    static constexpr int kSilenceMs = 15000;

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
    void setResendLimits(ResendPlanner::Limits limits) { resends_ = ResendPlanner(limits); }
    void setSilenceMs(int ms) { silenceMs_ = ms; }

    // Frames compressed anew to answer a request (the rest came from the kept messages).
    std::uint64_t resendsCompressed() const { return resendsCompressed_; }
    std::uint64_t resendsSent() const { return resendsSent_; }

    const CameraConfig& config() const { return config_; }
    const Capture& capture() const { return capture_; }
    bool cameraOn() const { return gCameraOn; }
    ClientConnection& connection() { return cTCP; }

private:
    void cTCPConnected();
    void cTCPConnectFailed();
    void cTCPDisconnected();
    void cTCPSilent();
    void KeepAliveHeard();
    // The silence rule holds once this connection has both accepted the
    // camera and shown it sends keep-alives: a relay that never does is not dead.
    void ArmSilenceRule();
    void ProcessMessage(const proto::Bytes& message);
    void CheckVersion(proto::MsgStream& msg);
    void SendPassword();
    void SendCameraName();
    void CameraAccepted();
    void ResendFrame(proto::MsgStream& msg);
    // Answers waiting requests while the connection's bulk lane is empty.
    void ServeResends();
    std::uint64_t FrameSerial(std::int32_t n) const;
    // The current recording's number of a serial; 0 when it holds no such frame.
    std::int32_t FrameNumber(std::uint64_t serial) const;
    void CutFrames();
    // Sends what the ticks cut while this connection waited to accept the camera.
    void SendHeld();
    void TickFailed(const std::exception& e);
    std::int64_t NowMs() const { return monotonic_.elapsed(); }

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
    bool acceptedHere_ = false;  // 201 on this connection
    bool keepAliveHere_ = false; // 307 on this connection
    bool endedSilent_ = false;   // the connection ending now was silent
    int silenceMs_ = kSilenceMs;
    QString stateHint_;                 // the hint of the connection's state
    std::set<std::string> failuresTold_; // kinds of tick failures already said
    ResendPlanner resends_;
    QElapsedTimer monotonic_;
    QTimer resendRetry_; // compressing waits for the next second
    QTimer linkSampler_; // the link's pace, for answers to repeated requests
    std::uint64_t firstSerial_ = 1; // serial of frame 1 of the current recording
    // Cut while the open connection had not accepted the camera: a relay drops
    // what comes before, and on a slow link it would hold up the registration.
    struct Held {
        std::uint64_t serial; // 0: not a frame
        std::shared_ptr<const proto::Bytes> wire;
    };
    std::vector<Held> held_;
    std::size_t heldBytes_ = 0;
    std::uint64_t resendsCompressed_ = 0;
    std::uint64_t resendsSent_ = 0;
};

} // namespace orv::camera
