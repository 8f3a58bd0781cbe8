// A scripted HTTP/1.1 server on loopback for tests: each request goes to
// `onRequest`, which answers it (or not: the request stays open) with the
// helpers below, among them bodies that never end.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <functional>
#include <memory>

namespace orv::test {

class ScriptedHttp : public QObject {
public:
    std::function<void(QTcpSocket* socket, const QByteArray& path)> onRequest;
    qint64 endlessWritten = 0; // bytes of never-ending bodies written so far

    ScriptedHttp()
    {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, this, [this, s, buffer] {
                    *buffer += s->readAll();
                    for (qsizetype end = buffer->indexOf("\r\n\r\n"); end >= 0; end = buffer->indexOf("\r\n\r\n")) {
                        const QByteArray head = buffer->left(end);
                        buffer->remove(0, end + 4);
                        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
                        if (words.size() >= 2 && onRequest)
                            onRequest(s, words[1]);
                    }
                });
            }
        });
    }

    bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server_.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port()); }

    static void Reply(QTcpSocket* s, int status, const QByteArray& body,
                      const QByteArray& type = "application/octet-stream")
    {
        s->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Not Found") +
                 "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                 "\r\nCache-Control: no-store\r\n\r\n" + body);
    }

    // A 200 whose body never ends: `piece()` again and again, as fast as the
    // peer takes it, chunked or with no length, until the peer goes (or until
    // `piece()` gives nothing: then the body ends there).
    void Endless(QTcpSocket* s, bool chunked, std::function<QByteArray()> piece)
    {
        s->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                 (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n"));
        auto more = [this, chunked, piece, socket = QPointer<QTcpSocket>(s)] {
            while (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < (256 << 10)) {
                const QByteArray p = piece();
                if (p.isEmpty()) {
                    if (chunked)
                        socket->write("0\r\n\r\n");
                    else
                        socket->disconnectFromHost();
                    socket->disconnect(this);
                    return;
                }
                endlessWritten += p.size();
                socket->write(chunked ? QByteArray::number(p.size(), 16) + "\r\n" + p + "\r\n" : p);
            }
        };
        connect(s, &QTcpSocket::bytesWritten, this, more);
        more();
    }

    // Writes `bytes` (a whole answer, head included) `piece` bytes every
    // `everyMs`, after holding it `holdMs`: a slow link. With `stopAfter` >= 0
    // it writes no more past that many bytes and leaves the connection open.
    static void Paced(QTcpSocket* s, const QByteArray& bytes, qint64 piece, int everyMs, qint64 stopAfter = -1,
                      int holdMs = 0)
    {
        const qint64 end = stopAfter >= 0 ? std::min<qint64>(stopAfter, bytes.size()) : bytes.size();
        auto* timer = new QTimer(s);
        auto written = std::make_shared<qint64>(0);
        QObject::connect(timer, &QTimer::timeout, s, [s, timer, bytes, piece, end, everyMs, written] {
            const qint64 n = std::min(piece, end - *written);
            s->write(bytes.constData() + *written, n);
            *written += n;
            if (*written >= end)
                timer->stop();
            else
                timer->start(everyMs);
        });
        timer->setSingleShot(true);
        timer->start(holdMs);
    }

private:
    QTcpServer server_;
};

} // namespace orv::test
