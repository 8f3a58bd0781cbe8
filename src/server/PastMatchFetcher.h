// An edge's past matches: a viewer asked for one the edge does not keep, so it
// is read from upstream (the relay the edge follows, or the cache in front of
// it). archive.json describes it; its frames come in aligned, immutable runs
// (a/<id>/1-256, a/<id>/257-512 ...), so every edge behind one cache asks for
// the same addresses and the origin sends each once. Each frame is checked
// and handed on in order; a run the origin refuses as too large is fetched in
// smaller aligned runs, down to single frames.
//
// Bounded: one fetch per id, a few ids at once and a short queue behind them;
// every body is capped as it is read; a request fails when no byte came for a
// while, or when from its first byte on it trickles below a minimum rate.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "RelayEngine.h"

namespace orv::server {

class PastMatchFetcher : public QObject {
    Q_OBJECT
public:
    static constexpr std::int32_t kRun = 256;  // frames in one run, as the relay serves at most
    static constexpr std::int32_t kShrink = 4; // a refused run is fetched in runs this much smaller
    static constexpr qint64 kMaxArchiveBody = qint64{8} << 20;
    static constexpr qint64 kMaxFrameBody = qint64{6} << 20; // one frame
    static constexpr qint64 kMaxRunBody = qint64{9} << 20;   // a run (the relay sends 8 MiB at most)
    static constexpr qint64 kPiece = 64 << 10;               // read and parsed at a time
    static constexpr int kAtOnce = 2;                        // ids fetched at the same time
    static constexpr int kMaxQueued = 64;                    // ids waiting their turn
    static constexpr int kAttempts = 3;                      // a request that fails on the way is made this often

    struct Timing {
        int noByteMs = 10000;           // no byte for so long: the request failed
        int graceMs = 30000;            // from its first byte on, a request must then
        qint64 minBytesPerSecond = 256; // have averaged this
        int retryMs = 1000;             // before a failed request goes again, doubling
    };

    // `base`: where archive.json and a/ are (the address the edge follows).
    explicit PastMatchFetcher(QUrl base, QObject* parent = nullptr);
    ~PastMatchFetcher() override;
    void setTiming(Timing timing) { timing_ = timing; }

    // Fetches the match unless it is being fetched or waits its turn already.
    void fetch(const QString& id);
    // Drops everything under way; nothing more is emitted for it.
    void stop();
    const QUrl& base() const { return base_; }
    int active() const { return static_cast<int>(jobs_.size()); }

signals:
    // The match as upstream describes it; its frames follow, 1 to match.frames, in order.
    void begun(const orv::server::PastMatch& match);
    // One checked frame message, "EOL" included: the exact bytes upstream stored.
    void frame(const QString& id, std::int32_t number, const orv::server::SharedBytes& message);
    // Every frame came (complete), or the match is not there or could not be fetched.
    void ended(const QString& id, bool complete);
    void consoleLine(const QByteArray& text);

private:
    struct Job;

    void startNext();
    void request(Job& job);
    void onReadable(const QString& id);
    bool takeFrames(Job& job);
    void concluded(Job& job);
    void onArchive(Job& job);
    void nextRun(Job& job);
    void retry(Job& job, const QString& why);
    void fail(Job& job, const QString& why);
    void finish(QString id, bool complete); // `id` by value: the job holding it goes
    void onTick();
    QUrl urlFor(const QString& path) const { return base_.resolved(QUrl(path)); }

    QUrl base_;
    Timing timing_;
    QTimer tick_;
    QElapsedTimer clock_;
    std::map<QString, std::unique_ptr<Job>> jobs_;
    std::deque<QString> queue_;
};

} // namespace orv::server
