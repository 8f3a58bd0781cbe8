// The relay's loop as Qt's thread sees it: a thread of its own runs the
// RelayServer (the engine and the TCP port) and, with HTTPPORT, the
// FragmentServer. Qt's side talks to it only by posted events: calls here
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
#include "Loop.h"
#include "RelayServer.h"

namespace orv::server {

class RelayHost : public QObject {
    Q_OBJECT
public:
    explicit RelayHost(RelaySettings settings, QObject* parent = nullptr);
    ~RelayHost() override;

    // The TCP port, every address; 0 lets the system choose. Once.
    bool listen(quint16 port);
    quint16 port() const { return port_; }
    // The HTTP fragments on their own port; 0 lets the system choose.
    bool listenHttp(quint16 port, net::HttpLimits limits = FragmentServer::Limits());
    quint16 httpPort() const { return httpPort_; }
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

private:
    // A console line, or a directory notice with its state.
    struct Report {
        bool isLine = true;
        std::string line;
        bool Delete = false;
        RelaySnapshot state;
    };
    void report(Report r);
    void notice(bool Delete, RelaySnapshot state);

    std::unique_ptr<BroadcastStore> store_;   // the loop's once attached
    net::Loop loop_;
    std::unique_ptr<RelayServer> server_;     // the loop's
    std::unique_ptr<FragmentServer> fragments_; // the loop's
    quint16 port_ = 0;
    quint16 httpPort_ = 0;
    QString error_;
    RelaySnapshot snapshot_;
    std::vector<Report> reports_;            // the loop's: what goes to Qt's thread next
    bool reportsPosted_ = false;             // the loop's
    bool holdNotices_ = false;               // the loop's, during shutdown
    std::vector<std::pair<bool, RelaySnapshot>> held_;
};

} // namespace orv::server
