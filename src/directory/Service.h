// The directory program: options, the store, the standalone HTTP front, the
// CGI answer and the verifier, put together. main.cpp only calls into it.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

#include "AddressPolicy.h"
#include "Directory.h"
#include "DirectoryMetrics.h"
#include "Metrics.h"
#include "SqlStore.h"
#include "Timing.h"

namespace orv::directory {

inline constexpr quint16 kDefaultHttpPort = 36180;

struct Options {
    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 listenPort = kDefaultHttpPort;
    QString database; // empty: the default SQLite file
    Limits limits;
    ProbeTimes times;
    std::optional<Scope> scope; // else from the listening address
    int tickMs = 1000;
    bool verifier = true;
    bool http = true;
    // Behind a reverse proxy on this machine: the header that names the
    // client's address (X-Real-IP, say). Empty: the peer's address counts.
    QByteArray proxyHeader;
};

// The command line; nothing and an error text for a bad one. Without
// --database, ORVANTA_DIRECTORY_DATABASE names the database, so that a
// password need not stand on the command line (PostgreSQL also reads
// PGPASSWORD and ~/.pgpass when the URL has none).
std::optional<Options> ParseOptions(const QStringList& arguments, QString* error, bool* done, int* status);

// CGI settings come from the environment: ORVANTA_DIRECTORY_DATABASE,
// ORVANTA_DIRECTORY_REQUESTS (per second), ORVANTA_DIRECTORY_ENTRIES,
// ORVANTA_DIRECTORY_SCOPE (else SERVER_ADDR, the address the web server took
// the request on, decides).
Options CgiOptions(const QProcessEnvironment& env);

// Answers one CGI request on `out`. Returns the exit status.
int RunCgi(const QProcessEnvironment& env, std::FILE* out);

// The standalone service.
class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(Options options, QObject* parent = nullptr);
    ~Service() override;

    // Opens the store, listens, starts the verifier. False with error().
    bool start();
    const QString& error() const { return error_; }
    quint16 port() const { return port_; }
    Scope scope() const { return scope_; }

    // What /metrics serves (registered before anything serves).
    const DirectoryMetrics& metrics() const { return metrics_; }

private:
    void tellStoreErrors();

    Options options_;
    metrics::Registry registry_;
    DirectoryMetrics metrics_;
    SqlStore store_;
    std::unique_ptr<Directory> directory_;
    std::unique_ptr<QObject> http_;
    std::unique_ptr<QObject> verifier_;
    QTimer listedTimer_;
    std::uint64_t toldErrors_ = 0;
    qint64 toldAt_ = 0;
    Scope scope_ = Scope::Loopback;
    quint16 port_ = 0;
    QString error_;
};

} // namespace orv::directory
