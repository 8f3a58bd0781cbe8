// An edge relay's source: the broadcast of another relay, followed over HTTP
// (directly or through a cache), fed to this relay as its camera's would be.
#pragma once

#include <QObject>
#include <QUrl>

#include "FragmentFollower.h"

namespace orv::server {

class RelayHost;

class UpstreamFeed : public QObject {
    Q_OBJECT
public:
    UpstreamFeed(RelayHost& relay, QUrl upstream, QObject* parent = nullptr);

    void start();
    void stop();
    FragmentFollower& follower() { return follower_; }

signals:
    void consoleLine(const QByteArray& text);

private:
    RelayHost& relay_;
    FragmentFollower follower_;
    bool lost_ = false;
};

} // namespace orv::server
