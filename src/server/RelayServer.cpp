/*
 * Runs the relay's TCP side on one io_context: socket events become RelayEngine calls, and what
 * the engine asks for (Send, Close, WantDrain, Log, directory notices) becomes socket work or a
 * callback. Connections sit in conns_ at the index of their ConnId; find() never returns one for
 * an id below 1, so 0 serves as "no connection". Closing takes two steps: requestClose shuts the
 * socket and queues the id, and a posted finishCloses tells the engine and frees the id; drains
 * are batched the same way. Engine calls that can change the broadcast are bracketed by mark() and
 * changed(), and handlers run inside guarded(), so a thrown exception closes only the connection
 * concerned. alive_ lets already queued timers and posts do nothing after destruction.
 */
#include "RelayServer.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "Loop.h"

namespace orv::server {

namespace asio = boost::asio;

// id is taken by reference, so a handler that assigns the id while it runs (as onIncoming does)
// has its own connection closed if it throws afterwards.
template <class F> void RelayServer::guarded(const ConnId& id, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        handlerError(id, e.what());
    } catch (...) {
        handlerError(id, "an exception of unknown type");
    }
}

RelayServer::RelayServer(asio::io_context& context, RelaySettings settings, Events events)
    : context_(context), events_(std::move(events)),
      engine_(std::move(settings), *this), streamMetrics_{&engine_.metrics().bytesReceived,
                                                          &engine_.metrics().bytesSent, &engine_.metrics().queueDelay},
      listener_(context, [this](asio::ip::tcp::socket s) { onIncoming(std::move(s)); }), readBuffer_(kReadChunk),
      start_(std::chrono::steady_clock::now()), stallTimer_(context), tickTimer_(context),
      alive_(std::make_shared<bool>(true))
{
    listener_.report(
        {[this](std::string line) { Log(line); }, [this](const boost::system::error_code& e) { acceptFailed(e); }});
    listener_.tuneForStreams(net::StreamConnection::kKernelUnsent);
    // What the loop catches from the other handlers on it (the HTTP side's, posted work).
    net::OnLoopError(context_, [this](std::string_view what) { handlerError(0, what); });
    // Each of these runs once now and then rearms its own timer.
    onStallCheck();
    onTick();
}

RelayServer::~RelayServer()
{
    // The loop's error hook is cleared and alive_ falsified first, so no queued handler reaches
    // this object while it is torn down; streams are closed without telling the engine.
    net::OnLoopError(context_, {});
    *alive_ = false;
    listener_.close();
    stallTimer_.cancel();
    tickTimer_.cancel();
    for (Connection& c : conns_) {
        if (c.stream)
            c.stream->close();
    }
}

bool RelayServer::listen(std::uint16_t port, std::string* error)
{
    // An empty host binds every address.
    return listener_.listen("", port, error);
}

