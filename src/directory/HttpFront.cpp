/*
 * Serves the directory over HTTP on its own event loop thread while Directory itself runs on the
 * Qt thread. The server callback filters each request on the loop: rate limit, metrics scrape,
 * unknown paths and a cached view list. Anything left is queued under a mutex. The first request
 * into an empty queue schedules drain() on the Qt thread, which handles the whole queue, in one
 * store transaction when it holds a change. drain() then posts the answers back to the loop, which
 * sends them and may keep a fresh view list. changes_, view_ and viewListedAt_ are only touched on
 * the loop, and a change clears the cached view.
 */
#include "HttpFront.h"

#include <QDateTime>
#include <QMetaObject>

#include <algorithm>

#include "AppSupport.h"
#include "AddressPolicy.h"
#include "DirectoryText.h"
#include "HttpServer.h"
#include "Loop.h"

namespace orv::directory {
namespace {

// Copies the reply's extra headers onto the response. A Cache-Control among them replaces the
// default "no-store" instead of being sent twice.
net::HttpResponse Answer(const HttpReply& reply, bool keepAlive, bool head)
{
    std::string extra;
    QByteArray cacheControl = "no-store";
    for (const auto& [name, value] : reply.headers) {
        // Header names are matched case-insensitively, so "cache-control" is caught too.
        if (name.compare("Cache-Control", Qt::CaseInsensitive) == 0) {
            cacheControl = value;
            continue;
        }
        extra += name.toStdString() + ": " + value.toStdString() + "\r\n";
    }
    net::HttpResponse response =
        net::MakeResponse(reply.status, reply.contentType.toStdString(), reply.body.toStdString(),
                          cacheControl.toStdString(), keepAlive, extra);
    if (head)
        response.body.clear(); // Content-Length still tells the size
    return response;
}

// Answers a view from a shared string so that cached and freshly built answers send the same
// buffer without copying it per request.
net::HttpResponse Shared(std::shared_ptr<const std::string> body, bool keepAlive, bool head)
{
    net::HttpResponse response;
    response.head = net::ResponseHead(200, "text/plain; charset=utf-8", body->size(), "no-store", keepAlive);
    // Content-Length already carries the size. HEAD and an empty list send no body.
    if (!head && !body->empty())
        response.body.push_back(std::move(body));
    return response;
}

} // namespace

// A request queued for drain(), together with what its answer needs on the loop thread.
struct HttpFront::Pending {
    HttpRequest asked;
    bool keepAlive = false;
    bool head = false;
    bool view = false;
    bool change = false;
    // Compared with changes_ once the answer is back on the loop. It tells whether this view may
    // still be cached.
    quint64 changes = 0; // changes_ when it came
    net::HttpRespond respond;
};

HttpFront::HttpFront(Directory& directory, QByteArray proxyHeader, int requestsPerSecond, DirectoryMetrics* metrics,
                     QObject* parent)
    : QObject(parent), directory_(directory), proxyHeader_(std::move(proxyHeader)), metrics_(metrics),
      limiter_(requestsPerSecond)
{
}

HttpFront::~HttpFront()
{
    // The loop stops first: no request reaches this object once it is going.
    if (loop_)
        loop_->stop();
    // The server is built on the loop's context, so it is released before the loop.
    server_.reset();
    loop_.reset();
}

void HttpFront::drain()
{
    std::vector<Pending> batch;
    {
        std::lock_guard lock(pendingMutex_);
        batch.swap(pending_);
    }
    // A batch is only tried for two or more requests when at least one writes. A lone request or a
    // batch of reads runs on its own.
    const bool changes = std::any_of(batch.begin(), batch.end(), [](const Pending& p) { return p.change; });
    const bool tried = batch.size() > 1 && changes;
    // A batch that cannot begin leaves each request on its own: its writes are
    // made one by one, or refused while another process holds the write lock.
    if (tried)
        directory_.beginBatch();
    std::vector<HttpReply> replies;
    replies.reserve(batch.size());
    for (const Pending& p : batch)
        replies.push_back(directory_.handle(p.asked, QDateTime::currentMSecsSinceEpoch()));
    // endBatch() is called only after a beginBatch() was tried, whether or not the begin
    // succeeded.
    if (tried && !directory_.endBatch()) {
        // Nothing of the pass was kept, and what it read may have shown what was not.
        for (HttpReply& reply : replies)
            reply = Directory::StoreFailed();
    }

    struct Answered {
        net::HttpRespond respond;
        net::HttpResponse response;
        std::shared_ptr<const std::string> list;
        qint64 listedAt = 0;
        quint64 changes = 0;
    };
    // Shared, so the closure posted to the loop owns the answers after drain() returns.
    auto answers = std::make_shared<std::vector<Answered>>();
    answers->reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& p = batch[i];
        const HttpReply& reply = replies[i];
        Answered a{std::move(p.respond), {}, {}, reply.listedAt, p.changes};
        // Only a successful view keeps its body as a shared string that the loop may cache. Every
        // other reply is built once and sent.
        if (p.view && reply.status == 200) {
            a.list = std::make_shared<const std::string>(reply.body.toStdString());
            a.response = Shared(a.list, p.keepAlive, p.head);
        } else {
            a.response = Answer(reply, p.keepAlive, p.head);
        }
        answers->push_back(std::move(a));
    }
    loop_->post([this, answers] {
        for (Answered& a : *answers) {
            // Kept for the next view unless a change went by meanwhile.
            if (a.list && a.changes == changes_) {
                // Example: a view queued with changes at 5 is cached only if changes_ is still 5.
                // A change in between raises it to 6, and the list is just sent.
                view_ = std::move(a.list);
                viewListedAt_ = a.listedAt;
            }
            a.respond(std::move(a.response));
        }
    });
}

