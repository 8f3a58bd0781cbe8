// The standalone front: the bounded HTTP server (request line, headers, no
// bodies, time to a complete request, idle keep-alive, connections per
// address) on an event loop of its own. Each request is handed to the Qt
// thread, where the directory and its store live, and the answer is handed
// back; a slow store delays answers, never the loop's limits and timeouts.
// What needs no store stays on the loop: the per-source request limit, the
// 404 of an unknown path, and the list of the view request while the one
// last read is fresh (as fresh as the directory's own) and no change has
// passed this front since. So does /metrics, read from atomics: a database
// that hangs does not stop the scrape that would show it.
#pragma once

#include <QHostAddress>
#include <QObject>

#include <memory>
#include <string>

#include "Directory.h"
#include "DirectoryMetrics.h"
#include "RateLimiter.h"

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
    // `requestsPerSecond`: per source prefix; 0: no limit.
    // `metrics`: what the front counts and serves at /metrics (none: no such path).
    HttpFront(Directory& directory, QByteArray proxyHeader, int requestsPerSecond, DirectoryMetrics* metrics = nullptr,
              QObject* parent = nullptr);
    ~HttpFront() override;

    // The port it listens on; 0 and `error` when it cannot.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error = nullptr);

private:
    Directory& directory_;
    QByteArray proxyHeader_;
    DirectoryMetrics* metrics_;
    std::unique_ptr<net::Loop> loop_;
    std::unique_ptr<net::HttpServer> server_;
    // Touched on the loop's thread only.
    bool forwardingNoticed_ = false;
    RateLimiter limiter_;
    std::shared_ptr<const std::string> view_; // the last list of the view request
    qint64 viewListedAt_ = 0;
    quint64 changes_ = 0; // changes passed on to the directory
};

} // namespace orv::directory
