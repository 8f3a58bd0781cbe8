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

bool IsMatchId(QByteArrayView id)
{
    if (id.isEmpty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Decimal digits only, at most 18.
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

constexpr qsizetype kMaxCameraChars = 64;

} // namespace

std::vector<ListedMatch> ParseListedMatches(QByteArrayView field)
{
    std::vector<ListedMatch> matches;
    while (!field.isEmpty() && static_cast<int>(matches.size()) < kMaxListedMatches) {
        qsizetype end = field.indexOf(',');
        if (end < 0)
            end = field.size();
        QByteArrayView rest = field.first(end);
        field = end < field.size() ? field.sliced(end + 1) : QByteArrayView();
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
        const auto ended = whole ? Count(parts[1]) : std::nullopt;
        const auto frames = whole ? Count(parts[2]) : std::nullopt;
        const auto bytes = whole ? Count(parts[3]) : std::nullopt;
        if (!whole || !IsMatchId(parts[0]) || !ended || *ended == 0 || !frames || !bytes)
            continue;
        ListedMatch m{QString::fromLatin1(parts[0]), {}, *ended, *frames, *bytes};
        if (std::any_of(matches.begin(), matches.end(), [&](const ListedMatch& o) { return o.id == m.id; }))
            continue;
        // The directory keeps names clean; a control character is still no text to show.
        for (const QChar c : QString::fromUtf8(QByteArray::fromPercentEncoding(rest.toByteArray()))) {
            if (!c.isNonCharacter() && c.category() != QChar::Other_Control)
                m.camera += c;
        }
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
    for (const QByteArray& lineBytes : body.toByteArray().split('\n')) {
        if (lineBytes.isEmpty())
            continue;
        QString line = QString::fromUtf8(lineBytes);
        ListedServer s;
        for (QString* field : {&s.id, &s.serverName, &s.cameraName, &s.ip, &s.users, &s.status}) {
            const qsizetype tilde = line.indexOf(u'~');
            if (tilde < 0)
                break;
            *field = line.left(tilde);
            line = line.mid(tilde + 1);
        }
        if (const qsizetype tilde = line.indexOf(u'~'); tilde >= 0)
            s.matches = ParseListedMatches(line.left(tilde).toUtf8());
        servers.push_back(std::move(s));
    }
    return servers;
}

QString ListingLine(const ListedServer& s)
{
    return QStringList{s.ip, s.serverName, s.cameraName, s.users, s.status}.join(u'\t');
}

DirectoryListing::DirectoryListing(QString directoryUrl, QObject* parent)
    : QObject(parent), url_(std::move(directoryUrl))
{
}

void DirectoryListing::start()
{
    const QUrl url = QUrl::fromEncoded(url_.toUtf8() + "?todo=view");
    if (url_.isEmpty() || !url.isValid()) {
        app::PrintError("Orvanta: no usable directory URL (see --directory).");
        QTimer::singleShot(0, this, [this] { emit finished(1); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    QNetworkReply* reply = network_.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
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
