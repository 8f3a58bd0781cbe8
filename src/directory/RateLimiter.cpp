#include "RateLimiter.h"

namespace orv::directory {

bool RateLimiter::allow(const QString& source, qint64 nowMs)
{
    if (perSecond_ <= 0)
        return true;
    const qint64 second = nowMs / 1000;
    // Past windows are forgotten in bulk, so a crowd of sources cannot grow the table for ever.
    if (windows_.size() > 65536) {
        for (auto it = windows_.begin(); it != windows_.end();)
            it = it->second < second ? windows_.erase(it) : std::next(it);
    }
    Window& w = windows_[source];
    if (w.second != second) {
        w.second = second;
        w.hits = 0;
    }
    return ++w.hits <= perSecond_;
}

} // namespace orv::directory
