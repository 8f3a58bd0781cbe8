/*
 * Bridges a FragmentFollower running on a net::Loop thread to the Qt thread. Each follower event,
 * called on the loop thread, copies its arguments into a queued call on this object, which
 * re-emits them as a signal. The follower is built here, but it is started only by a task posted
 * to its loop. stop() stops the loop before the follower is destroyed, so the two threads never
 * use it at once.
 */
#include "FollowerThread.h"

#include <QMetaObject>

#include <utility>

namespace orv {

template <class F> void FollowerThread::toQt(F&& f)
{
    // Dropped when this object is gone (Qt's own rule) or stopped.
    QMetaObject::invokeMethod(
        this,
        [this, f = std::forward<F>(f)]() mutable {
            // stopped_ is read when the queued call runs on the Qt thread, the thread on which
            // stop() sets it.
            if (!stopped_)
                f();
        },
        Qt::QueuedConnection);
}

FollowerThread::FollowerThread(std::string base, QObject* parent)
    : QObject(parent), loop_(std::make_unique<net::Loop>()),
      follower_(std::make_unique<FragmentFollower>(loop_->context(), base))
{
    base_ = follower_->base();
    FragmentFollower::Events events;
    events.reached = [this] { toQt([this] { emit reached(); }); };
    events.unreachable = [this](const std::string& why, bool firstTime) {
        // Arguments are captured by value, as Qt types, because the loop thread's originals may be
        // gone by the time the call runs.
        toQt([this, why = QString::fromStdString(why), firstTime] { emit unreachable(why, firstTime); });
    };
    events.waiting = [this] { toQt([this] { emit waiting(); }); };
    events.broadcastBegun = [this](const proto::Bytes& camera, std::int32_t highest) {
        toQt([this, camera = QByteArray::fromStdString(camera), highest] { emit broadcastBegun(camera, highest); });
    };
    events.frame = [this](std::int32_t number, const proto::Bytes& message) {
        toQt([this, number, message] { emit frame(number, message); });
    };
    events.missing = [this](std::int32_t number) { toQt([this, number] { emit missing(number); }); };
    events.ended = [this](bool done) { toQt([this, done] { emit ended(done); }); };
    follower_->setEvents(std::move(events));
}

FollowerThread::~FollowerThread()
{
    stop();
}

void FollowerThread::setTiming(FragmentFollower::Timing timing)
{
    // Ignored after start(), once the follower belongs to the loop thread.
    if (!started_)
        follower_->setTiming(timing);
}

void FollowerThread::start()
{
    if (started_ || stopped_)
        return;
    started_ = true;
    // The follower's start() runs on the loop thread, as its first task.
    loop_->post([follower = follower_.get()] { follower->start(); });
    loop_->start();
}

void FollowerThread::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    // The loop's thread ends first; then the follower may be touched from here.
    loop_->stop();
    follower_.reset();
}

} // namespace orv
