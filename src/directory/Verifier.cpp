#include "Verifier.h"

#include <QDateTime>
#include <QHostInfo>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ProbePlan.h"

namespace orv::directory {
namespace {

// A greeting is small; a peer that sends this much without one is no relay.
constexpr qint64 kGreetingLimit = 64 * 1024;
constexpr int kDueBatch = 1024;

} // namespace

RelayProbe::RelayProbe(RelayAddress address, Scope served, int timeoutMs, QObject* parent)
    : QObject(parent), address_(std::move(address)), served_(served), buffer_(kGreetingLimit)
{
    timeout_.setSingleShot(true);
    timeout_.setInterval(timeoutMs);
    connect(&timeout_, &QTimer::timeout, this, [this] { finish(ProbeResult::Timeout); });
    connect(&socket_, &QTcpSocket::readyRead, this, &RelayProbe::onReadyRead);
    connect(&socket_, &QTcpSocket::disconnected, this, [this] { finish(ProbeResult::Closed); });
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        finish(error == QAbstractSocket::RemoteHostClosedError ? ProbeResult::Closed : ProbeResult::ConnectFailed);
    });
}

void RelayProbe::start()
{
    clock_.start();
    timeout_.start();
    const QHostAddress literal(address_.host);
    if (!literal.isNull()) {
        connectTo(literal);
        return;
    }
    lookup_ = QHostInfo::lookupHost(address_.host, this, [this](const QHostInfo& info) {
        lookup_ = -1;
        for (const QHostAddress& candidate : info.addresses()) {
            if (MayProbe(candidate, served_)) {
                connectTo(candidate);
                return;
            }
        }
        finish(info.addresses().isEmpty() ? ProbeResult::ConnectFailed : ProbeResult::OutOfScope);
    });
}

void RelayProbe::connectTo(const QHostAddress& address)
{
    if (!MayProbe(address, served_)) {
        // Reported from the event loop, as every other outcome.
        QTimer::singleShot(0, this, [this] { finish(ProbeResult::OutOfScope); });
        return;
    }
    socket_.connectToHost(address, address_.port);
}

void RelayProbe::onReadyRead()
{
    const QByteArray bytes = socket_.readAll();
    received_ += bytes.size();
    buffer_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    proto::Bytes message;
    switch (buffer_.next(message)) {
    case proto::ReceiveBuffer::Next::Message: {
        bool hello = false;
        proto::DispatchMessage(std::move(message), [&](std::int32_t code, proto::MsgStream&) {
            hello = code == proto::msgHello;
        });
        finish(hello ? ProbeResult::Answered : ProbeResult::NotARelay);
        return;
    }
    case proto::ReceiveBuffer::Next::Overflow:
        finish(ProbeResult::NotARelay);
        return;
    case proto::ReceiveBuffer::Next::NeedMore:
        if (received_ > kGreetingLimit)
            finish(ProbeResult::NotARelay);
        return;
    }
}

void RelayProbe::finish(ProbeResult result)
{
    if (done_)
        return;
    done_ = true;
    result_ = result;
    timeout_.stop();
    if (lookup_ >= 0)
        QHostInfo::abortHostLookup(lookup_);
    socket_.disconnect(this);
    socket_.abort();
    emit finished(result == ProbeResult::Answered);
}

