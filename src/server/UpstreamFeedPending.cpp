// Until the follower and the past-match fetcher run on the relay's loop
// without Qt, this build has no edge: --upstream is refused at start.
#include "UpstreamFeed.h"

#include "RelayHost.h"

namespace orv::server {

struct UpstreamFeed::Parts {};

bool UpstreamFeed::IsFollowable(std::string_view)
{
    return false;
}

UpstreamFeed::UpstreamFeed(RelayHost&, std::string, std::function<void(const std::string&)>) {}
UpstreamFeed::~UpstreamFeed() = default;
void UpstreamFeed::start() {}
void UpstreamFeed::stop() {}
void UpstreamFeed::fetchMatch(const std::string&) {}

} // namespace orv::server
