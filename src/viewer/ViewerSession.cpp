/*
 * Runs the viewer's side of a relay link: the transport feeds connection events, checked messages
 * and ticks with the time, and the session answers through the transport and reports through the
 * view. The relay's hello passes through CheckVersion, which accepts the link and replies with
 * SendHello; a 302 (PreparePlayback) opens a fresh playback file; frames are then written at their
 * offsets, and the gaps they reveal are asked for again; a 303 starts the game once. Frames are
 * dropped until a hello or a 302 has set gAccepted, and until a 302 has set gPrepared. Once a
 * hello is accepted, a lost link is retried with a growing, jittered wait until the user or the
 * session ends it.
 */
#include "ViewerSession.h"

#include "Address.h"
#include "Catalogue.h"
#include "MsgReader.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orv::viewer {

using namespace orv::proto;

// gBuild is this viewer's build, which CheckVersion compares with the build the relay asks for.
ViewerSession::ViewerSession(ViewerTransport& transport, ViewerView& view, FileResolver files, std::int32_t build)
    : transport_(transport), view_(view), files_(std::move(files)), gBuild(build)
{
}

ViewerSession::~ViewerSession() = default;

void ViewerSession::SetStatus(const std::string& text)
{
    view_.statusChanged(text);
}

const std::string& ViewerSession::watching() const
{
    // A static empty string keeps the returned reference valid when no target is set; empty means
    // the live broadcast.
    static const std::string live;
    return target_ ? target_->match : live;
}

bool ViewerSession::linked() const
{
    // A first attempt has keepLink_ false, so it is not linked: pressing Connect during it starts
    // a new attempt (connectTo cancels the old one) rather than disconnecting.
    return transport_.isConnected() || reconnectAt_.has_value() || (keepLink_ && gConnecting);
}

void ViewerSession::ConnectServer()
{
    // The text goes into the recent list before anything else, even when the press disconnects or
    // the address turns out invalid.
    AddRecentAddress(recentAddresses, addressText);
    view_.userCountChanged("");
    if (linked()) {
        Disconnect();
        return;
    }
    StopReconnecting();
    // With target_ cleared, an http follow or a failed first attempt has nothing to reconnect to
    // and sends no match.
    target_.reset();
    view_.connectionShown(false);
    gConnecting = true;
    SetStatus("Connecting ...");
    if (IsHttpAddress(addressText)) {
        transport_.followUrl(addressText);
        return;
    }
    // A link typed or pasted into the box works as one given on the command line.
    const WatchTarget link = IsLink(addressText) ? TargetFromUrl(addressText) : WatchTarget{addressText, {}};
    const auto address = ParseAddress(link.address);
    // No address at all means a bad port; an empty host means nothing was typed.
    if (!address || address->host.empty()) {
        gConnecting = false;
        SetStatus(address ? "No server address given" : "Invalid port in " + link.address);
        return;
    }
    // target_ is set before connecting so that the failure handling, the later reconnects and
    // SendHello all know the address and the match.
    target_ = Target{address->host, address->port, link.match};
    transport_.connectTo(address->host, address->port);
}

void ViewerSession::Disconnect()
{
    // This must be read before StopReconnecting clears reconnectAt_; a wait or an attempt that is
    // ending brings no cTCPDisconnected, so the status is set here.
    const bool waiting = !transport_.isConnected() && (reconnectAt_ || gConnecting);
    StopReconnecting();
    // Reports cTCPDisconnected() when a connection was open; an attempt or a wait ends quietly.
    transport_.disconnectFromServer();
    if (waiting) {
        gConnecting = false;
        view_.connectionShown(false);
        SetStatus("Disconnected");
    }
}

void ViewerSession::DropLink()
{
    // keepLink_ is cleared first, so the cTCPDisconnected that follows schedules no reconnect;
    // callers set their own status afterwards.
    StopReconnecting();
    transport_.disconnectFromServer();
}

void ViewerSession::StopReconnecting()
{
    keepLink_ = false;
    reconnectAt_.reset();
    // The next kept link starts again from the shortest wait.
    backoff_ = kFirstReconnectDelay;
}

