#include "ClientConnection.h"

#include <algorithm>
#include <string_view>

#include <QTcpSocket>

namespace orv {
namespace {

// How far ahead of the peer the socket's own buffer is filled. The queue holds
// the rest, so a large frame is not copied into the socket all at once.
constexpr qint64 kWriteAhead = qint64{256} << 10;

} // namespace

ClientConnection::ClientConnection(QObject* parent) : QObject(parent)
{
    stallTimer_.setSingleShot(true);
    stallTimer_.setInterval(kStallTimeoutMs);
    connect(&stallTimer_, &QTimer::timeout, this, &ClientConnection::close);
    connectTimer_.setSingleShot(true);
    connectTimer_.setInterval(kConnectTimeoutMs);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
        if (state_ != State::Connecting)
            return;
        reset();
        emit connectFailed(QStringLiteral("Connection timed out"));
    });
}

ClientConnection::~ClientConnection()
{
    if (socket_ != nullptr) {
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
    connect(socket_, &QTcpSocket::connected, this, &ClientConnection::onConnected);
    connect(socket_, &QTcpSocket::errorOccurred, this, &ClientConnection::onError);
    connect(socket_, &QTcpSocket::disconnected, this, &ClientConnection::onError);
    connect(socket_, &QTcpSocket::readyRead, this, &ClientConnection::onReadyRead);
    connect(socket_, &QTcpSocket::bytesWritten, this, &ClientConnection::onBytesWritten);
    state_ = State::Connecting;
    ++generation_;
    connectTimer_.start();
    socket_->connectToHost(host, port);
    return true;
}

void ClientConnection::close()
{
    const State was = state_;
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
    if (state_ != State::Open || !wire || wire->empty())
        return;
    if (queuedBytes_ + wire->size() > queueCap_) {
        const std::size_t queued = queuedBytes_;
        close();
        emit queueOverflow(queued);
        return;
    }
    queuedBytes_ += wire->size();
    queue_.push_back(std::move(wire));
    pump();
}

std::size_t ClientConnection::pendingBytes() const
{
    const qint64 inSocket = socket_ != nullptr ? socket_->bytesToWrite() : 0;
    return queuedBytes_ + static_cast<std::size_t>(std::max<qint64>(inSocket, 0));
}

void ClientConnection::onConnected()
{
    connectTimer_.stop();
    state_ = State::Open;
    emit connected();
}

void ClientConnection::onError()
{
    if (state_ == State::Connecting) {
        const QString reason = socket_->errorString();
        reset();
        emit connectFailed(reason);
    } else {
        close();
    }
}

void ClientConnection::onReadyRead()
{
    if (state_ != State::Open)
        return;
    const std::uint64_t generation = generation_;
    const QByteArray bytes = socket_->readAll();
    inBuffer_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    proto::Bytes message;
    for (;;) {
        switch (inBuffer_.next(message)) {
        case proto::ReceiveBuffer::Next::Message:
            emit messageReceived(message);
            // The slot may have closed this connection or opened the next.
            if (generation != generation_)
                return;
            break;
        case proto::ReceiveBuffer::Next::Overflow: close(); return;
        case proto::ReceiveBuffer::Next::NeedMore: return;
        }
    }
}

void ClientConnection::onBytesWritten()
{
    if (state_ != State::Open)
        return;
    stallTimer_.stop(); // progress: the five seconds start again
    pump();
}

void ClientConnection::pump()
{
    while (!queue_.empty()) {
        const qint64 room = kWriteAhead - socket_->bytesToWrite();
        if (room <= 0)
            break;
        const proto::Bytes& front = *queue_.front();
        const std::size_t chunk = std::min(front.size() - frontSent_, static_cast<std::size_t>(room));
        const qint64 written = socket_->write(front.data() + frontSent_, static_cast<qint64>(chunk));
        if (written < 0) {
            close();
            return;
        }
        frontSent_ += static_cast<std::size_t>(written);
        queuedBytes_ -= static_cast<std::size_t>(written);
        if (frontSent_ == front.size()) {
            queue_.pop_front();
            frontSent_ = 0;
        }
        if (written == 0)
            break;
    }
    updateStallTimer();
}

void ClientConnection::updateStallTimer()
{
    if (pendingBytes() == 0)
        stallTimer_.stop();
    else if (!stallTimer_.isActive())
        stallTimer_.start();
}

void ClientConnection::reset()
{
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    ++generation_;
    state_ = State::Idle;
    queue_.clear();
    frontSent_ = 0;
    queuedBytes_ = 0;
    inBuffer_.clear();
    stallTimer_.stop();
    connectTimer_.stop();
}

} // namespace orv
