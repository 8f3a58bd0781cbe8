#include "RelayEngine.h"

#include <algorithm>
#include <set>
#include <utility>

#include "MsgReader.h"

namespace orv::server {

using namespace orv::proto;

namespace {

MsgStream CodeOnly(std::int32_t code, std::size_t room = 0)
{
    MsgStream msg = MsgNew();
    msg.data.reserve(64 + room); // the code, a few keys and the checksum pair
    MsgAddInt(msg, code);
    return msg;
}

// For a message built to be sent once: its checksum pair goes on in place.
SharedBytes EncodeOnce(MsgStream& msg)
{
    return std::make_shared<const std::string>(EncodeSendMsg(msg));
}

std::string Decimal(std::int32_t n)
{
    return std::to_string(n);
}

SharedBytes PrepareMessage(std::string_view id)
{
    MsgStream prepare = CodeOnly(msgPrepare, id.size());
    MsgAddInt(prepare, keyBroadcast);
    MsgAddText(prepare, id);
    return EncodeShared(prepare);
}

constexpr Millis kPruneEveryMs = 3'600'000;

RoleLabel RoleOf(const TUser& u)
{
    if (u.Role == roleCamera)
        return RoleLabel::Camera;
    if (u.Role != roleViewer)
        return RoleLabel::Unidentified;
    switch (u.Group) {
    case groupCatchUp: return RoleLabel::ViewerCatchingUp;
    case groupReplay: return RoleLabel::ViewerReplay;
    default: return RoleLabel::ViewerLive;
    }
}

// The names the throttled lines go by: the label values of what they count.
constexpr std::string_view kRefusalKinds[] = {"full", "per_address", "deadline", "password", "accept_failed"};

} // namespace

SharedBytes EncodeShared(const MsgStream& msg)
{
    return std::make_shared<const std::string>(EncodeSendMsgTo(msg));
}

RelayEngine::RelayEngine(RelaySettings settings, RelayOutput& out) : settings_(std::move(settings)), out_(out)
{
    MsgStream hello = CodeOnly(msgHello);
    MsgAddInt(hello, keyViewerBuild);
    MsgAddInt(hello, kMinViewerBuild);
    MsgAddInt(hello, keyCameraBuild);
    MsgAddInt(hello, kMinCameraBuild);
    hello_ = EncodeShared(hello);
    cameraNameRequest_ = EncodeShared(CodeOnly(msgCameraName));
    cameraOn_ = EncodeShared(CodeOnly(msgCameraOn));
    prepare_ = EncodeShared(CodeOnly(msgPrepare));
    start_ = EncodeShared(CodeOnly(msgStart));
    keepAlive_ = EncodeShared(CodeOnly(msgKeepAlive));
}

const TFrame* RelayEngine::frame(std::int32_t n) const
{
    if (n < 1 || static_cast<std::size_t>(n) > gFrames.size())
        return nullptr;
    return &gFrames[static_cast<std::size_t>(n) - 1];
}

const TUser* RelayEngine::user(ConnId c) const
{
    return IsKnown(c) ? &gUserList[static_cast<std::size_t>(c)] : nullptr;
}

// ---- Connection events --------------------------------------------------

void RelayEngine::Tick(Millis now)
{
    const Publisher publish{*this};
    now_ = std::max(now_, now);
    CloseUnidentified();
    ForgetOldFrameSizes();
    if (usersDue_ && now_ - usersSent_ >= UsersInterval(gUsers))
        BroadcastUsers();
    if (gCameraPresent)
        RequestMissingFrames();
    if (now_ >= keepAliveDue_) {
        keepAliveDue_ = now_ + kKeepAliveMs;
        SendKeepAlives();
    }
    if (awaitCamera_ && !cameraDue_)
        cameraDue_ = now_ + kCameraReturnMs;
    if (awaitCamera_ && !gCameraPresent && now_ >= *cameraDue_)
        CameraNotBack();
    if (store_) {
        store_->sync(now_);
        if (now_ >= pruneDue_) {
            pruneDue_ = now_ + kPruneEveryMs;
            Prune();
        }
        StoreProblems();
        const BroadcastStore::Usage usage = store_->usage();
        metrics_.storeBytes.set(static_cast<double>(usage.bytes));
        metrics_.storeBroadcasts.set(static_cast<double>(usage.broadcasts));
    }
    for (const metrics::LogThrottle::Held& held : throttle_.due(now_))
        out_.Log(throttle_.line(lastLimited_[held.reason], held.count));
}

void RelayEngine::LogLimited(std::string_view kind, std::string text)
{
    if (const std::uint64_t count = throttle_.hit(kind, now_))
        out_.Log(throttle_.line(text, count));
    else
        lastLimited_[std::string(kind)] = std::move(text);
}

void RelayEngine::Refuse(RefusalLabel why, std::string text)
{
    metrics_.refusals[RelayMetrics::At(why)].inc();
    LogLimited(kRefusalKinds[RelayMetrics::At(why)], std::move(text));
}

void RelayEngine::Recount(TUser& u)
{
    const int now = u.Open ? static_cast<int>(RoleOf(u)) : -1;
    if (now == u.Counted)
        return;
    if (u.Counted >= 0)
        metrics_.connections[static_cast<std::size_t>(u.Counted)].sub(1);
    if (now >= 0)
        metrics_.connections[static_cast<std::size_t>(now)].add(1);
    u.Counted = static_cast<std::int8_t>(now);
}

void RelayEngine::Publish()
{
    metrics_.users.set(gUsers);
    metrics_.cameraPresent.set(gCameraPresent ? 1 : 0);
    metrics_.broadcasting.set(gBroadcasting ? 1 : 0);
}

void RelayEngine::CatchUpBegins(TUser& u)
{
    u.Catching.began = now_;
    metrics_.catchUpsStarted.inc();
}

void RelayEngine::CatchUpEnds(TUser& u)
{
    if (!u.Catching.running)
        return;
    metrics_.catchUpsFinished.inc();
    metrics_.catchUpDuration.observe(static_cast<double>(now_ - u.Catching.began) / 1000.0);
}

// The camera hears little else from us; the viewers hear frames every second
// of a busy match, and this only when a second went by without one.
void RelayEngine::SendKeepAlives()
{
    if (!gCameraPresent)
        return;
    if (!upstream_)
        SendToAny(gCameraId, keepAlive_);
    // Frames come about once a second: only a clear gap calls for more.
    if (now_ - lastRelayed_ < 2 * kKeepAliveMs)
        return;
    for (ConnId id = 1; id <= gHighestId; ++id)
        SendToViewer(id, keepAlive_);
}

void RelayEngine::ForgetOldFrameSizes()
{
    while (!recent_.empty() && now_ - recent_.front().first >= kQueueCapWindowMs) {
        recentBytes_ -= recent_.front().second;
        recent_.pop_front();
    }
    if (heldCap_ != 0 && now_ - heldSince_ >= kQueueCapHoldMs)
        heldCap_ = 0;
}

bool RelayEngine::ConnectionRequested(std::string_view address)
{
    if (gUsers >= settings_.MAXUSERS) {
        Refuse(RefusalLabel::Full, "Refused a connection from " + std::string(address) +
                                       ": the relay is full (MAXUSERS " + std::to_string(settings_.MAXUSERS) + ")");
        return false;
    }
    if (settings_.MAXPERADDRESS > 0) {
        const auto it = perAddress_.find(std::string(address));
        if (it != perAddress_.end() && it->second >= settings_.MAXPERADDRESS) {
            Refuse(RefusalLabel::PerAddress, "Refused a connection from " + std::string(address) +
                                                 ": it holds as many as one address may (MAXPERADDRESS " +
                                                 std::to_string(settings_.MAXPERADDRESS) + ")");
            return false;
        }
    }
    return true;
}

void RelayEngine::Established(ConnId c, std::string address)
{
    if (c < 1 || (IsKnown(c) && User(c).Open))
        return;
    const Publisher publish{*this};
    ++gUsers;
    if (c > gHighestId) {
        gUserList.resize(static_cast<std::size_t>(c) + 1);
        gHighestId = c;
    }
    ++perAddress_[address];
    TUser& u = User(c);
    u.Active = false;
    u.Receiving = true;
    u.Buffer = ReceiveBuffer(kPeerMessageLimit);
    u.Role = roleNone;
    // Group stays: it is set when the connection says it is a viewer.
    u.Open = true;
    u.PasswordPassed = false;
    u.Address = std::move(address);
    u.Catching = {};
    u.Holds.reset();
    u.WaitsFrom = 1;
    u.Since = now_;
    u.Serial = ++serials_;
    unidentified_.emplace_back(c, u.Serial);
    u.Active = true;
    Recount(u);
    SendServerHello(c);
}

void RelayEngine::CloseUnidentified()
{
    while (!unidentified_.empty()) {
        const auto [c, serial] = unidentified_.front();
        const TUser& u = User(c);
        const bool same = u.Open && u.Serial == serial;
        // A password passed is not an identity: with an empty PASSWORD anyone
        // passes, and such sockets would hold the slots for good. Only a
        // camera's registration or a viewer's hello counts.
        if (same && u.Role == roleNone) {
            if (now_ - u.Since < kIdentifyMs)
                return;
            Refuse(RefusalLabel::Deadline, "No hello within 10 seconds, closed " + u.Address);
            CloseConnection(c, std::nullopt);
        }
        unidentified_.pop_front();
    }
}

void RelayEngine::DataIn(ConnId c, std::string_view bytes)
{
    if (!IsKnown(c) || !User(c).Receiving)
        return;
    const Publisher publish{*this};
    const ReceiveBuffer::Stats before = User(c).Buffer.stats();
    User(c).Buffer.feed(bytes);
    Bytes message;
    // A handler may close this connection; what it sent after that is dropped.
    bool more = true;
    while (more && User(c).Receiving) {
        switch (User(c).Buffer.next(message)) {
        case ReceiveBuffer::Next::Message: ProcessMessage(std::move(message), c); break;
        case ReceiveBuffer::Next::NeedMore: more = false; break;
        case ReceiveBuffer::Next::Overflow:
            LogLimited("protocol", "A message over " + std::to_string(User(c).Buffer.limit() >> 10) +
                                       " KiB unfinished, closed " + AddressOf(c));
            CloseConnection(c, CloseLabel::Protocol);
            more = false;
            break;
        }
    }
    const ReceiveBuffer::Stats& after = User(c).Buffer.stats();
    const std::uint64_t evicted = after.evictedPieces - before.evictedPieces;
    if (evicted != 0)
        metrics_.messagesDropped[RelayMetrics::At(DropLabel::Evicted)].inc(evicted);
    if (const std::uint64_t bad = after.discardedPieces - before.discardedPieces - evicted)
        metrics_.messagesDropped[RelayMetrics::At(DropLabel::Checksum)].inc(bad);
}

void RelayEngine::Closed(ConnId c)
{
    if (!IsKnown(c) || !User(c).Open)
        return;
    const Publisher publish{*this};
    TUser& u = User(c);
    u.Open = false;
    u.Active = false;
    u.Receiving = false;
    u.Catching = {};
    Recount(u);
    u.Buffer = ReceiveBuffer(kPeerMessageLimit); // a camera's may hold megabytes
    if (const auto it = perAddress_.find(u.Address); it != perAddress_.end() && --it->second <= 0)
        perAddress_.erase(it);
    if (u.Role == roleCamera && c == gCameraId) {
        ClearCamera();
        StoreProblems();
    }
    --gUsers;
    SendUsers();
    out_.DirectoryChanged(false);
}

void RelayEngine::ClearCamera()
{
    if (gBroadcasting) {
        StatusToGroup(statusTerminated, groupLive);
        metrics_.broadcastsEnded[RelayMetrics::At(EndLabel::CameraLost)].inc();
        end_ = BroadcastEnd::Terminated;
        endedAt_ = WallNow();
        // Left open on disk: its camera may come back and go on with it.
        if (store_)
            store_->sync(now_);
    }
    gCameraPresent = false;
    gBroadcasting = false;
    gCameraName.clear();
    gCameraId = 0;
    gaps_.clear();
}

void RelayEngine::Shutdown()
{
    out_.DirectoryChanged(true);
    if (store_) {
        store_->sync(now_ + 2 * kKeepAliveMs);
        StoreProblems();
    }
    std::vector<TFrame>().swap(gFrames);
    framesReceived_ = 0;
}

void RelayEngine::CloseConnection(ConnId c, std::optional<CloseLabel> why)
{
    if (!IsKnown(c) || !User(c).Open || (!User(c).Active && !User(c).Receiving))
        return;
    User(c).Active = false;
    User(c).Receiving = false;
    User(c).Catching = {};
    out_.Close(c, why);
}

// ---- Dispatch -----------------------------------------------------------

void RelayEngine::ProcessMessage(Bytes message, ConnId c)
{
    const bool read = DispatchMessage(std::move(message), [this, c](std::int32_t code, MsgStream& msg) {
        switch (code) {
        case msgCameraName: HandleCameraName(msg, c); break;
        case msgViewerHello: HandleViewerHello(msg, c); break;
        case msgFrame: HandleFrame(msg, c); break;
        case msgPassword: HandlePassword(msg, c); break;
        case msgResend: HandleResend(msg, c); break;
        case msgDone: HandleDone(msg, c); break;
        default: break;
        }
    });
    if (!read)
        metrics_.messagesDropped[RelayMetrics::At(DropLabel::Malformed)].inc();
}

void RelayEngine::HandlePassword(MsgStream& msg, ConnId c)
{
    Bytes password;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key != keyPassword)
            return false;
        password = MsgReadText(m);
        return true;
    });
    // An edge relay has its upstream instead, whatever the password.
    if (upstream_) {
        LogLimited("camera_on_edge", "[REFUSED] Camera from " + AddressOf(c) + ": this relay follows " + upstreamSource_);
        CloseConnection(c, std::nullopt);
        return;
    }
    if (!settings_.PASSWORD.empty() && password != settings_.PASSWORD) {
        Refuse(RefusalLabel::Password, "[INVALID PASSWORD] Camera from " + AddressOf(c));
        CloseConnection(c, std::nullopt);
        return;
    }
    User(c).PasswordPassed = true;
    SendToAny(c, cameraNameRequest_);
}

