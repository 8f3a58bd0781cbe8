#include "RelayServer.h"

#include "GatheredWrite.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include <utility>

namespace orv::server {

class RelayServer::Listener : public QTcpServer {
public:
    explicit Listener(RelayServer& owner) : owner_(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { owner_.onIncoming(descriptor); }

private:
    RelayServer& owner_;
};

QString AddressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

RelayServer::RelayServer(RelaySettings settings, QObject* parent)
    : QObject(parent), engine_(std::move(settings), *this), listener_(std::make_unique<Listener>(*this)),
      readBuffer_(kReadChunk, '\0')
{
    clock_.start();
    stallTimer_.setInterval(1000);
    connect(&stallTimer_, &QTimer::timeout, this, &RelayServer::onStallCheck);
    stallTimer_.start();
    tickTimer_.setInterval(kTickMs);
    connect(&tickTimer_, &QTimer::timeout, this, [this] { engine_.Tick(clock_.elapsed()); });
    tickTimer_.start();
    // Out of descriptors: the listener pauses itself; try again a little later.
    connect(listener_.get(), &QTcpServer::acceptError, this,
            [this] { QTimer::singleShot(1000, listener_.get(), [l = listener_.get()] { l->resumeAccepting(); }); });
}

RelayServer::~RelayServer()
{
    for (auto& c : conns_) {
        if (!c)
            continue;
        c->writable.reset();
        QObject::disconnect(c->socket, nullptr, this, nullptr);
        c->socket->abort();
        delete c->socket;
    }
}

bool RelayServer::listen(quint16 port)
{
    // Viewers come in crowds when a broadcast is announced; a short queue of
    // unaccepted connections would make each one beyond it wait a second for
    // its retry. The kernel caps the number at its own maximum.
    listener_->setListenBacklogSize(4096);
    return listener_->listen(QHostAddress::Any, port);
}

quint16 RelayServer::port() const
{
    return listener_->serverPort();
}

QString RelayServer::errorString() const
{
    return listener_->errorString();
}

std::size_t RelayServer::openConnections() const
{
    return open_;
}

void RelayServer::shutdown()
{
    listener_->close();
    engine_.Shutdown();
    flush();
}

void RelayServer::followUpstream(const std::string& source)
{
    engine_.FollowUpstream(source);
}

void RelayServer::upstreamBroadcast(const proto::Bytes& name)
{
    engine_.UpstreamBroadcast(name);
    flush();
}

void RelayServer::upstreamFrame(proto::Bytes message)
{
    engine_.UpstreamFrame(std::move(message));
    flush();
}

void RelayServer::upstreamEnded(bool done)
{
    engine_.UpstreamEnded(done);
    flush();
}

// ---- Socket events ------------------------------------------------------

void RelayServer::onIncoming(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        return;
    }
    // A refused connection is closed at once and never counted.
    const QString address = AddressText(socket->peerAddress());
    if (!engine_.ConnectionRequested(address.toStdString())) {
        socket->abort();
        delete socket;
        return;
    }
    socket->setReadBufferSize(static_cast<qint64>(kReadChunk));
    // Each write gathers what is queued; holding small ones back for
    // acknowledgements would only delay them.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    const ConnId id = ids_.acquire();
    if (conns_.size() <= static_cast<std::size_t>(id))
        conns_.resize(static_cast<std::size_t>(id) + 1);
    auto c = std::make_unique<Connection>();
    c->id = id;
    c->socket = socket;
    c->descriptor = socket->socketDescriptor();
    c->lastProgress = clock_.elapsed();
    conns_[static_cast<std::size_t>(id)] = std::move(c);
    ++open_;

