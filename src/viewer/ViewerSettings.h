// The viewer's settings: QSettings "Halvorn"/"Orvanta", group "FMain".
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace orv::viewer {

struct ViewerSettings {
    QString gPath;    // the game folder; the camera reads it too
    int gLatency = 3; // synch delay in seconds, 3 or 10
    QStringList recentAddresses;
    QString addressText;
    // The largest playback file a server may make us write, in bytes: at most
    // 2 GiB, what a frame's 32-bit offset can address. Read only: set it by
    // hand to keep a hostile server from filling the disk.
    static constexpr std::int64_t kMaxPlaybackLimit = std::int64_t{2} << 30;
    std::int64_t PlaybackLimit = kMaxPlaybackLimit;
    // The web directory the server list reads; read only, never written back.
    QString Directory;

    static ViewerSettings Load();
    void Save() const;
};

} // namespace orv::viewer
