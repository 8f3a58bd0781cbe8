// What the viewer's command line asks for: an address to connect to at start.
#pragma once

#include <QString>
#include <QStringList>

namespace orv::viewer {

struct StartRequest {
    QString address;          // the text for the address box
    bool autoConnect = false; // connect on the first tick
};

// Parameters in order, the later winning. "/COMMAND=<link>" (key in any letter
// case) takes the address out of the link (a past match's link stays a link, see
// AddressTextFromUrl); other "/KEY=value" parameters are
// ignored. A plain argument is a link or an address of its own: some link
// handlers pass the link as a separate argument after an unexpanded
// "/COMMAND=%u".
StartRequest ParseCommandLine(const QStringList& parameters);

} // namespace orv::viewer
