/*
 * Runs the programs under test as child processes and turns their output into lines that the
 * waiting helpers poll. `WaitUntil` runs the event loop in 5 ms slices, so QProcess signals keep
 * arriving while a driver waits. `Program::collect` splits standard output and standard error into
 * lines, and every wait method calls it before checking. `Broadcast` owns a temporary root that
 * holds per-program homes, game folders and ini files. `add` keeps every Program it starts, so
 * `stopAll` can kill them newest first.
 */
#include "Harness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <iostream>

namespace orv::e2e {

// `done` is checked before the deadline, so a condition that already holds returns true even with
// a zero timeout. A `done` that always returns false turns this into a sleep that still delivers
// signals, as the demo and the relay retry use it.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // A fresh nested loop quit by a 5 ms timer processes queued events, such as readyRead,
        // between checks.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

Program::Program(QString name, QString executable, QStringList arguments, QProcessEnvironment environment, bool echo)
    : name_(std::move(name)), echo_(echo), executable_(std::move(executable)), arguments_(std::move(arguments))
{
    process_.setProcessEnvironment(environment);
    // Output is collected whenever it arrives, not only when a caller asks for lines.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { collect(); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { collect(); });
}

Program::~Program()
{
    // Kills the child, so no program outlives the Program that owns it.
    kill();
}

bool Program::start()
{
    process_.start(executable_, arguments_);
    // False when the process failed to start within 10 s.
    return process_.waitForStarted(10000);
}

void Program::runThrough(const QStringList& launcher)
{
    if (launcher.isEmpty())
        return;
    // For example, launcher {"ip","netns","exec","n1"} with executable "relay" and arguments
    // {"--headless"} becomes "ip" with {"netns","exec","n1","relay","--headless"}. Each further
    // call wraps the result again.
    arguments_ = launcher.mid(1) + QStringList{executable_} + arguments_;
    executable_ = launcher.first();
}

void Program::collect()
{
    // Appends the new bytes to the pending buffer and emits every complete line as Latin-1. A
    // trailing partial line stays pending until its newline arrives.
    auto split = [this](QByteArray& pending, QStringList& lines, const QByteArray& more, const char* stream) {
        pending += more;
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            // A Windows program (under Wine) ends its lines with CR LF.
            const qsizetype end = newline > 0 && pending[newline - 1] == '\r' ? newline - 1 : newline;
            const QString line = QString::fromLatin1(pending.left(end));
            // Removes the line together with its '\n'; the line itself already stops before any
            // '\r'.
            pending.remove(0, newline + 1);
            lines << line;
            // Echoed lines are tagged with the program's name, plus " err" when they come from
            // standard error.
            if (echo_)
                std::cout << "[" << name_.toStdString() << stream << "] " << line.toStdString() << std::endl;
        }
    };
    split(pendingOut_, out_, process_.readAllStandardOutput(), "");
    split(pendingErr_, err_, process_.readAllStandardError(), " err");
}

bool Program::waitForLine(const QString& text, int timeoutMs)
{
    return WaitUntil(
        [&] {
            // Collecting first means lines still sitting in the pipe count. Every line seen so far
            // is searched, including lines printed before the call.
            collect();
            for (const auto& line : out_)
                if (line.contains(text))
                    return true;
            return false;
        },
        timeoutMs);
}

quint16 Program::waitForPort(const QRegularExpression& line, int timeoutMs)
{
    // The first matching line wins. toUShort yields 0 for a capture above 65535, which then counts
    // as not reported. For example, "Listening on port 40123" gives 40123.
    auto reported = [&]() -> quint16 {
        for (const auto& l : out_)
            if (const auto match = line.match(l); match.hasMatch())
                return match.captured(1).toUShort();
        return 0;
    };
    WaitUntil(
        [&] {
            collect();
            // Stops as soon as the program ends, so a program that fails does not cost the full
            // timeout.
            return reported() != 0 || !running();
        },
        timeoutMs);
    collect(); // what a program that ended wrote last
    return reported();
}

bool Program::waitForExit(int timeoutMs)
{
    // Collects afterwards, so the final output is in lines() for the caller.
    const bool exited = WaitUntil([&] { return !running(); }, timeoutMs);
    collect();
    return exited;
}

QStringList Program::lines()
{
    collect();
    return out_;
}

QStringList Program::errorLines()
{
    collect();
    return err_;
}

void Program::signal(int signalNumber)
{
    // Sends a raw POSIX signal to the child's pid; it does nothing when the child is not running.
    if (running())
        ::kill(static_cast<pid_t>(process_.processId()), signalNumber);
}