void RelayEngine::HandleCameraName(MsgStream& msg, ConnId c)
{
    Bytes name;
    Bytes token;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key == keyCamera)
            name = MsgReadText(m);
        else if (key == keyBroadcast)
            token = MsgReadText(m);
        else
            return false;
        return true;
    });
    // Only a connection that passed the password check may become the camera.
    if (!User(c).PasswordPassed || upstream_)
        return;

    // The same recording as the store's: the camera lost its link (perhaps
    // without our noticing) and is back, and the broadcast goes on.
    const bool resume = !token.empty() && token == broadcastId_ && framesReceived_ > 0 && end_ != BroadcastEnd::Done;
    User(c).Role = roleCamera;
    Recount(User(c));
    if (gCameraPresent) {
        gCameraPresent = false;
        gBroadcasting = false;
        CloseConnection(gCameraId, CloseLabel::Replaced);
    }
    gCameraName = name;
    gCameraId = c;
    if (!resume) {
        ClearFrames();
        gaps_.clear();
    }
    gCameraPresent = true;
    User(c).Buffer.setLimit(kStreamMessageLimit);
    SendCameraOn(c);
    SendUsers();
    out_.DirectoryChanged(false);
    out_.Log("[" + name + "] Camera added " + AddressOf(c));
    if (resume)
        ResumeCamera();
}

