// The relay server program around its listener: settings, start-up in order,
// the console, the ordered end. The front (tray and console window, or
// standard output) listens to its signals.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "ConsoleText.h"
#include "DirectoryClient.h"
#include <QUrl>

#include "Loop.h"
#include "PastMatchFetcher.h"
#include "RelayHost.h"
#include "ServerConfig.h"
#include "UpstreamFeed.h"

namespace orv::server {

class ServerApp : public QObject {
    Q_OBJECT
public:
    // `iniPath`: the ini file to read; see DefaultIniPath().
    explicit ServerApp(QString iniPath, QObject* parent = nullptr);
    ~ServerApp() override;

    // OrvantaS.ini beside the executable, else the installed one.
    static QString DefaultIniPath();

    // The start-up: gID from the settings, the ini file, the checks of the
    // values, the three directory notices, then listening. Returns the exit
    // status when the program cannot run; startError() says why.
    std::optional<int> start();
    const QString& startError() const { return startError_; }

    // The ordered end, as "&Exit" and the termination signals ask: the
    // directory's delete notice, the frames released, gID saved; then
    // finished() once the delete is answered, 2 s at most. Once only.
    void exit();

    // An edge relay: the broadcast comes from this relay's HTTP fragments
    // (an origin, or a cache in front of one) instead of a camera. Before start().
    void setUpstream(const QUrl& url) { upstreamUrl_ = url; }

    const ServerConfig& config() const { return config_; }
    RelayHost* relay() const { return relay_.get(); }
    DirectoryClient* directory() const { return directory_.get(); }
    const QString& id() const { return gID; }

signals:
    // One console line: the time stamp ("date time") and the text, its
    // control characters made visible.
    void lineAdded(const QString& stamp, const QByteArray& text);
    // A message-box text that does not stop the program.
    void messageText(const QString& text);
    void directoryNotice(bool Delete);
    void finished();

private:
    void AddToConsole(const QByteArray& text);
    void SaveSettings();
    void StartDirectory();
    void Finish();

    QString iniPath_;
    ServerConfig config_;
    std::unique_ptr<RelayHost> relay_;
    std::unique_ptr<DirectoryClient> directory_;
    QUrl upstreamUrl_;
    std::unique_ptr<UpstreamFeed> upstream_;
    std::unique_ptr<net::Loop> matchLoop_; // runs matches_
    std::unique_ptr<PastMatchFetcher> matches_;
    QString gID; // the directory identity, kept in the settings
    QString startError_;
    ConsoleClock consoleClock_;
    bool ended_ = false;
    bool finished_ = false;
};

// How long the end waits for the directory to take the delete.
inline constexpr int kDirectoryDeleteWaitMs = 2000;

// Raises the soft limit of open files to the hard limit, so that thousands of
// viewers can connect. Returns the limit now in force.
long RaiseOpenFileLimit();

} // namespace orv::server
