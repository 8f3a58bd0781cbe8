// The standalone front: the bounded HTTP server (request line, headers, no
// bodies, time to a complete request, idle keep-alive, connections per
// address) on an event loop of its own. Each request is handed to the Qt
// thread, where the directory and its store live, and the answer is handed
// back; a slow store delays answers, never the loop's limits and timeouts.
// Requests that wait together are handled together, their changes in one
// transaction, and answered once it is committed.
// What needs no store stays on the loop: the per-source request limit, the
// 404 of an unknown path, and the list of the view request while the one
// last read is fresh (as fresh as the directory's own) and no change has
// passed this front since. So does /metrics, read from atomics: a database
// that hangs does not stop the scrape that would show it.
#pragma once

#include <QHostAddress>
#include <QObject>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    struct Pending;
    // On the Qt thread: every request waiting, in one transaction of the
    // store when they change it, so that a pass pays one commit.
    void drain();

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
    // Handed from the loop to the Qt thread; a drain is posted when it was empty.
    std::mutex pendingMutex_;
    std::vector<Pending> pending_;
};

} // namespace orv::directory