Millis RelayServer::now() const
{
    // Milliseconds since this server was made, on the steady clock, so Tick sees times that start
    // near 0 and never go back.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

RelayServer::BroadcastMark RelayServer::mark() const
{
    return {engine_.storeNumber(), engine_.framesReceived(), engine_.broadcasting(), engine_.broadcastEnd()};
}

void RelayServer::changed(const BroadcastMark& before)
{
    // Nothing runs when no HTTP side installed the hook, or when all four values in the mark are
    // unchanged.
    if (onBroadcastChanged && !(mark() == before))
        onBroadcastChanged();
}

void RelayServer::shutdown()
{
    // Every connection still open ends with the server, right after this.
    for (const Connection& c : conns_) {
        // Connections already closing were counted under their own reason when requestClose ran,
        // so only the others count as Shutdown.
        if (c.stream && !c.closing)
            engine_.metrics().closes[RelayMetrics::At(CloseLabel::Shutdown)].inc();
    }
    listener_.close();
    const BroadcastMark before = mark();
    engine_.Shutdown();
    changed(before);
}

void RelayServer::followUpstream(const std::string& source)
{
    engine_.FollowUpstream(source);
}

void RelayServer::upstreamBroadcast(const proto::Bytes& name)
{
    // Id 0 is never found, so an exception here is only counted and logged.
    guarded(0, [&] {
        const BroadcastMark before = mark();
        engine_.UpstreamBroadcast(name);
        changed(before);
    });
}

void RelayServer::upstreamFrame(proto::Bytes message)
{
    guarded(0, [&] {
        const BroadcastMark before = mark();
        engine_.UpstreamFrame(std::move(message));
        changed(before);
    });
}

void RelayServer::upstreamEnded(bool done)
{
    guarded(0, [&] {
        const BroadcastMark before = mark();
        engine_.UpstreamEnded(done);
        changed(before);
    });
}

// ---- Errors -------------------------------------------------------------

void RelayServer::handlerError(ConnId id, std::string_view what)
{
    engine_.metrics().handlerErrors.inc();
    Connection* c = find(id);
    // With id 0, an unknown id or a connection already closing, there is nothing left to close, so
    // the error is only logged.
    if (!c || c->closing) {
        engine_.LogLimited("error", "Error: " + std::string(what));
        return;
    }
    engine_.LogLimited("error", "Error: " + std::string(what) + "; closed " + c->stream->peer());
    requestClose(id, std::nullopt);
}

void RelayServer::acceptFailed(const boost::system::error_code& error)
{
    // A failed accept counts as a refusal, although no peer address is known.
    engine_.metrics().refusals[RelayMetrics::At(RefusalLabel::AcceptFailed)].inc();
    engine_.LogLimited("accept_failed", "Could not accept a connection: " + error.message() + "; trying again in " +
                                            std::to_string(net::TcpListener::kAcceptRetry.count()) + " ms");
}

void RelayServer::onOptionFailed(net::StreamConnection& s, std::string_view what)
{
    engine_.LogLimited("socket_option", "Cannot set " + std::string(what) + " for the connection from " + s.peer());
}

// ---- Socket events ------------------------------------------------------

void RelayServer::onIncoming(asio::ip::tcp::socket socket)
{
    // Starts at 0, so an exception before an id is acquired closes nothing.
    ConnId id = 0;
    guarded(id, [&] {
        const std::string address = net::PeerText(socket);
        // A refused connection is closed at once and never counted among the users.
        if (address.empty() || !engine_.ConnectionRequested(address))
            return;
        id = ids_.acquire();
        // The vector grows to fit the new id; a reused slot is cleared with Connection{} before
        // the stream goes in.
        if (conns_.size() <= static_cast<std::size_t>(id))
            conns_.resize(static_cast<std::size_t>(id) + 1);
        Connection& c = conns_[static_cast<std::size_t>(id)];
        c = Connection{};
        c.stream = std::make_shared<net::StreamConnection>(std::move(socket), static_cast<net::StreamOwner&>(*this),
                                                           std::span<char>(readBuffer_), static_cast<std::uint64_t>(id),
                                                           &streamMetrics_,
                                                           net::StreamKnown{address, listener_.acceptedTuned()});
        ++open_;
        engine_.metrics().accepted.inc();
        engine_.Established(id, address);
        // The engine may already have closed the connection while handling Established, so reading
        // only starts if it is still open.
        if (c.stream && c.stream->open() && !c.closing)
            c.stream->start();
    });
}

void RelayServer::onData(net::StreamConnection& s, std::string_view bytes)
{
    const auto id = static_cast<ConnId>(s.tag());
    guarded(id, [&] {
        Connection* c = find(id);
        if (!c || c->closing)
            return;
        const BroadcastMark before = mark();
        engine_.DataIn(id, bytes);
        changed(before);
        // When the engine closed the connection during DataIn, reading pauses so no more bytes
        // arrive before the socket is gone.
        if (c->closing)
            s.pauseReading(true);
    });
}

void RelayServer::onEnded(net::StreamConnection& s)
{
    const auto id = static_cast<ConnId>(s.tag());
    // The keep-alive probes went unanswered: the peer fell silent, link and all.
    const CloseLabel why = s.endedBy() == asio::error::timed_out ? CloseLabel::Silence : CloseLabel::PeerClosed;
    guarded(id, [&] { requestClose(id, why); });
}

void RelayServer::onWritten(net::StreamConnection& s)
{
    const auto id = static_cast<ConnId>(s.tag());
    guarded(id, [&] {
        Connection* c = find(id);
        // A drain the engine asked for waits until the queue falls below kLowWater; each completed
        // write checks again.
        if (c && !c->closing && c->wantDrain && s.backlog() < kLowWater)
            scheduleDrain(id, *c);
    });
}

void RelayServer::onStallCheck()
{
    const auto nowTime = std::chrono::steady_clock::now();
    // Every second, over every slot from id 1; empty queues cannot stall.
    for (std::size_t i = 1; i < conns_.size(); ++i) {
        const auto id = static_cast<ConnId>(i);
        guarded(id, [&] {
            const Connection& c = conns_[i];
            if (!c.stream || c.closing || c.stream->backlog() == 0)
                return;
            // Looked at every second without writes, so that what the peer took
            // counts from the last look, not from whenever it last took anything.
            if (nowTime - c.stream->lastProgress() >= kProgressLook)
                c.stream->peerTookMore();
            // A connection whose queue made no progress for kStallTimeout is closed as
            // TookNothing.
            if (nowTime - c.stream->lastProgress() >= kStallTimeout) {
                engine_.LogLimited("took_nothing", "Took nothing for " + std::to_string(kStallTimeout.count()) +
                                                       " seconds, closed " + c.stream->peer());
                requestClose(id, CloseLabel::TookNothing);
            }
        });
    }
    stallTimer_.expires_after(std::chrono::seconds(1));
    stallTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (!ec && alive.lock())
            onStallCheck();
    });
}

