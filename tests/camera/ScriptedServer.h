// The server's side of the camera conversation, played byte for byte inside
// the test: greets, checks the password, asks the name, switches the camera
// on, stores the registered camera's frames and asks for the ones it lacks;
// on request it sends keep-alives, or goes quiet as a dead link does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "WireBuilder.h"

namespace orv::test {

class ScriptedServer {
public:
    struct Frame {
        std::int32_t offset = -1;
        std::string marker;
        std::string data;
        std::string token; // key 15
    };
    struct Received {
        int connection; // 1 for the first connection
        std::int32_t code;
    };

    std::int32_t cameraBuild = proto::kMinCameraBuild; // key 11 of the greeting
    std::string password;                              // empty: any password passes
    bool requestGaps = true;
    int keepAliveMs = 0; // a 307 this often to the latest connection; 0: none
    int nameDelayMs = 0; // how long after the password the camera's name is asked for

    ScriptedServer() = default;
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() { stop(); }

    bool listen(quint16 port = 0)
    {
        if (keepAliveMs > 0) {
            keepAlive_ = std::make_unique<QTimer>();
            QObject::connect(keepAlive_.get(), &QTimer::timeout, [this] { send(WireBuilder(proto::msgKeepAlive).wire()); });
            keepAlive_->start(keepAliveMs);
        }
        server_ = std::make_unique<QTcpServer>();
        QObject::connect(server_.get(), &QTcpServer::newConnection, [this] { accept(); });
        return server_->listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return server_->serverPort(); }

    // As a server that goes away: every connection closed, no more listening.
    void stop()
    {
        for (auto& c : connections_) {
            if (c->socket != nullptr) {
                c->socket->disconnect();
                c->socket->abort();
                c->socket->deleteLater();
                c->socket = nullptr;
            }
        }
        if (server_)
            server_->close();
        server_.reset();
        keepAlive_.reset();
    }

    // The latest connection turns into a dead link: it stays open, but
    // nothing is read from it or sent on it any more.
    void goQuiet()
    {
        if (connections_.empty() || connections_.back()->socket == nullptr)
            return;
        connections_.back()->quiet = true;
        connections_.back()->socket->disconnect();
    }

    int connections() const { return static_cast<int>(connections_.size()); }
    bool latestOpen() const
    {
        return !connections_.empty() && connections_.back()->socket != nullptr &&
               connections_.back()->socket->state() == QAbstractSocket::ConnectedState;
    }
    const std::vector<Received>& received() const { return received_; }
    int count(std::int32_t code) const
    {
        int n = 0;
        for (const Received& r : received_)
            n += r.code == code ? 1 : 0;
        return n;
    }
    const std::map<std::int32_t, Frame>& frames() const { return frames_; }
    // Every frame 200 as it arrived, resends included.
    const std::vector<std::pair<std::int32_t, Frame>>& frameLog() const { return frameLog_; }
    const std::vector<std::string>& passwords() const { return passwords_; }
    const std::vector<std::string>& names() const { return names_; }
    // Key 15 of each 203, empty when it had none.
    const std::vector<std::string>& nameTokens() const { return nameTokens_; }

    // The stored frames joined by offset; empty when one is missing or out of place.
    std::string joined() const
    {
        std::string out;
        std::int32_t expected = 1;
        for (const auto& [n, frame] : frames_) {
            if (n != expected++ || frame.offset != static_cast<std::int32_t>(out.size()))
                return {};
            out += frame.data;
        }
        return out;
    }

    void requestFrame(std::int32_t n) { send(WireBuilder(proto::msgResend).integer(proto::keyNumber, n).wire()); }
    // Bytes as they are, to the latest connection.
    void sendRaw(const std::string& wire) { send(wire); }

private:
    struct Connection {
        int index = 0;
        QTcpSocket* socket = nullptr;
        bool registered = false; // frames count only after the camera's name
        bool quiet = false;
        proto::ReceiveBuffer buffer{proto::kStreamMessageLimit};
    };

    void accept()
    {
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            auto c = std::make_shared<Connection>();
            c->index = static_cast<int>(connections_.size()) + 1;
            c->socket = socket;
            connections_.push_back(c);
            QObject::connect(socket, &QTcpSocket::readyRead, [this, c] { read(*c); });
            send(*c, WireBuilder(proto::msgHello)
                         .integer(proto::keyViewerBuild, proto::kMinViewerBuild)
                         .integer(proto::keyCameraBuild, cameraBuild)
                         .wire());
        }
    }

    void send(const std::string& wire)
    {
        if (!connections_.empty())
            send(*connections_.back(), wire);
    }
    static void send(Connection& c, const std::string& wire)
    {
        if (c.socket != nullptr && !c.quiet)
            c.socket->write(wire.data(), static_cast<qint64>(wire.size()));
    }

    void read(Connection& c)
    {
        if (c.socket == nullptr)
            return;
        const QByteArray bytes = c.socket->readAll();
        c.buffer.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        proto::Bytes message;
        while (c.socket != nullptr && c.buffer.next(message) == proto::ReceiveBuffer::Next::Message)
            proto::DispatchMessage(message, [&](std::int32_t code, proto::MsgStream& msg) { handle(c, code, msg); });
    }

    void handle(Connection& c, std::int32_t code, proto::MsgStream& msg)
    {
        received_.push_back({c.index, code});
        std::int32_t number = 0;
        Frame frame;
        std::string text;
        proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
            switch (key) {
            case proto::keyNumber: number = proto::MsgReadInt(m); return true;
            case proto::keyOffset: frame.offset = proto::MsgReadInt(m); return true;
            case proto::keyMarker: frame.marker = proto::MsgReadText(m); return true;
            case proto::keyData: frame.data = proto::MsgReadPacked(m); return true;
            case proto::keyPassword:
            case proto::keyCamera: text = proto::MsgReadText(m); return true;
            case proto::keyBroadcast: frame.token = proto::MsgReadText(m); return true;
            default: return false;
            }
        });
        switch (code) {
        case proto::msgPassword:
            passwords_.push_back(text);
            if (!password.empty() && text != password) {
                c.socket->disconnectFromHost();
                return;
            }
            if (nameDelayMs > 0) {
                QTimer::singleShot(nameDelayMs, server_.get(), [this, index = c.index] {
                    send(*connections_[static_cast<std::size_t>(index - 1)], WireBuilder(proto::msgCameraName).wire());
                });
                break;
            }
            send(c, WireBuilder(proto::msgCameraName).wire());
            break;
        case proto::msgCameraName:
            names_.push_back(text);
            nameTokens_.push_back(frame.token);
            c.registered = true;
            send(c, WireBuilder(proto::msgCameraOn).wire());
            break;
        case proto::msgFrame:
            if (!c.registered)
                return;
            frames_[number] = frame;
            frameLog_.emplace_back(number, frame);
            if (requestGaps) {
                for (std::int32_t k = 1; k < frames_.rbegin()->first; ++k) {
                    if (!frames_.contains(k))
                        send(c, WireBuilder(proto::msgResend).integer(proto::keyNumber, k).wire());
                }
            }
            break;
        default: break;
        }
    }

    std::unique_ptr<QTcpServer> server_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<Received> received_;
    std::map<std::int32_t, Frame> frames_;
    std::vector<std::pair<std::int32_t, Frame>> frameLog_;
    std::vector<std::string> passwords_;
    std::vector<std::string> names_;
    std::vector<std::string> nameTokens_;
    std::unique_ptr<QTimer> keepAlive_;
};

} // namespace orv::test