void RelayEngine::ResumeCamera()
{
    gaps_.clear();
    for (std::size_t i = 0; i < gFrames.size(); ++i) {
        if (gFrames[i].Received)
            gaps_.received(static_cast<std::int32_t>(i + 1));
    }
    out_.Log("[" + gCameraName + "] Camera resumed its broadcast " + AddressOf(gCameraId));
    gBroadcasting = true;
    end_ = BroadcastEnd::None;
    awaitCamera_ = false;
    cameraDue_.reset();
    if (store_)
        store_->begin(broadcastId_, gCameraName, WallNow());
    // Viewers that came while the camera was away were told to wait.
    for (ConnId id = 1; id <= gHighestId; ++id) {
        const TUser& u = User(id);
        if (u.Active && u.Role == roleViewer && u.Group == groupLive && u.Holds != storeNumber_)
            BeginCatchUp(id, u.WaitsFrom);
    }
    StatusToGroup(statusStarting, groupLive);
    RequestMissingFrames();
}

void RelayEngine::HandleViewerHello(MsgStream& msg, ConnId c)
{
    Bytes userName;
    Bytes holds;
    Bytes watch;
    std::int32_t held = 0;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key == keyUser)
            userName = MsgReadText(m);
        else if (key == keyBroadcast)
            holds = MsgReadText(m);
        else if (key == keyHeld)
            held = MsgReadInt(m);
        else if (key == keyWatch)
            watch = MsgReadText(m);
        else
            return false;
        return true;
    });
    // Once a viewer, a hello again changes nothing: no second catch-up.
    if (User(c).Role == roleViewer)
        return;
    if (c == gCameraId && gCameraPresent) {
        // The camera turned viewer: the next camera must find the place free.
        out_.Log("[" + gCameraName + "] Camera removed " + AddressOf(c));
        ClearCamera();
        User(c).Buffer.setLimit(kPeerMessageLimit);
    }
    User(c).PasswordPassed = false;
    User(c).Role = roleViewer;
    Recount(User(c));
    SendUsers();
    // The joiner hears the count at once, whenever the others do.
    if (usersDue_)
        SendToViewer(c, UsersMessage());
    out_.DirectoryChanged(false);
    out_.Log("[" + userName + "] Viewer added " + AddressOf(c));
    // One at once, so the viewer knows this relay sends them and may take a
    // long silence for a dead link; frames may keep it from hearing another.
    SendToViewer(c, keepAlive_);
    User(c).Catching = {};
    if (!watch.empty() && (watch != broadcastId_ || framesReceived_ == 0)) {
        WatchMatch(c, watch, holds, held);
        return;
    }
    // A broadcast that ended is there to be watched whole; nothing else is
    // sent to wait for.
    if (!gBroadcasting && (framesReceived_ == 0 || end_ == BroadcastEnd::None)) {
        User(c).Group = groupLive;
        Recount(User(c));
        // Back after a lost link while the held broadcast waits for its camera:
        // it keeps its file and goes on from where it ends.
        if (!holds.empty() && holds == broadcastId_ && held > 0 && framesReceived_ > 0)
            User(c).WaitsFrom = std::min(held, kMaxFrameNumber) + 1;
        SendStatus(statusWaiting, c);
        return;
    }
    // A viewer back after a lost link, holding the start of this broadcast:
    // it is caught up from where its file ends, into the same file.
    if (!holds.empty() && holds == broadcastId_ && held > 0) {
        BeginCatchUp(c, std::min(held, kMaxFrameNumber) + 1);
        return;
    }
    BeginCatchUp(c);
}

