/*
 * A small state machine (Idle, Connecting, Open) around one QTcpSocket, created for each attempt
 * and dropped by reset(). Reads go from onReadyRead through readPass, which hands at most one
 * slice per event-loop pass to deliver(); deliver() feeds the receive buffer and emits each
 * complete message. Sends enter queue(), which checks the cap and appends to the normal or the
 * bulk deque; pump() then moves bytes into the socket as room allows, normal lane first, and
 * updateStallTimer() arms the stall check. generation_ rises on every attempt and every reset, so
 * queued lambdas and loops that emitted a signal can tell that their connection has gone.
 */
#include "ClientConnection.h"

#include <algorithm>
#include <string_view>

#include <QTcpSocket>

#include "SocketTuning.h"

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace orv {
namespace {

// How far ahead of the peer the socket's own buffer is filled. The queue holds
// the rest, so a large frame is not copied into the socket all at once.
constexpr qint64 kWriteAhead = qint64{256} << 10;
// How often waiting bulk looks whether the kernel has sent what it holds.
constexpr int kBulkPollMs = 20;
// Incoming bytes are handled a slice per pass of the event loop, so that a
// flood or a large backlog leaves timers, writes and the window their turn.
// Qt reads at most a few slices ahead; the rest waits in the kernel, and the
// sender sees it.
constexpr qint64 kReadSlice = qint64{1} << 20;
// Qt's read buffer is capped at four slices (4 MiB), so Qt stops pulling from the kernel once that
// much waits unhandled.
constexpr qint64 kReadAhead = 4 * kReadSlice;

} // namespace

ClientConnection::ClientConnection(QObject* parent) : QObject(parent)
{
    stallTimer_.setSingleShot(true);
    stallTimer_.setInterval(kStallTimeoutMs);
    connect(&stallTimer_, &QTimer::timeout, this, &ClientConnection::onStallTimeout);
    silenceTimer_.setSingleShot(true);
    // Restarted by every readyRead; when it fires on an open connection, silent() comes first and
    // then close(), which emits disconnected().
    connect(&silenceTimer_, &QTimer::timeout, this, [this] {
        if (state_ != State::Open)
            return;
        emit silent();
        close();
    });
    bulkPoll_.setSingleShot(true);
    bulkPoll_.setInterval(kBulkPollMs);
    // No Qt signal reports the kernel sending bytes it already holds, so while bulk waits for room
    // this timer looks every 20 ms. A drop in the unsent count stops the stall timer, and pump()
    // then rearms it with a fresh interval.
    connect(&bulkPoll_, &QTimer::timeout, this, [this] {
        if (state_ != State::Open)
            return;
        // The kernel sending counts as progress, though Qt saw none.
        const std::size_t unsent = socketUnsent();
        if (unsent < lastUnsent_)
            stallTimer_.stop();
        lastUnsent_ = unsent;
        pump();
    });
    connectTimer_.setSingleShot(true);
    connectTimer_.setInterval(kConnectTimeoutMs);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
        if (state_ != State::Connecting)
            return;
        // reset() runs before the signal so that a slot of connectFailed() finds the connection
        // Idle and may start a new attempt.
        reset();
        emit connectFailed(QStringLiteral("Connection timed out"));
    });
}

ClientConnection::~ClientConnection()
{
    if (socket_ != nullptr) {
        // Signals are cut first so that abort() does not reach onError() on an object being
        // destroyed.
        socket_->disconnect(this);
        socket_->abort();
        delete socket_;
    }
}

bool ClientConnection::connectToServer(const QString& host, std::uint16_t port)
{
    if (state_ != State::Idle)
        return false;
    socket_ = new QTcpSocket(this);
    // Bounds how far Qt reads ahead of the slices that readPass hands on.
    socket_->setReadBufferSize(kReadAhead);
    connect(socket_, &QTcpSocket::connected, this, &ClientConnection::onConnected);
    connect(socket_, &QTcpSocket::errorOccurred, this, &ClientConnection::onError);
    // A peer that closes is handled by the same path as an error: outstanding bytes are delivered,
    // then close().
    connect(socket_, &QTcpSocket::disconnected, this, &ClientConnection::onError);
    connect(socket_, &QTcpSocket::readyRead, this, &ClientConnection::onReadyRead);
    connect(socket_, &QTcpSocket::bytesWritten, this, &ClientConnection::onBytesWritten);
    state_ = State::Connecting;
    // A new attempt gets a new generation, so work queued for an earlier connection is ignored.
    ++generation_;
    connectTimer_.start();
    socket_->connectToHost(host, port);
    return true;
}

void ClientConnection::close()
{
    const State was = state_;
    // reset() runs before disconnected(), so a slot may reconnect at once; a cancelled attempt was
    // not Open and emits nothing.
    reset();
    if (was == State::Open)
        emit disconnected();
}

void ClientConnection::send(proto::MsgStream& msg)
{
    auto wire = std::make_shared<const proto::Bytes>(proto::EncodeSendMsg(msg));
    sendWire(std::move(wire));
}

void ClientConnection::sendWire(std::shared_ptr<const proto::Bytes> wire)
{
    queue(std::move(wire), false);
}

