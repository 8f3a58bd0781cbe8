#include "UpstreamFeed.h"

#include "RelayHost.h"

namespace orv::server {

UpstreamFeed::UpstreamFeed(RelayHost& relay, QUrl upstream, QObject* parent)
    : QObject(parent), relay_(relay), follower_(upstream.toString().toStdString())
{
    relay_.followUpstream(follower_.base());
    connect(&follower_, &FollowerThread::reached, this, [this] {
        relay_.metrics().upstreamConnected.set(1);
        emit consoleLine("Upstream reached " + QByteArray::fromStdString(follower_.base()));
    });
    connect(&follower_, &FollowerThread::missing, this,
            [this](std::int32_t) { relay_.metrics().upstreamFramesMissing.inc(); });
    connect(&follower_, &FollowerThread::unreachable, this, [this](const QString& why, bool) {
        relay_.metrics().upstreamConnected.set(0);
        relay_.metrics().upstreamFailures.inc();
        // One line when it goes away, one when it is back.
        if (!lost_)
            emit consoleLine("Upstream unreachable (" + why.toUtf8() + "), trying again " +
                             QByteArray::fromStdString(follower_.base()));
        lost_ = true;
    });
    connect(&follower_, &FollowerThread::broadcastBegun, this,
            [this](const QByteArray& camera, std::int32_t) { relay_.upstreamBroadcast(camera.toStdString()); });
    connect(&follower_, &FollowerThread::frame, this, [this](std::int32_t, const proto::Bytes& message) {
        relay_.metrics().upstreamFramesFetched.inc();
        relay_.metrics().upstreamConnected.set(1);
        if (lost_) {
            lost_ = false;
            emit consoleLine("Upstream back " + QByteArray::fromStdString(follower_.base()));
        }
        relay_.upstreamFrame(message);
    });
    connect(&follower_, &FollowerThread::ended, this, [this](bool done) { relay_.upstreamEnded(done); });
}

void UpstreamFeed::start()
{
    follower_.start();
}

void UpstreamFeed::stop()
{
    follower_.stop();
}

} // namespace orv::server
