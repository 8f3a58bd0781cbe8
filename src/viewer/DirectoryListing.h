// The directory's list for the command line: `Orvanta --headless --list`
// asks the directory once and prints one server per line.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <vector>

namespace orv::viewer {


// One line of the list: fields each followed by "~". A missing "~" leaves
// that field and all later ones empty; what follows the sixth is ignored.
struct ListedServer {
    QString id, serverName, cameraName, ip, users, status;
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
