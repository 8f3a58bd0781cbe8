#include "ViewerSession.h"

#include "Address.h"
#include "Catalogue.h"
#include "MsgReader.h"

namespace orv::viewer {

using namespace orv::proto;

ViewerSession::ViewerSession(ViewerTransport& transport, ViewerView& view, FileResolver files, std::int32_t build)
    : transport_(transport), view_(view), files_(std::move(files)), gBuild(build)
{
}

ViewerSession::~ViewerSession() = default;

void ViewerSession::SetStatus(const std::string& text)
{
    view_.statusChanged(text);
}

void ViewerSession::ConnectServer()
{
    AddRecentAddress(recentAddresses, addressText);
    view_.userCountChanged("");
    if (transport_.isConnected()) {
        transport_.disconnectFromServer();
        return;
    }
    view_.connectionShown(false);
    gConnecting = true;
    SetStatus("Connecting ...");
    if (IsHttpAddress(addressText)) {
        transport_.followUrl(addressText);
        return;
    }
    const auto address = ParseAddress(addressText);
    if (!address || address->host.empty()) {
        gConnecting = false;
        SetStatus(address ? "No server address given" : "Invalid port in " + addressText);
        return;
    }
    transport_.connectTo(address->host, address->port);
}

void ViewerSession::cTCPConnected(bool ok)
{
    gConnecting = false;
    if (!ok) {
        SetStatus("Unable to connect");
        return;
    }
    view_.connectionShown(true);
    SetStatus("Connected");
}

void ViewerSession::cTCPDisconnected()
{
    view_.connectionShown(false);
    SetStatus("Disconnected");
    gAccepted = false;
    gConnecting = false;
}

void ViewerSession::ProcessMessage(Bytes message, Clock::time_point now)
{
    DispatchMessage(std::move(message), [&](std::int32_t code, MsgStream& msg) {
        switch (code) {
        case msgHello: CheckVersion(msg); break;
        case msgFrame: ReceiveFrame(msg, now); break;
        case msgUsers: ShowUserCount(msg); break;
        case msgPrepare: PreparePlayback(now); break;
        case msgStart: StartGame(); break;
        case msgStatus: ShowServerStatus(msg); break;
        default: break;
        }
    });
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
    if (!viewerBuild)
        return;
    if (*viewerBuild > gBuild) {
        transport_.disconnectFromServer();
        view_.updateRequired();
        SetStatus("Update to Orvanta required");
        return;
    }
    gAccepted = true;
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
    if (users && maxUsers)
        view_.userCountChanged(std::to_string(*users) + "/" + std::to_string(*maxUsers));
}

void ViewerSession::ShowServerStatus(MsgStream& msg)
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
    // The broadcast is done for us only once the file has no holes.
    doneHeld_ = *text == statusDone && gPrepared && gaps_.missing() > 0;
    if (doneHeld_) {
        SetStatus("Broadcast done, receiving " + std::to_string(gaps_.missing()) + " missing frames ...");
        return;
    }
    SetStatus(*text);
}

void ViewerSession::PreparePlayback(Clock::time_point now)
{
    gFrames.clear();
    gaps_.clear();
    gPrepared = true;
    writeFailures_ = 0;
    doneHeld_ = false;
    limitNoted_ = false;
    gAccepted = true;
    gLastFrameTime = now;
    ClosePlayback();
    const Files files = files_();
    {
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
    gMarker = files.marker;
}

namespace {
std::string SizeText(std::int64_t bytes)
{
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

void ViewerSession::ReceiveFrame(MsgStream& msg, Clock::time_point now)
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
    writeFailures_ = 0;
    gaps_.received(n);
    gFrames[n] = TFrame{true, *offset, *marker};
    WriteMarker(*marker);
    view_.frameReceived(n, *offset, data->size());
    RequestMissingFrames(now);

    if (gLastFrameTime) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *gLastFrameTime).count();
        if (const auto rate = RateFor(data->size(), elapsed))
            view_.rateChanged(*rate);
    }
    gLastFrameTime = now;
    if (doneHeld_ && gaps_.missing() == 0) {
        doneHeld_ = false;
        SetStatus(std::string(statusDone));
    }
}

namespace {
std::int64_t Millis(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
} // namespace

void ViewerSession::Tick(Clock::time_point now)
{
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
    if (++writeFailures_ < kMaxWriteFailures) {
        const std::string text = "Unable to write frame " + std::to_string(n) + " to the playback file: " + error;
        SetStatus(text);
        view_.playbackFailed(text, false);
        return;
    }
    const std::string text = "Stopped: the playback file cannot be written (" + error + ")";
    transport_.disconnectFromServer();
    SetStatus(text);
    view_.playbackFailed(text, true);
}

std::optional<std::string> ViewerSession::WritePlayback(std::int32_t offset, const Bytes& data)
{
    if (!gPlayback)
        return std::string("the playback file is not open");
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
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(marker.data(), static_cast<qint64>(marker.size()));
    file.write("\r\n", 2);
}

void ViewerSession::StartGame()
{
    view_.startGame();
}

void ViewerSession::SendHello()
{
    MsgStream msg;
    MsgAddInt(msg, msgViewerHello);
    MsgAddInt(msg, keyUser);
    MsgAddText(msg, kViewerUserName);
    transport_.send(EncodeSendMsg(msg));
}

void ViewerSession::RequestFrame(std::int32_t n)
{
    MsgStream msg;
    MsgAddInt(msg, msgResend);
    MsgAddInt(msg, keyNumber);
    MsgAddInt(msg, n);
    transport_.send(EncodeSendMsg(msg));
}

} // namespace orv::viewer
