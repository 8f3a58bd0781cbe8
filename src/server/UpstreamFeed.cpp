/*
 * Connects this relay to an upstream relay's broadcast and to the past matches that upstream
 * keeps. Parts holds a FragmentFollower for the live broadcast and a PastMatchFetcher built on the
 * follower's base, so both read from the same place. The constructor tells the server which base
 * it follows. It then registers handlers that turn follower events into metrics, console lines and
 * server calls, and fetcher events into engine calls. start runs only the follower; past matches
 * are fetched one at a time through fetchMatch, and stop halts both.
 */
#include "UpstreamFeed.h"

#include "FragmentFollower.h"
#include "PastMatchFetcher.h"
#include "RelayHost.h"

namespace orv::server {

struct UpstreamFeed::Parts {
    Parts(RelayHost& relay, std::string url, std::function<void(const std::string&)> line)
        : relay(relay), consoleLine(std::move(line)), follower(relay.context(), std::move(url)),
          base(follower.base()), matches(relay.context(), base)
    {
    }
    RelayHost& relay;
    std::function<void(const std::string&)> consoleLine;
    // Members are built in declaration order, so follower must come before base and base before
    // matches: base is read from follower.base() and matches is built from base.
    FragmentFollower follower;
    std::string base; // as the follower reads it; past matches come from the same place
    PastMatchFetcher matches;
    // Shared by the unreachable and frame handlers; it starts false, so the first failure is
    // reported.
    bool lost = false;
};

bool UpstreamFeed::IsFollowable(std::string_view address)
{
    return FragmentFollower::IsFollowable(address);
}

UpstreamFeed::UpstreamFeed(RelayHost& relay, std::string url, std::function<void(const std::string&)> consoleLine)
    : parts_(std::make_unique<Parts>(relay, std::move(url), std::move(consoleLine)))
{
    // The handlers capture p by reference; Parts lives on the heap behind parts_ for as long as
    // this feed does.
    Parts& p = *parts_;
    p.relay.server().followUpstream(p.base);
    FragmentFollower::Events events;
    events.reached = [&p] {
        p.relay.metrics().upstreamConnected.set(1);
        p.consoleLine("Upstream reached " + p.base);
    };
    // The missing frame's number is not used, only counted.
    events.missing = [&p](std::int32_t) { p.relay.metrics().upstreamFramesMissing.inc(); };
    events.unreachable = [&p](const std::string& why, bool) {
        p.relay.metrics().upstreamConnected.set(0);
        p.relay.metrics().upstreamFailures.inc();
        // One line when it goes away, one when it is back.
        if (!p.lost)
            p.consoleLine("Upstream unreachable (" + why + "), trying again " + p.base);
        p.lost = true;
    };
    events.broadcastBegun = [&p](const proto::Bytes& camera, std::int32_t) {
        p.relay.server().upstreamBroadcast(camera);
    };
    events.frame = [&p](std::int32_t, const proto::Bytes& message) {
        p.relay.metrics().upstreamFramesFetched.inc();
        // A frame also sets the connected gauge, so after a failure the first frame puts it back
        // to 1 by itself.
        p.relay.metrics().upstreamConnected.set(1);
        if (p.lost) {
            p.lost = false;
            p.consoleLine("Upstream back " + p.base);
        }
        p.relay.server().upstreamFrame(message);
    };
    events.ended = [&p](bool done) { p.relay.server().upstreamEnded(done); };
    p.follower.setEvents(std::move(events));

    PastMatchFetcher::Events fetched;
    fetched.begun = [&p](const PastMatch& match) { p.relay.server().engine().UpstreamMatchBegin(match); };
    fetched.frame = [&p](const std::string& id, std::int32_t n, const SharedBytes& message) {
        p.relay.server().engine().UpstreamMatchFrame(id, n, message);
    };
    fetched.ended = [&p](const std::string& id, bool complete) {
        p.relay.server().engine().UpstreamMatchEnded(id, complete);
    };
    fetched.consoleLine = [&p](const std::string& line) { p.consoleLine(line); };
    // Fetched matches go to the server's engine rather than to the live broadcast, and their
    // console lines go out through the same callback as the follower's.
    p.matches.setEvents(std::move(fetched));
}

UpstreamFeed::~UpstreamFeed() = default;

void UpstreamFeed::start()
{
    parts_->follower.start();
}

void UpstreamFeed::stop()
{
    parts_->follower.stop();
    parts_->matches.stop();
}

void UpstreamFeed::fetchMatch(const std::string& id)
{
    parts_->matches.fetch(id);
}

} // namespace orv::server