// Returns the bound port, or 0 with the server's reason in `error` when binding fails. The loop
// and server are then dropped.
quint16 HttpFront::listen(const QHostAddress& address, quint16 port, QString* error)
{
    loop_ = std::make_unique<net::Loop>();
    net::HttpLimits limits;
    // Behind a proxy on this machine every client arrives from loopback.
    if (!proxyHeader_.isEmpty())
        limits.exempt = {"127.0.0.1", "::1"};
    server_ = std::make_unique<net::HttpServer>(
        loop_->context(), limits, [this](net::HttpRequest request, net::HttpRespond respond) {
            // On the loop's thread: only what was fixed before it started is read here.
            const QHostAddress peer(QString::fromStdString(request.peer));
            // The check for a forwarding header the directory was not told to trust runs only
            // until the first such request has been logged.
            if (!forwardingNoticed_) {
                const QByteArray header = UnbelievedForwarding(peer, proxyHeader_, [&](const QByteArray& name) {
                    return !request.header(name.toStdString()).empty();
                });
                if (!header.isEmpty()) {
                    forwardingNoticed_ = true;
                    app::PrintError(ForwardingNotice(peer, header).toStdString());
                }
            }
            // The proxy's header is read only when one was configured. ClientAddress then decides
            // whether to use it.
            const QByteArray forwarded =
                proxyHeader_.isEmpty() ? QByteArray()
                                       : QByteArray::fromStdString(std::string(request.header(proxyHeader_.toStdString())));
            const QByteArray target = QByteArray::fromStdString(request.target);
            const qsizetype question = target.indexOf('?');
            HttpRequest asked{question < 0 ? target : target.left(question),
                              question < 0 ? QByteArray() : target.mid(question + 1),
                              ClientAddress(peer, proxyHeader_, forwarded)};
            const bool keepAlive = request.keepAlive;
            const bool head = request.method == "HEAD";
            const qint64 now = QDateTime::currentMSecsSinceEpoch();

            // Requests are limited per SourcePrefix of the client address, before any other work,
            // and every path counts. The 429 answer goes out straight from the loop.
            if (!limiter_.allow(SourcePrefix(SourceText(asked.source)), now)) {
                if (metrics_)
                    metrics_->rateLimited.inc();
                return respond(Answer(TooManyRequests(), keepAlive, head));
            }
            // Scrapes render on the loop without waiting for the Qt thread, and only when metrics
            // are set.
            if (metrics_ && asked.path == "/metrics") {
                HttpReply scrape;
                scrape.contentType = QByteArray::fromStdString(std::string(metrics::Registry::kContentType));
                scrape.body = QByteArray::fromStdString(metrics_->registry.render());
                return respond(Answer(scrape, keepAlive, head));
            }
            // Only "/", "/servers.json" and the CGI path reach the directory. Any other path gets
            // 404 on the loop.
            if (asked.path != "/" && asked.path != "/servers.json" && asked.path != kCgiPath) {
                HttpReply missing;
                missing.status = 404;
                missing.body = "Not found.\n";
                return respond(Answer(missing, keepAlive, head));
            }
            // Parsed once, here; the directory reads the same fields.
            if (asked.path == kCgiPath)
                asked.fields = ParseQuery(asked.query);
            // Only the CGI path has parsed fields, so "/" and "/servers.json" requests count
            // neither as view nor as change here.
            const QByteArray todo = asked.fields ? asked.fields->value("todo") : QByteArray();
            const bool view = todo == "view";
            const bool change = todo == "add" || todo == "modify" || todo == "delete";
            // The count rises and the cache drops as soon as a change arrives, before it is
            // handled. Any view answered after that point is re-read.
            if (change) {
                ++changes_;
                view_.reset();
            }
            // Example: a list read at 1000 is served again from the cache at 1200 (200 < 250) but
            // not at 1300. A clock stepping back before viewListedAt_ also skips the cache.
            if (view && view_ && now >= viewListedAt_ && now - viewListedAt_ < kListCacheMs) {
                if (metrics_)
                    metrics_->listings[DirectoryMetrics::At(ListingForm::View)].inc();
                return respond(Shared(view_, keepAlive, head));
            }

            bool first = false;
            {
                std::lock_guard lock(pendingMutex_);
                // Only the request that finds the queue empty schedules a drain. Later ones join
                // that same pass until drain() swaps the queue out.
                first = pending_.empty();
                pending_.push_back(Pending{std::move(asked), keepAlive, head, view, change, changes_,
                                           std::move(respond)});
            }
            if (first)
                QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
        });
    if (metrics_)
        server_->setMetrics(&metrics_->http);
    // Refusals (full, per address, out of descriptors, an answer past its deadline), throttled by the server.
    server_->setLog([](std::string line) { app::PrintError("orvanta-directory: " + line); });
    std::string why;
    // An empty host asks the server to bind to any address.
    const std::string host = address == QHostAddress::Any ? std::string() : address.toString().toStdString();
    if (!server_->listen(host, port, &why)) {
        if (error)
            *error = QString::fromStdString(why);
        server_.reset();
        loop_.reset();
        return 0;
    }
    // The loop starts only after the server is listening, so no request arrives before listen()
    // has set everything the callback reads.
    loop_->start();
    return server_->port();
}

} // namespace orv::directory
