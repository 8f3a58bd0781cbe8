/*
 * Turns the directory's plain-text answer into servers and their past matches, and runs the
 * one-shot list request for the command line. start builds the request URL and fetches it once
 * through its own network manager. On success it parses every line with ParseServerList, prints
 * each server as a tab-separated ListingLine, then emits finished with 0. A bad URL or a network
 * error emits finished with 1 instead.
 */
#include "DirectoryListing.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>

#include "AppSupport.h"
#include "Settings.h"

namespace orv::viewer {

namespace {

// Upper bound, in UTF-16 code units, on a camera name kept from a listed match; longer names are
// cut to it.
constexpr qsizetype kMaxCameraChars = 64;

} // namespace

std::vector<ListedMatch> ParseListedMatches(QByteArrayView field)
{
    std::vector<ListedMatch> matches;
    for (SplitMatch& s : SplitMatches(field)) {
        ListedMatch m = std::move(s.match);
        // The directory keeps names clean; a control character is still no text to show.
        for (const QChar c : QString::fromUtf8(QByteArray::fromPercentEncoding(s.camera))) {
            // After percent-decoding and UTF-8 decoding, non-characters and control characters are
            // dropped one unit at a time, so a camera that decodes only to such characters ends up
            // empty.
            if (!c.isNonCharacter() && c.category() != QChar::Other_Control)
                m.camera += c;
        }
        // Cutting at 64 would keep a lone high surrogate when unit 64 starts a pair, so the cut is
        // one shorter then: a long name whose 64th unit is a high surrogate keeps 63 units.
        if (m.camera.size() > kMaxCameraChars)
            m.camera.truncate(m.camera.at(kMaxCameraChars - 1).isHighSurrogate() ? kMaxCameraChars - 1
                                                                                 : kMaxCameraChars);
        matches.push_back(std::move(m));
    }
    return matches;
}

QString MatchLink(const QString& address, const QString& id)
{
    return QStringLiteral("ovt://") + address + QStringLiteral("/match/") + id;
}

std::vector<ListedServer> ParseServerList(QByteArrayView body)
{
    std::vector<ListedServer> servers;
    // Empty lines, such as the one split off after a final newline, are skipped.
    for (const QByteArray& lineBytes : body.toByteArray().split('\n')) {
        if (lineBytes.isEmpty())
            continue;
        QString line = QString::fromUtf8(lineBytes);
        ListedServer s;
        // Fields are filled in this order, each up to the next '~', and the rest of the line is
        // carried on; the first missing '~' stops the loop. Example: "a~b~" fills id "a" and
        // serverName "b" only.
        for (QString* field : {&s.id, &s.serverName, &s.cameraName, &s.ip, &s.users, &s.status}) {
            const qsizetype tilde = line.indexOf(u'~');
            if (tilde < 0)
                break;
            *field = line.left(tilde);
            line = line.mid(tilde + 1);
        }
        // What remains after six fields counts as the match list only with its own closing '~', so
        // "1~2~3~4~5~6~m" gives no matches.
        if (const qsizetype tilde = line.indexOf(u'~'); tilde >= 0)
            s.matches = ParseListedMatches(line.left(tilde).toUtf8());
        servers.push_back(std::move(s));
    }
    return servers;
}

QString ListingLine(const ListedServer& s)
{
    // The address comes first so the first column can be passed straight back; id and matches are
    // not printed.
    return QStringList{s.ip, s.serverName, s.cameraName, s.users, s.status}.join(u'\t');
}

DirectoryListing::DirectoryListing(QString directoryUrl, QObject* parent)
    : QObject(parent), url_(std::move(directoryUrl))
{
}

void DirectoryListing::start()
{
    // The query is appended to the stored URL's encoded bytes before QUrl::fromEncoded parses
    // them.
    const QUrl url = QUrl::fromEncoded(url_.toUtf8() + "?todo=view");
    if (url_.isEmpty() || !url.isValid()) {
        app::PrintError("Orvanta: no usable directory URL (see --directory).");
        // Emitted from the event loop rather than at once, so a caller that connects to finished
        // after calling start still receives it.
        QTimer::singleShot(0, this, [this] { emit finished(1); });
        return;
    }
    QNetworkRequest request(url);
    // The transfer timeout turns a directory that stops answering into a network error, which the
    // error branch below reports.
    request.setTransferTimeout(kTimeoutMs);
    QNetworkReply* reply = network_.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // deleteLater keeps the reply usable for the rest of this handler.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            app::PrintError(("Orvanta: the directory did not answer: " + reply->errorString()).toStdString());
            emit finished(1);
            return;
        }
        for (const ListedServer& server : ParseServerList(reply->readAll()))
            app::PrintLine(ListingLine(server).toStdString());
        emit finished(0);
    });
}

} // namespace orv::viewer
