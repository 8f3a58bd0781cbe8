/*
 * Runs a RelayServer on a loop thread of its own and gives other threads two ways to reach it.
 * Some methods post work and return at once (the upstream feed, askFigures); others go through
 * call(), which waits until the loop has run a lambda and hands back its result (listen,
 * setEvents, attachStore, shutdown). What the server reports (console lines, match requests,
 * directory notices) comes back through events_ on the loop thread, and notice() keeps the last
 * snapshot. The optional FragmentServers are built on the loop over the same engine, and both
 * share status_ and httpMetrics_.
 */
#include "RelayHost.h"

#include <chrono>

#include "ConsoleText.h"
#include "Version.h"

namespace orv::server {

RelayHost::RelayHost(RelaySettings settings, Events events) : events_(std::move(events))
{
    RelayServer::Events serverEvents;
    // The forwarding lambdas read events_ when they run rather than copying it here, so a later
    // setEvents takes effect for the server too.
    serverEvents.consoleLine = [this](std::string text) { line(text); };
    serverEvents.matchWanted = [this](std::string id) {
        if (events_.matchWanted)
            events_.matchWanted(id);
    };
    serverEvents.directoryNotice = [this](bool Delete, RelaySnapshot state) { notice(Delete, std::move(state)); };
    // Made before the loop runs; touched only on its thread from here on.
    server_ = std::make_unique<RelayServer>(loop_.context(), std::move(settings), std::move(serverEvents));
    // Everything a scrape shows is registered before anything serves.
    RelayEngine& engine = server_->engine();
    // Until loop_.start() below, only this thread touches server_, so the engine, the registry and
    // the status object can be reached directly, without call().
    metrics_ = &engine.metrics();
    metrics::Registry& registry = engine.registry();
    httpMetrics_ = std::make_unique<net::HttpMetrics>(registry);
    registry.info("orvanta_build_info", "The relay's build.", {{"program", "relay"}, {"version", kVersionFull}});
    metrics::AddProcessMetrics(registry);
    // The start time is wall-clock milliseconds since the Unix epoch; RelayServer's own now()
    // counts on the steady clock from its construction instead.
    status_ = std::make_unique<RelayStatus>(
        engine, kVersionFull,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Started last, so no loop work can run before every member above exists.
    loop_.start();
}

// Runs on the loop; if the destructor is itself on the loop thread, call() runs the lambda at
// once. The two HTTP servers were built over server_'s engine, so they go before server_;
// loop_.stop() comes after, so the posted task still runs.
RelayHost::~RelayHost()
{
    call([this](RelayServer&) {
        fragments_.reset();
        metricsServer_.reset();
        server_.reset();
        return 0;
    });
    loop_.stop();
}

void RelayHost::setEvents(Events events)
{
    // Capturing events by reference is sound because call() waits for the lambda to finish.
    call([this, &events](RelayServer&) {
        events_ = std::move(events);
        return 0;
    });
}

bool RelayHost::listen(std::uint16_t port)
{
    std::string error;
    const bool ok = call([&](RelayServer& s) { return s.listen(port, &error); });
    // The port is only asked for after a bind succeeded; on failure port_ reads 0 and error_ holds
    // the reason.
    port_ = ok ? call([](RelayServer& s) { return s.port(); }) : 0;
    error_ = error;
    return ok;
}

// fragments picks between the full fragment server and the operator's pages alone; both send their
// log lines to the console callback.
FragmentServer::Options RelayHost::serverOptions(bool fragments)
{
    FragmentServer::Options options;
    options.fragments = fragments;
    options.status = status_.get();
    options.metrics = httpMetrics_.get();
    options.log = [this](std::string text) { line(text); };
    return options;
}

bool RelayHost::listenHttp(const std::string& host, std::uint16_t port, net::HttpLimits limits)
{
    std::string error;
    const bool ok = call([&](RelayServer& s) {
        // A port that cannot be had leaves the one served so far as it was.
        auto fragments =
            std::make_unique<FragmentServer>(loop_.context(), s.engine(), std::move(limits), serverOptions(true));
        if (!fragments->listen(host, port, &error))
            return false;
        fragments_ = std::move(fragments);
        httpPort_ = fragments_->port();
        // The RelayServer calls this whenever a BroadcastMark changes, so the fragment server
        // hears of new frames and broadcast changes without polling.
        s.onBroadcastChanged = [f = fragments_.get()] { f->onBroadcastChanged(); };
        return true;
    });
    error_ = error;
    return ok;
}

// The operator's pages use default limits and get no onBroadcastChanged hook, since they serve no
// fragments; a failed bind leaves any earlier metrics server in place.
bool RelayHost::listenMetrics(const std::string& host, std::uint16_t port)
{
    std::string error;
    const bool ok = call([&](RelayServer& s) {
        auto server = std::make_unique<FragmentServer>(loop_.context(), s.engine(), FragmentServer::Limits(),
                                                       serverOptions(false));
        if (!server->listen(host, port, &error))
            return false;
        metricsServer_ = std::move(server);
        metricsPort_ = metricsServer_->port();
        return true;
    });
    error_ = error;
    return ok;
}

void RelayHost::askFigures()
{
    // Posted rather than called, so the asker never waits; without a figures callback, or once
    // server_ is gone, nothing is answered.
    loop_.post([this] {
        if (!server_ || !events_.figures)
            return;
        const RelayEngine& e = server_->engine();
        Figures f;
        f.users = e.users();
        f.cameraPresent = e.cameraPresent();
        f.cameraName = DecodeText(e.cameraName());
        // Viewers are the sum of the three viewer roles in the connections gauge, leaving camera
        // and unidentified out: 3 live, 1 catching up and 0 replaying give 4.
        for (RoleLabel role : {RoleLabel::ViewerLive, RoleLabel::ViewerCatchingUp, RoleLabel::ViewerReplay})
            f.viewers += static_cast<int>(e.metrics().connections[RelayMetrics::At(role)].value());
        f.bytesSent = e.metrics().bytesSent.value();
        events_.figures(f);
    });
}

void RelayHost::attachStore(std::unique_ptr<BroadcastStore> store, Retention retention)
{
    // The host keeps ownership; the engine gets only the raw pointer, which stays valid while
    // store_ lives.
    store_ = std::move(store);
    call([this, retention](RelayServer& s) {
        s.engine().AttachStore(
            store_.get(),
            [] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
            },
            retention);
        return 0;
    });
}

void RelayHost::shutdown()
{
    call([this](RelayServer&) {
        shutdownOnLoop();
        return 0;
    });
}

void RelayHost::shutdownOnLoop()
{
    // The HTTP listeners close before the relay's own shutdown, so no new scrape or fragment
    // request arrives during it.
    if (fragments_)
        fragments_->close();
    if (metricsServer_)
        metricsServer_->close();
    // Listening no more before the delete notice goes.
    port_ = httpPort_ = metricsPort_ = 0;
    server_->shutdown();
}

void RelayHost::line(const std::string& text)
{
    if (events_.consoleLine)
        events_.consoleLine(text);
}

void RelayHost::notice(bool Delete, RelaySnapshot state)
{
    // Stored before the callback runs, so snapshot() called from inside it already returns the new
    // state.
    snapshot_ = std::move(state);
    if (events_.directoryNotice)
        events_.directoryNotice(Delete, snapshot_);
}

void RelayHost::followUpstream(const std::string& source)
{
    // Each of these posts captures its arguments by value, since the caller may return before the
    // loop runs the task.
    loop_.post([this, source] { server_->followUpstream(source); });
}

void RelayHost::upstreamBroadcast(const proto::Bytes& name)
{
    loop_.post([this, name] { server_->upstreamBroadcast(name); });
}

void RelayHost::upstreamFrame(proto::Bytes message)
{
    loop_.post([this, message = std::move(message)]() mutable { server_->upstreamFrame(std::move(message)); });
}

void RelayHost::upstreamEnded(bool done)
{
    loop_.post([this, done] { server_->upstreamEnded(done); });
}

void RelayHost::upstreamMatchBegin(PastMatch match)
{
    loop_.post([this, match = std::move(match)] { server_->engine().UpstreamMatchBegin(match); });
}

void RelayHost::upstreamMatchFrame(std::string id, std::int32_t n, SharedBytes message)
{
    // mutable lets the captured message be moved into the engine instead of copied.
    loop_.post([this, id = std::move(id), n, message = std::move(message)]() mutable {
        server_->engine().UpstreamMatchFrame(id, n, std::move(message));
    });
}

void RelayHost::upstreamMatchEnded(std::string id, bool complete)
{
    loop_.post([this, id = std::move(id), complete] { server_->engine().UpstreamMatchEnded(id, complete); });
}

std::size_t RelayHost::openConnections()
{
    // Blocks the calling thread until the loop answers.
    return call([](RelayServer& s) { return s.openConnections(); });
}

} // namespace orv::server
