// A relay on its own loop thread, listening on a loopback port the system
// chose, with what it says collected on the test's thread; and the camera's
// and viewer's first steps, as TestPeer clients.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RelayHost.h"
#include "TestPeer.h"

namespace orv::test {

struct Relay {
    explicit Relay(server::RelaySettings settings = {})
        : server(std::make_unique<server::RelayHost>(std::move(settings)))
    {
        QObject::connect(server.get(), &server::RelayHost::consoleLine,
                         [this](const QByteArray& line) { log.push_back(line.toStdString()); });
        QObject::connect(server.get(), &server::RelayHost::directoryNotice,
                         [this](bool Delete) { notices.push_back(Delete); });
        EXPECT_TRUE(server->listen(0));
    }
    quint16 port() const { return server->port(); }

    // The engine's metrics: atomics, read from any thread.
    const server::RelayMetrics& metrics()
    {
        return *server->call([](server::RelayServer& s) { return &s.engine().metrics(); });
    }
    // Lines said so far that start with `prefix`.
    std::size_t lines(const std::string& prefix) const
    {
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

    std::unique_ptr<server::RelayHost> server;
    std::vector<std::string> log;
    std::vector<bool> notices;
};

// Connects, passes the password and registers.
inline void RegisterCamera(TestPeer& camera, quint16 port, std::string_view password = "",
                           std::string_view name = "CAM")
{
    ASSERT_TRUE(camera.Open(port));
    ASSERT_TRUE(camera.WaitForMessages(1));
    camera.Send(WireBuilder(proto::msgPassword).text(proto::keyPassword, password).wire());
    ASSERT_TRUE(camera.WaitForCode(proto::msgCameraName));
    camera.Send(WireBuilder(proto::msgCameraName).text(proto::keyCamera, name).wire());
    ASSERT_TRUE(camera.WaitForCode(proto::msgCameraOn));
}

inline void JoinAsViewer(TestPeer& viewer, quint16 port, const std::string& status)
{
    ASSERT_TRUE(viewer.Open(port));
    viewer.Send(WireBuilder(proto::msgViewerHello).text(proto::keyUser, "User").wire());
    ASSERT_TRUE(viewer.WaitForStatus(status));
}

} // namespace orv::test
