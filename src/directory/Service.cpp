#include "Service.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QTcpServer>

#include "AppSupport.h"
#include "HttpFront.h"
#include "Verifier.h"
#include "Version.h"

namespace orv::directory {
namespace {

const QString kProgram = QStringLiteral("orvanta-directory");
constexpr int kListedRefreshMs = 5000;
constexpr qint64 kStoreErrorLineMs = 10000;

std::optional<std::pair<QHostAddress, quint16>> ParseListen(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    const QHostAddress address(host);
    if (!ok || port > 65535 || address.isNull())
        return std::nullopt;
    return std::pair{address, static_cast<quint16>(port)};
}

Scope ScopeFor(const Options& options)
{
    return options.scope ? *options.scope : ServedScope(options.listenAddress);
}

} // namespace

std::optional<Options> ParseOptions(const QStringList& arguments, QString* error, bool* done, int* status)
{
    *done = false;
    Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The web directory of Orvanta relays: relays register, viewers read the list.\n"
                       "Run as a CGI program (GATEWAY_INTERFACE set), it answers one request."));
    struct Number {
        QCommandLineOption option;
        qint64 low;
        std::function<void(qint64)> set;
    };
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address and port to serve HTTP on (default 127.0.0.1:36180)."),
                                    QStringLiteral("ADDR:PORT"));
    const QCommandLineOption database(
        QStringLiteral("database"),
        QStringLiteral("A SQLite file, or postgresql://user:password@host:port/name "
                       "(default $XDG_STATE_HOME/orvanta/directory.sqlite)."),
        QStringLiteral("URL"));
    const QCommandLineOption scope(QStringLiteral("probe-scope"),
                                   QStringLiteral("loopback, private or public: the relays' addresses this directory "
                                                  "calls back (default: the class of the listening address)."),
                                   QStringLiteral("SCOPE"));
    const QCommandLineOption noVerifier(QStringLiteral("no-verifier"),
                                        QStringLiteral("Serves requests but calls no relay (another process does)."));
    const QCommandLineOption verifierOnly(QStringLiteral("verifier-only"),
                                          QStringLiteral("Only calls the relays of the database back (for CGI "
                                                         "front-ends)."));
    std::vector<Number> numbers;
    auto number = [&](const char* name, const char* help, qint64 low, std::function<void(qint64)> set) {
        numbers.push_back({QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help),
                                              QStringLiteral("N")),
                           low, std::move(set)});
    };
    number("entries-per-source", "Servers one address may register (default 16).", 1,
           [&](qint64 v) { o.limits.entriesPerSource = static_cast<int>(v); });
    number("requests-per-second", "Requests per second from one address before 429 (default 10, 0: no limit).", 0,
           [&](qint64 v) { o.limits.requestsPerSecond = static_cast<int>(v); });
    number("probe-idle-ms", "A listed relay this long without news is called (default 60000).", 1,
           [&](qint64 v) { o.times.idleMs = v; });
    number("unverified-ms", "An entry whose relay never answered is dropped after this (default 60000).", 1,
           [&](qint64 v) { o.times.unverifiedMs = v; });
    number("probe-retry-ms", "The next call after one that failed (default 10000).", 1,
           [&](qint64 v) { o.times.retryMs = v; });
    number("probe-timeout-ms", "How long a relay has to greet (default 5000).", 1,
           [&](qint64 v) { o.times.timeoutMs = v; });
    number("probe-failures", "Failed calls in a row that remove a listed relay (default 3).", 1,
           [&](qint64 v) { o.times.failuresToRemove = static_cast<int>(v); });
    number("probe-concurrency", "Calls in flight at most (default 32).", 1,
           [&](qint64 v) { o.times.concurrency = static_cast<int>(v); });
    number("probe-tick-ms", "How often the verifier looks for due entries (default 1000).", 1,
           [&](qint64 v) { o.tickMs = static_cast<int>(v); });

    const QCommandLineOption proxyHeader(
        QStringLiteral("proxy-header"),
        QStringLiteral("Behind a reverse proxy on this machine: the request header that names the client's "
                       "address (such as X-Real-IP), believed only from loopback peers."),
        QStringLiteral("NAME"));
    parser.addOption(proxyHeader);
    parser.addOption(listen);
    parser.addOption(database);
    parser.addOption(scope);
    parser.addOption(noVerifier);
    parser.addOption(verifierOnly);
    for (const Number& n : numbers)
        parser.addOption(n.option);
    if (const auto exit = app::ParseArguments(parser, arguments, kProgram)) {
        *done = true;
        *status = *exit;
        return std::nullopt;
    }
    if (parser.isSet(listen)) {
        const auto parsed = ParseListen(parser.value(listen));
        if (!parsed) {
            *error = QStringLiteral("--listen wants ADDR:PORT, such as 127.0.0.1:36180.");
            return std::nullopt;
        }
        o.listenAddress = parsed->first;
        o.listenPort = parsed->second;
    }
    o.database = parser.isSet(database) ? parser.value(database)
                                        : qEnvironmentVariable("ORVANTA_DIRECTORY_DATABASE");
    o.proxyHeader = parser.value(proxyHeader).toLatin1();
    if (parser.isSet(scope)) {
        o.scope = ParseScope(parser.value(scope));
        if (!o.scope) {
            *error = QStringLiteral("--probe-scope is loopback, private or public.");
            return std::nullopt;
        }
    }
    for (const Number& n : numbers) {
        if (!parser.isSet(n.option))
            continue;
        bool ok = false;
        const qint64 value = parser.value(n.option).toLongLong(&ok);
        if (!ok || value < n.low || value > 1'000'000'000) {
            *error = QStringLiteral("--%1 wants a number from %2.").arg(n.option.names().first()).arg(n.low);
            return std::nullopt;
        }
        n.set(value);
    }
    o.verifier = !parser.isSet(noVerifier);
    o.http = !parser.isSet(verifierOnly);
    return o;
}

