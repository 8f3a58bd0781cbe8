#include "Directory.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "DirectoryText.h"
#include "Page.h"
#include "ProbePlan.h"

namespace orv::directory {
namespace {

enum Form { kView, kJson, kPage };
// The Form values index metrics_->listings, so they must stay equal to ListingForm's.
static_assert(kView == static_cast<int>(ListingForm::View) && kJson == static_cast<int>(ListingForm::Json) &&
              kPage == static_cast<int>(ListingForm::Page));

HttpReply Text(int status, QByteArray body)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}


} // namespace

HttpReply TooManyRequests()
{
    HttpReply reply = Text(429, "Too many requests from this address.\n");
    reply.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
    return reply;
}

QString SourceText(const QString& address)
{
    const QHostAddress parsed(address);
    bool mapped = false;
    const quint32 v4 = parsed.toIPv4Address(&mapped);
    if (mapped && parsed.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4).toString();
    return parsed.isNull() ? address : parsed.toString();
}

QByteArray UnbelievedForwarding(const QHostAddress& peer, const QByteArray& proxyHeader,
                                const std::function<bool(const QByteArray& name)>& hasHeader)
{
    // Only a loopback peer with no configured proxy header is reported, because every client
    // behind such a proxy would share one source. Returns the name of the first forwarding header
    // found, or empty.
    if (!proxyHeader.isEmpty() || !peer.isLoopback())
        return {};
    for (const char* name : {"X-Real-IP", "X-Forwarded-For", "Forwarded"}) {
        if (hasHeader(name))
            return name;
    }
    return {};
}

QString ForwardingNotice(const QHostAddress& peer, const QByteArray& header)
{
    return QStringLiteral("orvanta-directory: requests from %1 carry %2, but --proxy-header is not set: every "
                          "client behind that proxy counts as %1 (pass --proxy-header X-Real-IP and have the "
                          "proxy set it)")
        .arg(SourceText(peer.toString()), QString::fromLatin1(header));
}

QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

QString ClientAddress(const QHostAddress& peer, const QByteArray& proxyHeader, const QByteArray& headerValue)
{
    // The header is believed only when one is configured and only from a loopback peer; otherwise
    // the TCP peer is the client.
    if (proxyHeader.isEmpty() || !peer.isLoopback())
        return peer.toString();
    // X-Forwarded-For style lists end with the address the proxy saw.
    const QHostAddress client(QString::fromLatin1(headerValue.split(',').last().trimmed()));
    // An unparseable last entry falls back to the peer address.
    return client.isNull() ? peer.toString() : client.toString();
}

Directory::Directory(Store& store, Limits limits, ProbeTimes times, Scope served, RateCheck rate)
    : store_(store), limits_(limits), times_(times), served_(served), rate_(std::move(rate))
{
}