void RelayEngine::HandleFrame(MsgStream& msg, ConnId c)
{
    // Frames count only from the registered camera.
    if (upstream_ || !gCameraPresent || c != gCameraId || User(c).Role != roleCamera)
        return;
    StoreFrame(msg, AddressOf(c));
}

const std::string& RelayEngine::SourceAddress() const
{
    return upstream_ ? upstreamSource_ : AddressOf(gCameraId);
}

void RelayEngine::StoreFrame(MsgStream& msg, const std::string& source)
{
    std::string_view data;
    std::int32_t n = 0;
    std::int32_t offset = 0;
    Bytes marker;
    Bytes token;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        switch (key) {
        case keyBroadcast: token = MsgReadText(m); return true;
        case keyData: {
            const std::size_t at = m.pos;
            MsgSkipField(m);
            data = std::string_view(m.data).substr(at + 4, m.pos - at - 4);
            return true;
        }
        case keyNumber: n = MsgReadInt(m); return true;
        case keyOffset: offset = MsgReadInt(m); return true;
        case keyMarker: marker = MsgReadText(m); return true;
        default: return false;
        }
    });
    if (n < 1 || n > kMaxFrameNumber)
        return;
    metrics_.framesReceived.inc();

    // A camera's frame 1 opens its broadcast; an upstream's opens with
    // UpstreamBroadcast, as its frames come in any order.
    // Frame 1 of the recording the store holds, sent again, is no new start.
    const bool again = n == 1 && !token.empty() && token == broadcastId_ && framesReceived_ > 0;
    const bool opens = n == 1 && !upstream_ && !again;
    if (opens) {
        ClearFrames();
        gaps_.clear();
        OpenBroadcast(source, token);
    }
    if (gFrames.size() < static_cast<std::size_t>(n))
        gFrames.resize(static_cast<std::size_t>(n));

    MsgStream out = MsgNew();
    out.data.reserve(data.size() + marker.size() + 96);
    MsgAddInt(out, msgFrame);
    MsgAddInt(out, keyNumber);
    MsgAddInt(out, n);
    MsgAddInt(out, keyOffset);
    MsgAddInt(out, offset);
    MsgAddInt(out, keyMarker);
    MsgAddText(out, marker);
    MsgAddInt(out, keyData);
    const std::size_t dataAt = out.size() + 4;
    MsgAddData(out, data);
    auto message = std::make_shared<const std::string>(EncodeSendMsg(out));

    TFrame& f = gFrames[static_cast<std::size_t>(n) - 1];
    if (!f.Received)
        ++framesReceived_;
    f.Received = true;
    f.Offset = offset;
    f.Marker = std::move(marker);
    // Once on disk, the frame costs no memory here: the store's cache keeps
    // the recent ones and reads older ones back.
    if (store_ && store_->append(broadcastId_, n, message)) {
        f.Data = {};
        f.Message = nullptr;
    } else {
        f.Data = std::string_view(*message).substr(dataAt, data.size());
        f.Message = message;
        if (store_)
            StoreProblems();
    }
    recent_.emplace_back(now_, message->size());
    recentBytes_ += message->size();
    if (2 * recentBytes_ >= heldCap_) {
        heldCap_ = 2 * recentBytes_;
        heldSince_ = now_;
    }

    RelayFrame(n, message, groupLive);

    if (gaps_.received(n))
        metrics_.resendsAnswered.inc();
    RequestMissingFrames();

    if (n == 1 && !again) {
        StartGroup(groupLive);
        StatusToGroup(statusStarting, groupLive);
    }
}

void RelayEngine::OpenBroadcast(const std::string& source, const std::string& token)
{
    gBroadcasting = true;
    end_ = BroadcastEnd::None;
    broadcastId_ = !token.empty() ? token : settings_.instance + "-" + std::to_string(storeNumber_);
    RebuildPrepare();
    storeCamera_ = gCameraName;
    out_.Log("[" + gCameraName + "] Camera broadcast started " + source);
    if (store_) {
        store_->begin(broadcastId_, gCameraName, WallNow());
        StoreProblems();
    }
    PrepareGroup(groupLive);
    StatusToGroup(statusLaunching, groupLive);
}

void RelayEngine::RequestMissingFrames()
{
    // An upstream's follower fetches what is missing itself.
    if (upstream_ || gaps_.missing() == 0)
        return;
    const std::vector<std::int32_t> numbers = gaps_.due(now_);
    metrics_.resendsRequested.inc(numbers.size());
    for (const std::int32_t k : numbers)
        RequestFrame(k, gCameraId);
    for (const auto& [first, last] : Runs(numbers)) {
        const std::string which =
            first == last ? "frame " + Decimal(first) : "frames " + Decimal(first) + "-" + Decimal(last);
        out_.Log("[" + gCameraName + "] Camera missed " + which + ", requesting again " + SourceAddress());
    }
}