void RelayServer::onTick()
{
    guarded(0, [&] {
        const BroadcastMark before = mark();
        engine_.Tick(now());
        changed(before);
    });
    tickTimer_.expires_after(kTick);
    tickTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (!ec && alive.lock())
            onTick();
    });
}

// ---- What the engine asks for ---------------------------------------------

void RelayServer::Send(ConnId id, const SharedBytes& bytes)
{
    Connection* c = find(id);
    if (!c || c->closing || !c->stream)
        return;
    // The new message counts against the cap before it is queued: with a 4 MiB cap (4194304,
    // logged as 4194304 >> 10 = 4096 KiB), a backlog 100 bytes short of it and a 200-byte message,
    // the connection is closed and the message dropped.
    if (c->stream->backlog() + bytes->size() > engine_.queueCap()) {
        engine_.LogLimited("queue_cap", "Send queue over " + std::to_string(engine_.queueCap() >> 10) +
                                            " KiB, closed " + c->stream->peer());
        requestClose(id, CloseLabel::QueueCap);
        return;
    }
    c->stream->send(bytes);
}

std::size_t RelayServer::Queued(ConnId id) const
{
    // Unknown ids and empty slots report nothing queued.
    if (id < 1 || static_cast<std::size_t>(id) >= conns_.size())
        return 0;
    const Connection& c = conns_[static_cast<std::size_t>(id)];
    if (!c.stream)
        return 0;
    // Read on every relayed frame for every viewer: the clock only for a
    // queue long enough to matter. A burst queued in one go is not a peer
    // falling behind: only a queue that has not emptied for a while counts.
    const std::size_t queued = c.stream->backlog();
    // Zero unless both hold: more than kBehindBytes waiting, and the queue has not emptied for at
    // least kBehindAfter.
    if (queued <= kBehindBytes || std::chrono::steady_clock::now() - c.stream->queuedSince() < kBehindAfter)
        return 0;
    return queued;
}

void RelayServer::Close(ConnId id, std::optional<CloseLabel> why)
{
    // The engine's closes take the same deferred path; with no reason given, no close is counted.
    requestClose(id, why);
}

void RelayServer::WantDrain(ConnId id)
{
    Connection* c = find(id);
    if (!c || c->closing)
        return;
    c->wantDrain = true;
    // Otherwise the writes schedule it once the queue has gone down.
    if (c->stream->backlog() < kLowWater)
        scheduleDrain(id, *c);
}

