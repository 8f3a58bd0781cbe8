// The relay on its event loop: the TCP port's connections drive the
// RelayEngine and carry out what it asks. No Qt: everything here runs on the
// thread of the io_context it is given, which owns the engine.
//
// Sends never block. Every connection queues shared encoded buffers and
// hands them to the kernel in gathered non-blocking writes at the end of the
// handler that queued them: a frame going to every viewer is queued by
// reference and copied by nobody but the kernel. Reads go, in bounded chunks,
// into one buffer all connections share. A connection whose peer has taken
// none of its queued bytes for five seconds is closed (one coarse timer
// checks them all); a queue that grows past the engine's cap belongs to a
// peer that can never catch up and is closed as well. A handler that throws
// loses its own event only: the error is told and counted, the connection
// concerned closed, and the loop goes on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ConnectionIds.h"
#include "RelayEngine.h"
#include "SendQueue.h"
#include "StreamConnection.h"
#include "TcpListener.h"

namespace orv::server {

// How many past matches the directory hears of.
inline constexpr std::size_t kMatchesInDirectory = 5;

// What the web directory shows of the relay, as of one notice.
struct RelaySnapshot {
    std::string cameraName;
    std::int32_t users = 0;
    bool cameraPresent = false;
    std::vector<PastMatch> matches; // newest end first, kMatchesInDirectory at most
};

class RelayServer : private RelayOutput, private net::StreamOwner {
public:
    static constexpr auto kStallTimeout = std::chrono::seconds(5);
    static constexpr auto kBehindAfter = std::chrono::seconds(1); // a queue that long without emptying is judged
    static constexpr auto kProgressLook = std::chrono::seconds(1); // how often a waiting queue's kernel side is read
    static constexpr std::size_t kLowWater = std::size_t{1} << 20; // a catch-up step waits below this
    static constexpr std::size_t kReadChunk = std::size_t{64} << 10;
    static constexpr int kCatchUpStepsPerPass = 64;
    static constexpr auto kTick = std::chrono::milliseconds(100); // deadlines, user counts and gap requests

    // Called on the loop's thread.
    struct Events {
        std::function<void(std::string line)> consoleLine; // without the time stamp; bytes as the peers sent them
        std::function<void(bool Delete, RelaySnapshot state)> directoryNotice;
        std::function<void(std::string id)> matchWanted; // an edge is to fetch a past broadcast
    };

    RelayServer(boost::asio::io_context& context, RelaySettings settings, Events events);
    ~RelayServer() override;

    // Every address, IPv4 and IPv6. Port 0 lets the system choose.
    bool listen(std::uint16_t port, std::string* error);
    std::uint16_t port() const { return listener_.port(); }

    // The ordered end: no new connections, the directory's delete notice,
    // the frames released.
    void shutdown();

    RelayEngine& engine() { return engine_; }
    const RelayEngine& engine() const { return engine_; }
    std::size_t openConnections() const { return open_; }

    // An edge relay's source instead of a camera (RelayEngine::FollowUpstream,
    // Upstream*): an edge never takes a camera, from the start on.
    void followUpstream(const std::string& source);
    void upstreamBroadcast(const proto::Bytes& name);
    void upstreamFrame(proto::Bytes message);
    void upstreamEnded(bool done);

    // Called after an engine event that stored a frame, or began, changed
    // or ended the broadcast (what the HTTP side serves).
    std::function<void()> onBroadcastChanged;

private:
    struct Connection {
        std::shared_ptr<net::StreamConnection> stream;
        bool wantDrain = false;
        bool drainScheduled = false;
        bool closing = false;
    };
    // What the HTTP side's answers depend on.
    struct BroadcastMark {
        std::uint64_t store = 0;
        std::size_t frames = 0;
        bool broadcasting = false;
        RelayEngine::BroadcastEnd end = RelayEngine::BroadcastEnd::None;
        bool operator==(const BroadcastMark&) const = default;
    };

    void Send(ConnId id, const SharedBytes& bytes) override;
    void Close(ConnId id, std::optional<CloseLabel> why) override;
    std::size_t Queued(ConnId id) const override;
    void WantMatch(const std::string& id) override;
    void WantDrain(ConnId id) override;
    void Log(std::string_view text) override;
    void DirectoryChanged(bool Delete) override;

    void onData(net::StreamConnection& c, std::string_view bytes) override;
    void onEnded(net::StreamConnection& c) override;
    void onWritten(net::StreamConnection& c) override;
    void onOptionFailed(net::StreamConnection& c, std::string_view what) override;

    void onIncoming(boost::asio::ip::tcp::socket socket);
    void onStallCheck();
    void onTick();
    BroadcastMark mark() const;
    void changed(const BroadcastMark& before);

    // Runs f; an exception it lets out is told and counted, and closes the
    // connection `id` names by then (0: none).
    template <class F> void guarded(const ConnId& id, F&& f);
    void handlerError(ConnId id, std::string_view what);
    void acceptFailed(const boost::system::error_code& error);

    Connection* find(ConnId id);
    // `why`: the reason it counts under, if the first to close it; none for a
    // refusal or an error, counted where they are decided.
    void requestClose(ConnId id, std::optional<CloseLabel> why);
    void finishCloses();
    void scheduleDrain(ConnId id, Connection& c);
    void runDrains();
    Millis now() const;

    boost::asio::io_context& context_;
    Events events_;
    RelayEngine engine_;
    net::StreamMetrics streamMetrics_;
    net::TcpListener listener_;
    ConnectionIds ids_;
    std::vector<Connection> conns_; // by id
    std::size_t open_ = 0;
    std::vector<ConnId> closing_;
    std::vector<ConnId> drains_;
    bool closesPosted_ = false;
    bool drainsPosted_ = false;
    std::vector<char> readBuffer_;
    std::chrono::steady_clock::time_point start_;
    boost::asio::steady_timer stallTimer_;
    boost::asio::steady_timer tickTimer_;
    std::shared_ptr<bool> alive_; // posted work checks it
};

} // namespace orv::server
