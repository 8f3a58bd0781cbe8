#include "HttpFront.h"

#include <QDateTime>
#include <QMetaObject>

#include "AppSupport.h"
#include "HttpServer.h"
#include "Loop.h"

namespace orv::directory {
namespace {

net::HttpResponse Answer(const HttpReply& reply, bool keepAlive, bool head)
{
    std::string extra;
    QByteArray cacheControl = "no-store";
    for (const auto& [name, value] : reply.headers) {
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

} // namespace

HttpFront::HttpFront(Directory& directory, QByteArray proxyHeader, QObject* parent)
    : QObject(parent), directory_(directory), proxyHeader_(std::move(proxyHeader))
{
}

HttpFront::~HttpFront()
{
    // The loop stops first: no request reaches this object once it is going.
    if (loop_)
        loop_->stop();
    server_.reset();
    loop_.reset();
}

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
            if (!forwardingNoticed_) {
                const QByteArray header = UnbelievedForwarding(peer, proxyHeader_, [&](const QByteArray& name) {
                    return !request.header(name.toStdString()).empty();
                });
                if (!header.isEmpty()) {
                    forwardingNoticed_ = true;
                    app::PrintError(ForwardingNotice(peer, header).toStdString());
                }
            }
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
            net::Loop* loop = loop_.get();
            QMetaObject::invokeMethod(
                this,
                [this, loop, asked = std::move(asked), keepAlive, head, respond = std::move(respond)]() mutable {
                    // On the Qt thread, where the directory and its store live.
                    const HttpReply reply = directory_.handle(asked, QDateTime::currentMSecsSinceEpoch());
                    auto response = std::make_shared<net::HttpResponse>(Answer(reply, keepAlive, head));
                    loop->post([respond = std::move(respond), response] { respond(std::move(*response)); });
                },
                Qt::QueuedConnection);
        });
    std::string why;
    const std::string host = address == QHostAddress::Any ? std::string() : address.toString().toStdString();
    if (!server_->listen(host, port, &why)) {
        if (error)
            *error = QString::fromStdString(why);
        server_.reset();
        loop_.reset();
        return 0;
    }
    loop_->start();
    return server_->port();
}

} // namespace orv::directory
