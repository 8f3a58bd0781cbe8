// The viewer without its window: connects to one server, writes the playback
// and marker files, prints what the window would show, and can start the game.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "ViewerConnection.h"
#include "ViewerSession.h"
#include "ViewerSettings.h"

namespace orv::viewer {

struct RecorderOptions {
    QString gameDir; // overrides the stored game folder
    QString address; // host, host:port, an ovt:// link (a past match's too) or /COMMAND=<link>
    bool startGame = true;
    bool exitWhenDone = false;
    bool logFrames = false; // a line per frame, with the time it arrived
};

// Exit statuses of the recorder.
enum RecorderExit : int {
    kExitDone = 0,
    kExitConnectionLost = 1,
    kExitUsage = 2,
    kExitTerminated = 3,
    kExitUpdateRequired = 4,
    kExitPlaybackFailed = 5,
    kExitNoSuchMatch = 6, // the relay does not keep the past match asked for, or replays none
};

// The address box text that a command-line address stands for.
QString AddressFromArgument(const QString& argument);

class HeadlessRecorder : public QObject, public ViewerView {
    Q_OBJECT

public:
    HeadlessRecorder(RecorderOptions options, QString appDir, QObject* parent = nullptr);
    ~HeadlessRecorder() override;

    // Prepares the game folder and connects. Returns an exit status when it
    // cannot start; the recorder then does nothing more.
    std::optional<int> start();

signals:
    void finished(int exitStatus);

private:
    void statusChanged(const std::string& text) override;
    void userCountChanged(const std::string& text) override;
    void updateRequired() override;
    void frameReceived(std::int32_t number, std::int32_t offset, std::size_t bytes) override;
    void startGame() override;
    void catchUpProgress(const CatchUpProgress& progress) override;
    void catchUpEnded() override;
    void playbackFailed(const std::string& text, bool gaveUp) override;
    void finishWith(int status, int priority);

    RecorderOptions options_;
    QString appDir_;
    ViewerSettings settings_;
    QString gamePath_;
    ViewerConnection connection_;
    std::unique_ptr<ViewerSession> session_;
    std::optional<std::chrono::milliseconds> catchUpPrinted_; // when in the catch-up its last line was printed
    std::optional<int> exitStatus_;
    int exitPriority_ = -1;
};

} // namespace orv::viewer
