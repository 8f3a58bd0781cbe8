// The standalone front: Qt HTTP Server hands every request to the directory.
#pragma once

#include <QAbstractHttpServer>

#include "Directory.h"

namespace orv::directory {

class HttpFront : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit HttpFront(Directory& directory, QObject* parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Directory& directory_;
};

// "429 Too Many Requests" and the like.
QByteArray ReasonPhrase(int status);

} // namespace orv::directory