void Program::kill()
{
    if (!running())
        return;
    signal(SIGCONT); // a stopped process cannot take SIGKILL's place in the queue
    process_.kill();
    // Waits up to 5 s for the killed process to finish.
    process_.waitForFinished(5000);
}

bool Listening(quint16 port)
{
    // The kernel tables write ports as four uppercase hex digits after a colon. Port 8080 becomes
    // ":1F90 ", and the trailing space anchors the match to the end of the local-address field.
    const QString needle = QStringLiteral(":%1 ").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    // Both the IPv4 and the IPv6 tables are read; a table that cannot be opened is skipped. A
    // listener on any local address matches, not only on 127.0.0.1.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // simplified() collapses runs of blanks, so fields[1] is the local address and
            // fields[3] is the state.
            const QList<QByteArray> fields = line.simplified().split(' ');
            // local address, remote address, state (0A: listening)
            if (fields.size() > 3 && QString::fromLatin1(fields[1] + ' ').endsWith(needle) && fields[3] == "0A")
                return true;
        }
    }
    return false;
}

namespace {

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // An open failure is silent and leaves no file.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    // A missing file reads as an empty array, which the demo's verdict treats as a failure.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}


void MakeGameFolder(const QString& path)
{
    // mkpath also creates the game folder itself and any missing parents.
    QDir().mkpath(path + "/recordings");
    QDir().mkpath(path + "/config");
}

} // namespace

Broadcast::Broadcast(ProgramPaths paths) : paths_(std::move(paths))
{
    // The camera's game folder exists before any program starts; the simulated game and the camera
    // both use it.
    MakeGameFolder(cameraGame());
}

Broadcast::~Broadcast()
{
    stopAll();
}

QString Broadcast::cameraGame() const
{
    return root_.filePath("camera-game");
}

QString Broadcast::viewerGame(int viewer) const
{
    return root_.filePath(QStringLiteral("viewer%1-game").arg(viewer));
}

QProcessEnvironment Broadcast::environment(const QString& home) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each name gets home-NAME under the root, with HOME and XDG_CONFIG_HOME pointed there. The
    // offscreen platform lets the Qt programs run without a display.
    const QString folder = root_.filePath("home-" + home);
    QDir().mkpath(folder + "/config");
    env.insert("HOME", folder);
    env.insert("XDG_CONFIG_HOME", folder + "/config");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

Program& Broadcast::add(std::unique_ptr<Program> program)
{
    // Ownership stays in programs_. The returned reference stays valid across vector growth,
    // because each Program lives on the heap. A failed start is not reported here; the Program
    // shows it as not running.
    programs_.push_back(std::move(program));
    Program& p = *programs_.back();
    // Applied after any per-program launcher, so the broadcast's launcher ends up outermost, for
    // example a namespace launcher around Wine around the relay.
    p.runThrough(launcher_);
    p.start();
    return p;
}

QString WinePath(const QString& path)
{
    // For example, "/tmp/a/../b/relay.ini" becomes "Z:\tmp\b\relay.ini". A relative path is first
    // made absolute against the current directory.
    return QStringLiteral("Z:") + QDir::cleanPath(QDir(path).absolutePath()).replace('/', '\\');
}

ProgramPaths WithRelayFromEnvironment(ProgramPaths paths)
{
    const QString other = qEnvironmentVariable("ORVANTA_RELAY_EXE");
    // Without ORVANTA_RELAY_EXE the paths come back unchanged.
    if (other.isEmpty())
        return paths;
    // The built relay becomes the edge binary, unless an edge was already set.
    if (paths.edge.isEmpty())
        paths.edge = paths.relay;
    paths.relay = other;
    paths.relayTakesWindowsPaths = other.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive);
    paths.relayLauncher = qEnvironmentVariable("ORVANTA_RELAY_LAUNCHER").split(' ', Qt::SkipEmptyParts);
    // The order is wine64 on PATH, then /usr/lib/wine/wine64, then plain "wine". It applies only
    // to an .exe relay with no launcher given.
    if (paths.relayLauncher.isEmpty() && paths.relayTakesWindowsPaths) {
        // Debian keeps the 64-bit loader out of PATH.
        QString wine = QStandardPaths::findExecutable(QStringLiteral("wine64"));
        if (wine.isEmpty() && QFile::exists(QStringLiteral("/usr/lib/wine/wine64")))
            wine = QStringLiteral("/usr/lib/wine/wine64");
        if (wine.isEmpty())
            wine = QStringLiteral("wine");
        paths.relayLauncher = QStringList{wine};
    }
    return paths;
}

