#include "FragmentServer.h"

#include "GatheredWrite.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace orv::server {
namespace {

class Listener : public QTcpServer {
public:
    explicit Listener(std::function<void(qintptr)> incoming) : incoming_(std::move(incoming)) {}

protected:
    void incomingConnection(qintptr descriptor) override { incoming_(descriptor); }

private:
    std::function<void(qintptr)> incoming_;
};


} // namespace

std::string RandomBroadcastId()
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i) {
        const quint32 word = QRandomGenerator::system()->generate();
        for (int shift = 28; shift >= 0; shift -= 4)
            id += kHex[(word >> shift) & 15];
    }
    return id;
}

FragmentServer::FragmentServer(const RelayEngine& engine, Limits limits, QObject* parent)
    : QObject(parent), service_(engine, RandomBroadcastId),
      listener_(std::make_unique<Listener>([this](qintptr d) { onIncoming(d); })), limits_(std::move(limits))
{
    clock_.start();
    // Holds end within a quarter second of their time.
    check_.setInterval(250);
    connect(&check_, &QTimer::timeout, this, &FragmentServer::onCheck);
    check_.start();
    connect(listener_.get(), &QTcpServer::acceptError, this,
            [this] { QTimer::singleShot(1000, listener_.get(), [l = listener_.get()] { l->resumeAccepting(); }); });
}

FragmentServer::~FragmentServer()
{
    close();
}

bool FragmentServer::listen(quint16 port)
{
    listener_->setListenBacklogSize(1024);
    return listener_->listen(QHostAddress::Any, port);
}

quint16 FragmentServer::port() const
{
    return listener_->serverPort();
}

QString FragmentServer::errorString() const
{
    return listener_->errorString();
}

void FragmentServer::close()
{
    listener_->close();
    std::vector<QTcpSocket*> sockets;
    for (auto& [socket, c] : conns_)
        sockets.push_back(socket);
    for (QTcpSocket* socket : sockets)
        drop(socket);
}

void FragmentServer::onIncoming(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        return;
    }
    // The peer's address as the caches are listed: IPv4 without its IPv6 mapping.
    QHostAddress peer = socket->peerAddress();
    bool v4 = false;
    if (const quint32 ip = peer.toIPv4Address(&v4); v4)
        peer = QHostAddress(ip);
    std::string address = peer.toString().toStdString();
    const bool exempt = std::find(limits_.exempt.begin(), limits_.exempt.end(), address) != limits_.exempt.end();
    if (conns_.size() >= kMaxConnections ||
        (!exempt && limits_.perAddress > 0 && perAddress_[address] >= limits_.perAddress)) {
        if (perAddress_[address] == 0)
            perAddress_.erase(address);
        socket->abort();
        delete socket;
        return;
    }
    ++perAddress_[address];
    socket->setReadBufferSize(64 << 10);
    auto c = std::make_unique<Connection>();
    c->socket = socket;
    c->descriptor = socket->socketDescriptor();
    c->lastProgress = c->lastRequest = clock_.elapsed();
    c->serial = ++serials_;
    c->address = std::move(address);
    conns_[socket] = std::move(c);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (const auto it = conns_.find(socket); it != conns_.end())
            serve(*it->second);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            drop(socket);
    });
    if (socket->bytesAvailable() > 0)
        serve(*conns_[socket]);
}

