// The camera without a tray: each change of the hint on its own line on
// standard output, message-box texts on standard error.
#pragma once

#include <QString>

#include "Camera.h"

namespace orv::camera {

class HeadlessUi : public CameraUi {
public:
    // With logFrames, a line for every frame cut, with the time it was cut.
    explicit HeadlessUi(bool logFrames = false) : logFrames_(logFrames) {}

    void SetHint(const QString& hint) override;
    void ShowCameraState(bool) override {}
    void ShowMessage(const QString& text) override;
    void FrameCut(std::int32_t number, const TFrame& frame) override;

private:
    bool logFrames_;
    QString hint_; // none set at start
};

} // namespace orv::camera
