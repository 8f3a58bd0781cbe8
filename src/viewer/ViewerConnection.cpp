#include "ViewerConnection.h"

namespace orv::viewer {

namespace {
// The viewer sends only its hello and frame requests, a few of them at a time.
constexpr std::size_t kQueueCap = std::size_t{1} << 20;
} // namespace

ViewerConnection::ViewerConnection(QObject* parent) : QObject(parent)
{
    client_.setQueueCap(kQueueCap);
    tick_.setInterval(500);
    connect(&tick_, &QTimer::timeout, this, [this] {
        if (session_)
            session_->Tick(Clock::now());
    });
    tick_.start();
    connect(&client_, &ClientConnection::connected, this, [this] {
        if (session_)
            session_->cTCPConnected(true);
    });
    connect(&client_, &ClientConnection::connectFailed, this, [this] {
        if (session_)
            session_->cTCPConnected(false);
    });
    connect(&client_, &ClientConnection::disconnected, this, [this] {
        if (session_)
            session_->cTCPDisconnected();
    });
    connect(&client_, &ClientConnection::messageReceived, this, [this](const proto::Bytes& message) {
        if (session_)
            session_->ProcessMessage(message, Clock::now());
    });
}

bool ViewerConnection::isConnected() const
{
    return client_.isOpen();
}

void ViewerConnection::connectTo(const std::string& host, std::uint16_t port)
{
    client_.close(); // a new attempt replaces one under way
    client_.connectToServer(QString::fromStdString(host), port);
}

void ViewerConnection::disconnectFromServer()
{
    client_.close();
}

void ViewerConnection::send(proto::Bytes wire)
{
    client_.sendWire(std::make_shared<const proto::Bytes>(std::move(wire)));
}

} // namespace orv::viewer