void RelayServer::Log(std::string_view text)
{
    if (events_.consoleLine)
        events_.consoleLine(std::string(text));
}

void RelayServer::WantMatch(const std::string& id)
{
    if (events_.matchWanted)
        events_.matchWanted(id);
}

void RelayServer::DirectoryChanged(bool Delete)
{
    // The snapshot is built from the engine's state at this moment, with kMatchesInDirectory
    // passed for how many past broadcasts to list.
    if (events_.directoryNotice)
        events_.directoryNotice(Delete, RelaySnapshot{engine_.cameraName(), engine_.users(), engine_.cameraPresent(),
                                                      engine_.PastMatches(kMatchesInDirectory)});
}

// ---- Connections -------------------------------------------------------------

RelayServer::Connection* RelayServer::find(ConnId id)
{
    // Null for ids below 1, ids past the vector, and slots whose stream has been cleared.
    if (id < 1 || static_cast<std::size_t>(id) >= conns_.size() || !conns_[static_cast<std::size_t>(id)].stream)
        return nullptr;
    return &conns_[static_cast<std::size_t>(id)];
}

// The socket closes now; the engine hears of it after the current event,
// with the others closed in the same pass, so their user counts go out together.
void RelayServer::requestClose(ConnId id, std::optional<CloseLabel> why)
{
    Connection* c = find(id);
    if (!c || c->closing)
        return;
    if (why)
        engine_.metrics().closes[RelayMetrics::At(*why)].inc();
    // Marked closing before the stream closes, so any handler reached meanwhile skips this
    // connection.
    c->closing = true;
    c->stream->close();
    closing_.push_back(id);
    // One post serves every close requested before it runs.
    if (!closesPosted_) {
        closesPosted_ = true;
        asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock())
                finishCloses();
        });
    }
}

void RelayServer::finishCloses()
{
    closesPosted_ = false;
    // The engine's Closed can request more closes, which land in closing_ again; the outer loop
    // handles them in the same pass.
    while (!closing_.empty()) {
        std::vector<ConnId> ids;
        ids.swap(closing_);
        for (ConnId id : ids) {
            Connection& c = conns_[static_cast<std::size_t>(id)];
            if (!c.stream)
                continue;
            // The slot is cleared before the engine hears, so a Send to this id from inside Closed
            // finds nothing and is dropped.
            c = Connection{};
            --open_;
            guarded(0, [&] {
                const BroadcastMark before = mark();
                engine_.Closed(id);
                changed(before);
            });
            // The id is freed only after the engine has handled its close, so it cannot be handed
            // out again meanwhile.
            ids_.release(id);
        }
    }
}

void RelayServer::scheduleDrain(ConnId id, Connection& c)
{
    // drainScheduled keeps an id from being queued twice in one batch.
    if (c.drainScheduled)
        return;
    c.drainScheduled = true;
    drains_.push_back(id);
    if (!drainsPosted_) {
        drainsPosted_ = true;
        asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock())
                runDrains();
        });
    }
}

void RelayServer::runDrains()
{
    drainsPosted_ = false;
    std::vector<ConnId> ids;
    // Swapped out, so drains scheduled while this batch runs go into the next post.
    ids.swap(drains_);
    for (ConnId id : ids) {
        Connection* c = find(id);
        if (!c)
            continue;
        c->drainScheduled = false;
        // Step after step while the queue stays low, a bounded number a pass,
        // so the other connections' events are not kept waiting.
        for (int step = 0; step < kCatchUpStepsPerPass; ++step) {
            // Looked up again each step, since Drained may have closed the connection.
            c = find(id);
            if (!c || c->closing || !c->wantDrain || c->stream->backlog() >= kLowWater)
                break;
            // Cleared before Drained, so another step runs only if the engine calls WantDrain
            // again and the queue is still below kLowWater.
            c->wantDrain = false;
            guarded(id, [&] { engine_.Drained(id); });
        }
    }
}

} // namespace orv::server
