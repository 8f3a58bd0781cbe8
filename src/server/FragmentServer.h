// The relay's HTTP side: serves the broadcast as fragments (FragmentService)
// to caches on the relay's own event loop. Like the TCP viewers' side, it
// never blocks and never copies a frame: responses are queued as shared
// buffers and handed to the kernel in gathered, non-blocking writes. A
// connection that pipelines faster than it reads is not read until its queue
// has gone down; one that takes nothing for five seconds, takes more than ten
// to send a whole request, or says nothing for half a minute, is closed. One
// address holds at most perAddress connections, the caches' none. A request held by the service (the next frame) parks
// its connection: nothing more is read from it until it is answered.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include <unordered_map>

#include "FragmentService.h"
#include "HttpRequest.h"
#include "SendQueue.h"

class QTcpServer;
class QTcpSocket;

namespace orv::server {

struct FragmentLimits {
    std::size_t perAddress = 32;     // connections one address may hold; 0: no limit
    std::vector<std::string> exempt; // the caches' addresses, free of that limit
};

class FragmentServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kStallTimeoutMs = 5000;
    static constexpr int kRequestTimeoutMs = 10000; // from a request's first byte to its end
    static constexpr int kIdleTimeoutMs = 30000;
    static constexpr std::size_t kHighWater = std::size_t{4} << 20; // no more requests read above it
    static constexpr std::size_t kMaxConnections = 1024;

    using Limits = FragmentLimits;

    explicit FragmentServer(const RelayEngine& engine, Limits limits = {}, QObject* parent = nullptr);
    ~FragmentServer() override;

    bool listen(quint16 port);
    quint16 port() const;
    QString errorString() const;
    void close();

    FragmentService& service() { return service_; }
    // After anything that may have stored a frame or changed the broadcast.
    void broadcastChanged() { service_.BroadcastChanged(); }
    std::size_t openConnections() const { return conns_.size(); }

private:
    struct Connection {
        QTcpSocket* socket = nullptr;
        qintptr descriptor = -1;
        std::unique_ptr<QSocketNotifier> writable;
        HttpRequestParser parser;
        SendQueue queue;
        qint64 lastProgress = 0;
        qint64 lastRequest = 0;
        qint64 requestSince = -1; // the first byte of an unfinished request came then
        std::string address;
        bool closeWhenSent = false;
        bool paused = false; // requests wait until the queue has gone down
        bool parked = false; // a request is held by the service
        std::uint64_t serial = 0;
    };

    void onIncoming(qintptr descriptor);
    void serve(Connection& c);
    void queue(Connection& c, const HttpResponse& response);
    void pump(Connection& c);
    void drop(QTcpSocket* socket);
    void onCheck();
    void resume(QTcpSocket* socket, std::uint64_t serial, const HttpResponse& response, bool keepAlive);

    FragmentService service_;
    std::unique_ptr<QTcpServer> listener_;
    std::unordered_map<QTcpSocket*, std::unique_ptr<Connection>> conns_;
    QElapsedTimer clock_;
    QTimer check_;
    std::uint64_t serials_ = 0;
    Limits limits_;
    std::unordered_map<std::string, std::size_t> perAddress_;
};

// 16 random bytes as hex: a broadcast id no one can guess or meet twice.
std::string RandomBroadcastId();

} // namespace orv::server
