#include "ServerApp.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>

#include <sys/resource.h>

#include "AppSupport.h"
#include "ConsoleText.h"
#include "FrameStore.h"
#include "Settings.h"

namespace orv::server {
namespace {

// The server's own id, kept in its main group.
constexpr const char* kIdValue = "gID";

// "host:port", "[v6]:port"; not "host", "[v6]" or a bare IPv6 address.
bool HasPort(const QString& address)
{
    if (address.startsWith(QLatin1Char('[')))
        return address.contains(QStringLiteral("]:"));
    return address.count(QLatin1Char(':')) == 1;
}

} // namespace

ServerApp::ServerApp(QString iniPath, QObject* parent) : QObject(parent), iniPath_(std::move(iniPath)) {}

ServerApp::~ServerApp()
{
    // The fetcher's loop ends before the fetcher goes.
    if (matchLoop_)
        matchLoop_->stop();
}

QString ServerApp::DefaultIniPath()
{
    return app::ConfigFilePath(QString::fromLatin1(kIniFileName), {}, QCoreApplication::applicationDirPath());
}

std::optional<int> ServerApp::start()
{
    {
        QSettings store(QString::fromLatin1(settings::kOrganisation),
                        QString::fromLatin1(settings::kServerApplication));
        store.beginGroup(QString::fromLatin1(settings::kMainGroup));
        gID = store.value(QString::fromLatin1(kIdValue)).toString();
    }

    if (!ReadServerIni(QFile::encodeName(iniPath_).toStdString(), config_))
        emit messageText(QString::fromLatin1(kIniUnreadable));
    if (const std::string error = CheckServerConfig(config_); !error.empty()) {
        startError_ = iniPath_ + QStringLiteral(": ") + QString::fromStdString(error);
        ended_ = true;
        return 2;
    }

    // A name for this run, so a viewer coming back after a restart is not
    // taken for one that holds a broadcast of ours.
    const std::string instance = QString::number(QRandomGenerator::system()->generate64(), 16).toStdString();
    relay_ = std::make_unique<RelayHost>(
        RelaySettings{config_.MAXUSERS, config_.PASSWORD, config_.MAXPERADDRESS, instance});
    connect(relay_.get(), &RelayHost::consoleLine, this, &ServerApp::AddToConsole);
    connect(relay_.get(), &RelayHost::directoryNotice, this, &ServerApp::directoryNotice);
    const std::string archive =
        ArchiveFolder(config_, qEnvironmentVariable("STATE_DIRECTORY").toStdString(),
                      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString());
    // An edge is one from the start: no camera is taken before its upstream's first broadcast either.
    if (upstreamUrl_.isValid() && !upstreamUrl_.isEmpty()) {
        upstream_ = std::make_unique<UpstreamFeed>(*relay_, upstreamUrl_);
        connect(upstream_.get(), &UpstreamFeed::consoleLine, this, &ServerApp::AddToConsole);
        // Past matches come through the same cache, as a viewer asks for one.
        // Its own loop until the relay's loop takes it: the relay's calls post to that loop, console
        // lines come back to this thread as queued calls.
        matchLoop_ = std::make_unique<net::Loop>();
        matches_ = std::make_unique<PastMatchFetcher>(matchLoop_->context(),
                                                      upstream_->base());
        RelayHost* relay = relay_.get();
        PastMatchFetcher::Events events;
        events.consoleLine = [this](const std::string& line) {
            QMetaObject::invokeMethod(
                this, [this, text = QByteArray::fromStdString(line)] { AddToConsole(text); }, Qt::QueuedConnection);
        };
        events.begun = [relay](const PastMatch& match) { relay->upstreamMatchBegin(match); };
        events.frame = [relay](const std::string& id, std::int32_t n, const SharedBytes& message) {
            relay->upstreamMatchFrame(id, n, message);
        };
        events.ended = [relay](const std::string& id, bool complete) { relay->upstreamMatchEnded(id, complete); };
        matches_->setEvents(std::move(events));
        matchLoop_->start();
        connect(relay, &RelayHost::matchWanted, this, [this](const QString& id) {
            matchLoop_->post([fetcher = matches_.get(), id = id.toStdString()] { fetcher->fetch(id); });
        });
    }

    // After the upstream is known: an edge treats what it finds on disk as the copy it is.
    if (!archive.empty()) {
        // A file size limit is then a write error, reported as a full disk is.
        std::signal(SIGXFSZ, SIG_IGN);
        relay_->attachStore(std::make_unique<FrameStore>(FrameStore::Options{archive}),
                            Retention{static_cast<std::uint64_t>(config_.ARCHIVEMAXMB),
                                      static_cast<std::uint32_t>(config_.ARCHIVEDAYS)});
    }

    // The directory hears of the server before it listens: an add, then two
    // modifies. On a port the system chooses (LOCALPORT=0) it can only hear
    // once that port is known.
    const bool portChosen = config_.LOCALPORT == 0;
    auto tellDirectory = [this] {
        StartDirectory();
        for (int i = 0; i < 3; ++i)
            emit directoryNotice(false);
    };
    if (!portChosen)
        tellDirectory();

    const auto port = static_cast<quint16>(config_.LOCALPORT);
    if (!relay_->listen(port)) {
        startError_ = QStringLiteral("Unable to listen on port %1: %2").arg(port).arg(relay_->errorString());
        ended_ = true;
        return 1;
    }
    // The first line names the port bound (LOCALPORT=0 lets the system choose).
    AddToConsole(QStringLiteral("Listening on port %1").arg(relay_->port()).toUtf8());
    if (portChosen)
        tellDirectory();
    if (const auto httpPort = HttpListenPort(config_)) {
        net::HttpLimits limits = FragmentServer::Limits();
        limits.perAddress = static_cast<std::size_t>(config_.HTTPMAXPERADDRESS);
        limits.exempt = CacheAddresses(config_.HTTPCACHE).value_or(std::vector<std::string>{});
        const std::string host = ListenAddress(config_.HTTPHOST).value_or(std::string(kDefaultHttpHost));
        if (!relay_->listenHttp(host, *httpPort, std::move(limits))) {
            startError_ = QStringLiteral("Unable to listen on HTTP port %1 at %2: %3")
                              .arg(*httpPort)
                              .arg(QString::fromStdString(config_.HTTPHOST), relay_->errorString());
            relay_->shutdown();
            ended_ = true;
            return 1;
        }
        AddToConsole(
            QStringLiteral("Serving the broadcast as HTTP fragments on port %1").arg(relay_->httpPort()).toUtf8());
    }
    if (const auto metricsPort = MetricsListenPort(config_)) {
        const std::string host = ListenAddress(config_.METRICSHOST).value_or(std::string(kDefaultHttpHost));
        if (!relay_->listenMetrics(host, *metricsPort)) {
            startError_ = QStringLiteral("Unable to listen on METRICSPORT %1 at %2: %3")
                              .arg(*metricsPort)
                              .arg(QString::fromStdString(config_.METRICSHOST), relay_->errorString());
            relay_->shutdown();
            ended_ = true;
            return 1;
        }
        AddToConsole(QStringLiteral("Serving metrics and status on port %1").arg(relay_->metricsPort()).toUtf8());
    }
    if (!archive.empty())
        AddToConsole(QStringLiteral("Keeping broadcasts in %1").arg(QString::fromStdString(archive)).toUtf8());
    if (upstream_)
        upstream_->start();
    return std::nullopt;
}

void ServerApp::exit()
{
    if (ended_)
        return;
    ended_ = true;
    if (upstream_)
        upstream_->stop();
    // Its loop ends: no fetch goes on, and no frame reaches the relay after this.
    if (matchLoop_)
        matchLoop_->stop();
    if (relay_)
        relay_->shutdown();
    SaveSettings();
    if (directory_ && directory_->busy()) {
        // The delete is under way: end when it is answered, or give up on it.
        connect(directory_.get(), &DirectoryClient::idle, this, &ServerApp::Finish);
        QTimer::singleShot(kDirectoryDeleteWaitMs, this, &ServerApp::Finish);
        return;
    }
    Finish();
}

void ServerApp::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    emit finished();
}

