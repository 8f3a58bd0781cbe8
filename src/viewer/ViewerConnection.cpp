#include "ViewerConnection.h"

#include <algorithm>

#include "Catalogue.h"

namespace orv::viewer {

namespace {
// The viewer sends only its hello and frame requests, a few of them at a time.
constexpr std::size_t kQueueCap = std::size_t{1} << 20;

// A message as the session receives it: checked, checksum pair included.
proto::Bytes Received(proto::MsgStream msg)
{
    proto::Bytes wire = proto::EncodeSendMsg(msg);
    wire.resize(wire.size() - 3); // "EOL"
    return wire;
}

proto::Bytes CodeOnly(std::int32_t code)
{
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, code);
    return Received(std::move(msg));
}

proto::Bytes Status(std::string_view text)
{
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, proto::msgStatus);
    proto::MsgAddInt(msg, proto::keyStatus);
    proto::MsgAddText(msg, text);
    return Received(std::move(msg));
}

proto::Bytes Hello()
{
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, proto::msgHello);
    proto::MsgAddInt(msg, proto::keyViewerBuild);
    proto::MsgAddInt(msg, proto::kMinViewerBuild);
    proto::MsgAddInt(msg, proto::keyCameraBuild);
    proto::MsgAddInt(msg, proto::kMinCameraBuild);
    return Received(std::move(msg));
}

} // namespace

ViewerConnection::ViewerConnection(QObject* parent) : QObject(parent)
{
    client_.setQueueCap(kQueueCap);
    tick_.setInterval(500);
    connect(&tick_, &QTimer::timeout, this, [this] {
        if (session_)
            session_->Tick(Clock::now());
    });
    tick_.start();
    wake_.setSingleShot(true);
    wake_.setTimerType(Qt::PreciseTimer); // not early: the session acts only once the time has come
    connect(&wake_, &QTimer::timeout, this, [this] {
        if (session_)
            session_->Tick(Clock::now());
    });
    connect(&client_, &ClientConnection::connected, this, [this] {
        if (session_)
            session_->cTCPConnected(true, Clock::now());
    });
    connect(&client_, &ClientConnection::connectFailed, this, [this] {
        if (session_)
            session_->cTCPConnected(false, Clock::now());
    });
    connect(&client_, &ClientConnection::silent, this, [this] { silent_ = true; });
    connect(&client_, &ClientConnection::disconnected, this, [this] {
        const LinkEnd how = silent_ ? LinkEnd::Silent : LinkEnd::Closed;
        silent_ = false;
        if (session_)
            session_->cTCPDisconnected(Clock::now(), how);
    });
    connect(&client_, &ClientConnection::messageReceived, this, [this](const proto::Bytes& message) {
        if (session_)
            session_->ProcessMessage(message, Clock::now());
    });
}

bool ViewerConnection::isConnected() const
{
    return client_.isOpen() || followConnected_;
}

void ViewerConnection::connectTo(const std::string& host, std::uint16_t port)
{
    stopFollowing();
    client_.close(); // a new attempt replaces one under way
    client_.connectToServer(QString::fromStdString(host), port);
}

void ViewerConnection::disconnectFromServer()
{
    stopFollowing();
    client_.close();
}

void ViewerConnection::send(proto::Bytes wire)
{
    // Over HTTP the follower fetches every frame itself: hello and requests have no one to go to.
    if (follower_)
        return;
    client_.sendWire(std::make_shared<const proto::Bytes>(std::move(wire)));
}

void ViewerConnection::wakeAfter(std::chrono::milliseconds delay)
{
    wake_.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0)));
}

void ViewerConnection::followUrl(const std::string& url)
{
    stopFollowing();
    client_.close();
    follower_ = std::make_unique<FollowerThread>(QString::fromStdString(url).trimmed().toStdString());
    FollowerThread* f = follower_.get();
    connect(f, &FollowerThread::reached, this, &ViewerConnection::followerReached);
    connect(f, &FollowerThread::unreachable, this, [this](const QString&, bool firstTime) {
        // Only the first answer decides; later a cache may be away for a while.
        if (firstTime && session_) {
            stopFollowing();
            session_->cTCPConnected(false, Clock::now());
        }
    });
    connect(f, &FollowerThread::waiting, this, [this] { deliver(Status(proto::statusWaiting)); });
    connect(f, &FollowerThread::broadcastBegun, this,
            [this](const QByteArray&, std::int32_t highest) { followerBegun(highest); });
    connect(f, &FollowerThread::frame, this, &ViewerConnection::followerFrame);
    connect(f, &FollowerThread::missing, this, &ViewerConnection::followerMissing);
    connect(f, &FollowerThread::ended, this,
            [this](bool done) { deliver(Status(done ? proto::statusDone : proto::statusTerminated)); });
    f->start();
}

void ViewerConnection::stopFollowing()
{
    if (!follower_)
        return;
    follower_->disconnect(this);
    follower_->stop();
    follower_.release()->deleteLater(); // this may run inside one of its signals
    catchUpTo_ = 0;
    if (followConnected_) {
        followConnected_ = false;
        if (session_)
            session_->cTCPDisconnected(Clock::now());
    }
}

void ViewerConnection::deliver(const proto::Bytes& message)
{
    if (session_)
        session_->ProcessMessage(message, Clock::now());
}

void ViewerConnection::followerReached()
{
    followConnected_ = true;
    if (!session_)
        return;
    session_->cTCPConnected(true, Clock::now());
    deliver(Hello());
}

// The messages a relay sends at a broadcast's start: a live start, or a late
// joiner's catch-up with its streaming texts up to the frames there were.
void ViewerConnection::followerBegun(std::int32_t highest)
{
    catchUpTo_ = highest;
    accounted_.assign(static_cast<std::size_t>(std::max(highest, 1)), false);
    accountedCount_ = 0;
    startSent_ = false;
    if (highest > 1) {
        deliver(Status(proto::statusAlreadyActive));
        deliver(CodeOnly(proto::msgPrepare));
    } else {
        deliver(CodeOnly(proto::msgPrepare));
        deliver(Status(proto::statusLaunching));
    }
}

void ViewerConnection::followerFrame(std::int32_t n, const proto::Bytes& message)
{
    if (catchUpTo_ > 1 && n <= catchUpTo_ && !startSent_)
        deliver(Status(proto::StreamingStatus(accountedCount_ + 1, catchUpTo_)));
    deliver(message);
    account(n);
}

// A hole upstream is passed over, as a relay's catch-up passes over a frame it does not have.
void ViewerConnection::followerMissing(std::int32_t n)
{
    account(n);
}

void ViewerConnection::account(std::int32_t n)
{
    if (startSent_ || n < 1 || static_cast<std::size_t>(n) > accounted_.size() || accounted_[static_cast<std::size_t>(n - 1)])
        return;
    accounted_[static_cast<std::size_t>(n - 1)] = true;
    if (++accountedCount_ < static_cast<std::int32_t>(accounted_.size()))
        return;
    startSent_ = true;
    deliver(CodeOnly(proto::msgStart));
    deliver(Status(proto::statusStarting));
}

} // namespace orv::viewer
