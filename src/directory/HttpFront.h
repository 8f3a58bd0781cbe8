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
    bool forwardingNoticed_ = false;
};

} // namespace orv::directory