HttpReply Directory::handle(const HttpRequest& request, qint64 now)
{
    const QString source = SourceText(request.source);
    const QHash<QByteArray, QByteArray> fields = request.path != kCgiPath ? QHash<QByteArray, QByteArray>()
                                                 : request.fields ? *request.fields
                                                                  : ParseQuery(request.query);
    const QByteArray todo = fields.value("todo");
    const bool write = todo == "add" || todo == "modify" || todo == "delete";
    // The rate check runs before routing, so unknown paths are limited too. An empty answer from
    // it means its own store failed, which is answered with 503.
    if (rate_) {
        const std::optional<bool> allowed = rate_(SourcePrefix(source), now, write);
        if (!allowed)
            return StoreFailed();
        if (!*allowed) {
            if (metrics_)
                metrics_->rateLimited.inc();
            return TooManyRequests();
        }
    }

    // The page produced here loads its data from the jsonUrl it is given: /servers.json for the
    // root page, the CGI json form for the CGI page form.
    if (request.path == "/")
        return list(kPage, "/servers.json", now);
    if (request.path == "/servers.json")
        return list(kJson, {}, now);
    if (request.path != kCgiPath)
        return Text(404, "Not found.\n");

    if (todo == "add" || todo == "modify")
        return registration(fields, request.query, todo == "add", source, now);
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

HttpReply Directory::registration(const QHash<QByteArray, QByteArray>& fields, const QByteArray& query, bool add,
                                  const QString& source, qint64 now)
{
    (void)add; // a modify of an unknown id registers it too: its add may have been lost
    const QByteArray rawId = fields.value("id");
    Entry entry;
    entry.id = CleanField(rawId, kIdLimit);
    // An id that was longer than kIdLimit is refused rather than registered under a shortened
    // form.
    if (entry.id.isEmpty() || rawId.size() > kIdLimit)
        return registered(RegistrationResult::Invalid, Text(400, "A registration needs an id.\n"));
    entry.ip = CleanField(fields.value("ip"), kAddressLimit);
    const std::optional<RelayAddress> address = ParseRelayAddress(entry.ip);
    if (!address)
        return registered(RegistrationResult::Invalid, Text(400, "A registration needs the relay's address.\n"));
    // A literal address is judged now; a host name when the verifier resolves it.
    const QHostAddress literal(address->host);
    if (!literal.isNull() && !MayProbe(literal, served_))
        return registered(RegistrationResult::OutOfScope, Text(403, "This directory does not list that address.\n"));
    entry.target = AddressKey(*address);
    // target is what the one-listing-per-relay rule compares, and prefix is what the per-source
    // limit counts.
    entry.prefix = SourcePrefix(source);

    // A hash: the listed entry of this id has it already.
    const auto listedAt = listed_ ? listedIndex_.constFind(entry.id) : listedIndex_.cend();
    entry.publicId = listedAt != listedIndex_.cend() ? (*listed_)[*listedAt].publicId : PublicId(entry.id);
    entry.server = CleanField(fields.value("server_name"), kNameLimit);
    entry.camera = CleanField(fields.value("camera_name"), kNameLimit);
    entry.users = CleanField(fields.value("users"), kShortLimit);
    entry.status = CleanField(fields.value("status"), kShortLimit);
    entry.source = source;
    // Split before decoding: a camera name's "," arrives as %2C.
    entry.matches = ParseMatches(RawField(query, "matches"));

    // Most requests are news from a relay that keeps its address: one statement.
    const std::optional<bool> refreshed = store_.refresh(entry, now);
    // An empty result is a store error. True means the row was written and only the cached listing
    // needs patching; false falls through to the full registration below.
    if (!refreshed)
        return registered(RegistrationResult::StoreError, StoreFailed());
    if (*refreshed) {
        patchListed(entry, now);
        return registered(RegistrationResult::Updated, Text(200, "OK\n"));
    }

    // The outer optional is empty on a store error; the inner one is empty when the id is not
    // registered.
    const auto old = store_.find(entry.id);
    if (!old)
        return registered(RegistrationResult::StoreError, StoreFailed());

    // One listing per relay: another id at this address is refused, unless
    // the same source registers it again (a relay that lost its id) or the
    // relay's own address speaks for itself.
    // An entry that keeps its address was judged when it took it.
    std::optional<std::vector<Entry>> holders;
    if (*old && (*old)->target == entry.target)
        holders.emplace();
    else
        holders = store_.atTarget(entry.target);
    if (!holders)
        return registered(RegistrationResult::StoreError, StoreFailed());
    // The relay speaks for itself when the registering source is the very literal address being
    // registered, compared in the same normalised text as source.
    const bool fromRelay = !literal.isNull() && SourceText(literal.toString()) == source;
    std::vector<const Entry*> replaced;
    for (const Entry& holder : *holders) {
        // The entry's own earlier row is no rival. A rival registered from the same source, or any
        // rival when the relay registers itself, is replaced instead of being refused.
        if (holder.id == entry.id)
            continue;
        if (holder.source != source && !fromRelay)
            return registered(RegistrationResult::AddressTaken,
                              Text(409, "Another server is registered at this address.\n"));
        replaced.push_back(&holder);
    }

    // The per-source limit is checked only for a new entry or one moving to another prefix, and
    // rivals from the same prefix that are about to be removed free their places. Example: with a
    // limit of 3 and 3 entries at this prefix, one of them replaced, 3 - 1 = 2 < 3, so the
    // registration is accepted.
    if (!*old || (*old)->prefix != entry.prefix) {
        const std::optional<int> count = store_.countByPrefix(entry.prefix);
        if (!count)
            return registered(RegistrationResult::StoreError, StoreFailed());
        const auto freed = std::count_if(replaced.begin(), replaced.end(),
                                         [&](const Entry* e) { return e->prefix == entry.prefix; });
        if (*count - freed >= limits_.entriesPerSource)
            return registered(RegistrationResult::SourceFull,
                              Text(403, "Too many servers registered from this address.\n"));
    }
    // Rivals are removed only after every check has passed, so a refused registration changes
    // nothing.
    for (const Entry* e : replaced) {
        if (!store_.remove(e->id, e->ip))
            return registered(RegistrationResult::StoreError, StoreFailed());
    }
    // Register builds the row to save from the old one, if any, and the news. The cache is dropped
    // because the listing may have changed.
    if (!store_.save(Register(*old, entry, now, times_)))
        return registered(RegistrationResult::StoreError, StoreFailed());
    listed_.reset();
    return registered(*old ? RegistrationResult::Updated : RegistrationResult::Added, Text(200, "OK\n"));
}

HttpReply Directory::removal(const QHash<QByteArray, QByteArray>& fields, const QString& source)
{
    const QString ip = CleanField(fields.value("ip"), kAddressLimit);
    if (ip.isEmpty())
        return registered(RegistrationResult::Invalid, Text(400, "A delete needs the relay's address.\n"));
    // Only the address that registered an entry may take it down.
    const std::optional<int> removed = store_.removeByAddress(ip, source);
    if (!removed)
        return registered(RegistrationResult::StoreError, StoreFailed());
    listed_.reset();
    // A delete that matched nothing still answers OK; it is only counted as NotRemoved.
    return registered(*removed > 0 ? RegistrationResult::Removed : RegistrationResult::NotRemoved, Text(200, "OK\n"));
}

HttpReply Directory::StoreFailed()
{
    return Text(503, "The directory's database is not available.\n");
}

bool Directory::beginBatch()
{
    batchResults_.clear();
    batchListings_.clear();
    // If the store could not start a batch, batch_ stays false and counting stays immediate.
    batch_ = store_.beginBatch();
    return batch_;
}

bool Directory::endBatch()
{
    const bool counted = batch_;
    batch_ = false;
    const bool kept = store_.endBatch();
    if (!kept)
        listed_.reset(); // it may show changes that were rolled back
    if (metrics_ && counted) {
        for (const RegistrationResult result : batchResults_)
            metrics_->registrations[DirectoryMetrics::At(kept ? result : RegistrationResult::StoreError)].inc();
        if (kept) {
            for (const std::size_t form : batchListings_)
                metrics_->listings[form].inc();
        }
    }
    batchResults_.clear();
    batchListings_.clear();
    return kept;
}

HttpReply Directory::registered(RegistrationResult result, HttpReply reply)
{
    if (batch_)
        batchResults_.push_back(result);
    else if (metrics_)
        metrics_->registrations[DirectoryMetrics::At(result)].inc();
    return reply;
}

const std::vector<Entry>* Directory::listed(qint64 now)
{
    // The cache is reused for kListCacheMs. A clock that went back, with now before listedAt_,
    // forces a reload.
    if (listed_ && now >= listedAt_ && now - listedAt_ < kListCacheMs)
        return &*listed_;
    listed_ = store_.listed();
    pageRows_.realign();
    // A store failure leaves listed_ empty, so the next call asks the store again.
    if (!listed_)
        return nullptr;
    listedAt_ = now;
    if (metrics_)
        metrics_->listed.set(static_cast<double>(listed_->size()));
    viewStale_ = true; // made when first asked for
    // listedIndex_ maps each id to its position in listed_, and must be rebuilt whenever entries
    // move or the length changes.
    indexListed();
    return &*listed_;
}

void Directory::indexListed()
{
    listedIndex_.clear();
    for (std::size_t i = 0; i < listed_->size(); ++i)
        listedIndex_.insert((*listed_)[i].id, i);
}

void Directory::patchListed(const Entry& news, qint64 now)
{
    if (!listed_)
        return;
    const auto found = listedIndex_.constFind(news.id);
    if (found == listedIndex_.cend())
        return; // not listed, and news does not list it
    const auto it = listed_->begin() + static_cast<std::ptrdiff_t>(*found);
    if (it->ip != news.ip) {
        // Another spelling of its address: listed again once it answers there.
        listed_->erase(it);
        pageRows_.erased(*found);
        // Every entry after the erased one has moved down by one place, so the whole index is
        // rebuilt.
        indexListed();
        if (metrics_)
            metrics_->listed.set(static_cast<double>(listed_->size()));
    } else {
        // As refresh() writes it; its place (by created, id) stays.
        it->publicId = news.publicId;
        it->server = news.server;
        it->camera = news.camera;
        it->users = news.users;
        it->status = news.status;
        it->source = news.source;
        it->updated = now;
        it->matches = news.matches;
        pageRows_.changed(*found);
    }
    // The view text is rebuilt on the next view request.
    viewStale_ = true;
}

HttpReply Directory::list(int form, const QByteArray& jsonUrl, qint64 now)
{
    const std::vector<Entry>* listed = this->listed(now);
    if (!listed)
        return StoreFailed();
    HttpReply reply;
    // Listings are never cached by clients, and listedAt carries the time the cached listing was
    // read.
    reply.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    reply.listedAt = listedAt_;
    if (batch_)
        batchListings_.push_back(static_cast<std::size_t>(form));
    else if (metrics_)
        metrics_->listings[static_cast<std::size_t>(form)].inc();
    switch (form) {
    case kView:
        // Only the view form is kept as text between requests; the JSON form is built anew every
        // time.
        if (viewStale_) {
            viewText_ = ViewText(*listed);
            viewStale_ = false;
        }
        reply.body = viewText_;
        break;
    case kJson:
        reply.contentType = "application/json";
        reply.body = JsonText(*listed, now);
        break;
    default:
        reply.contentType = "text/html; charset=utf-8";
        reply.body = pageRows_.page(*listed, now, jsonUrl);
        break;
    }
    return reply;
}

QByteArray Directory::ViewText(const std::vector<Entry>& listed)
{
    QByteArray out;
    for (const Entry& e : listed) {
        // Each field is followed by '~', so a row reads a~b~c~d~e~f~ with a trailing '~'.
        for (const QString* field : {&e.publicId, &e.server, &e.camera, &e.ip, &e.users, &e.status}) {
            out += field->toUtf8();
            out += '~';
        }
        // A seventh field, only where there is something to say: lists read
        // before it existed end at the sixth.
        if (!e.matches.empty())
            out += MatchesText(e.matches) + '~';
        out += '\n';
    }
    return out;
}

QByteArray Directory::JsonText(const std::vector<Entry>& listed, qint64 now)
{
    QJsonArray servers;
    for (const Entry& e : listed) {
        QJsonArray matches;
        for (const ListedMatch& m : e.matches)
            matches.append(QJsonObject{
                {QStringLiteral("id"), m.id},
                {QStringLiteral("camera"), m.camera},
                {QStringLiteral("ended"), m.ended},
                {QStringLiteral("frames"), m.frames},
                {QStringLiteral("bytes"), m.bytes},
                {QStringLiteral("watch"), MatchLink(e.ip, m.id)},
            });
        servers.append(QJsonObject{
            {QStringLiteral("id"), e.publicId},
            {QStringLiteral("server"), e.server},
            {QStringLiteral("camera"), e.camera},
            {QStringLiteral("address"), e.ip},
            {QStringLiteral("users"), e.users},
            {QStringLiteral("status"), e.status},
            {QStringLiteral("verified"), e.verified},
            {QStringLiteral("verifiedAgo"), std::max<qint64>(0, (now - e.verified) / 1000)},
            {QStringLiteral("matches"), matches},
        });
    }
    // The body is compact JSON: one object holding the servers array.
    return QJsonDocument(QJsonObject{{QStringLiteral("servers"), servers}}).toJson(QJsonDocument::Compact);
}

} // namespace orv::directory
