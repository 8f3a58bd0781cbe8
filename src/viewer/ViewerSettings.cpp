/*
 * Reads the viewer's stored settings and writes back the ones the user edits. Load keeps each
 * default when the stored value is absent or out of range. Save writes the game path, the latency,
 * the recent addresses and the address text; the playback limit and the directory are only ever
 * read.
 */
#include "ViewerSettings.h"

#include <QSettings>

#include <algorithm>

#include "Settings.h"

namespace orv::viewer {
namespace {
constexpr const char* kLatency = "gLatency";
constexpr const char* kRecent = "CIP.Items.Strings";
constexpr const char* kAddressText = "CIP.Text";
constexpr const char* kPlaybackLimit = "PlaybackLimit";
} // namespace

ViewerSettings ViewerSettings::Load()
{
    QSettings store(settings::kOrganisation, settings::kViewerApplication);
    store.beginGroup(settings::kMainGroup);
    ViewerSettings s;
    s.gPath = store.value(settings::kGamePath).toString();
    bool ok = false;
    const int latency = store.value(kLatency).toInt(&ok);
    // Any latency other than 3 or 10 keeps the default of 3.
    if (ok && (latency == 3 || latency == 10))
        s.gLatency = latency;
    s.recentAddresses = store.value(kRecent).toStringList();
    s.addressText = store.value(kAddressText).toString();
    const qlonglong limit = store.value(kPlaybackLimit).toLongLong(&ok);
    // A limit that is unreadable or not positive keeps the default; a larger one is capped, so 5
    // GiB becomes 2 GiB.
    if (ok && limit > 0)
        s.PlaybackLimit = std::min<std::int64_t>(limit, kMaxPlaybackLimit);
    // When the key is absent, the built-in default directory is used.
    s.Directory = store.value(settings::kDirectory, QString::fromLatin1(settings::kDefaultDirectory)).toString();
    return s;
}

void ViewerSettings::Save() const
{
    QSettings store(settings::kOrganisation, settings::kViewerApplication);
    store.beginGroup(settings::kMainGroup);
    store.setValue(settings::kGamePath, gPath);
    store.setValue(kLatency, gLatency);
    store.setValue(kRecent, recentAddresses);
    store.setValue(kAddressText, addressText);
}

} // namespace orv::viewer
