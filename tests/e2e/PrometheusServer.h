// Debian's prometheus, started for a test: a generated config scraping the
// targets the test names every second, its data in a temporary folder, its
// HTTP API on a loopback port, queried as a dashboard would. It is killed by
// its own pid when the object goes, and dies with the test process whatever
// ends that.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include <sys/prctl.h>

#include "Harness.h"

namespace orv::e2e {

class PrometheusServer {
public:
    struct Job {
        QString name;
        QStringList targets; // host:port each
    };

    PrometheusServer() { net_.setProxy(QNetworkProxy::NoProxy); }
    ~PrometheusServer() { stop(); }
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // Empty when the program is there, else what is missing.
    static QString missing()
    {
        return QStandardPaths::findExecutable(QStringLiteral("prometheus")).isEmpty()
                   ? QStringLiteral("prometheus (Debian package prometheus; make test-deps)")
                   : QString();
    }

    // Writes the config and starts the server on a free loopback port (another
    // one when that was taken meanwhile), then waits until it is ready.
    // `ruleFiles` are loaded as they are (alerts to check against real series).
    bool start(const std::vector<Job>& jobs, const QStringList& ruleFiles = {})
    {
        QByteArray config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n";
        if (!ruleFiles.isEmpty()) {
            config += "rule_files:\n";
            for (const QString& f : ruleFiles)
                config += "  - '" + f.toUtf8() + "'\n";
        }
        config += "scrape_configs:\n";
        for (const Job& job : jobs) {
            config += "  - job_name: '" + job.name.toUtf8() +
                      "'\n    metrics_path: /metrics\n"
                      "    static_configs:\n      - targets: [";
            config += "'" + job.targets.join("', '").toUtf8() + "'";
            config += "]\n";
        }
        const QString configPath = dir_.filePath("prometheus.yml");
        QFile f(configPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(config) != config.size())
            return false;
        f.close();

        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = UnusedLoopbackPort();
            process_ = std::make_unique<QProcess>();
            process_->setProcessChannelMode(QProcess::MergedChannels);
            // A test that dies leaves no server behind.
            process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
            QObject::connect(process_.get(), &QProcess::readyRead, [this] { log_ += process_->readAll(); });
            process_->start(QStringLiteral("prometheus"),
                            {"--config.file=" + configPath,
                             "--storage.tsdb.path=" + dir_.filePath(QStringLiteral("data%1").arg(attempt)),
                             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port_),
                             QStringLiteral("--log.level=info")});
            if (!process_->waitForStarted(10000))
                return false;
            if (WaitUntil([&] { return process_->state() == QProcess::NotRunning || ready(); }, 30000) &&
                process_->state() == QProcess::Running)
                return true;
            const bool taken = log_.contains("address already in use");
            stop();
            if (!taken)
                return false;
        }
        return false;
    }

    void stop()
    {
        if (!process_)
            return;
        if (process_->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
            process_->waitForFinished(5000);
        }
        log_ += process_->readAll();
        process_.reset();
    }

    quint16 port() const { return port_; }
    bool running() const { return process_ && process_->state() == QProcess::Running; }

    // GET on the server's API with `query` as "name=value&..." (values
    // percent-encoded: a '+' left bare reads as a space); the parsed answer's
    // "data", or nothing on any failure.
    std::optional<QJsonValue> api(const QString& path, const QByteArray& query = {})
    {
        QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
        if (!query.isEmpty())
            url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
        const QByteArray body = get(url);
        const QJsonObject answer = QJsonDocument::fromJson(body).object();
        if (answer.value("status").toString() != "success") {
            lastError_ = path + ": " + QString::fromUtf8(body.left(500));
            return std::nullopt;
        }
        return answer.value("data");
    }

    // An instant query's samples: each {"metric": {...}, "value": [time, "v"]}.
    QJsonArray query(const QString& promql)
    {
        const auto data = api(QStringLiteral("/api/v1/query"), "query=" + QUrl::toPercentEncoding(promql));
        return data ? data->toObject().value("result").toArray() : QJsonArray{};
    }

    // The value of a query that gives one sample; nothing when it gives none
    // (or several).
    std::optional<double> value(const QString& promql)
    {
        const QJsonArray samples = query(promql);
        if (samples.size() != 1)
            return std::nullopt;
        bool ok = false;
        const double v = samples[0].toObject().value("value").toArray().at(1).toString().toDouble(&ok);
        return ok ? std::optional<double>(v) : std::nullopt;
    }

    // Waits until the query gives one sample for which `holds` is true.
    template <class Predicate> bool waitForValue(const QString& promql, Predicate holds, int timeoutMs)
    {
        return WaitUntil(
            [&] {
                const auto v = value(promql);
                return v && holds(*v);
            },
            timeoutMs);
    }

    // Waits until every target of `job` has been scraped and is up.
    bool waitForUp(const QString& job, int timeoutMs)
    {
        return WaitUntil(
            [&] {
                const auto data = api(QStringLiteral("/api/v1/targets"));
                if (!data)
                    return false;
                int seen = 0;
                for (const QJsonValue& t : data->toObject().value("activeTargets").toArray()) {
                    const QJsonObject target = t.toObject();
                    if (target.value("labels").toObject().value("job").toString() != job)
                        continue;
                    ++seen;
                    if (target.value("health").toString() != "up")
                        return false;
                }
                return seen > 0;
            },
            timeoutMs);
    }

    // Every metric name Prometheus holds a series of.
    QStringList metricNames()
    {
        QStringList names;
        if (const auto data = api(QStringLiteral("/api/v1/label/__name__/values")))
            for (const QJsonValue& n : data->toArray())
                names << n.toString();
        return names;
    }

    // The targets' health and last errors, and the server's last lines, for a
    // failure message.
    std::string describe()
    {
        QString text = QStringLiteral("prometheus on port %1; ").arg(port_) + lastError_;
        if (const auto data = api(QStringLiteral("/api/v1/targets")))
            for (const QJsonValue& t : data->toObject().value("activeTargets").toArray())
                text += QStringLiteral(" | %1 %2 %3")
                            .arg(t.toObject().value("scrapeUrl").toString(), t.toObject().value("health").toString(),
                                 t.toObject().value("lastError").toString());
        if (process_)
            log_ += process_->readAll();
        return (text + " | log: " + QString::fromUtf8(log_.right(3000))).toStdString();
    }

private:
    bool ready()
    {
        return get(QUrl(QStringLiteral("http://127.0.0.1:%1/-/ready").arg(port_))).startsWith("Prometheus");
    }

    QByteArray get(const QUrl& url)
    {
        std::unique_ptr<QNetworkReply> reply(net_.get(QNetworkRequest(url)));
        if (!WaitUntil([&] { return reply->isFinished(); }, 5000)) {
            reply->abort();
            lastError_ = url.toString() + ": no answer in 5 s";
            return {};
        }
        return reply->readAll();
    }

    QTemporaryDir dir_;
    QNetworkAccessManager net_;
    std::unique_ptr<QProcess> process_;
    QByteArray log_;
    QString lastError_;
    quint16 port_ = 0;
};

} // namespace orv::e2e
