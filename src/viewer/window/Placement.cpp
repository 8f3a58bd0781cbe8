/*
 * Keeps a saved window position when some screen shows enough of the window, checking the screens
 * in order and stopping at the first that does. Otherwise it finds the screen with the smallest
 * gap to the window and clamps each axis separately, so the window moves only as far as it must.
 */
#include "Placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orv::viewer {
namespace {

// The gap between two rectangles (0 when they touch or overlap).
double Distance(const QRect& a, const QRect& b)
{
    const double dx = std::max({0, b.left() - a.right(), a.left() - b.right()});
    const double dy = std::max({0, b.top() - a.bottom(), a.top() - b.bottom()});
    return std::hypot(dx, dy);
}

// high falls below low when the window is wider or taller than the screen; std::clamp requires low
// <= high, so low, the screen's own edge, is used instead.
int Clamp(int value, int low, int high)
{
    return high < low ? low : std::clamp(value, low, high);
}

} // namespace

QPoint PlaceOnScreens(const QRect& window, const QList<QRect>& screens)
{
    if (screens.isEmpty() || window.isEmpty())
        return window.topLeft();
    // A window smaller than kMinVisible must be seen whole: a 30x500 window needs 30x48 on one
    // screen.
    const int needW = std::min(kMinVisible, window.width());
    const int needH = std::min(kMinVisible, window.height());
    for (const QRect& screen : screens) {
        const QRect seen = screen.intersected(window);
        if (seen.width() >= needW && seen.height() >= needH)
            return window.topLeft();
    }
    // The comparison is strict, so on equal gaps the earlier screen, the primary, is kept.
    const QRect* nearest = &screens.front();
    double best = std::numeric_limits<double>::max();
    for (const QRect& screen : screens) {
        const double d = Distance(window, screen);
        if (d < best) {
            best = d;
            nearest = &screen;
        }
    }
    // Screen 0,0 1920x1080 (right 1919, bottom 1079) and an 800x600 window at 2500,100: x clamps
    // to 1919+1-800=1120 and y stays 100. A 2000-wide window gets high -80 < 0, so x becomes 0.
    return {Clamp(window.left(), nearest->left(), nearest->right() + 1 - window.width()),
            Clamp(window.top(), nearest->top(), nearest->bottom() + 1 - window.height())};
}

} // namespace orv::viewer
