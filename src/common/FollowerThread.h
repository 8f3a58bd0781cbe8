// The follower for a Qt program: it runs on a loop thread of its own, and
// its events come to the Qt thread as queued calls, re-emitted as signals.
// One follow per object: start() once, stop() (or the destructor) ends it
// for good; events still queued then are dropped.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "FragmentFollower.h"
#include "Loop.h"

namespace orv {

class FollowerThread : public QObject {
    Q_OBJECT
public:
    explicit FollowerThread(std::string base, QObject* parent = nullptr);
    ~FollowerThread() override;

    // Before start().
    void setTiming(FragmentFollower::Timing timing);
    void start();
    // Joins the loop: nothing of the follower runs after it, and no signal comes.
    void stop();
    const std::string& base() const { return base_; }

signals:
    void reached();
    void unreachable(const QString& why, bool firstTime);
    void waiting();
    void broadcastBegun(const QByteArray& camera, std::int32_t highest);
    void frame(std::int32_t number, const proto::Bytes& message);
    void missing(std::int32_t number);
    void ended(bool done);

private:
    // Runs `f` on this object's thread later, unless stopped meanwhile.
    template <class F> void toQt(F&& f);

    std::unique_ptr<net::Loop> loop_;
    std::unique_ptr<FragmentFollower> follower_;
    std::string base_;
    bool started_ = false;
    bool stopped_ = false;
};

} // namespace orv