    connect(socket, &QTcpSocket::readyRead, this, [this, id, socket] { onReadyRead(id, socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id, socket] { onDisconnected(id, socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, id, socket] {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            onDisconnected(id, socket);
    });

    engine_.Established(id, address.toStdString());
    if (socket->bytesAvailable() > 0)
        onReadyRead(id, socket);
}

void RelayServer::onReadyRead(ConnId id, QTcpSocket* socket)
{
    Connection* c = find(id, socket);
    while (c && !c->closing) {
        const qint64 got = socket->read(readBuffer_.data(), static_cast<qint64>(readBuffer_.size()));
        if (got <= 0)
            break;
        engine_.DataIn(id, std::string_view(readBuffer_.data(), static_cast<std::size_t>(got)));
        // Frames come from the camera alone: they reach every viewer's socket now.
        if (id == engine_.cameraId())
            flush();
        c = find(id, socket);
    }
}

void RelayServer::onWritable(ConnId id)
{
    if (Connection* c = find(id)) {
        c->writable->setEnabled(false);
        markDirty(*c);
    }
}

void RelayServer::onDisconnected(ConnId id, QTcpSocket* socket)
{
    if (Connection* c = find(id, socket))
        requestClose(*c);
}

void RelayServer::onStallCheck()
{
    const qint64 now = clock_.elapsed();
    for (auto& c : conns_) {
        if (c && !c->closing && c->backlog() > 0 && now - c->lastProgress >= kStallTimeoutMs)
            requestClose(*c);
    }
}

// ---- What the engine asks for ---------------------------------------------

void RelayServer::Send(ConnId id, const SharedBytes& bytes)
{
    Connection* c = find(id);
    if (!c || c->closing)
        return;
    if (c->backlog() == 0)
        c->lastProgress = clock_.elapsed(); // the five seconds start now
    if (c->backlog() + bytes->size() > engine_.queueCap()) {
        const QString text = QStringLiteral("Send queue over %1 KiB, closed %2")
                                 .arg(engine_.queueCap() >> 10)
                                 .arg(AddressText(c->socket->peerAddress()));
        Log(text.toStdString());
        requestClose(*c);
        return;
    }
    c->queue.push(bytes);
    markDirty(*c);
}

void RelayServer::Close(ConnId id)
{
    if (Connection* c = find(id))
        requestClose(*c);
}

void RelayServer::WantDrain(ConnId id)
{
    Connection* c = find(id);
    if (!c || c->closing)
        return;
    c->wantDrain = true;
    // Otherwise the pump schedules it once the queue has gone down.
    if (c->backlog() < kLowWater)
        scheduleDrain(*c);
}

void RelayServer::Log(std::string_view text)
{
    emit consoleLine(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void RelayServer::DirectoryChanged(bool Delete)
{
    emit directoryNotice(Delete);
}

// ---- Queues ------------------------------------------------------------------

RelayServer::Connection* RelayServer::find(ConnId id) const
{
    if (id < 1 || static_cast<std::size_t>(id) >= conns_.size())
        return nullptr;
    return conns_[static_cast<std::size_t>(id)].get();
}

RelayServer::Connection* RelayServer::find(ConnId id, const QTcpSocket* socket) const
{
    Connection* c = find(id);
    return c && c->socket == socket ? c : nullptr;
}

void RelayServer::markDirty(Connection& c)
{
    if (c.dirty || c.closing || c.queue.empty())
        return;
    c.dirty = true;
    dirty_.push_back(c.id);
    scheduleFlush();
}

void RelayServer::requestClose(Connection& c)
{
    if (c.closing)
        return;
    c.closing = true;
    closing_.push_back(c.id);
    scheduleFlush();
}

void RelayServer::scheduleFlush()
{
    if (flushPosted_)
        return;
    flushPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            flushPosted_ = false;
            flush();
        },
        Qt::QueuedConnection);
}

void RelayServer::scheduleDrain(Connection& c)
{
    if (c.drainScheduled)
        return;
    c.drainScheduled = true;
    drains_.push_back(c.id);
    if (!drainsPosted_) {
        drainsPosted_ = true;
        QMetaObject::invokeMethod(this, &RelayServer::runDrains, Qt::QueuedConnection);
    }
}

void RelayServer::runDrains()
{
    drainsPosted_ = false;
    std::vector<ConnId> ids;
    ids.swap(drains_);
    for (ConnId id : ids) {
        Connection* c = find(id);
        if (!c)
            continue;
        c->drainScheduled = false;
        // Step after step while the queue stays low, a bounded number a pass,
        // so the other connections' events are not kept waiting.
        for (int step = 0; step < kCatchUpStepsPerPass; ++step) {
            if (c->closing || !c->wantDrain || c->backlog() >= kLowWater)
                break;
            c->wantDrain = false;
            engine_.Drained(id);
        }
    }
}

void RelayServer::flush()
{
    if (flushing_)
        return;
    flushing_ = true;
    while (!dirty_.empty() || !closing_.empty()) {
        while (!dirty_.empty()) {
            const ConnId id = dirty_.back();
            dirty_.pop_back();
            Connection* c = find(id);
            if (!c)
                continue;
            c->dirty = false;
            if (!c->closing)
                pump(*c);
        }
        // The closes queue user counts for everyone; those go out together.
        std::vector<ConnId> closes;
        closes.swap(closing_);
        for (ConnId id : closes)
            finishClose(id);
    }
    flushing_ = false;
    if (onBroadcastChanged_)
        onBroadcastChanged_();
}

void RelayServer::pump(Connection& c)
{
    std::string_view pieces[kGather];
    while (!c.queue.empty()) {
        const std::size_t count = c.queue.gather(pieces);
        const qint64 sent = WriteSome(c.descriptor, pieces, count);
        if (sent < 0) {
            requestClose(c);
            return;
        }
        if (sent == 0) {
            // The kernel is full: go on when it has room again.
            if (!c.writable) {
                c.writable = std::make_unique<QSocketNotifier>(c.descriptor, QSocketNotifier::Write);
                connect(c.writable.get(), &QSocketNotifier::activated, this, [this, id = c.id] { onWritable(id); });
            }
            c.writable->setEnabled(true);
            break;
        }
        c.queue.consume(static_cast<std::size_t>(sent));
        c.lastProgress = clock_.elapsed();
    }
    if (c.wantDrain && c.backlog() < kLowWater)
        scheduleDrain(c);
}

void RelayServer::finishClose(ConnId id)
{
    std::unique_ptr<Connection> c = std::move(conns_[static_cast<std::size_t>(id)]);
    if (!c)
        return;
    --open_;
    c->writable.reset(); // before the descriptor closes
    QObject::disconnect(c->socket, nullptr, this, nullptr);
    c->socket->abort();
    c->socket->deleteLater();
    engine_.Closed(id);
    ids_.release(id);
}

} // namespace orv::server
