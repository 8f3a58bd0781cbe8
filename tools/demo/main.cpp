// orvanta-demo: a live broadcast on loopback from the simulated game, through
// the camera and the relay, into two headless viewers (one joining late); then
// the verdict: does every playback file equal the recording byte for byte?
// The relay registers in the web directory; the late viewer finds it there.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "Harness.h"

using namespace orv::e2e;

namespace {

// "Frame N ... t=MS" lines of one program: frame number to time.
std::map<int, qint64> FrameTimes(Program& program)
{
    static const QRegularExpression pattern(QStringLiteral("^Frame (\\d+)\\b.*\\bt=(\\d+)"));
    std::map<int, qint64> times;
    for (const QString& line : program.lines()) {
        const auto match = pattern.match(line);
        if (match.hasMatch())
            times.emplace(match.captured(1).toInt(), match.captured(2).toLongLong()); // first arrival counts
    }
    return times;
}

qint64 Percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// What `Orvanta --headless --list` prints of the directory.
void PrintList(const QString& url)
{
    QProcess list;
    list.start(ORVANTA_VIEWER_BIN, {"--headless", "--list", "--directory", url});
    WaitUntil([&] { return list.state() == QProcess::NotRunning; }, 15000);
    const QByteArray out = list.readAllStandardOutput();
    std::printf("[directory] Orvanta --list: %s", out.isEmpty() ? "(no server listed)\n" : "\n");
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty())
            std::printf("[directory]   %s\n", line.constData());
    }
    std::fflush(stdout);
}

// The Watch link of the relay at `address` on the directory's /servers.json; empty while it is not listed.
QString WatchLink(quint16 port, const QString& address)
{
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/servers.json").arg(port))));
    WaitUntil([&] { return reply->isFinished(); }, 5000);
    const QJsonArray servers = QJsonDocument::fromJson(reply->readAll()).object().value("servers").toArray();
    reply->deleteLater();
    for (const auto& server : servers) {
        if (server.toObject().value("address").toString() == address)
            return "ovt://" + address + "/";
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    const ProgramPaths paths{ORVANTA_RELAY_BIN, ORVANTA_CAMERA_BIN, ORVANTA_VIEWER_BIN, ORVANTA_SIMGAME_BIN};

    std::puts("Orvanta demo: simulated game -> camera -> relay -> two viewers, on 127.0.0.1");
    Broadcast broadcast(paths);
    broadcast.setEcho(true);

    // The web directory, standalone on loopback: the relay registers there.
    // Each server takes a port the system chooses and says which.
    QTemporaryDir state;
    QProcessEnvironment directoryEnv = QProcessEnvironment::systemEnvironment();
    directoryEnv.remove("GATEWAY_INTERFACE");
    Program directory("directory", ORVANTA_DIRECTORY_BIN,
                      {"--listen", "127.0.0.1:0", "--database", state.filePath("directory.sqlite"), "--probe-tick-ms",
                       "200"},
                      directoryEnv, true);
    const quint16 directoryPort = directory.start() ? directory.waitForPort(kDirectoryPortLine, 10000) : 0;
    std::printf("web directory on http://127.0.0.1:%u/ %s\n", directoryPort, directoryPort ? "" : "DID NOT START");
    std::fflush(stdout);
    const QString directoryUrl = QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(directoryPort);

    // LOCALHOST without a port: the relay adds the one it bound.
    Program& relay = broadcast.startRelay({"DIRECTORY=" + directoryUrl, "LOCALHOST=127.0.0.1", "SERVER=DEMO RELAY"});
    std::printf("relay on port %u, folders under a temporary directory\n", broadcast.port());
    std::fflush(stdout);
    Program& camera = broadcast.startCamera({}, {"--log-frames"});
    WaitUntil([&] { return !camera.lines().isEmpty(); }, 5000);
    MatchOptions match;
    match.seconds = 60;
    match.tickMs = 250;
    Program& game = broadcast.startGame(match);
    Program& first = broadcast.startViewer(1, {"--exit-when-done", "--log-frames"});
    WaitUntil([] { return false; }, 6000);
    // The late viewer joins through the Watch link the directory shows.
    QString link;
    WaitUntil([&] { return !(link = WatchLink(directoryPort, broadcast.address())).isEmpty(); }, 10000);
    PrintList(directoryUrl);
    std::printf("[directory] Watch link of the relay: %s\n", link.isEmpty() ? "(not listed)" : qPrintable(link));
    std::fflush(stdout);
    Program& late = broadcast.startViewerAt(2, link.isEmpty() ? broadcast.address() : link,
                                            {"--exit-when-done", "--log-frames"});

    const int limitMs = 120000;
    const bool gameEnded = game.waitForExit(limitMs);
    const bool viewersDone = first.waitForExit(limitMs) && late.waitForExit(limitMs);
    const QByteArray recording = broadcast.recording("recording1.rec");

    std::puts("\n==== Verdict ====");
    bool ok = gameEnded && viewersDone && !recording.isEmpty();
    if (!gameEnded || !viewersDone)
        std::puts("the match did not end in time");
    const auto cut = FrameTimes(camera);
    int v = 0;
    for (Program* viewer : {&first, &late}) {
        ++v;
        const QByteArray playback = broadcast.playback(v);
        const bool equal = playback == recording;
        ok = ok && equal && viewer->exitCode() == 0;
        const auto arrived = FrameTimes(*viewer);
        std::vector<qint64> delays;
        for (const auto& [frame, at] : arrived) {
            const auto c = cut.find(frame);
            if (c != cut.end() && frame > 0)
                delays.push_back(at - c->second);
        }
        std::printf("viewer %d%s: %lld of %lld bytes, %zu frames, %s\n", v, v == 2 ? " (joined late)" : "",
                    static_cast<long long>(playback.size()), static_cast<long long>(recording.size()), arrived.size(),
                    equal ? "EQUAL to the recording byte for byte" : "DIFFERENT from the recording");
        if (!delays.empty() && v == 1)
            std::printf("  cut-to-arrival: median %lld ms, p99 %lld ms, max %lld ms over %zu frames\n",
                        static_cast<long long>(Percentile(delays, 0.5)),
                        static_cast<long long>(Percentile(delays, 0.99)),
                        static_cast<long long>(Percentile(delays, 1.0)), delays.size());
    }
    std::printf("camera cut %zu frames of recording1.rec (%lld bytes)\n", cut.size(),
                static_cast<long long>(recording.size()));
    // Stopping the relay takes its entry out of the directory.
    relay.signal(SIGTERM);
    relay.waitForExit(5000);
    PrintList(directoryUrl);
    const bool listedThenGone = !link.isEmpty() && WatchLink(directoryPort, broadcast.address()).isEmpty();
    std::printf("directory: the relay was %s\n",
                listedThenGone ? "listed while it ran and removed when it stopped" : "NOT listed and removed as it should");
    ok = ok && listedThenGone;
    broadcast.stopAll();
    directory.kill();
    std::puts(ok ? "PASS: every playback file equals the recording" : "FAIL");
    return ok ? 0 : 1;
}
