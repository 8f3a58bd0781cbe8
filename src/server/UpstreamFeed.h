// An edge relay's source: the broadcast of another relay, followed over HTTP
// (directly or through a cache), fed to this relay as its camera's would be.
#pragma once

#include <QObject>
#include <QUrl>

#include "FollowerThread.h"

namespace orv::server {

class RelayHost;

class UpstreamFeed : public QObject {
    Q_OBJECT
public:
    UpstreamFeed(RelayHost& relay, QUrl upstream, QObject* parent = nullptr);

    void start();
    void stop();
    // Where the follower reads: past matches come from there too.
    const std::string& base() const { return follower_.base(); }

signals:
    void consoleLine(const QByteArray& text);

private:
    RelayHost& relay_;
    // On a loop of its own until the relay's loop takes it; its events come here as queued calls.
    FollowerThread follower_;
    bool lost_ = false;
};

} // namespace orv::server
