// The directory's web page: the live broadcasts with their Watch links,
// rendered on the server (it works without scripts) and refreshed in place
// from the JSON list every 3 seconds.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

#include "Store.h"

namespace orv::directory {

// "2026-12-14 11:20 UTC": when a past match ended, as the page shows it.
QString EndedText(qint64 unixSeconds);
// "512 B", "4.2 MiB".
QString SizeText(qint64 bytes);

QByteArray PageHtml(const std::vector<Entry>& listed, qint64 now, const QByteArray& jsonUrl);

// The same page, each entry's rows kept as made (escaping them cost more
// than the rest of a view) until what they show changes; the ages, which
// change with the time alone, are written in at each view. The rows follow
// the list they are told of: read again (realign), or one entry changed or
// dropped in place.
class PageRows {
public:
    QByteArray page(const std::vector<Entry>& listed, qint64 now, const QByteArray& jsonUrl);

    // The list was read again: rows are matched to it by id at the next page.
    void realign() { aligned_ = false; }
    void changed(std::size_t at);
    void erased(std::size_t at);

private:
    struct Rendered {
        Entry shown;       // what they were made from
        QByteArray before; // up to the age in seconds
        QByteArray after;
    };
    static Rendered Render(const Entry& e);
    void align(const std::vector<Entry>& listed);

    std::vector<std::optional<Rendered>> rows_; // in the list's order; none: to be made
    bool aligned_ = false;
};

} // namespace orv::directory
