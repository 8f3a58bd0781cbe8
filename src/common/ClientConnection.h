// The client's one connection to a relay server, shared by camera and viewer.
//
// Incoming bytes go through the protocol's ReceiveBuffer (64 MiB per message),
// a bounded slice per pass of the event loop; each checked message is handed
// on by messageReceived(), and what the peer sent before it closed comes
// before disconnected(). Sends are queued and written without blocking; when
// queued bytes make no progress for five seconds the connection is closed,
// which is all the peer ever sees of a failed send.
// A connection that is not open sends nothing and reports nothing. The receive
// buffer and the send queue are dropped whenever a connection ends, so the next
// connection's greeting starts on clean ground.
//
// Two lanes: send()/sendWire() go ahead of sendBulk(). Bulk bytes (answers to
// resend requests) go to the socket only while little else waits in it, so
// that a message sent later still overtakes whatever bulk has not started.
//
// Signals are emitted synchronously, also from close(): a slot may close or
// reconnect from inside any of them; bulkDrained() comes through the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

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

    // Queues bytes behind everything sent with sendWire(), even what comes
    // later; they enter the socket only while it holds less than the bulk
    // allowance (the kernel's unsent bytes counted).
    void sendBulk(std::shared_ptr<const proto::Bytes> wire);
    // Bulk bytes not yet handed to the socket.
    std::size_t bulkQueued() const { return bulkQueuedBytes_; }

    // Bytes queued or handed to the socket and not yet taken by the peer.
    std::size_t pendingBytes() const;
    // Bytes of this connection that have not left the host yet: queued, in
    // Qt's buffer or in the kernel's unsent queue.
    std::size_t unsentBytes() const { return queuedBytes_ + socketUnsent(); }
    // Bytes of this connection the peer has taken so far; empty when the
    // system cannot tell or no connection is open.
    std::optional<std::uint64_t> takenByPeer() const;

    // For tests: how long queued bytes may wait without progress.
    void setStallTimeout(int ms) { stallTimer_.setInterval(ms); }
    void setConnectTimeout(int ms) { connectTimer_.setInterval(ms); }
    // Closes the connection, after silent(), when no byte arrives for `ms`
    // from now on; 0 turns the rule off. Every connection starts without it.
    void setSilenceTimeout(int ms);
    int silenceTimeout() const { return silenceMs_; }
    // The most bytes the send queue may hold; a send beyond it closes the
    // connection (the peer is not taking them), reported by queueOverflow().
    void setQueueCap(std::size_t bytes) { queueCap_ = bytes; }
    void setBulkAllowance(std::size_t bytes) { bulkAllowance_ = bytes; }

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
    // The bulk lane is empty again (queued: delivered through the event loop).
    void bulkDrained();
    // Nothing arrived for the silence timeout; disconnected() follows.
    void silent();

private:
    enum class State { Idle, Connecting, Open };

    void onConnected();
    void onError();
    void onReadyRead();
    // One slice of what the socket holds; queues the next pass while more waits.
    void readPass();
    // Hands on the messages in up to `limit` bytes from the socket (all: -1).
    // False when the connection ended or was replaced meanwhile.
    bool deliver(qint64 limit);
    void onBytesWritten(qint64 bytes);
    void onStallTimeout();
    void pump();
    void updateStallTimer();
    // What the socket holds that the peer has not been sent: Qt's buffer and
    // the kernel's unsent bytes.
    std::size_t socketUnsent() const;
    bool queue(std::shared_ptr<const proto::Bytes> wire, bool bulk);
    // Drops the socket, the queue and the receive buffer; back to Idle.
    void reset();

    State state_ = State::Idle;
    QTcpSocket* socket_ = nullptr;
    std::uint64_t generation_ = 0; // counts connections, so a slot that reconnects is noticed
    bool readPassQueued_ = false;
    proto::ReceiveBuffer inBuffer_{proto::kStreamMessageLimit};
    std::deque<std::shared_ptr<const proto::Bytes>> queue_;
    std::deque<std::shared_ptr<const proto::Bytes>> bulk_;
    // The message being handed to the socket: it finishes before any other starts.
    std::shared_ptr<const proto::Bytes> current_;
    bool currentBulk_ = false;
    std::size_t currentSent_ = 0; // bytes of current_ already handed to the socket
    std::size_t queuedBytes_ = 0;
    std::size_t bulkQueuedBytes_ = 0;
    std::size_t bulkAllowance_ = std::size_t{64} << 10;
    std::size_t lastUnsent_ = 0; // for progress seen while bulk waits
    QTimer bulkPoll_;            // bulk waits for the kernel to send what it holds
    QTimer stallTimer_;
    QTimer connectTimer_;
    QTimer silenceTimer_;
    int silenceMs_ = 0;
    std::uint64_t handedToKernel_ = 0; // this connection's bytes that Qt wrote to the kernel
    std::uint64_t takenAtCheck_ = 0;   // what the peer had taken at the last stall check
    std::size_t queueCap_ = std::size_t{256} << 20;
};

} // namespace orv
