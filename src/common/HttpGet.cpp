/*
 * Fetches one HTTP/1.1 GET response over a dedicated TCP or TLS socket and hands the decoded body
 * to its owner in bounded pieces. The constructor sends the request once the socket is connected,
 * or encrypted for https. Socket data, disconnection and a remote close all lead into pull(),
 * which moves at most piece_ bytes into in_, runs the parse() state machine to decode the head and
 * body into body_, and decides completion. read() drains body_ and queues another pull, so the
 * socket is drained only as the owner consumes. finish() records an error and stops the socket;
 * notify() defers every signal to the next event-loop turn.
 */
#include "HttpGet.h"

#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

namespace orv {
namespace {

// Cap on the response head: 64 << 10 is 65536 bytes; parse() fails once in_ grows past it without
// a blank line.
constexpr qsizetype kMaxHead = 64 << 10;

// Parses a non-negative integer in `base` after trimming. More than 15 characters is refused, so
// even base 16 stays below 2^60. `out` may be written even when false is returned. Example: "1a"
// in base 16 gives 26.
bool ParseSize(QByteArrayView text, int base, qint64& out)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 15)
        return false;
    bool ok = false;
    out = QByteArray(text.data(), text.size()).toLongLong(&ok, base);
    return ok && out >= 0;
}

} // namespace

// `piece` is raised to at least 4096 bytes.
HttpGet::HttpGet(const QUrl& url, qint64 piece, int timeoutMs, QObject* parent)
    : QObject(parent), piece_(std::max<qint64>(piece, 4096))
{
    const bool tls = url.scheme() == QLatin1String("https");
    socket_ = tls ? new QSslSocket(this) : new QTcpSocket(this);
    // Qt then takes at most piece_ bytes from the kernel into the socket until they are read,
    // which bounds memory on the socket side.
    socket_->setReadBufferSize(piece_);
    timeout_.setSingleShot(true);
    timeout_.setInterval(timeoutMs);
    // The timer is restarted on every received byte in pull(), so it bounds silence, not the
    // length of the whole transfer.
    connect(&timeout_, &QTimer::timeout, this, [this] { finish(QStringLiteral("Operation timed out")); });
    connect(socket_, &QTcpSocket::readyRead, this, &HttpGet::pull);
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
        closed_ = true;
        pull();
    });
    // A remote close is treated as the normal end, so an until-close body can complete; pull()
    // decides whether the response was whole.
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError) {
            closed_ = true;
            pull();
            return;
        }
        finish(socket_->errorString());
    });
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
    // IPv6 literals are bracketed in the Host header, e.g. "::1" becomes "[::1]".
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(port);
    // identity keeps the body free of content coding; Connection: close matches the single use and
    // lets an unsized body end at close.
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                               "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
    connect(socket_, &QTcpSocket::connected, this, [this, request] { socket_->write(request); });
    if (tls) {
        connect(static_cast<QSslSocket*>(socket_), &QSslSocket::encrypted, this, [this, request] { socket_->write(request); });
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(url.host(), port);
    } else {
        socket_->connectToHost(url.host(), port);
    }
    if (tls) // written once encrypted, not once connected
        disconnect(socket_, &QTcpSocket::connected, this, nullptr);
    // Started here, so the timeout also covers connecting and the TLS handshake.
    timeout_.start();
}

HttpGet::~HttpGet() = default;

// Takes up to `most` bytes from the front of body_. When the response is not finished and room has
// opened below piece_, a pull is queued. Example: piece 4096, body_ 4096, read(1000) leaves 3096
// and queues one.
QByteArray HttpGet::read(qint64 most)
{
    const qsizetype n = static_cast<qsizetype>(std::min<qint64>(most, body_.size()));
    QByteArray out = body_.left(n);
    body_.remove(0, n);
    if (!finished_ && body_.size() < piece_) {
        // More may wait in the socket: it is told on the next turn, not here.
        notifyPosted_ = true;
        QMetaObject::invokeMethod(this, [this] {
            notifyPosted_ = false;
            pull();
        }, Qt::QueuedConnection);
    }
    return out;
}

