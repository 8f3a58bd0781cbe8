#include "Capture.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include "Catalogue.h"
#include "GameFolder.h"

namespace orv::camera {

Capture::Capture(QString gamePath)
    : gPath(std::move(gamePath)), tokenSource_([] { return QRandomGenerator::system()->generate64(); })
{
}

std::vector<proto::MsgStream> Capture::TRecTimer(const QDateTime& now, bool cameraOn)
{
    // Each step drops its own errors; the next one still runs.
    std::vector<proto::MsgStream> out;
    bool live = false;
    try {
        live = FindLiveRecording(now);
    } catch (const std::exception&) {
    }
    proto::Bytes marker;
    try {
        marker = ReadMarker();
    } catch (const std::exception&) {
        marker.clear();
    }
    if (gRecOpen && cameraOn) {
        try {
            CutFrame(live, marker, out);
        } catch (const std::exception&) {
        }
    }
    return out;
}

bool Capture::FindLiveRecording(const QDateTime& now)
{
    const QString folder = game::GamePath(gPath, QString::fromLatin1(game::kRecordingsFolder));
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);

    // Several recordings can be live at once: the one just finished and the
    // one just begun. The game writes the most recently written one; taking
    // whichever came last in the listing would switch between the two on every
    // tick and restart the broadcast each time. On a tie the current one stays.
    bool live = false;
    const QFileInfo* chosen = nullptr;
    QDateTime chosenTime;
    for (const QFileInfo& entry : entries) {
        if (!game::IsRecordingName(entry.fileName()))
            continue;
        const QDateTime written = entry.lastModified();
        if (written.msecsTo(now) >= kLiveMs) // a time ahead of the clock counts as live
            continue;
        live = true;
        if (chosen == nullptr || written > chosenTime || (written == chosenTime && chosen->fileName() != gRecName)) {
            chosen = &entry;
            chosenTime = written;
        }
    }
    if (chosen == nullptr)
        return live;
    if (chosen->fileName() != gRecName) {
        OpenRecording(chosen->fileName());
    } else if (gRecOpen && chosen->size() < gRecPosition) {
        // Rewritten under the same name: what follows our position belongs to
        // another recording, so it starts over at frame 1.
        OpenRecording(gRecName);
    }
    return true;
}

proto::Bytes Capture::ReadMarker() const
{
    if (gMarker.isEmpty())
        return {};
    QFile file(game::GamePath(gPath, gMarker));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readLine();
    qsizetype end = 0;
    while (end < line.size() && line[end] != '\n' && line[end] != '\r')
        ++end;
    return proto::Bytes(line.constData(), static_cast<std::size_t>(end));
}

void Capture::CutFrame(bool live, const proto::Bytes& marker, std::vector<proto::MsgStream>& out)
{
    if (!live && gStreaming) {
        gStreaming = false;
        out.push_back(SendBroadcastDone());
    }
    const qint64 available = gRecFile.size() - gRecPosition;
    if (available <= 0)
        return;
    gStreaming = true;
    if (!gRecFile.seek(gRecPosition))
        return;
    const QByteArray bytes = gRecFile.read(available);
    if (bytes.isEmpty())
        return;

    // A long stretch (a recording already hours long when the camera came on)
    // goes as several frames, each at its own offset, so that no message
    // grows past what a peer accepts.
    for (qsizetype at = 0; at < bytes.size(); at += static_cast<qsizetype>(kMaxFrameBytes)) {
        const qsizetype size = std::min<qsizetype>(bytes.size() - at, static_cast<qsizetype>(kMaxFrameBytes));
        TFrame frame;
        frame.Data.assign(bytes.constData() + at, static_cast<std::size_t>(size));
        frame.Offset = static_cast<std::int32_t>(gRecPosition);
        frame.Marker = marker;
        gRecPosition += size;
        gFrames.push_back(std::move(frame));
        ++gFrameCount;
        ++framesCut_;
        if (gFrameCount == 1) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tokenSource_()));
            token_ = hex;
        }
        if (auto message = SendFrame(gFrameCount))
            out.push_back(std::move(*message));
    }
}

void Capture::OpenRecording(const QString& name)
{
    if (gRecFile.isOpen())
        gRecFile.close();
    gRecOpen = false;
    gFrameCount = 0;
    gRecName = name;
    gRecPosition = 0;
    token_.clear(); // its frame 1 is still to come
    ClearFrames();
    // Only reads: the game goes on appending to the file.
    gRecFile.setFileName(game::GamePath(gPath, QString::fromLatin1(game::kRecordingsFolder)) + '/' + name);
    gRecOpen = gRecFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    gMarker = QString::fromLatin1(game::kCameraMarkerFile);
}

void Capture::ClearFrames()
{
    // Numbers index gFrames: without frames there is nothing to number.
    gFrameCount = 0;
    gFrames.clear();
    gFrames.shrink_to_fit();
}

std::optional<proto::MsgStream> Capture::SendFrame(std::int32_t n) const
{
    if (n < 1 || n > gFrameCount)
        return std::nullopt;
    const TFrame& frame = gFrames[static_cast<std::size_t>(n - 1)];
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, proto::msgFrame);
    proto::MsgAddInt(msg, proto::keyNumber);
    proto::MsgAddInt(msg, n);
    proto::MsgAddInt(msg, proto::keyOffset);
    proto::MsgAddInt(msg, frame.Offset);
    proto::MsgAddInt(msg, proto::keyMarker);
    proto::MsgAddText(msg, frame.Marker);
    proto::MsgAddInt(msg, proto::keyData);
    proto::MsgAddPacked(msg, frame.Data);
    if (n == 1 && !token_.empty()) {
        proto::MsgAddInt(msg, proto::keyBroadcast);
        proto::MsgAddText(msg, token_);
    }
    return msg;
}

proto::MsgStream Capture::SendBroadcastDone()
{
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, proto::msgDone);
    return msg;
}

} // namespace orv::camera