void ViewerSession::ScheduleReconnect(Clock::time_point now, const std::string& why)
{
    // When setRandom was never called, a generator seeded from random_device is made on first use.
    if (!random_) {
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        random_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
    // The factor lies in [0.8, 1.2]: with a backoff of 4000 ms and a draw of 0.25, the factor is
    // 0.8 + 0.4 × 0.25 = 0.9, which gives a wait of 3600 ms. The clamp keeps a supplied draw
    // outside [0, 1] within that range.
    const double factor = 1.0 - kReconnectJitter + 2.0 * kReconnectJitter * std::clamp(random_(), 0.0, 1.0);
    const auto delay = std::chrono::milliseconds(std::llround(static_cast<double>(backoff_.count()) * factor));
    // The backoff doubles after this wait is computed (1000, 2000, 4000 … up to 30000 ms), so with
    // the jitter a wait can reach 36000 ms.
    backoff_ = std::min(backoff_ * 2, kMaxReconnectDelay);
    reconnectAt_ = now + delay;
    // The seconds shown are rounded and at least 1: 3600 ms shows "4 s" and 300 ms shows "1 s".
    const long long seconds = std::max<long long>(1, std::llround(static_cast<double>(delay.count()) / 1000.0));
    view_.reconnectShown();
    SetStatus(why + ", reconnecting in " + std::to_string(seconds) + " s ...");
    // Tick, called when the wake comes, makes the attempt once reconnectAt_ has passed.
    transport_.wakeAfter(delay);
}

void ViewerSession::cTCPConnected(bool ok, Clock::time_point now)
{
    gConnecting = false;
    if (!ok) {
        // Only a retry of an accepted link waits and tries again; a failed first attempt just
        // reports.
        if (keepLink_ && target_) {
            ScheduleReconnect(now, "Unable to connect");
            return;
        }
        SetStatus("Unable to connect");
        return;
    }
    // Each connection starts with the silence rule off in the transport, and it stays off here
    // until this connection brings a keep-alive.
    keepAliveSeen_ = false;
    silenceOn_ = false;
    view_.connectionShown(true);
    SetStatus("Connected");
}

void ViewerSession::cTCPDisconnected(Clock::time_point now, LinkEnd how)
{
    view_.connectionShown(false);
    // Frames on the next connection are ignored until its own hello is accepted (or a 302
    // arrives).
    gAccepted = false;
    gConnecting = false;
    keepAliveSeen_ = false;
    silenceOn_ = false;
    broadcastOn_ = false;
    EndCatchUp();
    // This covers a user Disconnect, a DropLink, a link that was never accepted and an http
    // follow.
    if (!keepLink_ || !target_) {
        SetStatus("Disconnected");
        return;
    }
    if (how == LinkEnd::Silent) {
        // Rounds to the nearest second: 15000 ms gives "15 seconds" and 1400 ms gives "1 second".
        const int seconds = (silenceMs_ + 500) / 1000;
        ScheduleReconnect(now, "Nothing heard for " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
    } else {
        ScheduleReconnect(now, "Connection lost");
    }
}

void ViewerSession::ProcessMessage(Bytes message, Clock::time_point now)
{
    // The size is taken before the move; the catch-up meter counts whole messages.
    const std::size_t bytes = message.size();
    DispatchMessage(std::move(message), [&](std::int32_t code, MsgStream& msg) {
        switch (code) {
        case msgHello: CheckVersion(msg); break;
        case msgFrame: ReceiveFrame(msg, bytes, now); break;
        case msgUsers: ShowUserCount(msg); break;
        case msgPrepare: PreparePlayback(msg, now); break;
        case msgStart: StartGame(); break;
        case msgStatus: ShowServerStatus(msg, now); break;
        case msgKeepAlive:
            keepAliveSeen_ = true;
            UpdateSilenceRule();
            break;
        default: break;
        }
    });
}

void ViewerSession::SetBroadcastOn(bool on)
{
    broadcastOn_ = on;
    UpdateSilenceRule();
}

// Only a relay that sends keep-alives can be judged by its silence, and only
// while a broadcast keeps it talking.
void ViewerSession::UpdateSilenceRule()
{
    const bool on = keepAliveSeen_ && broadcastOn_ && silenceMs_ > 0;
    if (on == silenceOn_)
        return;
    silenceOn_ = on;
    // The transport is told only when the rule changes; 0 turns the timeout off.
    transport_.setSilenceTimeout(on ? silenceMs_ : 0);
}

void ViewerSession::ReportCatchUp(Clock::time_point now)
{
    if (catchUp_.active())
        view_.catchUpProgress(catchUp_.progress(now));
}

void ViewerSession::EndCatchUp()
{
    // Ending twice reports catchUpEnded only once.
    if (!catchUp_.active())
        return;
    catchUp_.end();
    view_.catchUpEnded();
}

void ViewerSession::CheckVersion(MsgStream& msg)
{
    std::optional<std::int32_t> viewerBuild;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key != keyViewerBuild)
            return false;
        viewerBuild = MsgReadInt(m);
        return true;
    });
    // A hello without the build key gets no reply and does not accept the link.
    if (!viewerBuild)
        return;
    // The link is dropped only when the relay asks for a newer build than ours; an equal or lower
    // one is accepted.
    if (*viewerBuild > gBuild) {
        DropLink();
        view_.updateRequired();
        SetStatus("Update to Orvanta required");
        return;
    }
    gAccepted = true;
    // From here a lost link is taken up again, and the waits start short.
    keepLink_ = target_.has_value();
    backoff_ = kFirstReconnectDelay;
    SendHello();
}

