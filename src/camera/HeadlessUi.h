// The camera without a tray: each change of the hint on its own line on
// standard output, message-box texts on standard error.
#pragma once

#include <QString>

#include "Camera.h"

namespace orv::camera {

class HeadlessUi : public CameraUi {
public:
    void SetHint(const QString& hint) override;
    void ShowCameraState(bool) override {}
    void ShowMessage(const QString& text) override;

private:
    QString hint_; // none set at start
};

} // namespace orv::camera
