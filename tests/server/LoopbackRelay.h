// A relay on its own loop thread, listening on a loopback port the system
// chose, with what it says (on its loop) posted to the test's thread and
// collected there; and the camera's
// and viewer's first steps, as TestPeer clients.
#pragma once

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RelayHost.h"
#include "TestPeer.h"

namespace orv::test {

struct Relay {
    explicit Relay(server::RelaySettings settings = {})
    {
        server::RelayHost::Events events;
        events.consoleLine = [this](const std::string& line) {
            QMetaObject::invokeMethod(&context, [this, line] { log.push_back(line); }, Qt::QueuedConnection);
        };
        // Kept as they come, on the loop: a notice may be due before a call returns.
        events.directoryNotice = [this](bool Delete, const server::RelaySnapshot&) {
            std::lock_guard guard(noticeLock);
            notices_.push_back(Delete);
        };
        server = std::make_unique<server::RelayHost>(std::move(settings), std::move(events));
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

    QObject context; // what the loop posts lands here; goes after the relay
    std::vector<std::string> log;
    std::vector<bool> notices()
    {
        std::lock_guard guard(noticeLock);
        return notices_;
    }
    void clearNotices()
    {
        std::lock_guard guard(noticeLock);
        notices_.clear();
    }
    std::mutex noticeLock;
    std::vector<bool> notices_;
    // Last, so that it goes first: its end still tells the directory.
    std::unique_ptr<server::RelayHost> server;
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