Verifier::Verifier(Store& store, ProbeTimes times, Scope served, int tickMs, QObject* parent)
    : QObject(parent), store_(store), times_(times), served_(served),
      clock_([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    timer_.setInterval(tickMs);
    connect(&timer_, &QTimer::timeout, this, &Verifier::tick);
}

Verifier::~Verifier()
{
    for (RelayProbe* probe : std::as_const(probes_))
        probe->disconnect(this);
}

void Verifier::start()
{
    timer_.start();
    scheduleTick();
}

void Verifier::scheduleTick()
{
    if (tickPosted_)
        return;
    tickPosted_ = true;
    QTimer::singleShot(50, this, [this] {
        tickPosted_ = false;
        tick();
    });
}

void Verifier::tick()
{
    const qint64 now = clock_();
    const auto due = store_.due(now, now - times_.unverifiedMs, kDueBatch);
    if (!due)
        return; // the database is away; the next tick tries again

    // Due entries by source, in the order the store gave them (the most overdue first).
    QHash<QString, std::vector<const Entry*>> bySource;
    for (const Entry& entry : *due) {
        if (probes_.contains(entry.id))
            continue;
        switch (Decide(entry, now, times_)) {
        case ProbeAction::Drop:
            remove(entry, RemovalReason::Unverified);
            break;
        case ProbeAction::Probe:
            bySource[entry.prefix.isEmpty() ? entry.source : entry.prefix].push_back(&entry);
            break;
        case ProbeAction::Wait:
            break;
        }
    }
    if (bySource.isEmpty())
        return;
    // Round-robin, the source served longest ago first.
    const QList<QString> keys = bySource.keys();
    std::vector<QString> sources(keys.begin(), keys.end());
    std::sort(sources.begin(), sources.end(), [this](const QString& a, const QString& b) {
        return servedAt_.value(a) < servedAt_.value(b);
    });
    // First each source up to its few room; then what is left, round-robin
    // again, but for a reserve that a source arriving next can have at once.
    QHash<QString, std::size_t> taken;
    auto fill = [&](int cap, qsizetype room) {
        for (bool progress = true; progress && probes_.size() < room;) {
            progress = false;
            for (const QString& source : sources) {
                if (probes_.size() >= room)
                    break;
                std::size_t& next = taken[source];
                const std::vector<const Entry*>& entries = bySource[source];
                if (next >= entries.size() || busySources_.value(source) >= cap)
                    continue;
                servedAt_[source] = ++turn_;
                begin(*entries[next++]);
                progress = true;
            }
        }
    };
    fill(perSourceSlots(), times_.concurrency);
    fill(times_.concurrency, times_.concurrency - perSourceSlots());
    // Sources served long ago and idle now are forgotten, so that the table stays small.
    if (servedAt_.size() > 4 * kDueBatch) {
        const quint64 keep = turn_ > 2 * kDueBatch ? turn_ - 2 * kDueBatch : 0;
        for (auto it = servedAt_.begin(); it != servedAt_.end();)
            it = it.value() < keep && !busySources_.contains(it.key()) ? servedAt_.erase(it) : std::next(it);
    }
}

void Verifier::begin(const Entry& entry)
{
    const std::optional<RelayAddress> address = ParseRelayAddress(entry.ip);
    if (!address) {
        if (metrics_)
            metrics_->probes[DirectoryMetrics::At(ProbeResult::BadAddress)].inc();
        end(entry, false);
        return;
    }
    const QString source = entry.prefix.isEmpty() ? entry.source : entry.prefix;
    auto* probe = new RelayProbe(*address, served_, static_cast<int>(times_.timeoutMs), this);
    probes_.insert(entry.id, probe);
    ++busySources_[source];
    if (metrics_)
        metrics_->probesInFlight.add(1);
    connect(probe, &RelayProbe::finished, this, [this, entry, probe, source](bool answered) {
        if (metrics_) {
            metrics_->probesInFlight.sub(1);
            metrics_->probes[DirectoryMetrics::At(probe->result())].inc();
            metrics_->probeDuration.observe(probe->seconds());
        }
        probes_.remove(entry.id);
        if (--busySources_[source] <= 0)
            busySources_.remove(source);
        probe->deleteLater();
        end(entry, answered);
        scheduleTick(); // a free slot: the next due entry need not wait for the timer
    });
    probe->start();
}

void Verifier::end(const Entry& entry, bool answered)
{
    const std::optional<Entry> after = AfterProbe(entry, answered, clock_(), times_);
    if (after)
        store_.recordProbe(entry.id, entry.ip, after->verified, after->failures, after->nextProbe);
    else
        remove(entry, RemovalReason::Dead);
    emit probed(entry.publicId, answered);
}

void Verifier::remove(const Entry& entry, RemovalReason reason)
{
    if (store_.remove(entry.id, entry.ip) && metrics_)
        metrics_->removals[DirectoryMetrics::At(reason)].inc();
}

} // namespace orv::directory
