// The relay's loop as Qt's thread sees it: a thread of its own runs the
// RelayServer (the engine and the TCP port) and, with HTTPPORT, the
// FragmentServer (with METRICSPORT, another one for the operator's pages
// alone). Qt's side talks to it only by posted events: calls here
// post to the loop, and what the loop reports (console lines, directory
// notices with the state they tell) comes back as queued signals.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <future>
#include <memory>
#include <type_traits>

#include "FragmentServer.h"
#include "HttpMetrics.h"
#include "Loop.h"
#include "RelayServer.h"
#include "RelayStatus.h"

namespace orv::server {

class RelayHost : public QObject {
    Q_OBJECT
public:
    explicit RelayHost(RelaySettings settings, QObject* parent = nullptr);
    ~RelayHost() override;

    // The TCP port, every address; 0 lets the system choose. Once.
    bool listen(quint16 port);
    quint16 port() const { return port_; }
    // The HTTP fragments and the operator's pages on their own port, bound to
    // `host` (a literal address; "any": every address); 0 lets the system choose.
    bool listenHttp(const std::string& host, quint16 port, net::HttpLimits limits = FragmentServer::Limits());
    bool listenHttp(quint16 port, net::HttpLimits limits = FragmentServer::Limits())
    {
        return listenHttp("any", port, std::move(limits));
    }
    quint16 httpPort() const { return httpPort_; }
    // The operator's pages alone (/metrics, /status.json, /status), no fragments.
    bool listenMetrics(const std::string& host, quint16 port);
    quint16 metricsPort() const { return metricsPort_; }

    // What the relay counts. Any thread may move these; register nothing more
    // once the relay serves.
    RelayMetrics& metrics() { return *metrics_; }

    // A few figures for a window's title, read on the loop; figures() follows.
    struct Figures {
        std::int32_t users = 0;
        std::int32_t viewers = 0;
        bool cameraPresent = false;
        QString cameraName;
        quint64 bytesSent = 0;
    };
    void askFigures();
    QString errorString() const { return error_; }

    // Broadcasts go to this store from now on (before listen); it lives as
    // long as the relay.
    void attachStore(std::unique_ptr<BroadcastStore> store, Retention retention);

    // The ordered end: no new connections, the frames released. The
    // directory's delete notice is emitted before this returns.
    void shutdown();

    // An edge relay's source, posted to the loop.
    void followUpstream(const std::string& source);
    void upstreamBroadcast(const proto::Bytes& name);
    void upstreamFrame(proto::Bytes message);
    void upstreamEnded(bool done);
    // A past broadcast fetched from upstream, after matchWanted.
    void upstreamMatchBegin(PastMatch match);
    void upstreamMatchFrame(std::string id, std::int32_t n, SharedBytes message);
    void upstreamMatchEnded(std::string id, bool complete);

    // What the last directory notice told.
    const RelaySnapshot& snapshot() const { return snapshot_; }

    // Runs f(server) on the loop and waits for its result: for tests,
    // benchmarks and the start-up, never on the loop's own thread.
    template <class F> auto call(F f) -> std::invoke_result_t<F&, RelayServer&>
    {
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

signals:
    // A console line from the engine, without the time stamp.
    void consoleLine(const QByteArray& text);
    // The directory's entry is to be updated (Delete: removed); snapshot() tells what.
    void directoryNotice(bool Delete);
    // An edge's viewer asked for a past broadcast this relay does not keep.
    void matchWanted(const QString& id);
    // The answer to askFigures().
    void figures(const orv::server::RelayHost::Figures& now);

private:
    // A console line, or a directory notice with its state.
    struct Report {
        bool isLine = true;
        std::string line;
        bool Delete = false;
        RelaySnapshot state;
    };
    void report(Report r);
    FragmentServer::Options serverOptions(bool fragments);
    void notice(bool Delete, RelaySnapshot state);

    std::unique_ptr<BroadcastStore> store_;   // the loop's once attached
    net::Loop loop_;
    std::unique_ptr<RelayServer> server_;     // the loop's
    std::unique_ptr<FragmentServer> fragments_; // the loop's
    std::unique_ptr<FragmentServer> metricsServer_; // the loop's
    RelayMetrics* metrics_ = nullptr;
    std::unique_ptr<net::HttpMetrics> httpMetrics_; // both ports count into it
    std::unique_ptr<RelayStatus> status_;           // read on the loop
    quint16 port_ = 0;
    quint16 httpPort_ = 0;
    quint16 metricsPort_ = 0;
    QString error_;
    RelaySnapshot snapshot_;
    std::vector<Report> reports_;            // the loop's: what goes to Qt's thread next
    bool reportsPosted_ = false;             // the loop's
    bool holdNotices_ = false;               // the loop's, during shutdown
    std::vector<std::pair<bool, RelaySnapshot>> held_;
};

} // namespace orv::server
