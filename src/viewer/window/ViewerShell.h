// The viewer with its windows: the start-up order, the settings, the game
// folder commands of the options, the link handler and single-instance
// hand-over. It drives the same ViewerSession as the headless recorder; the
// windows only show what the session reports.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "ViewerConnection.h"
#include "ViewerSession.h"
#include "TFSplash.h"
#include "ViewerSettings.h"

class QWidget;

namespace orv::viewer {

class TFMain;
class TFMOptions;
class TFServers;

struct ShellOptions {
    QStringList parameters; // the command line's arguments, the program's name left out
    QString appDir;         // beside the program: the game scripts
    QString executable;     // what the link handler starts
    int splashMs = 1000;    // how long the start-up splash stays
    bool registerUrlScheme = true;
    // The font families installed; the system's when not given.
    std::function<QStringList()> installedFonts;
    // Asks for the game's executable, starting in `folder`; calls `done` with
    // the chosen file, or an empty text when cancelled. A file dialog when not given.
    std::function<void(QWidget* parent, const QString& folder, std::function<void(const QString&)> done)> chooseFile;
};

class ViewerShell : public QObject, public ViewerView {
    Q_OBJECT

public:
    explicit ViewerShell(ShellOptions options, QObject* parent = nullptr);
    ~ViewerShell() override;

    // The program start, up to the main window's first tick.
    void Start();

    // A later start's arguments: brings the window forward and watches the link.
    void HandleArguments(const QStringList& arguments);
    // Puts `address` into the address box and connects to it, disconnecting
    // first. An ovt:// link may name a past match: "ovt://host:port/match/<id>".
    void WatchAddress(const QString& address);

    // The options' commands.
    void ChooseGameFolder(std::function<void()> then = {});
    void MakeGameCopy();
    void SetLatency(int seconds);
    void ShowAbout();
    void SaveSettings();

    TFMain* main() const { return main_.get(); }
    TFMOptions* options() const { return options_.get(); }
    TFServers* servers() const { return servers_.get(); }
    TFSplash* splash() const { return splash_; }
    ViewerSession& session() { return *session_; }
    ViewerConnection& connection() { return connection_; }
    int latency() const { return settings_.gLatency; }
    QString gamePath() const { return settings_.gPath; }
    bool autoConnect() const { return gAutoConnect; }
    QString fontFamily() const { return fontFamily_; }
    bool started() const { return started_; }

signals:
    // The first tick is done (the game folder checked, the address connected to).
    void firstTickDone();
    // The main window closed: the program ends.
    void finished();

private:
    void statusChanged(const std::string& text) override;
    void connectionShown(bool connected) override;
    void reconnectShown() override;
    void catchUpProgress(const CatchUpProgress& progress) override;
    void catchUpEnded() override;
    void userCountChanged(const std::string& text) override;
    void rateChanged(const FrameRate& rate) override;
    void updateRequired() override;
    void startGame() override;

    void RestoreSettings();
    void StartViewer();
    void FormShow();
    void TOrvantaTimer();
    void FinishFirstTick();
    void ConnectServer();
    void ShowRecent();
    void FormClose();
    void ShowError(const QString& text);

    ShellOptions shellOptions_;
    ViewerSettings settings_;
    ViewerConnection connection_;
    std::unique_ptr<ViewerSession> session_;
    std::unique_ptr<TFMOptions> options_;
    std::unique_ptr<TFMain> main_;
    std::unique_ptr<TFServers> servers_;
    QPointer<TFSplash> splash_;
    QString fontFamily_;
    bool gAutoConnect = false;
    bool shownOnce_ = false;
    bool started_ = false;
    bool closed_ = false;
};

} // namespace orv::viewer
