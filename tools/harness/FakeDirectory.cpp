/*
 * Serves HTTP on a loopback port the system picks, answering each request with the public `status`
 * and `body`. The constructor's connection handler buffers each socket's bytes until the blank
 * line ending the headers arrives, records the request target, then schedules `serve` after
 * `delayMs`. `serve` sends everything at once, or splits the body at `splitAt` and waits
 * `pieceDelayMs` before the rest. Each socket's buffer is freed when the socket disconnects.
 */
#include "FakeDirectory.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace orv::e2e {

FakeDirectory::FakeDirectory()
{
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto* request = new QByteArray;
            connect(socket, &QTcpSocket::disconnected, socket, [socket, request] {
                delete request;
                socket->deleteLater();
            });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
                // Only the read that completes the headers triggers a reply; bytes arriving after
                // that are appended but answered no more.
                const bool had = request->contains("\r\n\r\n");
                *request += socket->readAll();
                if (had || !request->contains("\r\n\r\n"))
                    return;
                // The target is the second word of the request line, for example
                // "/cgi-bin/server.cgi?x" from "GET /cgi-bin/server.cgi?x HTTP/1.1".
                targets_ << request->left(request->indexOf("\r\n")).split(' ').value(1);
                QTimer::singleShot(delayMs, socket, [this, socket] { serve(socket); });
            });
        }
    });
}

QUrl FakeDirectory::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(server_.serverPort()));
}

void FakeDirectory::serve(QTcpSocket* socket)
{
    const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: text/plain\r\n" +
                            "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The default -1, or a split past the end, sends the whole body in one write.
    if (splitAt < 0 || splitAt > body.size()) {
        socket->write(head + body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(head + body.left(splitAt));
    socket->flush();
    const QByteArray rest = body.mid(splitAt);
    QTimer::singleShot(pieceDelayMs, socket, [socket, rest] {
        socket->write(rest);
        socket->disconnectFromHost();
    });
}

} // namespace orv::e2e