void ViewerSession::ShowUserCount(MsgStream& msg)
{
    std::optional<std::int32_t> users;
    std::optional<std::int32_t> maxUsers;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key == keyUsers)
            users = MsgReadInt(m);
        else if (key == keyMaxUsers)
            maxUsers = MsgReadInt(m);
        else
            return false;
        return true;
    });
    // The count is shown only when both keys came: 12 and 50 show "12/50".
    if (users && maxUsers)
        view_.userCountChanged(std::to_string(*users) + "/" + std::to_string(*maxUsers));
}

void ViewerSession::ShowServerStatus(MsgStream& msg, Clock::time_point now)
{
    std::optional<std::string> text;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key != keyStatus)
            return false;
        text = MsgReadText(m);
        return true;
    });
    if (!text)
        return;
    if (*text == statusNoSuchMatch) {
        // Asking again would get the same answer: the user may, by hand.
        DropLink();
        SetStatus(*text);
        return;
    }
    // A catch-up status feeds both of its parsed numbers to the meter; a done that was held back
    // stops waiting, because frames are streaming again.
    if (const auto streaming = ParseStreamingStatus(*text)) {
        SetBroadcastOn(true);
        doneHeld_ = false;
        catchUp_.status(now, streaming->first, streaming->second);
        SetStatus(*text);
        ReportCatchUp(now);
        return;
    }
    if (*text == statusAlreadyActive || *text == statusStarting || *text == statusLaunching) {
        SetBroadcastOn(true);
        // Already-active leaves a running catch-up alone; starting or launching means a new live
        // broadcast, so any catch-up ends.
        if (*text != statusAlreadyActive)
            EndCatchUp();
    } else if (*text == statusDone || *text == statusTerminated || *text == statusWaiting) {
        SetBroadcastOn(false);
        EndCatchUp();
    }
    // The broadcast is done for us only once the file has no holes.
    doneHeld_ = *text == statusDone && gPrepared && gaps_.missing() > 0;
    if (doneHeld_) {
        SetStatus("Broadcast done, receiving " + std::to_string(gaps_.missing()) + " missing frames ...");
        return;
    }
    SetStatus(*text);
}

void ViewerSession::PreparePlayback(MsgStream& msg, Clock::time_point now)
{
    std::optional<std::string> id;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        if (key != keyBroadcast)
            return false;
        id = MsgReadText(m);
        return true;
    });
    // A relay that skipped the key it does not know streams its live broadcast instead.
    if (!watching().empty() && id != watching()) {
        DropLink();
        SetStatus(kNoReplayText);
        return;
    }
    // A new broadcast, or one the relay could not resume: a new file, and the game starts again.
    broadcastId_ = id.value_or(std::string());
    broadcastFrom_ = target_;
    held_ = 0;
    gameStarted_ = false;
    EndCatchUp();
    SetBroadcastOn(true);
    gFrames.clear();
    gaps_.clear();
    gPrepared = true;
    writeFailures_ = 0;
    doneHeld_ = false;
    limitNoted_ = false;
    // A 302 accepts the link by itself, so its frames are taken even when no hello came first.
    gAccepted = true;
    gLastFrameTime = now;
    // The old handle is closed before the same path is truncated and opened again.
    ClosePlayback();
    const Files files = files_();
    {
        // If either open fails, gPlayback stays null while gPrepared is true, so each frame goes
        // to WriteFailed with "not open".
        QFile create(files.playback);
        if (create.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            create.close();
            // Unbuffered: a write that fails says so at once, and nothing of it
            // lingers to land at the wrong place later.
            auto playback = std::make_unique<QFile>(files.playback);
            if (playback->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
                gPlayback = std::move(playback);
        }
    }
    // The marker path is kept even when the playback file could not be opened.
    gMarker = files.marker;
}