Options CgiOptions(const QProcessEnvironment& env)
{
    Options o;
    o.http = false;
    o.verifier = false;
    o.database = env.value(QStringLiteral("ORVANTA_DIRECTORY_DATABASE"));
    bool ok = false;
    if (const int v = env.value(QStringLiteral("ORVANTA_DIRECTORY_REQUESTS")).toInt(&ok); ok && v >= 0)
        o.limits.requestsPerSecond = v;
    if (const int v = env.value(QStringLiteral("ORVANTA_DIRECTORY_ENTRIES")).toInt(&ok); ok && v >= 1)
        o.limits.entriesPerSource = v;
    o.scope = ParseScope(env.value(QStringLiteral("ORVANTA_DIRECTORY_SCOPE")));
    const QHostAddress server(env.value(QStringLiteral("SERVER_ADDR")));
    if (!server.isNull())
        o.listenAddress = server;
    return o;
}

int RunCgi(const QProcessEnvironment& env, std::FILE* out)
{
    const Options options = CgiOptions(env);
    HttpReply reply;
    // Under a web server HOME is often unset: the default file would land in "/".
    const bool noPath = options.database.isEmpty() && env.value(QStringLiteral("XDG_STATE_HOME")).isEmpty() &&
                        env.value(QStringLiteral("HOME")).isEmpty();
    std::optional<SqlStore> store;
    if (noPath) {
        reply.status = 500;
        reply.body = "The directory has no database: set ORVANTA_DIRECTORY_DATABASE for this CGI program.\n";
        // The web server writes a CGI program's standard error into its error log.
        app::PrintError("orvanta-directory: no database: ORVANTA_DIRECTORY_DATABASE is not set and neither is HOME");
    } else if (store.emplace(options.database); !store->open() || !store->available()) {
        reply.status = 503;
        reply.body = "The directory's database is not available.\n";
        app::PrintError(("orvanta-directory: " + store->error()).toStdString());
    } else {
        const int perSecond = options.limits.requestsPerSecond;
        // Each request is a process of its own: the counts live in the database.
        // Reads are not counted (they would make every read a write); the web
        // server in front limits them.
        Directory directory(*store, options.limits, options.times, ScopeFor(options),
                            [&store, perSecond](const QString& source, qint64 now,
                                                bool write) -> std::optional<bool> {
                                if (perSecond <= 0 || !write)
                                    return true;
                                const qint64 second = now / 1000;
                                const std::optional<int> hits = store->countRequest(source, second, second - 60);
                                if (!hits)
                                    return std::nullopt;
                                return *hits <= perSecond;
                            });
        reply = directory.handle(HttpRequest{kCgiPath, env.value(QStringLiteral("QUERY_STRING")).toUtf8(),
                                             env.value(QStringLiteral("REMOTE_ADDR"))},
                                 QDateTime::currentMSecsSinceEpoch());
        if (reply.status == 503)
            app::PrintError(("orvanta-directory: " + store->error()).toStdString());
    }
    QByteArray head = "Status: " + QByteArray::number(reply.status) + ' ' + ReasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    std::fwrite(head.constData(), 1, static_cast<std::size_t>(head.size()), out);
    std::fwrite(reply.body.constData(), 1, static_cast<std::size_t>(reply.body.size()), out);
    std::fflush(out);
    return 0;
}