Program& Broadcast::startRelayOn(const QString& name, quint16& port, const QStringList& iniLines,
                                 const QStringList& arguments, bool edge)
{
    const QString ini = root_.filePath(name + ".ini");
    // An edge start uses the relay binary when no edge binary is set. The Windows paths and the
    // launcher apply only when the relay binary is the one chosen.
    const bool isRelay = !edge || paths_.edge.isEmpty();
    const QString executable = isRelay ? paths_.relay : paths_.edge;
    const QString iniArgument = isRelay && paths_.relayTakesWindowsPaths ? WinePath(ini) : ini;
    // A restart asks for the port it had; an outgoing connection may hold that
    // port for a moment, so the relay is started again while it says so.
    QDeadlineTimer deadline(port != 0 ? 10000 : 0);
    for (;;) {
        // Each attempt rewrites the ini as Latin-1 with CR LF endings: LOCALPORT first, then the
        // caller's lines.
        QStringList lines{QStringLiteral("LOCALPORT=%1").arg(port)};
        // A Windows relay keeps its broadcasts in the Wine prefix's profile,
        // which every test shares: it gets a folder of its own, as the Linux
        // relay has under its HOME.
        if (isRelay && paths_.relayTakesWindowsPaths)
            lines << "ARCHIVEDIR=" + WinePath(root_.filePath("home-" + name + "/archive"));
        lines += iniLines;
        WriteFile(ini, lines.join("\r\n").toLatin1() + "\r\n");
        auto program = std::make_unique<Program>(name, executable,
                                                 QStringList{"--headless", "--config", iniArgument} + arguments,
                                                 environment(name), echo_);
        if (isRelay)
            program->runThrough(paths_.relayLauncher);
        // Each attempt adds a new Program; failed attempts stay in programs_, no longer running.
        Program& relay = add(std::move(program));
        // A relay under Wine takes a few seconds more to start, the first time many more.
        const int startMs = isRelay && !paths_.relayLauncher.isEmpty() ? 60000 : 10000;
        if (const quint16 reported = relay.waitForPort(kRelayPortLine, startMs)) {
            // `port` refers to port_ or to edgePorts_[edge], so a later restart asks for this same
            // port.
            port = reported;
            return relay;
        }
        // Only "Unable to listen" on standard error counts as a taken port. Any other failure
        // returns the stopped relay at once, with `port` unchanged.
        const bool taken = relay.errorLines().join('\n').contains(QStringLiteral("Unable to listen"));
        if (!taken || deadline.hasExpired())
            return relay;
        WaitUntil([] { return false; }, 200);
    }
}

namespace {

bool ServesHttp(const QStringList& ini)
{
    return std::any_of(ini.begin(), ini.end(), [](const QString& line) {
        // Any value except exactly "0" counts, AUTO included.
        return line.startsWith(QStringLiteral("HTTPPORT=")) && line != QStringLiteral("HTTPPORT=0");
    });
}

} // namespace

Program& Broadcast::startRelay(const QStringList& extraIni)
{
    // The defaults come first, including an empty DIRECTORY=, and the caller's lines follow them
    // in the ini.
    Program& relay = startRelayOn("relay", port_, QStringList{"MAXUSERS=1000", "PASSWORD=E2E", "DIRECTORY="} + extraIni,
                                  {});
    if (ServesHttp(extraIni))
        httpPort_ = relay.waitForPort(kFragmentsPortLine, 10000);
    return relay;
}

quint16 Broadcast::edgePort(int edge) const
{
    const auto it = edgePorts_.find(edge);
    // find, unlike operator[], adds no entry for an unknown edge.
    return it == edgePorts_.end() ? 0 : it->second;
}

quint16 Broadcast::edgeHttpPort(int edge) const
{
    const auto it = edgeHttpPorts_.find(edge);
    return it == edgeHttpPorts_.end() ? 0 : it->second;
}

Program& Broadcast::startEdge(int edge, const QString& upstream, const QStringList& extraIni)
{
    // operator[] inserts 0 for a new edge, so its first start takes any port, and a restart of the
    // same edge asks for its old one.
    Program& relay = startRelayOn(QStringLiteral("edge%1").arg(edge), edgePorts_[edge],
                                  QStringList{"MAXUSERS=1000", "PASSWORD=E2E"} + extraIni, {"--upstream", upstream},
                                  true);
    if (ServesHttp(extraIni))
        edgeHttpPorts_[edge] = relay.waitForPort(kFragmentsPortLine, 10000);
    return relay;
}

Program& Broadcast::startViewerOf(int viewer, const QString& address, const QStringList& extraArguments)
{
    MakeGameFolder(viewerGame(viewer));
    const QStringList arguments = QStringList{"--headless", "--game-dir", viewerGame(viewer), "--no-game"} +
                                  extraArguments + QStringList{address};
    return add(std::make_unique<Program>(QStringLiteral("viewer%1").arg(viewer), paths_.viewer, arguments,
                                         environment(QStringLiteral("viewer%1").arg(viewer)), echo_));
}

