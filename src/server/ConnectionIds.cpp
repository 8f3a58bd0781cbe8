#include "ConnectionIds.h"

#include <iterator>

namespace orv::server {

ConnId ConnectionIds::acquire()
{
    if (!free_.empty()) {
        const ConnId id = *free_.begin();
        free_.erase(free_.begin());
        return id;
    }
    return next_++;
}

void ConnectionIds::release(ConnId id)
{
    if (id < 1 || id >= next_ || free_.contains(id))
        return;
    free_.insert(id);
    // Ids at the top fall back to the counter, so the set holds only gaps.
    while (!free_.empty() && *free_.rbegin() == next_ - 1) {
        free_.erase(std::prev(free_.end()));
        --next_;
    }
}

} // namespace orv::server