void ServerApp::StartDirectory()
{
    if (config_.DIRECTORY.empty())
        return;
    DirectoryClient::Identity identity{&gID, [this] { SaveSettings(); }, QString::fromStdString(config_.LOCALHOST),
                                       config_.LOCALPORT};
    if (config_.LOCALPORT == 0) {
        // The port the system chose; a LOCALHOST without one advertises it too.
        identity.LOCALPORT = relay_->port();
        if (!identity.LOCALHOST.isEmpty() && !HasPort(identity.LOCALHOST))
            identity.LOCALHOST += QLatin1Char(':') + QString::number(identity.LOCALPORT);
    }
    directory_ = std::make_unique<DirectoryClient>(
        QString::fromStdString(config_.DIRECTORY), std::move(identity), [this] {
            // As the relay's loop last told it; the engine is the loop's alone.
            const RelaySnapshot& state = relay_->snapshot();
            DirectoryState told{QByteArray::fromStdString(config_.SERVER),
                                QByteArray::fromStdString(state.cameraName), state.users, config_.MAXUSERS,
                                state.cameraPresent, {}};
            for (const PastMatch& m : state.matches) {
                if (told.matches.size() == kMatchesInDirectory)
                    break;
                told.matches.push_back({QByteArray::fromStdString(m.id), QByteArray::fromStdString(m.cameraName),
                                        m.endMs / 1000, static_cast<quint64>(m.frames), m.bytes});
            }
            return told;
        });
    connect(this, &ServerApp::directoryNotice, directory_.get(), &DirectoryClient::UpdateDirectory);
    connect(directory_.get(), &DirectoryClient::consoleLine, this, &ServerApp::AddToConsole);
    connect(directory_.get(), &DirectoryClient::noticeAnswered, this, [this](bool ok) {
        relay_->metrics()
            .directoryRegistrations[RelayMetrics::At(ok ? RegistrationLabel::Ok : RegistrationLabel::Failed)]
            .inc();
    });
}

void ServerApp::AddToConsole(const QByteArray& text)
{
    emit lineAdded(consoleClock_.stamp(QDateTime::currentMSecsSinceEpoch()), PrintableText(text));
}

void ServerApp::SaveSettings()
{
    QSettings store(QString::fromLatin1(settings::kOrganisation), QString::fromLatin1(settings::kServerApplication));
    store.beginGroup(QString::fromLatin1(settings::kMainGroup));
    store.setValue(QString::fromLatin1(kIdValue), gID);
    store.endGroup();
    store.sync();
}

long RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still capped by the kernel.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                raised.rlim_cur = 65536;
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

} // namespace orv::server
