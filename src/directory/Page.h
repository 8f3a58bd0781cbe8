// The directory's web page: the live broadcasts with their Watch links,
// rendered on the server (it works without scripts) and refreshed in place
// from the JSON list every 3 seconds.
#pragma once

#include <QByteArray>

#include <vector>

#include "Store.h"

namespace orv::directory {

QByteArray PageHtml(const std::vector<Entry>& listed, qint64 now, const QByteArray& jsonUrl);

} // namespace orv::directory
