// Carries a ViewerSession over the shared client connection.
#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

#include "ClientConnection.h"
#include "FollowerThread.h"

#include <vector>
#include "ViewerSession.h"

namespace orv::viewer {

class ViewerConnection : public QObject, public ViewerTransport {
    Q_OBJECT

public:
    explicit ViewerConnection(QObject* parent = nullptr);

    // The session whose events this connection reports.
    void attach(ViewerSession* session) { session_ = session; }
    ClientConnection& client() { return client_; }

    bool isConnected() const override;
    void connectTo(const std::string& host, std::uint16_t port) override;
    void disconnectFromServer() override;
    void send(proto::Bytes wire) override;
    void wakeAfter(std::chrono::milliseconds delay) override;
    void setSilenceTimeout(int ms) override { client_.setSilenceTimeout(ms); }
    // Follows a broadcast over HTTP fragments: the follower's events become
    // the messages a relay would have sent, so the session writes the
    // playback file as it does for a relay.
    void followUrl(const std::string& url) override;

private:
    void followerReached();
    void followerBegun(std::int32_t highest);
    void followerFrame(std::int32_t n, const proto::Bytes& message);
    void followerMissing(std::int32_t n);
    void stopFollowing();
    void deliver(const proto::Bytes& message);

    ClientConnection client_;
    std::unique_ptr<FollowerThread> follower_;
    bool followConnected_ = false;
    std::int32_t catchUpTo_ = 0; // the frames a late start streams before 303
    // Frames up to the start (catchUpTo_, 1 at least) that came or are holes
    // upstream: 303 goes once they all have, whatever order they came in.
    std::vector<bool> accounted_;
    std::int32_t accountedCount_ = 0;
    bool startSent_ = false;
    void account(std::int32_t n);
    ViewerSession* session_ = nullptr;
    QTimer tick_; // asks again for frames still missing
    QTimer wake_; // when the session asked for its next tick
    bool silent_ = false; // the connection is ending by the silence rule
};

} // namespace orv::viewer