// Answers the requests read so far, in order, while the queue stays low and
// no request is held.
void FragmentServer::serve(Connection& c)
{
    char buffer[16 << 10];
    QTcpSocket* socket = c.socket;
    if (c.parked)
        return;
    c.paused = false;
    while (!c.closeWhenSent) {
        if (c.queue.bytes() >= kHighWater) {
            c.paused = true;
            break;
        }
        HttpRequest request;
        const auto next = c.parser.next(request);
        if (next == HttpRequestParser::Next::Request) {
            c.lastRequest = clock_.elapsed();
            // Answered inside Answer, or later, when the held frame comes.
            struct Call {
                bool inside = true;
                std::optional<HttpResponse> response;
            };
            auto call = std::make_shared<Call>();
            service_.Answer(request, clock_.elapsed(),
                            [this, call, socket, serial = c.serial, keepAlive = request.keepAlive](HttpResponse r) {
                                if (call->inside)
                                    call->response = std::move(r);
                                else
                                    resume(socket, serial, r, keepAlive);
                            });
            call->inside = false;
            if (!call->response) {
                c.parked = true;
                break;
            }
            queue(c, *call->response);
            if (!request.keepAlive)
                c.closeWhenSent = true;
            continue;
        }
        if (next == HttpRequestParser::Next::Error) {
            queue(c, FragmentService::Error(c.parser.errorStatus()));
            c.closeWhenSent = true;
            break;
        }
        const qint64 got = socket->read(buffer, sizeof buffer);
        if (got <= 0)
            break;
        if (c.parser.buffered() == 0)
            c.requestSince = clock_.elapsed();
        c.parser.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    pump(c);
}

void FragmentServer::resume(QTcpSocket* socket, std::uint64_t serial, const HttpResponse& response, bool keepAlive)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end() || it->second->serial != serial || !it->second->parked)
        return; // gone meanwhile
    Connection& c = *it->second;
    c.parked = false;
    c.lastRequest = clock_.elapsed();
    queue(c, response);
    if (!keepAlive)
        c.closeWhenSent = true;
    serve(c);
}

void FragmentServer::queue(Connection& c, const HttpResponse& response)
{
    if (c.queue.empty())
        c.lastProgress = clock_.elapsed();
    c.queue.push(response.head);
    for (const SharedBytes& piece : response.body)
        c.queue.push(piece);
}

void FragmentServer::pump(Connection& c)
{
    std::string_view pieces[kGather];
    while (!c.queue.empty()) {
        const std::size_t count = c.queue.gather(pieces);
        const qint64 sent = WriteSome(c.descriptor, pieces, count);
        if (sent < 0) {
            QTimer::singleShot(0, this, [this, s = c.socket] { drop(s); });
            return;
        }
        if (sent == 0) {
            if (!c.writable) {
                c.writable = std::make_unique<QSocketNotifier>(c.descriptor, QSocketNotifier::Write);
                connect(c.writable.get(), &QSocketNotifier::activated, this, [this, s = c.socket] {
                    if (const auto it = conns_.find(s); it != conns_.end()) {
                        it->second->writable->setEnabled(false);
                        serve(*it->second);
                    }
                });
            }
            c.writable->setEnabled(true);
            return;
        }
        c.queue.consume(static_cast<std::size_t>(sent));
        c.lastProgress = clock_.elapsed();
    }
    if (c.closeWhenSent) {
        QTimer::singleShot(0, this, [this, s = c.socket] { drop(s); });
        return;
    }
    // Requests left unread while the queue was high.
    if (c.paused)
        QTimer::singleShot(0, this, [this, s = c.socket] {
            if (const auto it = conns_.find(s); it != conns_.end())
                serve(*it->second);
        });
}

void FragmentServer::drop(QTcpSocket* socket)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end())
        return;
    std::unique_ptr<Connection> c = std::move(it->second);
    conns_.erase(it);
    if (const auto a = perAddress_.find(c->address); a != perAddress_.end() && --a->second == 0)
        perAddress_.erase(a);
    c->writable.reset();
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void FragmentServer::onCheck()
{
    const qint64 now = clock_.elapsed();
    service_.Tick(now);
    std::vector<QTcpSocket*> stale;
    for (const auto& [socket, c] : conns_) {
        const bool unfinished = !c->parked && c->parser.buffered() > 0 && now - c->requestSince >= kRequestTimeoutMs;
        if (unfinished || (!c->queue.empty() ? now - c->lastProgress >= kStallTimeoutMs
                                             : !c->parked && now - c->lastRequest >= kIdleTimeoutMs))
            stale.push_back(socket);
    }
    for (QTcpSocket* socket : stale)
        drop(socket);
}

} // namespace orv::server
