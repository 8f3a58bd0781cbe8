// The camera's tray icon: the hint, two images that alternate while the camera
// is off the air and a steady icon once it is on, and the menu
// "&Start Tribes in camera mode ...", "&Exit". Desktop builds only.
#pragma once

#include <functional>

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Camera.h"

namespace orv::camera {

class TrayUi : public QObject, public CameraUi {
    Q_OBJECT

public:
    static constexpr int kFrameMs = 1000;

    explicit TrayUi(QObject* parent = nullptr);

    // What the two menu items do.
    void setActions(std::function<void()> start, std::function<void()> exit);
    void show() { Tray1.show(); }

    void SetHint(const QString& hint) override;
    void ShowCameraState(bool on) override;
    void ShowMessage(const QString& text) override;

    // For tests.
    const QSystemTrayIcon& tray() const { return Tray1; }
    QMenu& menu() { return PMTray; }
    bool animating() const { return animation_.isActive(); }
    int frame() const { return frame_; }

private:
    void nextFrame();

    QSystemTrayIcon Tray1;
    QMenu PMTray;
    QIcon ITray[2]; // the animation
    QIcon Icon;     // steady, on the air
    QTimer animation_;
    int frame_ = 0;
    std::function<void()> start_;
    std::function<void()> exit_;
};

} // namespace orv::camera
