// A camera or viewer for the tests: a QTcpSocket that collects the messages
// it receives and, as a viewer, keeps frames and asks for the ones it lacks.
#pragma once

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "ReceiveBuffer.h"
#include "WaitFor.h"

namespace orv::test {

class TestPeer : public QObject {
public:
    explicit TestPeer(bool actAsViewer = true) : viewer_(actAsViewer)
    {
        connect(&socket, &QTcpSocket::readyRead, this, &TestPeer::onReadyRead);
        connect(&socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
    }

    bool Open(quint16 port, const QHostAddress& host = QHostAddress(QHostAddress::LocalHost))
    {
        socket.connectToHost(host, port);
        return WaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000);
    }

    void Send(const proto::Bytes& wire) { socket.write(wire.data(), static_cast<qint64>(wire.size())); }

    bool WaitForMessages(std::size_t count, int timeoutMs = 10000)
    {
        return WaitFor([&] { return messages.size() >= count; }, timeoutMs);
    }
    // A message with this code, wherever it falls among the others (a user
    // count may come between any two).
    bool WaitForCode(std::int32_t code, int timeoutMs = 10000)
    {
        return WaitFor(
            [&] {
                for (const Decoded& d : messages) {
                    if (d.code == code)
                        return true;
                }
                return false;
            },
            timeoutMs);
    }
    bool WaitForStatus(const std::string& text, int timeoutMs = 10000)
    {
        return WaitFor([&] { return HasStatus(text); }, timeoutMs);
    }
    bool HasStatus(const std::string& text) const
    {
        for (const Decoded& d : messages) {
            if (d.code == proto::msgStatus && d.text(proto::keyStatus) == text)
                return true;
        }
        return false;
    }
    std::vector<std::string> Describe() const
    {
        std::vector<std::string> out;
        for (const Decoded& d : messages)
            out.push_back(orv::test::Describe(d));
        return out;
    }

    QTcpSocket socket;
    std::string received; // every byte, as it came
    std::vector<Decoded> messages;
    std::map<std::int32_t, std::string> frames; // as a viewer: number to data
    int resendsAsked = 0;
    int keepAlives = 0;
    bool closed = false;

    // Reads at most `bytes` every `ms` from now on, like a slow line: the
    // kernel's receive buffer is kept small, so the relay sees it too.
    void Pace(qint64 bytes, int ms)
    {
        disconnect(&socket, &QTcpSocket::readyRead, this, &TestPeer::onReadyRead);
        socket.setReadBufferSize(bytes);
        connect(&pace_, &QTimer::timeout, this, [this, bytes] { take(socket.read(bytes)); });
        pace_.start(ms);
    }

private:
    void onReadyRead() { take(socket.readAll()); }

    void take(const QByteArray& bytes)
    {
        received.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        buffer_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        proto::Bytes message;
        while (buffer_.next(message) == proto::ReceiveBuffer::Next::Message) {
            message += proto::kEol;
            Decoded d = Decode(message);
            if (d.code == proto::msgKeepAlive) {
                ++keepAlives; // counted, not kept among the messages
                continue;
            }
            messages.push_back(std::move(d));
            if (viewer_)
                ActAsViewer(messages.back());
        }
    }

    // What the viewer does with frames: forgets them on 302, keeps each one
    // and asks for every lower number it lacks.
    void ActAsViewer(const Decoded& d)
    {
        if (d.code == proto::msgPrepare)
            frames.clear();
        if (d.code != proto::msgFrame)
            return;
        frames[d.integer(proto::keyNumber)] = d.text(proto::keyData);
        const std::int32_t highest = frames.rbegin()->first;
        for (std::int32_t k = 1; k < highest; ++k) {
            if (!frames.contains(k)) {
                Send(WireBuilder(proto::msgResend).integer(proto::keyNumber, k).wire());
                ++resendsAsked;
            }
        }
    }

    bool viewer_;
    QTimer pace_;
    proto::ReceiveBuffer buffer_{proto::kStreamMessageLimit};
};

} // namespace orv::test
