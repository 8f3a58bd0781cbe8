// Calls back the registered relays: an entry is listed once its relay has
// greeted the directory, and removed when it stops answering. Bounded: a
// fixed number of probes in flight, however many entries there are. Fair:
// due entries are taken round-robin over their sources' prefixes, the source
// served longest ago first, a few slots for each; slots nobody else wants go
// to whoever has more, but for a few kept free for a source that comes next.
// So entries that point at a tarpit delay mostly their own source's.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>

#include "AddressPolicy.h"
#include "DirectoryMetrics.h"
#include "DirectoryText.h"
#include "ReceiveBuffer.h"
#include "Store.h"
#include "Timing.h"

namespace orv::directory {

// One call: connect, expect the relay's greeting (message 100) within the
// time, hang up. Addresses outside the served scope are never dialled.
class RelayProbe : public QObject {
    Q_OBJECT
public:
    RelayProbe(RelayAddress address, Scope served, int timeoutMs, QObject* parent = nullptr);
    void start();
    // Once finished: how, and after how long.
    ProbeResult result() const { return result_; }
    double seconds() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

signals:
    void finished(bool answered);

private:
    void connectTo(const QHostAddress& address);
    void onReadyRead();
    void finish(ProbeResult result);

    RelayAddress address_;
    Scope served_;
    QTcpSocket socket_;
    QTimer timeout_;
    proto::ReceiveBuffer buffer_;
    qint64 received_ = 0;
    QElapsedTimer clock_;
    ProbeResult result_ = ProbeResult::Timeout;
    int lookup_ = -1;
    bool done_ = false;
};

class Verifier : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>; // milliseconds since the epoch

    Verifier(Store& store, ProbeTimes times, Scope served, int tickMs, QObject* parent = nullptr);
    ~Verifier() override;

    void start();
    // One pass over the entries that are due.
    void tick();
    int inFlight() const { return static_cast<int>(probes_.size()); }
    // Probes one source may have in flight while others wait; also the
    // slots kept free for them.
    int perSourceSlots() const { return std::max(1, times_.concurrency / 8); }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // Where it counts its calls; none by default.
    void setMetrics(DirectoryMetrics* metrics) { metrics_ = metrics; }

signals:
    void probed(const QString& publicId, bool answered);

private:
    void begin(const Entry& entry);
    void end(const Entry& entry, bool answered);
    void remove(const Entry& entry, RemovalReason reason);
    void scheduleTick();

    Store& store_;
    ProbeTimes times_;
    Scope served_;
    QTimer timer_;
    Clock clock_;
    DirectoryMetrics* metrics_ = nullptr;
    QHash<QString, RelayProbe*> probes_; // by entry id
    QHash<QString, int> busySources_;     // probes in flight by source prefix
    QHash<QString, quint64> servedAt_;    // by source prefix: when it last had a probe started
    quint64 turn_ = 0;
    bool tickPosted_ = false;
};

} // namespace orv::directory
