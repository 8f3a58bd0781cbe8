// The standalone front: Qt HTTP Server hands every request to the directory.
#pragma once

#include <QAbstractHttpServer>

#include "Directory.h"

namespace orv::directory {

class HttpFront : public QAbstractHttpServer {
    Q_OBJECT
public:
    // `proxyHeader`: see Options::proxyHeader.
    explicit HttpFront(Directory& directory, QByteArray proxyHeader = {}, QObject* parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Directory& directory_;
    QByteArray proxyHeader_;
};

// The client's address: the proxy's header when the peer is a proxy on this
// machine and sends one, else the peer's own address.
QString ClientAddress(const QHostAddress& peer, const QByteArray& proxyHeader, const QByteArray& headerValue);

// "429 Too Many Requests" and the like.
QByteArray ReasonPhrase(int status);

} // namespace orv::directory
