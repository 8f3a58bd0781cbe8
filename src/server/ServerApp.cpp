#include "ServerApp.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "DirectoryIdentity.h"
#include "DirectoryQuery.h"
#include "FrameStore.h"
#include "ProgramSupport.h"
#include "SettingsNames.h"
#include "UpstreamFeed.h"
#include "UserSettings.h"

namespace orv::server {
namespace {

// The server's own id, kept in its main group.
constexpr const char* kIdValue = "gID";

constexpr settings::Place kSettings{settings::kOrganisation, settings::kServerApplication};

// "host:port", "[v6]:port"; not "host", "[v6]" or a bare IPv6 address.
bool HasPort(const std::string& address)
{
    if (address.starts_with('['))
        return address.find("]:") != std::string::npos;
    return std::count(address.begin(), address.end(), ':') == 1;
}

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The user's data folder, where QStandardPaths' GenericDataLocation is.
std::string DataHome()
{
#ifdef _WIN32
    return Environment("LOCALAPPDATA");
#else
    if (const std::string xdg = Environment("XDG_DATA_HOME"); xdg.starts_with('/'))
        return xdg;
    const std::string home = Environment("HOME");
    return home.empty() ? std::string() : home + "/.local/share";
#endif
}

// A name for this run, so a viewer coming back after a restart is not taken
// for one that holds a broadcast of ours.
std::string InstanceName()
{
    std::uint64_t n = 0;
    try {
        std::random_device random;
        n = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    } catch (const std::exception&) {
        n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
    return text;
}

} // namespace

ServerApp::ServerApp(std::string iniPath, Events events) : iniPath_(std::move(iniPath)), events_(std::move(events)) {}

ServerApp::~ServerApp()
{
    if (!relay_)
        return;
    // What lives on the loop goes there, before the loop stops.
    onLoop([this] {
        upstream_.reset();
        directory_.reset();
        endWait_.reset();
    });
    relay_.reset();
}

std::string ServerApp::DefaultIniPath()
{
    return app::ConfigFile(kIniFileName, {}, app::ExecutableDir());
}

std::string ServerApp::id()
{
    if (!relay_)
        return gID;
    std::string id;
    onLoop([&] { id = gID; });
    return id;
}

std::optional<int> ServerApp::start()
{
    gID = settings::ReadUserValue(kSettings, settings::kMainGroup, kIdValue).value_or(std::string());

    if (!ReadServerIni(iniPath_, config_) && events_.messageText)
        events_.messageText(std::string(kIniUnreadable));
    if (const std::string error = CheckServerConfig(config_); !error.empty()) {
        startError_ = iniPath_ + ": " + error;
        ended_ = true;
        return 2;
    }

    RelayHost::Events relayEvents;
    relayEvents.consoleLine = [this](const std::string& text) { AddToConsole(text); };
    relayEvents.directoryNotice = [this](bool Delete, const RelaySnapshot&) { UpdateDirectory(Delete); };
    relayEvents.matchWanted = [this](const std::string& id) {
        if (upstream_)
            upstream_->fetchMatch(id);
    };
    relayEvents.figures = events_.figures;
    relay_ = std::make_unique<RelayHost>(
        RelaySettings{config_.MAXUSERS, config_.PASSWORD, config_.MAXPERADDRESS, InstanceName()},
        std::move(relayEvents));
    const std::string archive = ArchiveFolder(config_, Environment("STATE_DIRECTORY"), DataHome());
    // An edge is one from the start: no camera is taken before its upstream's first broadcast either.
    if (!upstreamUrl_.empty())
        onLoop([this] {
            upstream_ = std::make_unique<UpstreamFeed>(*relay_, upstreamUrl_,
                                                       [this](const std::string& line) { AddToConsole(line); });
        });

    // After the upstream is known: an edge treats what it finds on disk as the copy it is.
    if (!archive.empty()) {
#ifdef SIGXFSZ
        // A file size limit is then a write error, reported as a full disk is.
        std::signal(SIGXFSZ, SIG_IGN);
#endif
        relay_->attachStore(std::make_unique<FrameStore>(FrameStore::Options{archive}),
                            Retention{static_cast<std::uint64_t>(config_.ARCHIVEMAXMB),
                                      static_cast<std::uint32_t>(config_.ARCHIVEDAYS)});
    }

    // The directory hears of the server before it listens: an add, then two
    // modifies. On a port the system chooses (LOCALPORT=0) it can only hear
    // once that port is known.
    const bool portChosen = config_.LOCALPORT == 0;
    auto tellDirectory = [this] {
        onLoop([this] {
            StartDirectory();
            for (int i = 0; i < 3; ++i)
                UpdateDirectory(false);
        });
    };
    if (!portChosen)
        tellDirectory();

    const auto port = static_cast<std::uint16_t>(config_.LOCALPORT);
    if (!relay_->listen(port)) {
        startError_ = "Unable to listen on port " + std::to_string(port) + ": " + relay_->errorString();
        ended_ = true;
        return 1;
    }
    // The first line names the port bound (LOCALPORT=0 lets the system choose).
    onLoop([this] { AddToConsole("Listening on port " + std::to_string(relay_->port())); });
    if (portChosen)
        tellDirectory();
    if (const auto httpPort = HttpListenPort(config_)) {
        net::HttpLimits limits = FragmentServer::Limits();
        limits.perAddress = static_cast<std::size_t>(config_.HTTPMAXPERADDRESS);
        limits.exempt = CacheAddresses(config_.HTTPCACHE).value_or(std::vector<std::string>{});
        const std::string host = ListenAddress(config_.HTTPHOST).value_or(std::string(kDefaultHttpHost));
        if (!relay_->listenHttp(host, *httpPort, std::move(limits))) {
            startError_ = "Unable to listen on HTTP port " + std::to_string(*httpPort) + " at " + config_.HTTPHOST +
                          ": " + relay_->errorString();
            relay_->shutdown();
            ended_ = true;
            return 1;
        }
        onLoop([this] {
            AddToConsole("Serving the broadcast as HTTP fragments on port " + std::to_string(relay_->httpPort()));
        });
    }
    if (const auto metricsPort = MetricsListenPort(config_)) {
        const std::string host = ListenAddress(config_.METRICSHOST).value_or(std::string(kDefaultHttpHost));
        if (!relay_->listenMetrics(host, *metricsPort)) {
            startError_ = "Unable to listen on METRICSPORT " + std::to_string(*metricsPort) + " at " +
                          config_.METRICSHOST + ": " + relay_->errorString();
            relay_->shutdown();
            ended_ = true;
            return 1;
        }
        onLoop([this] { AddToConsole("Serving metrics and status on port " + std::to_string(relay_->metricsPort())); });
    }
    if (!archive.empty())
        onLoop([this, &archive] { AddToConsole("Keeping broadcasts in " + archive); });
    if (upstream_)
        onLoop([this] { upstream_->start(); });
    return std::nullopt;
}

void ServerApp::exit()
{
    if (!relay_) {
        // Nothing started, or it could not: nothing to end in order.
        return;
    }
    onLoop([this] { ExitOnLoop(); });
}

void ServerApp::ExitOnLoop()
{
    if (ended_)
        return;
    ended_ = true;
    if (upstream_)
        upstream_->stop();
    relay_->shutdownOnLoop(); // the delete notice goes from here
    SaveSettings();
    if (directory_ && directory_->busy()) {
        // The delete is under way: end when it is answered, or give up on it.
        endWait_ = std::make_unique<boost::asio::steady_timer>(relay_->context(),
                                                               std::chrono::milliseconds(kDirectoryDeleteWaitMs));
        endWait_->async_wait([this](boost::system::error_code ec) {
            if (!ec)
                Finish();
        });
        return;
    }
    Finish();
}

void ServerApp::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (endWait_)
        endWait_->cancel();
    if (events_.finished)
        events_.finished();
}

void ServerApp::StartDirectory()
{
    if (config_.DIRECTORY.empty() || directory_)
        return;
    DirectoryRegistrar::Hooks hooks;
    hooks.query = [this](DirectoryRegistrar::Notice notice) {
        if (notice == DirectoryRegistrar::Notice::Delete)
            return DeleteQueryText(advertised_);
        // As the relay's loop last told it.
        const RelaySnapshot& state = relay_->snapshot();
        RegistrationFields told{config_.SERVER, state.cameraName, state.users, config_.MAXUSERS, state.cameraPresent,
                                {}};
        for (const PastMatch& m : state.matches) {
            if (told.matches.size() == kMatchesInDirectory)
                break;
            told.matches.push_back({m.id, m.cameraName, m.endMs / 1000, static_cast<std::uint64_t>(m.frames), m.bytes});
        }
        return RegistrationQueryText(notice == DirectoryRegistrar::Notice::Add, gID, advertised_, told);
    };
    hooks.consoleLine = [this](std::string_view line) { AddToConsole(std::string(line)); };
    hooks.noticeAnswered = [this](bool ok) {
        relay_->metrics()
            .directoryRegistrations[RelayMetrics::At(ok ? RegistrationLabel::Ok : RegistrationLabel::Failed)]
            .inc();
    };
    hooks.idle = [this] {
        if (ended_)
            Finish();
    };
    directory_ = std::make_unique<DirectoryRegistrar>(relay_->context(), config_.DIRECTORY, std::move(hooks));
}

void ServerApp::UpdateDirectory(bool Delete)
{
    if (events_.directoryNotice)
        events_.directoryNotice(Delete);
    if (!directory_)
        return;
    if (gID.empty()) {
        gID = NewGUIDText();
        SaveSettings();
    }
    if (advertised_.empty()) {
        std::string host = config_.LOCALHOST;
        int port = config_.LOCALPORT;
        if (port == 0) {
            // The port the system chose; a LOCALHOST without one advertises it too.
            port = relay_->port();
            if (!host.empty() && !HasPort(host))
                host += ':' + std::to_string(port);
        }
        advertised_ = AdvertisedAddress(host, port);
    }
    directory_->UpdateDirectory(Delete);
}

void ServerApp::AddToConsole(const std::string& text)
{
    if (events_.lineAdded)
        events_.lineAdded(consoleClock_.now(), PrintableText(text));
}

void ServerApp::SaveSettings()
{
    settings::WriteUserValue(kSettings, settings::kMainGroup, kIdValue, gID);
}

long RaiseOpenFileLimit()
{
#ifdef _WIN32
    return -1;
#else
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
#endif
}

} // namespace orv::server
