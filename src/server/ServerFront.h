// The relay program on a Qt front: the ServerApp's events, which run on the
// relay's loop, come to Qt's thread as signals. What one pass of the loop
// says goes over as one event: a crowd joining costs Qt's thread a wake-up
// per pass, not one per console line.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerApp.h"

namespace orv::server {

class ServerFront : public QObject {
    Q_OBJECT
public:
    explicit ServerFront(std::string iniPath, QObject* parent = nullptr);
    ~ServerFront() override;

    ServerApp& app() { return *app_; }
    // Asks the relay for its figures; figures() follows. Once started.
    void askFigures();

signals:
    // "[stamp] text", the text decoded as DecodeText does.
    void lineAdded(const QString& line);
    void messageText(const QString& text);
    void finished();
    void figures(const orv::server::RelayHost::Figures& now);

private:
    // Filled on the loop, emptied on Qt's thread.
    struct Inbox {
        std::mutex lock;
        std::vector<QString> lines;
        bool posted = false;
    };
    void line(const std::string& stamp, const std::string& text);
    void deliver();

    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::unique_ptr<ServerApp> app_;
};

} // namespace orv::server

Q_DECLARE_METATYPE(orv::server::RelayHost::Figures)
