#include "HttpFront.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>

namespace orv::directory {

QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

QString ClientAddress(const QHostAddress& peer, const QByteArray& proxyHeader, const QByteArray& headerValue)
{
    if (proxyHeader.isEmpty() || !peer.isLoopback())
        return peer.toString();
    // X-Forwarded-For style lists end with the address the proxy saw.
    const QHostAddress client(QString::fromLatin1(headerValue.split(',').last().trimmed()));
    return client.isNull() ? peer.toString() : client.toString();
}

HttpFront::HttpFront(Directory& directory, QByteArray proxyHeader, QObject* parent)
    : QAbstractHttpServer(parent), directory_(directory), proxyHeader_(std::move(proxyHeader))
{
}

bool HttpFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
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
