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
    if (text)
        SetStatus(*text);
}

void ViewerSession::PreparePlayback(Clock::time_point now)
{
    gFrames.clear();
    gAccepted = true;
    gLastFrameTime = now;
    ClosePlayback();
    const Files files = files_();
    {
        QFile create(files.playback);
        if (create.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            create.close();
            auto playback = std::make_unique<QFile>(files.playback);
            if (playback->open(QIODevice::ReadWrite))
                gPlayback = std::move(playback);
        }
    }
    gMarker = files.marker;
}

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
    if (!number || !offset || !marker || !data || *number < 1 || *number > kMaxFrameNumber)
        return;
    const auto n = static_cast<std::size_t>(*number);
    if (n > gFrames.size())
        gFrames.resize(n);

    WritePlayback(*offset, *data);
    gFrames[n - 1] = TFrame{true, *offset, *marker};
    WriteMarker(*marker);
    view_.frameReceived(*number, *offset, data->size());

    for (std::size_t k = 1; k <= gFrames.size(); ++k) {
        if (!gFrames[k - 1].Received)
            RequestFrame(static_cast<std::int32_t>(k));
    }

    if (gLastFrameTime) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *gLastFrameTime).count();
        if (const auto rate = RateFor(data->size(), elapsed))
            view_.rateChanged(*rate);
    }
    gLastFrameTime = now;
}

void ViewerSession::WritePlayback(std::int32_t offset, const Bytes& data)
{
    if (!gPlayback || offset < 0)
        return;
    if (gPlayback->pos() != offset) {
        if (gPlayback->size() < offset && !gPlayback->resize(offset))
            return;
        if (!gPlayback->seek(offset))
            return;
    }
    gPlayback->write(data.data(), static_cast<qint64>(data.size()));
    // The game reads the same file through its own handle.
    gPlayback->flush();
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
