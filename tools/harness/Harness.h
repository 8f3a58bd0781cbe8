// Runs the real programs as processes on loopback: the relay, the camera, the
// simulated game and headless viewers, each in folders of its own.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace orv::e2e {

// Where the programs are.
struct ProgramPaths {
    ProgramPaths(QString relay, QString camera, QString viewer, QString game)
        : relay(std::move(relay)), camera(std::move(camera)), viewer(std::move(viewer)), game(std::move(game))
    {
    }
    QString relay;
    QString camera;
    QString viewer;
    QString game;
    // The relay may be another build started through a launcher (OrvantaS.exe
    // under Wine); its file arguments are then given as Windows paths.
    QStringList relayLauncher;
    bool relayTakesWindowsPaths = false;
    // Edge relays (fed over HTTP); empty: the relay above.
    QString edge;
};

// `paths` with the relay taken from the environment when ORVANTA_RELAY_EXE
// names one: a Windows program (*.exe) runs through ORVANTA_RELAY_LAUNCHER
// (words split at blanks; default Wine's loader) in the WINEPREFIX of the
// environment. Edges stay the relay of `paths`.
ProgramPaths WithRelayFromEnvironment(ProgramPaths paths);
// A file as a Windows program under Wine names it: Wine's Z: is the root.
QString WinePath(const QString& path);

// Runs the event loop until `done` holds or the time is up (test and demo
// drivers only; the programs themselves never wait like this).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// True when something listens on the port, read from the kernel's socket
// tables, so that waiting costs a relay no connection of its own.
bool Listening(quint16 port);

// The lines in which the servers name the port they bound (the number is the
// first capture). Programs are started on port 0 and these are read, never a
// port guessed free beforehand.
inline const QRegularExpression kRelayPortLine{QStringLiteral(R"(\bListening on port (\d+)$)")};
inline const QRegularExpression kFragmentsPortLine{
    QStringLiteral(R"(\bServing the broadcast as HTTP fragments on port (\d+)$)")};
inline const QRegularExpression kDirectoryPortLine{QStringLiteral(R"(^orvanta-directory: listening on \S*:(\d+),)")};

// One program with its output collected line by line.
class Program {
public:
    Program(QString name, QString executable, QStringList arguments, QProcessEnvironment environment, bool echo);
    ~Program();

    bool start();
    // Runs the program through `launcher` (say "ip netns exec NAME"), which
    // must exec it, so that pid() and signals still reach the program.
    void runThrough(const QStringList& launcher);
    // Waits until a line of standard output contains `text`.
    bool waitForLine(const QString& text, int timeoutMs);
    // Waits for a line of standard output that matches `line`; the number it
    // captures, or 0 when the program ended or the time ran out first.
    quint16 waitForPort(const QRegularExpression& line, int timeoutMs);
    bool waitForExit(int timeoutMs);
    QStringList lines();
    QStringList errorLines();
    int exitCode() const { return process_.exitCode(); }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    void signal(int signalNumber);
    void kill();
    const QString& name() const { return name_; }

private:
    void collect();

    QString name_;
    bool echo_;
    QString executable_;
    QStringList arguments_;
    QProcess process_;
    QByteArray pendingOut_;
    QStringList out_;
    QByteArray pendingErr_;
    QStringList err_;
};

struct MatchOptions {
    int seconds = 30; // simulated seconds per recording
    int tickMs = 100; // real time per simulated second
    int recordings = 1;
    int pauseMs = 12000; // quiet time between recordings
    int eolRuns = 1;     // marker runs per simulated second
    int noisyEvery = 7;  // one incompressible stretch every this many seconds
    int noiseBytes = 0;  // its size; 0 for the usual 1 to 7 KiB
    std::uint64_t seed = 1;
};

// A broadcast on loopback: folders, ini files and the programs.
class Broadcast {
public:
    explicit Broadcast(ProgramPaths paths);
    ~Broadcast();

