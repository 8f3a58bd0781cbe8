#include "Directory.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "DirectoryText.h"
#include "Page.h"
#include "ProbePlan.h"

namespace orv::directory {
namespace {

enum Form { kView, kJson, kPage };

HttpReply Text(int status, QByteArray body)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply StoreFailed()
{
    return Text(503, "The directory's database is not available.\n");
}

} // namespace

QString SourceText(const QString& address)
{
    const QHostAddress parsed(address);
    bool mapped = false;
    const quint32 v4 = parsed.toIPv4Address(&mapped);
    if (mapped && parsed.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4).toString();
    return parsed.isNull() ? address : parsed.toString();
}

Directory::Directory(Store& store, Limits limits, ProbeTimes times, Scope served, RateCheck rate)
    : store_(store), limits_(limits), times_(times), served_(served), rate_(std::move(rate))
{
}

HttpReply Directory::handle(const HttpRequest& request, qint64 now)
{
    const QString source = SourceText(request.source);
    if (rate_) {
        const std::optional<bool> allowed = rate_(source, now);
        if (!allowed)
            return StoreFailed();
        if (!*allowed) {
            HttpReply reply = Text(429, "Too many requests from this address.\n");
            reply.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
            return reply;
        }
    }

    if (request.path == "/")
        return list(kPage, "/servers.json", now);
    if (request.path == "/servers.json")
        return list(kJson, {}, now);
    if (request.path != kCgiPath)
        return Text(404, "Not found.\n");

    const QHash<QByteArray, QByteArray> fields = ParseQuery(request.query);
    const QByteArray todo = fields.value("todo");
    if (todo == "add" || todo == "modify")
        return registration(fields, todo == "add", source, now);
    if (todo == "delete")
        return removal(fields, source);
    if (todo == "view")
        return list(kView, {}, now);
    if (todo == "json")
        return list(kJson, {}, now);
    if (todo == "page")
        return list(kPage, QByteArray(kCgiPath) + "?todo=json", now);
    return Text(400, "Unknown request.\n");
}

HttpReply Directory::registration(const QHash<QByteArray, QByteArray>& fields, bool add, const QString& source,
                                  qint64 now)
{
    (void)add; // a modify of an unknown id registers it too: its add may have been lost
    const QByteArray rawId = fields.value("id");
    Entry entry;
    entry.id = CleanField(rawId, kIdLimit);
    if (entry.id.isEmpty() || rawId.size() > kIdLimit)
        return Text(400, "A registration needs an id.\n");
    entry.ip = CleanField(fields.value("ip"), kAddressLimit);
    const std::optional<RelayAddress> address = ParseRelayAddress(entry.ip);
    if (!address)
        return Text(400, "A registration needs the relay's address.\n");
    // A literal address is judged now; a host name when the verifier resolves it.
    if (const QHostAddress literal(address->host); !literal.isNull() && !MayProbe(literal, served_))
        return Text(403, "This directory does not list that address.\n");

    entry.publicId = PublicId(entry.id);
    entry.server = CleanField(fields.value("server_name"), kNameLimit);
    entry.camera = CleanField(fields.value("camera_name"), kNameLimit);
    entry.users = CleanField(fields.value("users"), kShortLimit);
    entry.status = CleanField(fields.value("status"), kShortLimit);
    entry.source = source;

    const auto old = store_.find(entry.id);
    if (!old)
        return StoreFailed();
    if (!*old || (*old)->source != source) {
        const std::optional<int> count = store_.countBySource(source);
        if (!count)
            return StoreFailed();
        if (*count >= limits_.entriesPerSource)
            return Text(403, "Too many servers registered from this address.\n");
    }
    if (!store_.save(Register(*old, entry, now, times_)))
        return StoreFailed();
    listed_.reset();
    return Text(200, "OK\n");
}

HttpReply Directory::removal(const QHash<QByteArray, QByteArray>& fields, const QString& source)
{
    const QString ip = CleanField(fields.value("ip"), kAddressLimit);
    if (ip.isEmpty())
        return Text(400, "A delete needs the relay's address.\n");
    // Only the address that registered an entry may take it down.
    const std::optional<int> removed = store_.removeByAddress(ip, source);
    if (!removed)
        return StoreFailed();
    listed_.reset();
    return Text(200, "OK\n");
}

const std::vector<Entry>* Directory::listed(qint64 now)
{
    if (listed_ && now >= listedAt_ && now - listedAt_ < kListCacheMs)
        return &*listed_;
    listed_ = store_.listed();
    if (!listed_)
        return nullptr;
    listedAt_ = now;
    viewText_ = ViewText(*listed_);
    return &*listed_;
}

HttpReply Directory::list(int form, const QByteArray& jsonUrl, qint64 now)
{
    const std::vector<Entry>* listed = this->listed(now);
    if (!listed)
        return StoreFailed();
    HttpReply reply;
    reply.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    switch (form) {
    case kView:
        reply.body = viewText_;
        break;
    case kJson:
        reply.contentType = "application/json";
        reply.body = JsonText(*listed, now);
        break;
    default:
        reply.contentType = "text/html; charset=utf-8";
        reply.body = PageHtml(*listed, now, jsonUrl);
        break;
    }
    return reply;
}

QByteArray Directory::ViewText(const std::vector<Entry>& listed)
{
    QByteArray out;
    for (const Entry& e : listed) {
        for (const QString* field : {&e.publicId, &e.server, &e.camera, &e.ip, &e.users, &e.status}) {
            out += field->toUtf8();
            out += '~';
        }
        out += '\n';
    }
    return out;
}

QByteArray Directory::JsonText(const std::vector<Entry>& listed, qint64 now)
{
    QJsonArray servers;
    for (const Entry& e : listed) {
        servers.append(QJsonObject{
            {QStringLiteral("id"), e.publicId},
            {QStringLiteral("server"), e.server},
            {QStringLiteral("camera"), e.camera},
            {QStringLiteral("address"), e.ip},
            {QStringLiteral("users"), e.users},
            {QStringLiteral("status"), e.status},
            {QStringLiteral("verified"), e.verified},
            {QStringLiteral("verifiedAgo"), std::max<qint64>(0, (now - e.verified) / 1000)},
        });
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("servers"), servers}}).toJson(QJsonDocument::Compact);
}

} // namespace orv::directory