void RelayEngine::HandleResend(MsgStream& msg, ConnId c)
{
    std::int32_t n = 0;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key != keyNumber)
            return false;
        n = MsgReadInt(m);
        return true;
    });
    SendFrameTo(n, c);
}

void RelayEngine::HandleDone(MsgStream& msg, ConnId c)
{
    MsgReadKeys(msg, [](std::int32_t, MsgStream&) { return false; });
    if (upstream_ || User(c).Role != roleCamera || c != gCameraId)
        return;
    if (gBroadcasting) {
        StatusToGroup(statusDone, groupLive);
        metrics_.broadcastsEnded[RelayMetrics::At(EndLabel::Done)].inc();
        end_ = BroadcastEnd::Done;
        EndStored(BroadcastStore::End::Done);
    }
    gBroadcasting = false;
}

void RelayEngine::FollowUpstream(std::string_view source)
{
    upstream_ = true;
    upstreamSource_ = std::string(source);
}

void RelayEngine::UpstreamBroadcast(const Bytes& name)
{
    if (!upstream_)
        return;
    const Publisher publish{*this};
    gCameraId = 0;
    gCameraPresent = true;
    if (gCameraName != name) {
        gCameraName = name;
        out_.Log("[" + name + "] Camera added " + upstreamSource_);
        out_.DirectoryChanged(false);
    }
    ClearFrames();
    gaps_.clear();
    OpenBroadcast(upstreamSource_, {});
}

void RelayEngine::UpstreamFrame(Bytes message)
{
    if (!upstream_)
        return;
    DispatchMessage(std::move(message), [this](std::int32_t code, MsgStream& msg) {
        if (code == msgFrame)
            StoreFrame(msg, upstreamSource_);
    });
}

void RelayEngine::UpstreamEnded(bool done)
{
    if (!upstream_ || !gBroadcasting)
        return;
    const Publisher publish{*this};
    StatusToGroup(done ? statusDone : statusTerminated, groupLive);
    metrics_.broadcastsEnded[RelayMetrics::At(done ? EndLabel::Done : EndLabel::CameraLost)].inc();
    end_ = done ? BroadcastEnd::Done : BroadcastEnd::Terminated;
    gBroadcasting = false;
    if (done)
        EndStored(BroadcastStore::End::Done);
    else
        endedAt_ = WallNow();
}

// ---- The late joiner's catch-up -----------------------------------------
//
// Each step sends the streaming text and one stored frame, then looks at the
// store again; the next step waits until the viewer's queue has drained, so a
// long broadcast is never queued twice and other events run in between.

void RelayEngine::BeginCatchUp(ConnId c, std::int32_t from)
{
    TUser& u = User(c);
    u.Group = groupCatchUp;
    Recount(u);
    SendStatus(statusAlreadyActive, c);
    const auto total = static_cast<std::int32_t>(gFrames.size());
    u.Catching = {true, false, from, total, total, storeNumber_, {}};
    CatchUpBegins(u);
    u.WaitsFrom = 1;
    u.Holds = storeNumber_;
    // A viewer that holds the start keeps its file: no 302.
    if (from == 1)
        SendPrepare(c);
    if (from > total) {
        EndCatchUp(c);
        return;
    }
    out_.WantDrain(c);
}

// Frame n found the live viewer's queue long: it is sent no more live frames
// and takes the broadcast from n on at its own pace.
void RelayEngine::FallBehind(ConnId c, std::int32_t n)
{
    TUser& u = User(c);
    u.Group = groupCatchUp;
    Recount(u);
    const auto m = static_cast<std::int32_t>(gFrames.size());
    u.Catching = {true, true, n, m, m, storeNumber_, {}};
    CatchUpBegins(u);
    out_.WantDrain(c);
}

void RelayEngine::BackLive(ConnId c)
{
    TUser& u = User(c);
    CatchUpEnds(u);
    u.Catching = {};
    u.Group = groupLive;
    Recount(u);
    SendStatus(statusStarting, c);
}

void RelayEngine::Drained(ConnId c)
{
    if (!IsKnown(c) || !User(c).Active || !User(c).Catching.running)
        return;
    if (!User(c).Catching.match.empty()) {
        ReplayStep(c);
        return;
    }
    const std::int32_t k = User(c).Catching.next;
    if (User(c).Catching.inPlace) {
        // Behind live: to the newest frame, whatever arrives meanwhile.
        TUser& u = User(c);
        if (u.Catching.store != storeNumber_) {
            u.Catching = {};
            u.Group = groupLive;
            Recount(u);
            return;
        }
        if (k > static_cast<std::int32_t>(gFrames.size())) {
            BackLive(c);
            return;
        }
        SendStatus(StreamingStatus(k, static_cast<std::int32_t>(gFrames.size())), c);
        SendFrameTo(k, c);
        ++User(c).Catching.next;
        out_.WantDrain(c);
        return;
    }
    SendStatus(StreamingStatus(k, User(c).Catching.m), c);
    SendFrameTo(k, c);
    TUser& u = User(c);
    u.Catching.m = static_cast<std::int32_t>(gFrames.size());
    // The store was emptied and refilled since the catch-up began: what is
    // left of it belongs to another broadcast.
    if (u.Catching.m < k || u.Catching.store != storeNumber_) {
        StopCatchUpEarly(c);
        return;
    }
    // A broadcast that ended takes no more frames: the viewer gets them all.
    if (!gBroadcasting)
        u.Catching.total = u.Catching.m;
    if (k >= u.Catching.total) {
        EndCatchUp(c);
        return;
    }
    ++u.Catching.next;
    out_.WantDrain(c);
}

void RelayEngine::EndCatchUp(ConnId c)
{
    TUser& u = User(c);
    CatchUpEnds(u);
    u.Catching = {};
    u.Group = groupLive;
    Recount(u);
    SendStart(c);
    SendStatus(statusStarting, c);
    if (!gBroadcasting && end_ != BroadcastEnd::None)
        SendEnded(c, end_ == BroadcastEnd::Done);
}