Program& Broadcast::startProgram(const QString& name, const QString& executable, const QStringList& arguments)
{
    return add(std::make_unique<Program>(name, executable, arguments, environment(name), echo_));
}

quint16 UnusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The probe closes when it goes out of scope, which frees the port. The result is 0 when
    // listening failed.
    return probe.serverPort();
}

quint16 StartOnUnusedPort(const std::function<Program&(quint16 port)>& start, int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const quint16 port = UnusedLoopbackPort();
        Program& program = start(port);
        // The wait ends when something listens on the port or the program ends.
        WaitUntil([&] { return Listening(port) || !program.running(); }, 10000);
        // Both are checked again, because the wait may have ended either way or timed out.
        // Listening also accepts another process holding the port.
        if (program.running() && Listening(port))
            return port;
        program.kill();
    }
    return 0;
}

Program& Broadcast::startCamera(const QString& password, const QStringList& extraArguments)
{
    const QString ini = root_.filePath("OrvantaC.ini");
    // REMOTEPORT comes from port_, so the relay should have reported its port first; otherwise the
    // ini says 0.
    const QStringList lines{"REMOTEHOST=" + cameraHost_, QStringLiteral("REMOTEPORT=%1").arg(port_), "CAMERA=E2E",
                            "PASSWORD=" + (password.isEmpty() ? QStringLiteral("E2E") : password)};
    WriteFile(ini, lines.join("\r\n").toLatin1() + "\r\n");
    return add(std::make_unique<Program>("camera", paths_.camera,
                                         QStringList{"--headless", "--config", ini, "--game-dir", cameraGame()} +
                                             extraArguments,
                                         environment("camera"), echo_));
}

Program& Broadcast::startGame(const MatchOptions& match)
{
    const QStringList arguments{"--game-dir",      cameraGame(),
                                "--seed",          QString::number(match.seed),
                                "--match-seconds", QString::number(match.seconds),
                                "--tick-ms",       QString::number(match.tickMs),
                                "--recordings",    QString::number(match.recordings),
                                "--pause-ms",      QString::number(match.pauseMs),
                                "--eol-runs",      QString::number(match.eolRuns),
                                "--noisy-every",   QString::number(match.noisyEvery),
                                "--noise-bytes",   QString::number(match.noiseBytes)};
    return add(std::make_unique<Program>("game", paths_.game, arguments, environment("game"), echo_));
}

Program& Broadcast::startViewer(int viewer, const QStringList& extraArguments)
{
    return startViewerAt(viewer, address(), extraArguments);
}

Program& Broadcast::startViewerAt(int viewer, const QString& address, const QStringList& extraArguments)
{
    MakeGameFolder(viewerGame(viewer));
    // The address comes last, after the caller's arguments.
    const QStringList arguments = QStringList{"--headless", "--game-dir", viewerGame(viewer), "--no-game"} +
                                  extraArguments + QStringList{address};
    return add(std::make_unique<Program>(QStringLiteral("viewer%1").arg(viewer), paths_.viewer, arguments,
                                         environment(QStringLiteral("viewer%1").arg(viewer)), echo_));
}

void Broadcast::setViewerLatency(int viewer, int seconds)
{
    const QString home = QStringLiteral("viewer%1").arg(viewer);
    // This is the same home that environment("viewerN") gives the viewer as XDG_CONFIG_HOME.
    const QString folder = root_.filePath("home-" + home) + "/config/Halvorn";
    QDir().mkpath(folder);
    WriteFile(folder + "/Orvanta.conf", QStringLiteral("[FMain]\ngLatency=%1\n").arg(seconds).toLatin1());
}

QByteArray Broadcast::recording(const QString& name) const
{
    return ReadFile(cameraGame() + "/recordings/" + name);
}

QByteArray Broadcast::playback(int viewer) const
{
    // Each viewer writes its playback under one fixed name in its own game folder.
    return ReadFile(viewerGame(viewer) + "/recordings/Orvanta.rec");
}

QByteArray Broadcast::viewerMarker(int viewer) const
{
    return ReadFile(viewerGame(viewer) + "/config/OrvantaMarker.cs");
}

QByteArray Broadcast::cameraMarker() const
{
    return ReadFile(cameraGame() + "/config/OrvantaMarkerC.cs");
}

// kill skips programs that already ended, so calling this again, as the destructor does, leaves
// them as they are.
void Broadcast::stopAll()
{
    // Newest first, so that the relay outlives what talks to it.
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it)
        (*it)->kill();
}

} // namespace orv::e2e
