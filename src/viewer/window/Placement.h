// Where a window restored from the settings goes, given the screens present:
// a position saved on a monitor that is gone would leave it out of reach.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>

namespace orv::viewer {

// Enough of the window to see it and drag it back by its body.
inline constexpr int kMinVisible = 48;

// `window` where it was saved; `screens` the available areas of the screens,
// the primary first. The window stays where it is while at least
// kMinVisible x kMinVisible of it (all of it, when smaller) lies on one
// screen; else it goes onto the nearest screen (the primary on a tie),
// moved as little as it takes to lie wholly on it (its top left on the
// screen's when it is larger). Without screens it stays.
QPoint PlaceOnScreens(const QRect& window, const QList<QRect>& screens);

} // namespace orv::viewer
