// The standalone front: the bounded HTTP server (request line, headers, no
// bodies, time to a complete request, idle keep-alive, connections per
// address) on an event loop of its own. Each request is handed to the Qt
// thread, where the directory and its store live, and the answer is handed
// back; a slow store delays answers, never the loop's limits and timeouts.
#pragma once

#include <QHostAddress>
#include <QObject>

#include <memory>

#include "Directory.h"

namespace orv::net {
class HttpServer;
class Loop;
struct HttpRequest;
} // namespace orv::net

namespace orv::directory {

class HttpFront : public QObject {
    Q_OBJECT
public:
    // `proxyHeader`: see Options::proxyHeader.
    explicit HttpFront(Directory& directory, QByteArray proxyHeader = {}, QObject* parent = nullptr);
    ~HttpFront() override;

    // The port it listens on; 0 and `error` when it cannot.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error = nullptr);

private:
    Directory& directory_;
    QByteArray proxyHeader_;
    std::unique_ptr<net::Loop> loop_;
    std::unique_ptr<net::HttpServer> server_;
    bool forwardingNoticed_ = false; // touched on the loop's thread only
};

} // namespace orv::directory
