// A relay's past matches as the directory passes them on: the registration's
// field, the stored value and the viewers' list all use
//   <id>.<end unix seconds>.<frames>.<bytes>.<camera, %XX-encoded>[,...]
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace orv {

struct ListedMatch {
    QString id;       // 1 to 64 of [A-Za-z0-9_-]
    QString camera;
    qint64 ended = 0; // unix seconds
    qint64 frames = 0;
    qint64 bytes = 0;

    bool operator==(const ListedMatch&) const = default;
};

// How many matches of one relay are passed on.
inline constexpr int kMatchesListed = 5;

// The well-formed entries of a field, at most `most`, each id once; the
// camera name is left as sent (still %XX-encoded) for the reader to decode
// by its own rules.
struct SplitMatch {
    ListedMatch match; // camera empty
    QByteArray camera;
};
std::vector<SplitMatch> SplitMatches(QByteArrayView field, int most = kMatchesListed);

} // namespace orv