void RelayEngine::SendEnded(ConnId c, bool done)
{
    SendStatus(done ? statusDone : statusTerminated, c);
}

// ---- Past broadcasts, from the disk store ---------------------------------

void RelayEngine::WatchMatch(ConnId c, const std::string& id, const Bytes& holds, std::int32_t held)
{
    TUser& u = User(c);
    u.Group = groupReplay;
    Recount(u);
    u.Holds.reset();
    const std::optional<PastMatch> match = Match(id);
    if (!match && upstream_ && store_ && IsMatchId(id)) {
        // An edge fetches it from its upstream once, for all who ask meanwhile.
        auto& waiters = matchWaiters_[id];
        waiters.push_back({c, u.Serial, holds, held});
        if (waiters.size() == 1)
            out_.WantMatch(id);
        return;
    }
    if (!match) {
        SendStatus(statusNoSuchMatch, c);
        return;
    }
    const auto total = static_cast<std::int32_t>(store_->present(id).size());
    const std::int32_t from = holds == id && held > 0 ? std::min(held, kMaxFrameNumber) + 1 : 1;
    SendStatus(statusAlreadyActive, c);
    u.Catching = {true, false, from, total, total, 0, id};
    CatchUpBegins(u);
    if (from == 1)
        SendToViewer(c, PrepareMessage(id));
    if (from > total) {
        ReplayStep(c);
        return;
    }
    out_.WantDrain(c);
}

void RelayEngine::ReplayStep(ConnId c)
{
    TUser& u = User(c);
    const std::int32_t k = u.Catching.next;
    if (k > u.Catching.total) {
        const std::optional<PastMatch> match = Match(u.Catching.match);
        CatchUpEnds(u);
        u.Catching = {};
        SendStart(c);
        SendStatus(statusStarting, c);
        SendEnded(c, !match || match->done);
        return;
    }
    SendStatus(StreamingStatus(k, u.Catching.total), c);
    if (SharedBytes message = MatchFrame(u.Catching.match, k)) {
        largestSent_ = std::max(largestSent_, message->size());
        SendToViewer(c, message);
        metrics_.framesSent.inc();
    }
    ++u.Catching.next;
    out_.WantDrain(c);
}

void RelayEngine::UpstreamMatchBegin(const PastMatch& match)
{
    if (!upstream_ || !store_ || !matchWaiters_.contains(match.id))
        return;
    fetching_[match.id] = match;
    store_->begin(match.id, match.cameraName, match.startMs);
    StoreProblems();
}

void RelayEngine::UpstreamMatchFrame(const std::string& id, std::int32_t n, SharedBytes message)
{
    if (!upstream_ || !store_ || !matchWaiters_.contains(id) || !message)
        return;
    store_->append(id, n, std::move(message));
}

void RelayEngine::UpstreamMatchEnded(const std::string& id, bool complete)
{
    const auto it = matchWaiters_.find(id);
    if (it == matchWaiters_.end())
        return;
    const std::vector<MatchWaiter> waiters = std::move(it->second);
    matchWaiters_.erase(it);
    const auto described = fetching_.find(id);
    const std::optional<PastMatch> match =
        described == fetching_.end() ? std::nullopt : std::optional<PastMatch>(described->second);
    if (described != fetching_.end())
        fetching_.erase(described);
    if (store_ && store_->info(id)) {
        // A part of a match is no match: gone, so the next viewer asks again.
        if (complete && match)
            store_->end(id, match->done ? BroadcastStore::End::Done : BroadcastStore::End::Terminated, match->endMs);
        else
            store_->remove(id);
        StoreProblems();
    }
    complete = complete && match && Match(id);
    for (const MatchWaiter& w : waiters) {
        if (!IsKnown(w.c) || !User(w.c).Active || User(w.c).Serial != w.serial)
            continue;
        if (!complete) {
            SendStatus(statusNoSuchMatch, w.c);
            continue;
        }
        WatchMatch(w.c, id, w.holds, w.held);
    }
}

std::optional<PastMatch> RelayEngine::Match(const std::string& id) const
{
    if (!store_ || id.empty())
        return std::nullopt;
    const std::optional<BroadcastStore::BroadcastInfo> info = store_->info(id);
    // The one being broadcast is no past match; one not ended is only
    // the relay's own, which the plain link shows.
    if (!info || info->frames == 0 || (info->end == BroadcastStore::End::None && id == broadcastId_))
        return std::nullopt;
    PastMatch m{info->id, info->cameraName, info->startMs, info->endMs, info->bytes, info->frames,
                info->end == BroadcastStore::End::Done};
    return m;
}

SharedBytes RelayEngine::MatchFrame(const std::string& id, std::int32_t n) const
{
    if (!store_)
        return nullptr;
    return store_->read(id, n);
}

std::vector<PastMatch> RelayEngine::PastMatches(std::size_t most) const
{
    if (store_ && storedAsOf_ != store_->changes()) {
        storedAsOf_ = store_->changes();
        stored_.clear();
        for (const BroadcastStore::BroadcastInfo& info : store_->finished()) {
            if (info.frames == 0 || !IsMatchId(info.id))
                continue;
            stored_.push_back({info.id, info.cameraName, info.startMs, info.endMs, info.bytes, info.frames,
                               info.end == BroadcastStore::End::Done});
        }
        std::stable_sort(stored_.begin(), stored_.end(),
                         [](const PastMatch& a, const PastMatch& b) { return a.endMs > b.endMs; });
    }
    std::vector<PastMatch> out;
    // The broadcast held here that its camera left: watched by the plain link
    // too, and by its id while it is the one held; it ended last.
    if (!gBroadcasting && end_ == BroadcastEnd::Terminated && framesReceived_ > 0 && IsMatchId(broadcastId_) &&
        std::none_of(stored_.begin(), stored_.end(), [&](const PastMatch& m) { return m.id == broadcastId_; })) {
        PastMatch held{broadcastId_, storeCamera_, 0, endedAt_, 0, framesReceived_, false};
        if (const auto info = store_ ? store_->info(broadcastId_) : std::nullopt) {
            held.startMs = info->startMs;
            held.bytes = info->bytes;
        }
        out.push_back(std::move(held));
    }
    for (const PastMatch& m : stored_) {
        if (out.size() >= most)
            break;
        out.push_back(m);
    }
    if (out.size() > most)
        out.resize(most);
    return out;
}

