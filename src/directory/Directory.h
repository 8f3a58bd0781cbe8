// The directory's requests, whichever front brings them (the standalone HTTP
// service or a CGI process): registrations and the list in its three forms.
// Pure but for the store; the time comes from the caller.
#pragma once

#include <QHash>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

#include "AddressPolicy.h"
#include "DirectoryMetrics.h"
#include "Page.h"
#include "Store.h"
#include "Timing.h"

namespace orv::directory {

inline constexpr const char* kCgiPath = "/cgi-bin/server.cgi";

struct HttpRequest {
    QByteArray path;  // "/cgi-bin/server.cgi", "/servers.json", "/"
    QByteArray query; // after the "?", still encoded
    QString source;   // the peer's address
    // The query's fields when the front parsed them already (else parsed here).
    std::optional<QHash<QByteArray, QByteArray>> fields = std::nullopt;
};

struct HttpReply {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 listedAt = 0; // a list: when it was read from the store
};

// The peer's address as stored: IPv4 peers of a dual-stack socket without their IPv6 mapping.
QString SourceText(const QString& address);

// The client's address: the proxy's header when the peer is a proxy on this
// machine and sends one, else the peer's own address.
QString ClientAddress(const QHostAddress& peer, const QByteArray& proxyHeader, const QByteArray& headerValue);

// The forwarding header (X-Real-IP, X-Forwarded-For, Forwarded) that a
// request from a proxy on this machine carries while the directory was told
// of none: then every client counts as the proxy. Empty otherwise.
QByteArray UnbelievedForwarding(const QHostAddress& peer, const QByteArray& proxyHeader,
                                const std::function<bool(const QByteArray& name)>& hasHeader);
// The line the directory logs, once, when it sees one.
QString ForwardingNotice(const QHostAddress& peer, const QByteArray& header);

// "429 Too Many Requests" and the like.
QByteArray ReasonPhrase(int status);

class Directory {
public:
    // Counts one request of `source` (a SourcePrefix): true when it is within
    // the limit; nothing when the count could not be kept. `write`: the
    // request changes the store (a read may go uncounted).
    using RateCheck = std::function<std::optional<bool>(const QString& source, qint64 now, bool write)>;

    Directory(Store& store, Limits limits, ProbeTimes times, Scope served, RateCheck rate);

    HttpReply handle(const HttpRequest& request, qint64 now);

    // Requests handled between these share one transaction of the store
    // (false: none began, each commits on its own). endBatch() is false when
    // the batch's changes were not kept: its answers are then StoreFailed().
    // What a batch answered is counted at its end: a change rolled back
    // counts as the store error its 503 says. endBatch() may be called
    // after a beginBatch() that failed: it ends the pass (and is true).
    bool beginBatch();
    bool endBatch();
    static HttpReply StoreFailed();

    // Where it counts what it answers; none by default (CGI, tests).
    void setMetrics(DirectoryMetrics* metrics) { metrics_ = metrics; }
    // Reads the list unless it is fresh, so that the count of servers listed
    // follows the store while nobody asks for the list.
    void refreshListed(qint64 now) { listed(now); }

    // The list as the viewers read it: "id~server~camera~ip~users~status~" lines.
    static QByteArray ViewText(const std::vector<Entry>& listed);
    static QByteArray JsonText(const std::vector<Entry>& listed, qint64 now);

private:
    HttpReply registration(const QHash<QByteArray, QByteArray>& fields, const QByteArray& query, bool add,
                           const QString& source, qint64 now);
    HttpReply registered(RegistrationResult result, HttpReply reply);
    HttpReply removal(const QHash<QByteArray, QByteArray>& fields, const QString& source);
    HttpReply list(int form, const QByteArray& jsonUrl, qint64 now);
    const std::vector<Entry>* listed(qint64 now);

    Store& store_;
    Limits limits_;
    ProbeTimes times_;
    Scope served_;
    RateCheck rate_;
    DirectoryMetrics* metrics_ = nullptr;
    // News for a listed entry, put into the list kept (the store has it too).
    void patchListed(const Entry& news, qint64 now);
    void indexListed();

    // The list is read far more often than it changes: it is kept for a
    // moment; this front's own changes show at once (news patched in, the
    // rest by reading it again).
    std::optional<std::vector<Entry>> listed_;
    QByteArray viewText_; // made again when asked for after viewStale_
    bool viewStale_ = false;
    QHash<QString, std::size_t> listedIndex_; // id -> place in listed_
    PageRows pageRows_;
    bool batch_ = false;
    std::vector<RegistrationResult> batchResults_;
    std::vector<std::size_t> batchListings_;
    qint64 listedAt_ = 0;
};

// The answer to a source over its request limit.
HttpReply TooManyRequests();

// How long a list read from the store is served again.
inline constexpr qint64 kListCacheMs = 250;

} // namespace orv::directory
