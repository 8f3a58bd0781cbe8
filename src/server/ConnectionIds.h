// Connection ids: small integers from 1, the lowest free one handed out
// first, so the connection table stays as long as the most connections open
// at once.
#pragma once

#include <cstdint>
#include <set>

namespace orv::server {

using ConnId = std::int32_t;

class ConnectionIds {
public:
    ConnId acquire();
    void release(ConnId id);

    // One past the highest id in use.
    ConnId end() const { return next_; }

private:
    ConnId next_ = 1;
    std::set<ConnId> free_; // released ids below next_
};

} // namespace orv::server