SharedBytes RelayEngine::FrameMessage(std::int32_t n) const
{
    const TFrame* f = frame(n);
    if (!f || !f->Received)
        return nullptr;
    if (f->Message)
        return f->Message;
    return store_ ? store_->read(broadcastId_, n) : nullptr;
}

void RelayEngine::AttachStore(BroadcastStore* store, std::function<std::int64_t()> wallClock, Retention retention)
{
    store_ = store;
    wallClock_ = std::move(wallClock);
    retention_ = retention;
    if (!store_)
        return;
    for (const std::string& note : store_->notes())
        out_.Log(note);
    if (!store_->usable()) {
        out_.Log(store_->error() + "; broadcasts are kept in memory only");
        store_ = nullptr;
        return;
    }
    LoadNewest();
    Prune();
    StoreProblems();
    const BroadcastStore::Usage usage = store_->usage();
    metrics_.storeBytes.set(static_cast<double>(usage.bytes));
    metrics_.storeBroadcasts.set(static_cast<double>(usage.broadcasts));
}

// The newest broadcast on disk is the one this relay holds, as before the
// restart; older ones left open by a crash are over.
void RelayEngine::LoadNewest()
{
    std::vector<BroadcastStore::BroadcastInfo> all = store_->list();
    // An edge's broadcasts are copies of its upstream's: one a crash left
    // unfinished is a fragment of a copy, fetched again when asked for.
    if (upstream_) {
        for (const BroadcastStore::BroadcastInfo& info : all)
            if (info.end == BroadcastStore::End::None && store_->remove(info.id))
                out_.Log("Store: dropped the unfinished copy " + info.id);
        return;
    }
    if (all.empty())
        return;
    const BroadcastStore::BroadcastInfo newest = all.back();
    all.pop_back();
    for (const BroadcastStore::BroadcastInfo& info : all)
        if (info.end == BroadcastStore::End::None)
            store_->end(info.id, BroadcastStore::End::Terminated, WallNow());
    const std::vector<bool> present = store_->present(newest.id);
    if (newest.frames == 0 || present.empty())
        return;
    ClearFrames();
    gFrames.resize(present.size());
    for (std::size_t i = 0; i < present.size(); ++i) {
        gFrames[i].Received = present[i];
        framesReceived_ += present[i] ? 1 : 0;
    }
    broadcastId_ = newest.id;
    RebuildPrepare();
    storeCamera_ = newest.cameraName;
    // Unfinished: its camera may be on its way back; joiners wait for it a while.
    end_ = newest.end == BroadcastStore::End::Done       ? BroadcastEnd::Done
           : newest.end == BroadcastStore::End::None ? BroadcastEnd::None
                                                     : BroadcastEnd::Terminated;
    endedAt_ = newest.end == BroadcastStore::End::None ? 0 : newest.endMs;
    awaitCamera_ = end_ == BroadcastEnd::None;
    out_.Log("Store: holding broadcast " + broadcastId_ + " [" + storeCamera_ + "], " +
             std::to_string(framesReceived_) + " frames" +
             (end_ == BroadcastEnd::Done ? ", done" : ", open to its camera"));
}

// The held broadcast's camera did not come back: it is over, and those who
// waited for it get what there is.
void RelayEngine::CameraNotBack()
{
    awaitCamera_ = false;
    cameraDue_.reset();
    if (gBroadcasting || framesReceived_ == 0 || end_ != BroadcastEnd::None)
        return;
    end_ = BroadcastEnd::Terminated;
    endedAt_ = WallNow();
    metrics_.broadcastsEnded[RelayMetrics::At(EndLabel::CameraLost)].inc();
    for (ConnId id = 1; id <= gHighestId; ++id) {
        const TUser& u = User(id);
        if (u.Active && u.Role == roleViewer && u.Group == groupLive && u.Holds != storeNumber_)
            BeginCatchUp(id, u.WaitsFrom);
    }
    out_.DirectoryChanged(false);
}

void RelayEngine::StoreProblems()
{
    if (!store_)
        return;
    for (const std::string& line : store_->takeErrors()) {
        metrics_.storeErrors.inc();
        out_.Log(line);
    }
    // Frames the store found bad when read back: asked of a camera that is on.
    if (!gCameraPresent || upstream_)
        return;
    for (const std::int32_t n : store_->missing(broadcastId_)) {
        if (n < 1 || static_cast<std::size_t>(n) > gFrames.size() || !gFrames[static_cast<std::size_t>(n) - 1].Received)
            continue;
        TFrame& f = gFrames[static_cast<std::size_t>(n) - 1];
        if (f.Message)
            continue;
        f = {};
        --framesReceived_;
        gaps_.lost(n, now_);
    }
}

void RelayEngine::EndStored(BroadcastStore::End how)
{
    endedAt_ = WallNow();
    if (!store_ || broadcastId_.empty())
        return;
    if (store_->end(broadcastId_, how, endedAt_))
        Prune();
    StoreProblems();
    out_.DirectoryChanged(false);
}

void RelayEngine::Prune()
{
    if (!store_ || (retention_.maxMB == 0 && retention_.maxDays == 0))
        return;
    std::set<std::string> keep{broadcastId_};
    for (ConnId id = 1; id <= gHighestId; ++id)
        if (!User(id).Catching.match.empty())
            keep.insert(User(id).Catching.match);
    const auto removed = store_->prune(retention_.maxMB, retention_.maxDays, WallNow(), keep);
    for (const BroadcastStore::BroadcastInfo& info : removed)
        out_.Log("Store: removed broadcast " + info.id + " [" + info.cameraName + "], " +
                 std::to_string((info.bytes + (1 << 20) - 1) >> 20) + " MB, to keep within ARCHIVEMAXMB/ARCHIVEDAYS");
    if (!removed.empty())
        out_.DirectoryChanged(false);
}

