// One HTTP/1.1 GET over its own connection, read in bounded pieces: at most
// `piece` bytes of the body wait here and at most `piece` in the socket, and
// nothing more is taken from the kernel until the owner reads. (A
// QNetworkReply's thread goes on reading into memory past its read buffer
// size, so a hostile endless body costs memory there however it is capped.)
// Content-Length, chunked and until-close bodies; no redirects, no reuse.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

namespace orv {

class HttpGet : public QObject {
    Q_OBJECT
public:
    // No byte for `timeoutMs`: it fails.
    HttpGet(const QUrl& url, qint64 piece, int timeoutMs, QObject* parent = nullptr);
    ~HttpGet() override;

    int status() const { return status_; }               // 0 until the head is read
    qint64 contentLength() const { return length_; }     // -1: not given
    qint64 bytesAvailable() const { return body_.size(); }
    qint64 bytesReceived() const { return received_; } // from the socket so far, head included
    QByteArray read(qint64 most);
    void skip(qint64 most) { read(most); }
    bool isFinished() const { return finished_; }
    bool failed() const { return !error_.isEmpty(); }
    QString errorString() const { return error_; }
    // Closes the connection at once; finished() is not emitted.
    void abort();

signals:
    void metaDataChanged();
    void readyRead();
    void finished();

private:
    void pull();
    bool parse(); // false: the response is malformed (error_ set)
    void finish(const QString& error);
    void notify();

    QTcpSocket* socket_ = nullptr;
    qint64 piece_;
    QTimer timeout_;
    QByteArray in_;   // from the socket, not decoded yet
    QByteArray body_; // decoded, not read by the owner yet
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done } state_ = State::Head;
    qint64 left_ = 0; // of the body or of this chunk
    qint64 received_ = 0;
    int status_ = 0;
    qint64 length_ = -1;
    bool finished_ = false;
    bool closed_ = false; // the peer closed
    bool notifyPosted_ = false;
    bool headSignalled_ = false;
    QString error_;
};

} // namespace orv
