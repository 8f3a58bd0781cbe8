// The relay server program around its listener: settings, start-up in order,
// the console, the ordered end. The front (standard output, or the tray's
// console window) takes its events.
//
// Everything the program keeps beside the relay (the directory's entry, an
// edge's upstream) lives on the relay's loop, and the events run there; only
// those of start() before the relay exists (an unreadable ini file) run on
// start()'s caller.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ConsoleText.h"
#include "DirectoryRegistrar.h"
#include "RelayHost.h"
#include "ServerConfig.h"

namespace orv::server {

class UpstreamFeed;

class ServerApp {
public:
    struct Events {
        // One console line: the time stamp ("date time") and the text, its
        // control characters made visible.
        std::function<void(const std::string& stamp, const std::string& text)> lineAdded;
        // A message-box text that does not stop the program.
        std::function<void(const std::string& text)> messageText;
        // The directory hears of the relay (Delete: it is going).
        std::function<void(bool Delete)> directoryNotice;
        // The ordered end is over: the program may go.
        std::function<void()> finished;
        // The relay's figures, as RelayHost::askFigures() asked.
        std::function<void(const RelayHost::Figures& now)> figures;
    };

    // `iniPath`: the ini file to read; see DefaultIniPath().
    explicit ServerApp(std::string iniPath, Events events = {});
    ~ServerApp();
    ServerApp(const ServerApp&) = delete;
    ServerApp& operator=(const ServerApp&) = delete;

    // OrvantaS.ini beside the executable, else the installed one.
    static std::string DefaultIniPath();

    // The start-up: gID from the settings, the ini file, the checks of the
    // values, the three directory notices, then listening. Returns the exit
    // status when the program cannot run; startError() says why. Not on the
    // relay's loop.
    std::optional<int> start();
    const std::string& startError() const { return startError_; }

    // The ordered end, as "&Exit" and the termination signals ask: the
    // directory's delete notice, the frames released, gID saved; then
    // finished once the delete is answered, 2 s at most. Once only; any
    // thread. The delete notice has gone when this returns.
    void exit();

    // An edge relay: the broadcast comes from this relay's HTTP fragments
    // (an origin, or a cache in front of one) instead of a camera. Before start().
    void setUpstream(std::string url) { upstreamUrl_ = std::move(url); }

    const ServerConfig& config() const { return config_; }
    RelayHost* relay() const { return relay_.get(); }
    // The directory's registration, on the loop; none without DIRECTORY.
    DirectoryRegistrar* directory() const { return directory_.get(); }
    // The directory identity as kept in the settings.
    std::string id();

private:
    void AddToConsole(const std::string& text);
    void SaveSettings();
    void StartDirectory();
    void UpdateDirectory(bool Delete);
    void ExitOnLoop();
    void Finish();
    // Runs f on the relay's loop and waits for it (at once on the loop).
    template <class F> void onLoop(F f)
    {
        relay_->call([&f](RelayServer&) {
            f();
            return 0;
        });
    }

    std::string iniPath_;
    Events events_;
    ServerConfig config_;
    std::unique_ptr<RelayHost> relay_;
    // The loop's, from here on.
    std::unique_ptr<DirectoryRegistrar> directory_;
    std::string advertised_; // the address the directory is told; made at the first notice
    std::string upstreamUrl_;
    std::unique_ptr<UpstreamFeed> upstream_;
    std::unique_ptr<boost::asio::steady_timer> endWait_;
    std::string gID; // the directory identity, kept in the settings
    std::string startError_;
    ConsoleClock consoleClock_;
    bool ended_ = false;
    bool finished_ = false;
};

// How long the end waits for the directory to take the delete.
inline constexpr int kDirectoryDeleteWaitMs = 2000;

// Raises the soft limit of open files to the hard limit, so that thousands of
// viewers can connect. Returns the limit now in force (-1: no limit, or none
// to raise on this system).
long RaiseOpenFileLimit();

} // namespace orv::server