void RelayEngine::RebuildPrepare()
{
    prepare_ = PrepareMessage(broadcastId_);
}

void RelayEngine::StopCatchUpEarly(ConnId c)
{
    // Live at once, so the viewer takes part in what comes next; a broadcast
    // that has started over meanwhile is caught up from its start.
    TUser& u = User(c);
    u.Catching = {};
    u.Group = groupLive;
    Recount(u);
    if (gBroadcasting)
        BeginCatchUp(c);
}

// ---- Senders --------------------------------------------------------------

void RelayEngine::SendToAny(ConnId c, const SharedBytes& bytes)
{
    if (IsKnown(c) && User(c).Active)
        out_.Send(c, bytes);
}

void RelayEngine::SendToViewer(ConnId c, const SharedBytes& bytes)
{
    if (IsKnown(c) && User(c).Active && User(c).Role == roleViewer)
        out_.Send(c, bytes);
}

void RelayEngine::SendToGroup(std::int32_t group, const SharedBytes& bytes)
{
    for (ConnId id = 1; id <= gHighestId; ++id) {
        const TUser& u = gUserList[static_cast<std::size_t>(id)];
        if (u.Group == group && u.Active && u.Role == roleViewer)
            out_.Send(id, bytes);
    }
}

void RelayEngine::SendPrepare(ConnId c)
{
    User(c).Holds = storeNumber_;
    SendToViewer(c, prepare_);
}

void RelayEngine::PrepareGroup(std::int32_t group)
{
    for (ConnId id = 1; id <= gHighestId; ++id) {
        TUser& u = gUserList[static_cast<std::size_t>(id)];
        if (u.Group == group && u.Active && u.Role == roleViewer) {
            u.Holds = storeNumber_;
            out_.Send(id, prepare_);
        }
    }
}

void RelayEngine::SendServerHello(ConnId c)
{
    SendToAny(c, hello_);
}

SharedBytes RelayEngine::UsersMessage() const
{
    MsgStream msg = CodeOnly(msgUsers);
    MsgAddInt(msg, keyUsers);
    MsgAddInt(msg, gUsers);
    MsgAddInt(msg, keyMaxUsers);
    MsgAddInt(msg, settings_.MAXUSERS);
    return EncodeOnce(msg);
}

// A crowd joining at once would cost every viewer a count per joiner: the
// counts go out at most every UsersInterval, the last one current.
void RelayEngine::SendUsers()
{
    usersDue_ = true;
    if (now_ - usersSent_ >= UsersInterval(gUsers))
        BroadcastUsers();
}

void RelayEngine::BroadcastUsers()
{
    usersDue_ = false;
    usersSent_ = now_;
    const SharedBytes bytes = UsersMessage();
    for (ConnId id = 1; id <= gHighestId; ++id)
        SendToViewer(id, bytes);
}

void RelayEngine::SendFrameTo(std::int32_t n, ConnId c)
{
    if (!IsKnown(c) || !User(c).Active || User(c).Role != roleViewer)
        return;
    if (SharedBytes message = FrameMessage(n)) {
        largestSent_ = std::max(largestSent_, message->size());
        out_.Send(c, message);
        metrics_.framesSent.inc();
    }
}

void RelayEngine::RelayFrame(std::int32_t n, const SharedBytes& message, std::int32_t group)
{
    lastRelayed_ = now_;
    std::uint64_t sent = 0;
    for (ConnId id = 1; id <= gHighestId; ++id) {
        const TUser& u = gUserList[static_cast<std::size_t>(id)];
        if (u.Group != group || !u.Active || u.Role != roleViewer)
            continue;
        if (group == groupLive && out_.Queued(id) > kBehindBytes) {
            FallBehind(id, n);
        } else {
            out_.Send(id, message);
            ++sent;
        }
    }
    metrics_.framesSent.inc(sent);
}


void RelayEngine::SendStart(ConnId c)
{
    SendToViewer(c, start_);
}

void RelayEngine::StartGroup(std::int32_t group)
{
    SendToGroup(group, start_);
}

namespace {
SharedBytes StatusMessage(std::string_view text)
{
    MsgStream msg = CodeOnly(msgStatus, text.size());
    MsgAddInt(msg, keyStatus);
    MsgAddText(msg, text);
    return EncodeOnce(msg);
}
} // namespace

void RelayEngine::SendStatus(std::string_view text, ConnId c)
{
    if (IsKnown(c) && User(c).Active && User(c).Role == roleViewer)
        out_.Send(c, StatusMessage(text));
}

void RelayEngine::StatusToGroup(std::string_view text, std::int32_t group)
{
    SendToGroup(group, StatusMessage(text));
}

void RelayEngine::RequestFrame(std::int32_t n, ConnId c)
{
    MsgStream msg = CodeOnly(msgResend);
    MsgAddInt(msg, keyNumber);
    MsgAddInt(msg, n);
    SendToAny(c, EncodeOnce(msg));
}

void RelayEngine::SendCameraOn(ConnId c)
{
    SendToAny(c, cameraOn_);
}

void RelayEngine::ClearFrames()
{
    // The broadcast being replaced is over on disk too.
    if (store_ && framesReceived_ != 0 && end_ != BroadcastEnd::Done) {
        store_->end(broadcastId_, BroadcastStore::End::Terminated, endedAt_ != 0 ? endedAt_ : WallNow());
        out_.DirectoryChanged(false);
    }
    // An empty store stays the same broadcast to the outside: the first frame
    // after a camera's registration keeps the id that followers already wait on.
    if (!gFrames.empty() || framesReceived_ != 0)
        ++storeNumber_;
    std::vector<TFrame>().swap(gFrames);
    framesReceived_ = 0;
    end_ = BroadcastEnd::None;
    awaitCamera_ = false;
    cameraDue_.reset();
}

} // namespace orv::server