void ClientConnection::sendBulk(std::shared_ptr<const proto::Bytes> wire)
{
    queue(std::move(wire), true);
}

bool ClientConnection::queue(std::shared_ptr<const proto::Bytes> wire, bool bulk)
{
    // Null or empty wires and sends while not Open are dropped and return false.
    if (state_ != State::Open || !wire || wire->empty())
        return false;
    // For example, with the 256 MiB cap and 255.9 MiB queued, a 200 KiB frame closes the
    // connection. The count is saved before close() zeroes it, and disconnected() is emitted
    // before queueOverflow().
    if (queuedBytes_ + wire->size() > queueCap_) {
        const std::size_t queued = queuedBytes_;
        close();
        emit queueOverflow(queued);
        return false;
    }
    queuedBytes_ += wire->size();
    if (bulk) {
        bulkQueuedBytes_ += wire->size();
        bulk_.push_back(std::move(wire));
    } else {
        queue_.push_back(std::move(wire));
    }
    pump();
    return true;
}

std::size_t ClientConnection::socketUnsent() const
{
    if (socket_ == nullptr)
        return 0;
    // bytesToWrite() is Qt's own buffer. On Linux, SIOCOUTQNSD adds the bytes the kernel holds but
    // has not sent; when the ioctl fails, only Qt's count is returned.
    std::size_t unsent = static_cast<std::size_t>(std::max<qint64>(socket_->bytesToWrite(), 0));
#if defined(__linux__) && defined(SIOCOUTQNSD)
    int kernel = 0;
    if (::ioctl(static_cast<int>(socket_->socketDescriptor()), SIOCOUTQNSD, &kernel) == 0 && kernel > 0)
        unsent += static_cast<std::size_t>(kernel);
#endif
    return unsent;
}

std::size_t ClientConnection::pendingBytes() const
{
    const qint64 inSocket = socket_ != nullptr ? socket_->bytesToWrite() : 0;
    // Counts the queue and Qt's buffer, but not the kernel's unsent bytes; unsentBytes() adds
    // those.
    return queuedBytes_ + static_cast<std::size_t>(std::max<qint64>(inSocket, 0));
}

std::optional<std::uint64_t> ClientConnection::takenByPeer() const
{
    if (state_ != State::Open)
        return std::nullopt;
    // Only an open connection has a socket here; the kernel count from onBytesWritten is passed
    // along with the descriptor.
    return net::TakenByPeer(static_cast<net::NativeSocket>(socket_->socketDescriptor()), handedToKernel_);
}

void ClientConnection::onConnected()
{
    connectTimer_.stop();
    state_ = State::Open;
    net::EnableKeepAlive(static_cast<net::NativeSocket>(socket_->socketDescriptor()));
    emit connected();
}

void ClientConnection::setSilenceTimeout(int ms)
{
    // Negative values count as 0. When not Open, the value is only stored; a timer is started only
    // by an open connection or by incoming bytes.
    silenceMs_ = ms > 0 ? ms : 0;
    if (silenceMs_ == 0 || state_ != State::Open) {
        silenceTimer_.stop();
        return;
    }
    silenceTimer_.start(silenceMs_);
}

// Queued bytes waited five seconds for Qt to write more; the kernel may still
// have been sending what it held all along, at a modem's pace.
void ClientConnection::onStallTimeout()
{
    if (state_ != State::Open)
        return;
    const auto taken = takenByPeer();
    // If the peer took more since the last check, the interval starts again from the new count;
    // for example, 100000 then 140000 rearms with 140000. An empty answer or no growth closes the
    // connection.
    if (taken && *taken > takenAtCheck_) {
        takenAtCheck_ = *taken;
        stallTimer_.start();
        return;
    }
    close();
}

void ClientConnection::onError()
{
    if (state_ == State::Connecting) {
        // The reason is read before reset() lets go of the socket.
        const QString reason = socket_->errorString();
        reset();
        emit connectFailed(reason);
        return;
    }
    // What the peer sent before it went is handed on first.
    if (state_ == State::Open && !deliver(-1))
        return;
    close();
}

void ClientConnection::onReadyRead()
{
    if (state_ != State::Open)
        return;
    // The silence timer restarts on every readyRead, even when a read pass is already queued.
    if (silenceMs_ > 0)
        silenceTimer_.start(silenceMs_);
    // A queued pass will read these bytes too, so readyRead does not start a second one.
    if (readPassQueued_)
        return;
    readPass();
}

void ClientConnection::readPass()
{
    // Stops when the connection ended during delivery or the socket is empty; otherwise the next
    // slice waits for a later event-loop pass.
    if (!deliver(kReadSlice) || socket_->bytesAvailable() == 0)
        return;
    readPassQueued_ = true;
    const std::uint64_t generation = generation_;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            // A pass queued for an earlier connection does nothing; reset() has already cleared
            // readPassQueued_.
            if (generation != generation_)
                return;
            readPassQueued_ = false;
            readPass();
        },
        Qt::QueuedConnection);
}

