// The client's one connection to a relay server, shared by camera and viewer.
//
// Incoming bytes go through the protocol's ReceiveBuffer (64 MiB per message);
// each checked message is handed on by messageReceived(). Sends are queued and
// written without blocking; when queued bytes make no progress for five seconds
// the connection is closed, which is all the peer ever sees of a failed send.
// A connection that is not open sends nothing and reports nothing. The receive
// buffer and the send queue are dropped whenever a connection ends, so the next
// connection's greeting starts on clean ground.
//
// Signals are emitted synchronously, also from close(): a slot may close or
// reconnect from inside any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include <QObject>
#include <QString>
#include <QTimer>

#include "Msg.h"
#include "ReceiveBuffer.h"

class QTcpSocket;

namespace orv {

class ClientConnection : public QObject {
    Q_OBJECT

public:
    static constexpr int kStallTimeoutMs = 5000;
    // An attempt against an address that drops it silently ends after this,
    // rather than the kernel's two minutes.
    static constexpr int kConnectTimeoutMs = 5000;

    explicit ClientConnection(QObject* parent = nullptr);
    ~ClientConnection() override;

    // Starts an attempt, whose outcome arrives as connected() or connectFailed().
    // Returns false, and does nothing, while an attempt is under way or a
    // connection is open.
    bool connectToServer(const QString& host, std::uint16_t port);

    // Ends the connection (reporting disconnected()) or cancels an attempt
    // (reporting nothing). Nothing queued is sent.
    void close();

    bool isOpen() const { return state_ == State::Open; }
    bool isConnecting() const { return state_ == State::Connecting; }

    // The client's send: appends the checksum pair to `msg` itself and queues
    // the wire bytes. Dropped when the connection is not open.
    void send(proto::MsgStream& msg);
    // Queues bytes already encoded for the wire ("EOL" included), shared with
    // whoever else sends them.
    void sendWire(std::shared_ptr<const proto::Bytes> wire);

    // Bytes queued or handed to the socket and not yet taken by the peer.
    std::size_t pendingBytes() const;

    // For tests: how long queued bytes may wait without progress.
    void setStallTimeout(int ms) { stallTimer_.setInterval(ms); }
    void setConnectTimeout(int ms) { connectTimer_.setInterval(ms); }
    // The most bytes the send queue may hold; a send beyond it closes the
    // connection (the peer is not taking them), reported by queueOverflow().
    void setQueueCap(std::size_t bytes) { queueCap_ = bytes; }

signals:
    void connected();
    void connectFailed(const QString& reason);
    void disconnected();
    // One message that passed its checksum, checksum pair included, ready for
    // proto::DispatchMessage.
    void messageReceived(const proto::Bytes& message);
    // A send found the queue at its cap and closed the connection
    // (disconnected() came first).
    void queueOverflow(std::size_t queuedBytes);

private:
    enum class State { Idle, Connecting, Open };

    void onConnected();
    void onError();
    void onReadyRead();
    void onBytesWritten();
    void pump();
    void updateStallTimer();
    // Drops the socket, the queue and the receive buffer; back to Idle.
    void reset();

    State state_ = State::Idle;
    QTcpSocket* socket_ = nullptr;
    std::uint64_t generation_ = 0; // counts connections, so a slot that reconnects is noticed
    proto::ReceiveBuffer inBuffer_{proto::kStreamMessageLimit};
    std::deque<std::shared_ptr<const proto::Bytes>> queue_;
    std::size_t frontSent_ = 0; // bytes of queue_.front() already handed to the socket
    std::size_t queuedBytes_ = 0;
    QTimer stallTimer_;
    QTimer connectTimer_;
    std::size_t queueCap_ = std::size_t{256} << 20;
};

} // namespace orv