// finished_ makes any queued pull return at once; disconnecting the socket stops further socket
// signals from reaching this object.
void HttpGet::abort()
{
    finished_ = true;
    timeout_.stop();
    socket_->disconnect(this);
    socket_->abort();
}

// Fills body_ up to piece_ by alternating socket reads and parse(). It then checks for completion
// and signals only when something the owner can see has changed.
void HttpGet::pull()
{
    if (finished_)
        return;
    const qsizetype before = body_.size();
    const int statusBefore = status_;
    while (body_.size() < piece_) {
        // At most piece_ bytes wait undecoded in in_.
        if (in_.size() < piece_ && socket_->bytesAvailable() > 0) {
            const QByteArray got = socket_->read(piece_ - in_.size());
            received_ += got.size();
            in_ += got;
            timeout_.start();
        }
        const qsizetype had = in_.size();
        const qsizetype hadBody = body_.size();
        const State was = state_;
        // false means finish() has already run and queued its own notification.
        if (!parse())
            return;
        if (state_ == State::Done)
            break;
        // Stops when a pass changed nothing and the socket is empty. Example: half a chunk-size
        // line in in_ and no more data waiting.
        if (in_.size() == had && body_.size() == hadBody && state_ == was && socket_->bytesAvailable() == 0)
            break;
    }
    // Completion: the parser reached Done, or the peer closed and every byte was consumed. Only an
    // until-close body may end by the close; any other state is an error.
    if (state_ == State::Done || (closed_ && socket_->bytesAvailable() == 0 && in_.isEmpty())) {
        if (state_ == State::UntilClose || state_ == State::Done) {
            state_ = State::Done;
            finished_ = true;
            timeout_.stop();
            // Any pull raised by this abort returns at once, because finished_ is set.
            socket_->abort(); // the connection is never reused
        } else {
            finish(QStringLiteral("Connection closed before the response was complete"));
            return;
        }
    }
    // Signals when the status became known, new body bytes arrived, or the response ended.
    if (status_ != statusBefore || body_.size() != before || finished_)
        notify();
}

