// Carries a ViewerSession over the shared client connection.
#pragma once

#include <QObject>
#include <QTimer>

#include "ClientConnection.h"
#include "ViewerSession.h"

namespace orv::viewer {

class ViewerConnection : public QObject, public ViewerTransport {
    Q_OBJECT

public:
    explicit ViewerConnection(QObject* parent = nullptr);

    // The session whose events this connection reports.
    void attach(ViewerSession* session) { session_ = session; }
    ClientConnection& client() { return client_; }

    bool isConnected() const override;
    void connectTo(const std::string& host, std::uint16_t port) override;
    void disconnectFromServer() override;
    void send(proto::Bytes wire) override;

private:
    ClientConnection client_;
    ViewerSession* session_ = nullptr;
    QTimer tick_; // asks again for frames still missing
};

} // namespace orv::viewer