namespace {
std::string SizeText(std::int64_t bytes)
{
    // The value is truncated, not rounded: 3,000,000 bytes shows "2 MiB", and 2 GiB shows "2048
    // MiB".
    if (bytes >= (std::int64_t{1} << 20))
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (std::int64_t{1} << 10))
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}
} // namespace

void ViewerSession::ClosePlayback()
{
    gPlayback.reset();
}

void ViewerSession::ReceiveFrame(MsgStream& msg, std::size_t messageBytes, Clock::time_point now)
{
    if (!gAccepted)
        return;
    std::optional<std::int32_t> number;
    std::optional<std::int32_t> offset;
    std::optional<std::string> marker;
    std::optional<Bytes> data;
    MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        switch (key) {
        case keyNumber: number = MsgReadInt(m); return true;
        case keyOffset: offset = MsgReadInt(m); return true;
        case keyMarker: marker = MsgReadText(m); return true;
        case keyData: data = MsgReadPacked(m); return true;
        default: return false;
        }
    });
    // A frame without its keys, or numbered outside the table, has no place to go.
    if (!number || !offset || !marker || !data || *number < 1 || *number > kMaxFrameNumber || *offset < 0)
        return;
    // Frames come after the 302 that opens the playback file.
    if (!gPrepared)
        return;
    const std::int32_t n = *number;
    if (gaps_.has(n))
        return; // written already: a resend answered twice
    // The sum is taken in 64 bits so that a large offset cannot wrap. With a 10 MiB limit
    // (10,485,760 bytes), offset 10,485,000 plus 1000 bytes is over it and the frame is dropped;
    // only the first such frame of a broadcast is reported.
    if (static_cast<std::int64_t>(*offset) + static_cast<std::int64_t>(data->size()) > playbackLimit_) {
        if (!limitNoted_) {
            limitNoted_ = true;
            const std::string text = "Frame " + std::to_string(n) + " would make the playback file larger than " +
                                     SizeText(playbackLimit_) + ", ignored";
            SetStatus(text);
            view_.playbackFailed(text, false);
        }
        return;
    }

    if (const auto error = WritePlayback(*offset, *data)) {
        WriteFailed(n, now, *error);
        return;
    }
    // A success resets the failure count, so only failures in a row lead to giving up.
    writeFailures_ = 0;
    gaps_.received(n);
    // held_ moves over the unbroken run from frame 1: with held_ 4 and frames 5, 6 and 8 in, it
    // stops at 6.
    while (held_ < kMaxFrameNumber && gaps_.has(held_ + 1))
        ++held_;
    gFrames[n] = TFrame{true, *offset, *marker};
    // The marker file is rewritten with each new frame's marker.
    WriteMarker(*marker);
    view_.frameReceived(n, *offset, data->size());
    // A frame numbered above a gap can make lower frames due to be asked for again.
    RequestMissingFrames(now);

    // The first frame after a 302 measures its rate from the time PreparePlayback recorded.
    if (gLastFrameTime) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *gLastFrameTime).count();
        if (const auto rate = RateFor(data->size(), elapsed))
            view_.rateChanged(*rate);
    }
    gLastFrameTime = now;
    catchUp_.frame(now, messageBytes);
    ReportCatchUp(now);
    // The last missing frame has come, so the done that was held back is shown now.
    if (doneHeld_ && gaps_.missing() == 0) {
        doneHeld_ = false;
        SetStatus(std::string(statusDone));
    }
}