    // Echo every program's lines to standard error as they come, prefixed by
    // the program's name.
    void setEcho(bool echo) { echo_ = echo; }
    // Every program started from now on runs through `launcher` (a network
    // namespace's "ip netns exec NAME"); empty: directly.
    void setLauncher(const QStringList& launcher) { launcher_ = launcher; }
    // The host the camera connects to (127.0.0.1 unless set): a link's address.
    void setCameraHost(const QString& host) { cameraHost_ = host; }
    // The viewer's synch delay (3 or 10 s) in its settings, before it starts.
    void setViewerLatency(int viewer, int seconds);

    // The relay's port as it reported it (0 before it has). A restarted relay
    // asks for the same port again, which the camera and the viewers know.
    quint16 port() const { return port_; }
    // Its HTTP fragments' port, with HTTPPORT=AUTO (or a number) in the ini.
    quint16 httpPort() const { return httpPort_; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    // The relay's port on another loopback address, which a link may shape.
    QString addressOn(const QString& host) const { return QStringLiteral("%1:%2").arg(host).arg(port_); }
    // The camera's game folder, where the simulated game writes.
    QString cameraGame() const;
    QString viewerGame(int viewer) const;

    // Starts the relay on port 0 (again on port() once it has one) and waits
    // for the port it reports.
    Program& startRelay(const QStringList& extraIni = {});
    Program& startCamera(const QString& password = {}, const QStringList& extraArguments = {});
    Program& startGame(const MatchOptions& match);
    Program& startViewer(int viewer, const QStringList& extraArguments = {});
    // The same, connecting to `address` (a link, say) instead of the relay's own address.
    Program& startViewerAt(int viewer, const QString& address, const QStringList& extraArguments = {});

    // An edge relay with its own port, ini and settings, fed from `upstream`
    // (an http:// address) instead of a camera; `extraIni` as for startRelay.
    Program& startEdge(int edge, const QString& upstream, const QStringList& extraIni = {});
    // The port the edge reported; 0 before it started.
    quint16 edgePort(int edge) const;
    // Its HTTP port, with HTTPPORT=AUTO (or a number) in its ini; 0 otherwise.
    quint16 edgeHttpPort(int edge) const;
    // A headless viewer of any address: another relay, or an http:// one.
    Program& startViewerOf(int viewer, const QString& address, const QStringList& extraArguments = {});
    // Any program, with settings of its own under `home`.
    Program& startProgram(const QString& name, const QString& executable, const QStringList& arguments);
    QString folder() const { return root_.path(); }

    QByteArray recording(const QString& name) const;
    QByteArray playback(int viewer) const;
    QByteArray viewerMarker(int viewer) const;
    QByteArray cameraMarker() const;

    // Stops every program still running.
    void stopAll();

private:
    Program& add(std::unique_ptr<Program> program);
    // Starts a relay with these ini lines on `port` (0: any); a port taken
    // meanwhile (a restart asks for the old one) is asked for again for a while.
    Program& startRelayOn(const QString& name, quint16& port, const QStringList& iniLines,
                          const QStringList& arguments, bool edge = false);
    QProcessEnvironment environment(const QString& home) const;

    ProgramPaths paths_;
    bool echo_ = false;
    QStringList launcher_;
    QString cameraHost_ = QStringLiteral("127.0.0.1");
    QTemporaryDir root_;
    quint16 port_ = 0;
    quint16 httpPort_ = 0;
    std::vector<std::unique_ptr<Program>> programs_;
    std::map<int, quint16> edgePorts_;
    std::map<int, quint16> edgeHttpPorts_;
};

// A TCP port on loopback that nothing listens on now, for a program that
// cannot bind port 0 and report (nginx): another process may take it before
// the program binds it, so start such a program with StartOnUnusedPort.
quint16 UnusedLoopbackPort();

// Starts `start(port)` on an unused port until the program listens there;
// when it ends instead (its port taken meanwhile), tries another port, up to
// `attempts` times. The port it listens on, or 0.
quint16 StartOnUnusedPort(const std::function<Program&(quint16 port)>& start, int attempts = 5);

} // namespace orv::e2e
