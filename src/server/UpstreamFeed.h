// An edge relay's source: the broadcast of another relay, followed over HTTP
// (directly or through a cache), fed to this relay as its camera's would be,
// and the past matches its viewers ask for, fetched the same way. Lives on
// the relay's loop: what comes goes straight into the relay.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orv::server {

class RelayHost;

class UpstreamFeed {
public:
    // `url`: the upstream's HTTP fragments, "http://host:port/" (http or https).
    UpstreamFeed(RelayHost& relay, std::string url, std::function<void(const std::string&)> consoleLine);
    ~UpstreamFeed();
    UpstreamFeed(const UpstreamFeed&) = delete;
    UpstreamFeed& operator=(const UpstreamFeed&) = delete;

    void start();
    void stop();
    // A viewer asked for a past match this relay does not keep.
    void fetchMatch(const std::string& id);

    // Whether `address` can be an upstream (http:// or https://).
    static bool IsFollowable(std::string_view address);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace orv::server