namespace {
std::int64_t Millis(Clock::time_point t)
{
    // Milliseconds on the steady clock, the time scale that gaps_ uses for its intervals.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
} // namespace

void ViewerSession::Tick(Clock::time_point now)
{
    // A reconnect that is due takes this tick; resends wait for the new link.
    if (reconnectAt_ && now >= *reconnectAt_ && target_) {
        reconnectAt_.reset();
        gConnecting = true;
        SetStatus("Connecting ...");
        transport_.connectTo(target_->host, target_->port);
        return;
    }
    if (gPrepared && transport_.isConnected())
        RequestMissingFrames(now);
}

void ViewerSession::RequestMissingFrames(Clock::time_point now)
{
    if (gaps_.missing() == 0)
        return;
    for (const std::int32_t k : gaps_.due(Millis(now)))
        RequestFrame(k);
}

void ViewerSession::WriteFailed(std::int32_t n, Clock::time_point now, const std::string& error)
{
    // Not received: asked for again after the interval, once there may be room.
    gaps_.lost(n, Millis(now));
    // Failures 1 to 29 in a row report and carry on; the 30th stops the link.
    if (++writeFailures_ < kMaxWriteFailures) {
        const std::string text = "Unable to write frame " + std::to_string(n) + " to the playback file: " + error;
        SetStatus(text);
        view_.playbackFailed(text, false);
        return;
    }
    const std::string text = "Stopped: the playback file cannot be written (" + error + ")";
    // The link is dropped without a reconnect, because a new link would meet the same file.
    DropLink();
    SetStatus(text);
    view_.playbackFailed(text, true);
}

std::optional<std::string> ViewerSession::WritePlayback(std::int32_t offset, const Bytes& data)
{
    if (!gPlayback)
        return std::string("the playback file is not open");
    // Frames that follow each other are appended without a seek. If the file is shorter than the
    // offset (say 1000 bytes, with a frame at 5000), it is first grown to 5000 and the write lands
    // at the end.
    if (gPlayback->pos() != offset) {
        if (gPlayback->size() < offset && !gPlayback->resize(offset))
            return gPlayback->errorString().toStdString();
        if (!gPlayback->seek(offset))
            return gPlayback->errorString().toStdString();
    }
    // Unbuffered: the game, reading the same file through its own handle,
    // sees the bytes at once.
    if (gPlayback->write(data.data(), static_cast<qint64>(data.size())) != static_cast<qint64>(data.size())) {
        const std::string error = gPlayback->errorString().toStdString();
        // The error is cleared so that a later failure reports its own cause.
        gPlayback->unsetError();
        return error;
    }
    return std::nullopt;
}

void ViewerSession::WriteMarker(const std::string& marker)
{
    if (gMarker.isEmpty())
        return;
    QFile file(gMarker);
    // Each write truncates the file, so it holds only the latest marker followed by CRLF.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(marker.data(), static_cast<qint64>(marker.size()));
    file.write("\r\n", 2);
}

void ViewerSession::StartGame()
{
    // A relay that resumed our broadcast ends its catch-up with 303 too; the game runs already.
    if (gameStarted_)
        return;
    gameStarted_ = true;
    view_.startGame();
}

void ViewerSession::SendHello()
{
    // The message is the code followed by key and value pairs.
    MsgStream msg;
    MsgAddInt(msg, msgViewerHello);
    MsgAddInt(msg, keyUser);
    MsgAddText(msg, kViewerUserName);
    // What the playback file holds, so that the relay that sent it can go on
    // from there. Another relay's ids mean nothing here: only to the same address.
    if (gPrepared && !broadcastId_.empty() && target_ && broadcastFrom_ == target_) {
        MsgAddInt(msg, keyBroadcast);
        MsgAddText(msg, broadcastId_);
        MsgAddInt(msg, keyHeld);
        // held_ is the count of frames held from 1 without a gap.
        MsgAddInt(msg, held_);
    }
    // Every hello of the link names the match: resuming it goes on in that file, not the live one.
    if (target_ && !target_->match.empty()) {
        MsgAddInt(msg, keyWatch);
        MsgAddText(msg, target_->match);
    }
    transport_.send(EncodeSendMsg(msg));
}

void ViewerSession::RequestFrame(std::int32_t n)
{
    MsgStream msg;
    // Each call asks for a single frame by its number.
    MsgAddInt(msg, msgResend);
    MsgAddInt(msg, keyNumber);
    MsgAddInt(msg, n);
    transport_.send(EncodeSendMsg(msg));
}

} // namespace orv::viewer