Service::Service(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), metrics_(registry_, kVersionFull), store_(options_.database)
{
    store_.setErrorCounter(&metrics_.storeErrors);
}

Service::~Service() = default;

bool Service::start()
{
    if (!store_.open()) {
        error_ = store_.error();
        return false;
    }
    if (!store_.available()) // PostgreSQL that is not up yet: 503 until it is
        app::PrintError(("orvanta-directory: " + store_.error() + "; trying again meanwhile").toStdString());
    scope_ = ScopeFor(options_);
    // The front counts requests itself, on its own thread; others (the verifier) are not counted.
    directory_ = std::make_unique<Directory>(store_, options_.limits, options_.times, scope_, nullptr);
    directory_->setMetrics(&metrics_);
    if (options_.http) {
        auto front = std::make_unique<HttpFront>(*directory_, options_.proxyHeader, options_.limits.requestsPerSecond,
                                                 &metrics_);
        QString why;
        port_ = front->listen(options_.listenAddress, options_.listenPort, &why);
        if (port_ == 0) {
            error_ = QStringLiteral("Unable to listen on %1:%2: %3")
                         .arg(options_.listenAddress.toString())
                         .arg(options_.listenPort)
                         .arg(why);
            return false;
        }
        http_ = std::move(front);
    }
    if (options_.verifier) {
        auto verifier = std::make_unique<Verifier>(store_, options_.times, scope_, options_.tickMs);
        verifier->setMetrics(&metrics_);
        verifier->start();
        verifier_ = std::move(verifier);
    }
    // The count of servers listed follows the store while nobody reads the list.
    listedTimer_.setInterval(kListedRefreshMs);
    connect(&listedTimer_, &QTimer::timeout, this, [this] {
        directory_->refreshListed(QDateTime::currentMSecsSinceEpoch());
        tellStoreErrors();
    });
    listedTimer_.start();
    directory_->refreshListed(QDateTime::currentMSecsSinceEpoch());
    return true;
}

void Service::tellStoreErrors()
{
    // One line for however many calls failed since the last one, at most every 10 s.
    const std::uint64_t errors = metrics_.storeErrors.value();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (errors == toldErrors_ || now - toldAt_ < kStoreErrorLineMs)
        return;
    app::PrintError(QStringLiteral("orvanta-directory: %1 database call%2 failed; the last: %3")
                        .arg(errors - toldErrors_)
                        .arg(errors - toldErrors_ == 1 ? "" : "s")
                        .arg(store_.error())
                        .toStdString());
    toldErrors_ = errors;
    toldAt_ = now;
}

} // namespace orv::directory
