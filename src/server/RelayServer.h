// The relay's listener: a QTcpServer on LOCALPORT (IPv4 and IPv6) whose
// connections drive the RelayEngine and carry out what it asks.
//
// Sends never block. Every connection has a queue of shared encoded buffers,
// handed to the kernel in one gathered, non-blocking write per pump: a frame
// going to every viewer is queued by reference and copied by nobody but the
// kernel. (QTcpSocket's own write buffer would copy it once per viewer and
// switch a write notifier on and off for every write.) The QTcpSocket reads,
// in bounded chunks, and owns the descriptor. What the camera's data brings
// (relayed frames above all) is pumped before the next event runs; everything
// else at the end of the event loop's pass: every viewer gets a user count
// whenever anyone joins or leaves, and a crowd arriving at once should not
// cost a write per viewer for each of them. A queue the kernel cannot take
// waits for a write notifier. A connection whose peer has taken none of its
// queued bytes for five seconds is closed; one coarse timer checks them all.
// A queue that grows past the engine's cap belongs to a peer that takes bytes
// too slowly to ever catch up: it is closed as well.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionIds.h"
#include "RelayEngine.h"
#include "SendQueue.h"

class QTcpServer;
class QTcpSocket;

namespace orv::server {

class RelayServer : public QObject, private RelayOutput {
    Q_OBJECT
public:
    static constexpr int kStallTimeoutMs = 5000;
    static constexpr std::size_t kLowWater = std::size_t{1} << 20; // a catch-up step waits below this
    static constexpr std::size_t kReadChunk = std::size_t{64} << 10;
    static constexpr int kCatchUpStepsPerPass = 64;
    static constexpr int kTickMs = 100; // deadlines, user counts and gap requests run on it

    explicit RelayServer(RelaySettings settings, QObject* parent = nullptr);
    ~RelayServer() override;

    // Listens on every address, IPv4 and IPv6. Port 0 lets the system choose.
    bool listen(quint16 port);
    quint16 port() const;
    QString errorString() const;

    // The ordered end: no new connections, the directory's delete notice,
    // the frames released.
    void shutdown();

    const RelayEngine& engine() const { return engine_; }

    // An edge relay's source instead of a camera (RelayEngine::Upstream*);
    // what it brings reaches the viewers' sockets at once.
    void followUpstream(const std::string& source);
    // Called after anything that may have stored a frame or changed or ended
    // the broadcast (the HTTP side answers its held requests then).
    void setBroadcastChanged(std::function<void()> hook) { onBroadcastChanged_ = std::move(hook); }
    void upstreamBroadcast(const proto::Bytes& name);
    void upstreamFrame(proto::Bytes message);
    void upstreamEnded(bool done);
    std::size_t openConnections() const;

signals:
    // A console line from the engine, without the time stamp; the bytes as
    // the peers sent them.
    void consoleLine(const QByteArray& text);
    // The directory's entry is to be updated (Delete: removed).
    void directoryNotice(bool Delete);

private:
    struct Connection {
        ConnId id = 0;
        QTcpSocket* socket = nullptr;
        qintptr descriptor = -1;
        std::unique_ptr<QSocketNotifier> writable; // made when the kernel first refuses bytes
        SendQueue queue;
        qint64 lastProgress = 0; // when the peer last took bytes, or the queue last filled from empty
        bool wantDrain = false;
        bool drainScheduled = false;
        bool dirty = false;
        bool closing = false;

        std::size_t backlog() const { return queue.bytes(); }
    };

    void Send(ConnId id, const SharedBytes& bytes) override;
    void Close(ConnId id) override;
    void WantDrain(ConnId id) override;
    void Log(std::string_view text) override;
    void DirectoryChanged(bool Delete) override;

    void onIncoming(qintptr descriptor);
    void onReadyRead(ConnId id, QTcpSocket* socket);
    void onWritable(ConnId id);
    void onDisconnected(ConnId id, QTcpSocket* socket);
    void onStallCheck();
    void runDrains();

    Connection* find(ConnId id) const;
    Connection* find(ConnId id, const QTcpSocket* socket) const;
    void markDirty(Connection& c);
    void requestClose(Connection& c);
    void scheduleDrain(Connection& c);
    // Pumps the dirty queues and finishes the closes, until none is left.
    void flush();
    // The same at the end of this pass of the event loop.
    void scheduleFlush();
    void pump(Connection& c);
    void finishClose(ConnId id);

    class Listener;

    RelayEngine engine_;
    std::function<void()> onBroadcastChanged_;
    std::unique_ptr<Listener> listener_;
    ConnectionIds ids_;
    std::vector<std::unique_ptr<Connection>> conns_; // by id
    std::size_t open_ = 0;
    std::vector<ConnId> dirty_;
    std::vector<ConnId> closing_;
    std::vector<ConnId> drains_;
    bool drainsPosted_ = false;
    bool flushPosted_ = false;
    bool flushing_ = false;
    std::string readBuffer_;
    QElapsedTimer clock_;
    QTimer stallTimer_;
    QTimer tickTimer_;
};

// The peer's address as the console shows it: IPv4 peers of the dual-stack
// listener without their IPv6 mapping.
QString AddressText(const QHostAddress& address);

} // namespace orv::server
