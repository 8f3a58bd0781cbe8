/*
 * Runs the viewer session without a window, answering its view callbacks with lines on standard
 * output or error and turning final states into exit statuses. The constructor resolves the game
 * folder and wires a ViewerSession to the connection. start then checks and prepares the folder,
 * restores recent addresses and connects. Status texts, playback failures and catch-up progress
 * arrive through the ViewerView overrides. finishWith picks one exit status per run by priority
 * and emits finished from the event loop. The destructor stores the session's recent addresses and
 * address text back into the settings.
 */
#include "HeadlessRecorder.h"

#include <QDateTime>
#include <QDir>
#include <QTimer>

#include <cstdio>

#include "Address.h"
#include "Catalogue.h"
#include "GameFolder.h"
#include "GameIntegration.h"

namespace orv::viewer {
namespace {

void PrintLine(std::FILE* stream, const std::string& line)
{
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    // Flushed at once so a process reading the output sees each line as it happens, not when a
    // buffer fills.
    std::fflush(stream);
}

} // namespace

QString AddressFromArgument(const QString& argument)
{
    const std::string text = argument.toStdString();
    // Checked in this order: a /COMMAND=<link> argument, then an http address, then anything
    // holding "//" or "\\"; other text is used unchanged as host or host:port.
    if (argument.startsWith('/') && argument.contains('='))
        return QString::fromStdString(AddressFromCommandLine({text}).value_or(std::string()));
    if (IsHttpAddress(text))
        return argument.trimmed();
    if (argument.contains(QLatin1String("//")) || argument.contains(QLatin1String("\\\\")))
        return QString::fromStdString(AddressTextFromUrl(text));
    return argument;
}

HeadlessRecorder::HeadlessRecorder(RecorderOptions options, QString appDir, QObject* parent)
    : QObject(parent), options_(std::move(options)), appDir_(std::move(appDir)), settings_(ViewerSettings::Load())
{
    // Absolute from the start: the game runs in that folder, and a relative
    // path taken from there again would name a folder inside it.
    gamePath_ = options_.gameDir.isEmpty() ? settings_.gPath : QDir(options_.gameDir).absolutePath();
    session_ = std::make_unique<ViewerSession>(
        connection_, *this,
        [this] {
            return ViewerSession::Files{game::GamePath(gamePath_, game::kPlaybackFile),
                                        game::GamePath(gamePath_, game::kViewerMarkerFile)};
        },
        proto::kBuild);
    session_->setPlaybackLimit(settings_.PlaybackLimit);
    connection_.attach(session_.get());
}

HeadlessRecorder::~HeadlessRecorder()
{
    // session_ is destroyed before connection_, in reverse declaration order, so the connection is
    // detached first to keep its timers and signals from reaching a destroyed session.
    connection_.attach(nullptr);
    if (!session_)
        return;
    // The stored list is replaced by the session's list, which start seeded from the stored one.
    settings_.recentAddresses.clear();
    for (const auto& address : session_->recentAddresses)
        settings_.recentAddresses << QString::fromStdString(address);
    settings_.addressText = QString::fromStdString(session_->addressText);
    settings_.Save();
}

std::optional<int> HeadlessRecorder::start()
{
    // An empty path means neither --game-dir nor a stored folder was given; both cases exit with
    // the usage status.
    if (gamePath_.isEmpty() || !QDir(gamePath_).exists()) {
        PrintLine(stderr, gamePath_.isEmpty()
                              ? "No game folder: give --game-dir DIR, or choose the Tribes folder in the viewer once."
                              : "The game folder " + gamePath_.toStdString() + " does not exist.");
        return kExitUsage;
    }
    // A recorder may run where the game never did: give it the folders the
    // game would have, rather than losing every frame to a missing folder.
    QDir(gamePath_).mkpath(game::GamePath(gamePath_, "recordings"));
    QDir(gamePath_).mkpath(game::GamePath(gamePath_, "config"));

    const FileResult prepared =
        PrepareGameFolder(gamePath_, appDir_, [](const QString& text) { PrintLine(stdout, text.toStdString()); });
    if (!prepared.ok) {
        PrintLine(stderr, prepared.error.toStdString());
        // A failed folder preparation is reported with the connection-lost status.
        return kExitConnectionLost;
    }
    for (const QString& address : settings_.recentAddresses)
        session_->recentAddresses.push_back(address.toStdString());
    session_->addressText = AddressFromArgument(options_.address).toStdString();
    session_->ConnectServer();
    if (!session_->connecting())
        return kExitConnectionLost; // the address was refused; the status said why
    // nullopt means the run goes on and ends only through finished.
    return std::nullopt;
}

void HeadlessRecorder::statusChanged(const std::string& text)
{
    PrintLine(stdout, text);
    // Priorities: connection lost 0, done or terminated 1, update required or no such match 2,
    // playback given up 3. So "Disconnected" followed by "Update to Orvanta required" in one event
    // ends with status 4.
    if (text == "Disconnected" || text == "Unable to connect")
        finishWith(kExitConnectionLost, 0);
    else if (text == "Update to Orvanta required")
        finishWith(kExitUpdateRequired, 2);
    else if (text == proto::statusNoSuchMatch || text == kNoReplayText)
        finishWith(kExitNoSuchMatch, 2);
    else if (options_.exitWhenDone && text == proto::statusDone)
        finishWith(kExitDone, 1);
    else if (options_.exitWhenDone && text == proto::statusTerminated)
        finishWith(kExitTerminated, 1);
}

void HeadlessRecorder::userCountChanged(const std::string& text)
{
    if (!text.empty())
        PrintLine(stdout, "Users: " + text);
}

void HeadlessRecorder::updateRequired()
{
    PrintLine(stderr, kUpdateMessage);
}

void HeadlessRecorder::frameReceived(std::int32_t number, std::int32_t offset, std::size_t bytes)
{
    // Milliseconds since the epoch let arrival times be compared across lines and runs.
    if (options_.logFrames)
        PrintLine(stdout, "Frame " + std::to_string(number) + ": " + std::to_string(bytes) + " bytes at offset " +
                              std::to_string(offset) + ", t=" + std::to_string(QDateTime::currentMSecsSinceEpoch()));
}

void HeadlessRecorder::startGame()
{
    if (!options_.startGame) {
        // The line is still printed so the output shows when the game would have started.
        PrintLine(stdout, "Starting the game (not launched: --no-game)");
        return;
    }
    PrintLine(stdout, "Starting the game");
    // gLatency is the delay written into the viewer script's synch line.
    LaunchGame(gamePath_, appDir_, settings_.gLatency);
}

// A line every few seconds: a modem's catch-up takes minutes, a frame a line would bury the rest.
void HeadlessRecorder::catchUpProgress(const CatchUpProgress& progress)
{
    constexpr std::chrono::milliseconds kEvery{5000};
    // Measured on the catch-up's own elapsed time: the first call always prints, then at most one
    // line per 5 s, so calls at 0, 3 and 6 s print at 0 and 6.
    if (catchUpPrinted_ && progress.elapsed - *catchUpPrinted_ < kEvery)
        return;
    catchUpPrinted_ = progress.elapsed;
    PrintLine(stdout, progress.text());
}

void HeadlessRecorder::catchUpEnded()
{
    // Reset so the next catch-up's first progress prints at once.
    catchUpPrinted_.reset();
}

void HeadlessRecorder::playbackFailed(const std::string& text, bool gaveUp)
{
    PrintLine(stderr, text);
    // A failure that is retried is only reported; one given up ends the run at the highest
    // priority.
    if (gaveUp)
        finishWith(kExitPlaybackFailed, 3);
}

// Several texts may end a run in one event ("Disconnected" comes before
// "Update to Orvanta required"); the weightiest decides the exit status.
void HeadlessRecorder::finishWith(int status, int priority)
{
    // Equal priority keeps the earlier status.
    if (priority <= exitPriority_)
        return;
    const bool scheduled = exitStatus_.has_value();
    exitStatus_ = status;
    exitPriority_ = priority;
    // Only the first call schedules the emit; later, weightier calls just overwrite exitStatus_,
    // which the lambda reads when it runs, so the single finished carries the final choice.
    if (!scheduled)
        QTimer::singleShot(0, this, [this] { emit finished(*exitStatus_); });
}

} // namespace orv::viewer
