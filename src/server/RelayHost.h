// The relay's loop as the program sees it: a thread of its own runs the
// RelayServer (the engine and the TCP port) and, with HTTPPORT, the
// FragmentServer (with METRICSPORT, another one for the operator's pages
// alone). Other threads talk to it only by posting: calls here post to the
// loop, and what the loop reports (console lines, directory notices with the
// state they tell, figures) runs as callbacks on the loop's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <memory>
#include <type_traits>

#include "FragmentServer.h"
#include "HttpMetrics.h"
#include "Loop.h"
#include "RelayServer.h"
#include "RelayStatus.h"

namespace orv::server {

class RelayHost {
public:
    // A few figures for a window's title, read on the loop.
    struct Figures {
        std::int32_t users = 0;
        std::int32_t viewers = 0;
        bool cameraPresent = false;
        std::string cameraName; // UTF-8, as DecodeText made it
        std::uint64_t bytesSent = 0;
    };
    // Each runs on the loop's thread; none may wait for the loop (call()).
    struct Events {
        // A console line from the engine, without the time stamp.
        std::function<void(const std::string& text)> consoleLine;
        // The directory's entry is to be updated (Delete: removed), with the state to tell.
        std::function<void(bool Delete, const RelaySnapshot& state)> directoryNotice;
        // An edge's viewer asked for a past broadcast this relay does not keep.
        std::function<void(const std::string& id)> matchWanted;
        // The answer to askFigures().
        std::function<void(const Figures& now)> figures;
    };

    explicit RelayHost(RelaySettings settings, Events events = {});
    ~RelayHost();
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Replaces the callbacks; from another thread than the loop's, before
    // anything reports.
    void setEvents(Events events);

    // The TCP port, every address; 0 lets the system choose. Once.
    bool listen(std::uint16_t port);
    // Any thread; 0 once the ordered end closed it.
    std::uint16_t port() const { return port_; }
    // The HTTP fragments and the operator's pages on their own port, bound to
    // `host` (a literal address; "any": every address); 0 lets the system choose.
    bool listenHttp(const std::string& host, std::uint16_t port, net::HttpLimits limits = FragmentServer::Limits());
    bool listenHttp(std::uint16_t port, net::HttpLimits limits = FragmentServer::Limits())
    {
        return listenHttp("any", port, std::move(limits));
    }
    std::uint16_t httpPort() const { return httpPort_; }
    // The operator's pages alone (/metrics, /status.json, /status), no fragments.
    bool listenMetrics(const std::string& host, std::uint16_t port);
    std::uint16_t metricsPort() const { return metricsPort_; }

    // What the relay counts. Any thread may move these; register nothing more
    // once the relay serves.
    RelayMetrics& metrics() { return *metrics_; }

    // Figures are read on the loop; the figures event follows.
    void askFigures();
    // Why the last listen failed; on the thread that called it.
    const std::string& errorString() const { return error_; }

    // Broadcasts go to this store from now on (before listen); it lives as
    // long as the relay.
    void attachStore(std::unique_ptr<BroadcastStore> store, Retention retention);

    // The ordered end: no new connections, the frames released. The
    // directory's delete notice has run before this returns. Not on the loop.
    void shutdown();
    // The same on the loop's own thread.
    void shutdownOnLoop();

    // An edge relay's source, posted to the loop.
    void followUpstream(const std::string& source);
    void upstreamBroadcast(const proto::Bytes& name);
    void upstreamFrame(proto::Bytes message);
    void upstreamEnded(bool done);
    // A past broadcast fetched from upstream, after matchWanted.
    void upstreamMatchBegin(PastMatch match);
    void upstreamMatchFrame(std::string id, std::int32_t n, SharedBytes message);
    void upstreamMatchEnded(std::string id, bool complete);

    // What the last directory notice told; on the loop's thread.
    const RelaySnapshot& snapshot() const { return snapshot_; }

    // The relay itself, on the loop's thread only: what runs there hands it
    // frames without another pass of the loop.
    RelayServer& server() { return *server_; }

    // The loop, for what the program runs on it beside the relay.
    boost::asio::io_context& context() { return loop_.context(); }
    template <class F> void post(F&& f) { loop_.post(std::forward<F>(f)); }
    bool onLoopThread() const { return loop_.onLoopThread(); }

    // Runs f(server) on the loop and waits for its result: for tests,
    // benchmarks and the start-up. On the loop's own thread it runs at once.
    template <class F> auto call(F f) -> std::invoke_result_t<F&, RelayServer&>
    {
        if (loop_.onLoopThread())
            return f(*server_);
        std::packaged_task<std::invoke_result_t<F&, RelayServer&>()> task([this, &f] { return f(*server_); });
        auto result = task.get_future();
        loop_.post([&task] { task(); });
        return result.get();
    }
    // The same with the engine, read only.
    template <class F> auto inspect(F f)
    {
        return call([&f](RelayServer& s) { return f(static_cast<const RelayEngine&>(s.engine())); });
    }
    std::size_t openConnections();

private:
    FragmentServer::Options serverOptions(bool fragments);
    void line(const std::string& text);
    void notice(bool Delete, RelaySnapshot state);

    std::unique_ptr<BroadcastStore> store_;   // the loop's once attached
    net::Loop loop_;
    std::unique_ptr<RelayServer> server_;     // the loop's
    std::unique_ptr<FragmentServer> fragments_; // the loop's
    std::unique_ptr<FragmentServer> metricsServer_; // the loop's
    RelayMetrics* metrics_ = nullptr;
    std::unique_ptr<net::HttpMetrics> httpMetrics_; // both ports count into it
    std::unique_ptr<RelayStatus> status_;           // read on the loop
    std::atomic<std::uint16_t> port_{0};
    std::atomic<std::uint16_t> httpPort_{0};
    std::atomic<std::uint16_t> metricsPort_{0};
    std::string error_;
    Events events_;          // the loop's
    RelaySnapshot snapshot_; // the loop's
};

} // namespace orv::server
