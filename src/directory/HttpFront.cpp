#include "HttpFront.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>

#include "AppSupport.h"

namespace orv::directory {

HttpFront::HttpFront(Directory& directory, QByteArray proxyHeader, QObject* parent)
    : QAbstractHttpServer(parent), directory_(directory), proxyHeader_(std::move(proxyHeader))
{
}

bool HttpFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (!forwardingNoticed_) {
        const QByteArray header = UnbelievedForwarding(request.remoteAddress(), proxyHeader_,
                                                       [&](const QByteArray& name) { return !request.value(name).isEmpty(); });
        if (!header.isEmpty()) {
            forwardingNoticed_ = true;
            app::PrintError(ForwardingNotice(request.remoteAddress(), header).toStdString());
        }
    }
    const QUrl url = request.url();
    const HttpReply reply = directory_.handle(
        HttpRequest{url.path(QUrl::FullyEncoded).toUtf8(), url.query(QUrl::FullyEncoded).toUtf8(),
                    ClientAddress(request.remoteAddress(), proxyHeader_,
                                  proxyHeader_.isEmpty() ? QByteArray() : request.value(proxyHeader_))},
        QDateTime::currentMSecsSinceEpoch());
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    responder.writeHeader("Content-Type", reply.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    for (const auto& [name, value] : reply.headers)
        responder.writeHeader(name, value);
    responder.writeBody(reply.body);
    return true;
}

void HttpFront::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace orv::directory