// Consumes in_ state by state and returns true when more input is needed, body_ is full, or the
// response is Done. It returns false after finish().
bool HttpGet::parse()
{
    for (;;) {
        switch (state_) {
        case State::Head: {
            const qsizetype end = in_.indexOf("\r\n\r\n");
            if (end < 0) {
                if (in_.size() > kMaxHead) {
                    finish(QStringLiteral("Response head too large"));
                    return false;
                }
                if (in_.size() >= piece_) // the head goes on past one piece: keep it all up to its cap
                    piece_ = std::max<qint64>(piece_, in_.size() + 4096);
                return true;
            }
            // Lines are split at LF; the CR left on each is removed by trimmed() below.
            const QList<QByteArray> lines = in_.left(end).split('\n');
            // Skips the head together with its blank line (the 4 bytes of CRLF CRLF).
            in_.remove(0, end + 4);
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            bool ok = false;
            // Example: "HTTP/1.1 200 OK" splits so that first[1] is "200".
            const int status = first.size() >= 2 ? first[1].toInt(&ok) : 0;
            if (!ok || !first[0].startsWith("HTTP/1.") || status < 100 || status > 999) {
                finish(QStringLiteral("Malformed response"));
                return false;
            }
            // state_ stays Head, so the loop parses the next head from what is left in in_.
            if (status >= 100 && status < 200)
                break; // an interim answer: the real one follows
            bool chunked = false;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                // Header names are compared case-insensitively; "chunked" anywhere in the value
                // counts.
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "transfer-encoding" && value.toLower().contains("chunked"))
                    chunked = true;
                else if (name == "content-length" && !ParseSize(value, 10, length_)) {
                    finish(QStringLiteral("Malformed Content-Length"));
                    return false;
                }
            }
            status_ = status; // a head that is refused has none
            // 204 and 304 carry no body whatever the headers say. Chunked wins over
            // Content-Length, and length_ is reset so contentLength() reports -1.
            if (status == 204 || status == 304) {
                state_ = State::Done;
            } else if (chunked) {
                length_ = -1;
                state_ = State::ChunkSize;
            } else if (length_ >= 0) {
                left_ = length_;
                state_ = left_ == 0 ? State::Done : State::Length;
            } else {
                state_ = State::UntilClose;
            }
            break;
        }
        case State::Length:
        case State::ChunkData:
        case State::UntilClose: {
            // Bounded by what is in in_ and by the room left in body_, and, when sized, by left_.
            // Example: piece 4096, body_ 4000, in_ 500, left_ 50 gives 50.
            qint64 take = std::min<qint64>(in_.size(), piece_ - body_.size());
            if (state_ != State::UntilClose)
                take = std::min(take, left_);
            // Zero when body_ is full or in_ is empty.
            if (take <= 0)
                return true;
            body_.append(in_.constData(), static_cast<qsizetype>(take));
            in_.remove(0, static_cast<qsizetype>(take));
            // An until-close body has no size to count down; only the close in pull() ends it.
            if (state_ == State::UntilClose)
                return true;
            left_ -= take;
            if (left_ == 0)
                state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
            break;
        }
        case State::ChunkSize: {
            const qsizetype end = in_.indexOf("\r\n");
            if (end < 0) {
                // A chunk-size line longer than 1024 bytes without CRLF is refused.
                if (in_.size() > 1024) {
                    finish(QStringLiteral("Malformed chunk"));
                    return false;
                }
                return true;
            }
            QByteArray line = in_.left(end);
            in_.remove(0, end + 2);
            // Chunk extensions are dropped: "1A;x=y" gives "1A", which is 26.
            if (const qsizetype semi = line.indexOf(';'); semi >= 0)
                line.truncate(semi);
            if (!ParseSize(line, 16, left_)) {
                finish(QStringLiteral("Malformed chunk"));
                return false;
            }
            // The zero-size chunk starts the trailer.
            state_ = left_ == 0 ? State::Trailer : State::ChunkData;
            break;
        }
        case State::ChunkEnd:
            if (in_.size() < 2)
                return true;
            if (!in_.startsWith("\r\n")) {
                finish(QStringLiteral("Malformed chunk"));
                return false;
            }
            in_.remove(0, 2);
            state_ = State::ChunkSize;
            break;
        // Trailer lines are discarded up to the empty line; a line longer than 4096 bytes is
        // refused.
        case State::Trailer: {
            const qsizetype end = in_.indexOf("\r\n");
            if (end < 0) {
                if (in_.size() > 4096) {
                    finish(QStringLiteral("Malformed chunk"));
                    return false;
                }
                return true;
            }
            in_.remove(0, end + 2);
            if (end == 0)
                state_ = State::Done;
            break;
        }
        case State::Done:
            return true;
        }
    }
}

// Only the first call has effect. An empty message becomes "Network error". It then stops the
// socket and its signals, and notifies.
void HttpGet::finish(const QString& error)
{
    if (finished_)
        return;
    error_ = error.isEmpty() ? QStringLiteral("Network error") : error;
    finished_ = true;
    timeout_.stop();
    socket_->disconnect(this);
    socket_->abort();
    notify();
}

// Each call queues one emission. metaDataChanged comes once, the first time a status is known, and
// before readyRead or finished, so the owner sees the status first.
void HttpGet::notify()
{
    // Signals go out on the next turn: the owner may be inside read() now.
    QMetaObject::invokeMethod(this, [this] {
        if (status_ != 0 && !headSignalled_) {
            headSignalled_ = true;
            emit metaDataChanged();
        }
        if (finished_)
            emit finished();
        else
            emit readyRead();
    }, Qt::QueuedConnection);
}

} // namespace orv