bool ClientConnection::deliver(qint64 limit)
{
    const std::uint64_t generation = generation_;
    const QByteArray bytes = limit < 0 ? socket_->readAll() : socket_->read(limit);
    inBuffer_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    proto::Bytes message;
    for (;;) {
        // Complete messages are emitted one by one until the buffer needs more bytes; an over-long
        // message closes the connection.
        switch (inBuffer_.next(message)) {
        case proto::ReceiveBuffer::Next::Message:
            emit messageReceived(message);
            // The slot may have closed this connection or opened the next.
            if (generation != generation_)
                return false;
            break;
        case proto::ReceiveBuffer::Next::Overflow: close(); return false;
        case proto::ReceiveBuffer::Next::NeedMore: return true;
        }
    }
}

void ClientConnection::onBytesWritten(qint64 bytes)
{
    if (state_ != State::Open)
        return;
    // The running total of bytes Qt wrote to the kernel, used by takenByPeer().
    handedToKernel_ += static_cast<std::uint64_t>(std::max<qint64>(bytes, 0));
    stallTimer_.stop(); // progress: the five seconds start again
    pump();
}

void ClientConnection::pump()
{
    const std::uint64_t generation = generation_;
    bool drained = false;
    for (;;) {
        // A new message is taken only when none is under way, and the normal lane always goes
        // first. A message queued while a bulk message is half written waits only until that one
        // message ends.
        if (!current_) {
            if (!queue_.empty()) {
                current_ = std::move(queue_.front());
                queue_.pop_front();
                currentBulk_ = false;
            } else if (!bulk_.empty()) {
                current_ = std::move(bulk_.front());
                bulk_.pop_front();
                currentBulk_ = true;
            } else {
                break;
            }
            currentSent_ = 0;
        }
        // Room is 256 KiB minus Qt's buffer. For bulk it is also capped at the allowance minus
        // socketUnsent(): with 64 KiB allowed and 48 KiB unsent, at most 16 KiB goes in; with 70
        // KiB unsent, nothing goes in and the poll timer waits.
        qint64 room = kWriteAhead - socket_->bytesToWrite();
        if (currentBulk_) {
            const std::size_t unsent = socketUnsent();
            room = std::min<qint64>(room, unsent >= bulkAllowance_ ? 0 : static_cast<qint64>(bulkAllowance_ - unsent));
            if (room <= 0) {
                lastUnsent_ = unsent;
                if (!bulkPoll_.isActive())
                    bulkPoll_.start();
                break;
            }
        }
        // A normal message with no room waits for bytesWritten to call pump() again.
        if (room <= 0)
            break;
        const proto::Bytes& front = *current_;
        const std::size_t chunk = std::min(front.size() - currentSent_, static_cast<std::size_t>(room));
        const qint64 written = socket_->write(front.data() + currentSent_, static_cast<qint64>(chunk));
        // A failed write closes the connection and returns; reset() has stopped every timer.
        if (written < 0) {
            close();
            return;
        }
        currentSent_ += static_cast<std::size_t>(written);
        queuedBytes_ -= static_cast<std::size_t>(written);
        if (currentBulk_)
            bulkQueuedBytes_ -= static_cast<std::size_t>(written);
        if (currentSent_ == front.size()) {
            // Set when a bulk message finishes with the bulk lane empty.
            drained = drained || (currentBulk_ && bulk_.empty());
            current_.reset();
            currentSent_ = 0;
        }
        // A write that took nothing is no progress, so the loop ends instead of spinning.
        if (written == 0)
            break;
    }
    updateStallTimer();
    if (drained) {
        // bulkQueuedBytes_ is checked again when the call runs, since more bulk may have been
        // queued in between.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == generation_ && state_ == State::Open && bulkQueuedBytes_ == 0)
                    emit bulkDrained();
            },
            Qt::QueuedConnection);
    }
}

void ClientConnection::updateStallTimer()
{
    // The stall timer runs only while bytes are pending. When it is armed, the peer's count at
    // that moment becomes the baseline, or 0 when the system cannot tell.
    if (pendingBytes() == 0) {
        stallTimer_.stop();
    } else if (!stallTimer_.isActive()) {
        takenAtCheck_ = takenByPeer().value_or(0);
        stallTimer_.start();
    }
}

void ClientConnection::reset()
{
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
        // The socket is deleted later because reset() may run inside one of its own signals.
        socket_->deleteLater();
        socket_ = nullptr;
    }
    // Raising the generation makes queued read passes, bulkDrained calls and loops that just
    // emitted a signal notice the end.
    ++generation_;
    state_ = State::Idle;
    readPassQueued_ = false;
    queue_.clear();
    bulk_.clear();
    current_.reset();
    currentBulk_ = false;
    currentSent_ = 0;
    queuedBytes_ = 0;
    bulkQueuedBytes_ = 0;
    lastUnsent_ = 0;
    bulkPoll_.stop();
    inBuffer_.clear();
    stallTimer_.stop();
    connectTimer_.stop();
    silenceTimer_.stop();
    // Every connection starts with no silence rule.
    silenceMs_ = 0;
    handedToKernel_ = 0;
    takenAtCheck_ = 0;
}

} // namespace orv
