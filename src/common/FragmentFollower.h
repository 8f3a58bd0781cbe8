// Follows a relay's broadcast over HTTP fragments, directly from the relay or
// through any HTTP cache: polls broadcast.json about once a second, fetches
// each new frame once (complete, aligned runs for a late start, so that every
// follower asks for the same cacheable addresses), checks what comes, and
// hands the frames on in order, from 1, without gaps. A failed request is
// tried again after the next poll, so a cache or network that goes away and
// comes back costs a pause and no frame.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "Msg.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace orv {

class FragmentFollower : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollMs = 1000;
    static constexpr int kMaxInFlight = 8;
    static constexpr std::int32_t kRun = 64;               // frames in one run; runs start at 1, 65, 129 ...
    static constexpr qint64 kMaxStateBytes = 64 << 10;
    static constexpr qint64 kMaxFragmentBytes = qint64{256} << 20;
    static constexpr int kTimeoutMs = 10000;

    // `base`: where broadcast.json and b/ are, e.g. http://cache:8080/ (http or https).
    explicit FragmentFollower(QUrl base, QObject* parent = nullptr);
    ~FragmentFollower() override;

    // True for an http or https address.
    static bool IsFollowable(const QString& address);

    void start();
    void stop();
    bool running() const { return running_; }
    const QUrl& base() const { return base_; }
    std::int32_t delivered() const { return delivered_; }

signals:
    // The first answer to a state request.
    void reached();
    // A state request failed; `firstTime`: none has succeeded yet.
    void unreachable(const QString& why, bool firstTime);
    // The upstream has no broadcast yet.
    void waiting();
    // A new broadcast with frames, `highest` of them at that moment.
    void broadcastBegun(const QByteArray& camera, std::int32_t highest);
    // One checked frame message (checksum pair included); numbers go 1, 2, 3 ...
    void frame(std::int32_t number, const proto::Bytes& message);
    // Every frame is here and the broadcast is over: done, or its camera was lost.
    void ended(bool done);

private:
    void poll();
    void onState(QNetworkReply* reply);
    void schedule();
    void request(std::int32_t from, std::int32_t to);
    void onFragment(QNetworkReply* reply, std::uint64_t generation, std::int32_t from, std::int32_t to);
    void deliver();
    QUrl urlFor(const QString& path) const;

    QUrl base_;
    std::unique_ptr<QNetworkAccessManager> net_;
    QTimer poll_;
    bool running_ = false;
    bool reached_ = false;
    QNetworkReply* stateReply_ = nullptr;

    // The broadcast followed.
    QString id_;
    bool begun_ = false;
    std::uint64_t generation_ = 0; // answers for an earlier broadcast are dropped
    QByteArray camera_;
    std::int32_t highest_ = 0;
    int end_ = 0; // 0: going on, 1: done, 2: terminated
    bool endSent_ = false;
    std::int32_t delivered_ = 0;
    std::map<std::int32_t, proto::Bytes> arrived_; // beyond delivered_
    std::set<std::int32_t> asked_;                 // numbers in requests under way
    std::set<std::int32_t> singly_;                // runs whose numbers are fetched one by one
    std::set<QNetworkReply*> replies_;
    bool holdOff_ = false; // a request failed: the next poll sets it off again
};

} // namespace orv
