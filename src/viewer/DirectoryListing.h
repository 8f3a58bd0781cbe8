// The directory's list for the command line: `Orvanta --headless --list`
// asks the directory once and prints one server per line.
#pragma once

#include "MatchList.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <vector>

namespace orv::viewer {


// A finished broadcast a relay keeps, watched by its link.
using orv::ListedMatch;

// The seventh field of a directory's line: "<id>.<end>.<frames>.<bytes>.<camera>"
// joined by ",", the camera %XX-encoded (everything after the fourth "." is
// the camera). Malformed matches are dropped, the first five kept.
std::vector<ListedMatch> ParseListedMatches(QByteArrayView field);

// "ovt://<address>/match/<id>".
QString MatchLink(const QString& address, const QString& id);

// One line of the list: fields each followed by "~". A missing "~" leaves
// that field and all later ones empty. A seventh field, when there is one,
// holds the relay's past matches; what follows it is ignored.
struct ListedServer {
    QString id, serverName, cameraName, ip, users, status;
    std::vector<ListedMatch> matches;
};
std::vector<ListedServer> ParseServerList(QByteArrayView body);

// "ADDRESS<TAB>SERVER<TAB>CAMERA<TAB>USERS<TAB>STATUS": the address first,
// ready for `Orvanta --headless ADDRESS`.
QString ListingLine(const ListedServer& server);

class DirectoryListing : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 10000;

    explicit DirectoryListing(QString directoryUrl, QObject* parent = nullptr);
    void start();

signals:
    // 0 after printing the list, 1 when the directory could not be read.
    void finished(int status);

private:
    QString url_;
    QNetworkAccessManager network_;
};

} // namespace orv::viewer
