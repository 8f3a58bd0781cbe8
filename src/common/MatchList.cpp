#include "MatchList.h"

#include "Catalogue.h"

#include <algorithm>
#include <optional>

namespace orv {
namespace {

// Decimal digits only, no sign; at most 18 of them, so it fits.
std::optional<qint64> Count(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Later than any match can have ended: year 9999.
constexpr qint64 kLastEnd = 253402300799;

} // namespace

std::vector<SplitMatch> SplitMatches(QByteArrayView field, int most)
{
    std::vector<SplitMatch> matches;
    while (!field.isEmpty() && static_cast<int>(matches.size()) < most) {
        qsizetype end = field.indexOf(',');
        if (end < 0)
            end = field.size();
        QByteArrayView rest = field.first(end);
        field = end < field.size() ? field.sliced(end + 1) : QByteArrayView();

        // The camera name is all after the fourth dot: Qt's URL handling may
        // have turned an encoded dot in it back into one.
        QByteArrayView parts[4];
        bool whole = true;
        for (QByteArrayView& part : parts) {
            const qsizetype dot = rest.indexOf('.');
            if (dot < 0) {
                whole = false;
                break;
            }
            part = rest.first(dot);
            rest = rest.sliced(dot + 1);
        }
        if (!whole)
            continue;
        const auto ended = Count(parts[1]);
        const auto frames = Count(parts[2]);
        const auto bytes = Count(parts[3]);
        if (!proto::IsMatchId(std::string_view(parts[0].data(), static_cast<std::size_t>(parts[0].size()))) || !ended || *ended == 0 || *ended > kLastEnd || !frames || !bytes)
            continue;
        const QString id = QString::fromLatin1(parts[0]);
        if (std::any_of(matches.begin(), matches.end(), [&](const SplitMatch& o) { return o.match.id == id; }))
            continue;
        matches.push_back({ListedMatch{id, {}, *ended, *frames, *bytes}, rest.toByteArray()});
    }
    return matches;
}

} // namespace orv
