// The built OrvantaS started as a process, headless, with its settings in a temporary folder.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <csignal>

#include "TestPeer.h"

using namespace orv;
using namespace orv::proto;
using orv::test::TestPeer;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

// Console lines on standard output: "[stamp] text".
const QRegularExpression kListening(R"(^\[[^\]]+\] Listening on port (\d+)$)", QRegularExpression::MultilineOption);
const QRegularExpression kServingHttp(R"(^\[[^\]]+\] Serving the broadcast as HTTP fragments on port (\d+)$)",
                                      QRegularExpression::MultilineOption);

bool Connects(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(5000);
}

class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }
    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QString WriteIni(const QByteArray& text)
    {
        const QString path = home_.filePath("relay.ini");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        return path;
    }

    QString ConfigFile() const { return home_.filePath("config/Halvorn/OrvantaS.conf"); }

    // Without a desktop unless `desktop` names one ("QT_QPA_PLATFORM=offscreen").
    void Start(const QStringList& arguments, const QString& program = ORVANTA_SERVER_BIN,
               const QString& desktop = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        env.insert("XDG_CONFIG_HOME", home_.filePath("config"));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        if (!desktop.isEmpty())
            env.insert(desktop.section('=', 0, 0), desktop.section('=', 1));
        process_.setProcessEnvironment(env);
        process_.start(program, arguments);
        ASSERT_TRUE(process_.waitForStarted(10000));
    }

    // Waits for the process to end by itself; its exit status.
    int Finish()
    {
        EXPECT_TRUE(WaitFor([&] { return process_.state() == QProcess::NotRunning; }, 15000));
        out_ += process_.readAllStandardOutput();
        err_ += process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    // The port a console line names, once it is there; 0 when it does not come.
    quint16 ReportedPort(const QRegularExpression& line)
    {
        if (!WaitForOutput(line))
            return 0;
        return line.match(QString::fromUtf8(out_)).captured(1).toUShort();
    }

    bool WaitForOutput(const QRegularExpression& line)
    {
        return WaitFor(
            [&] {
                out_ += process_.readAllStandardOutput();
                return line.match(QString::fromUtf8(out_)).hasMatch();
            },
            10000);
    }

    bool WaitForError(const QString& text)
    {
        return WaitFor(
            [&] {
                err_ += process_.readAllStandardError();
                return QString::fromUtf8(err_).contains(text);
            },
            10000);
    }

    QTemporaryDir home_;
    QProcess process_;
    QByteArray out_;
    QByteArray err_;
};

} // namespace

TEST_F(ServerProcess, GreetsLogsAndEndsInOrderOnSigterm)
{
    QSettings settings(ConfigFile(), QSettings::IniFormat);
    settings.setValue("FMain/gID", "{0AB1C2D3-0000-4000-8000-00000000CAFE}");
    settings.sync();

    // Any free ports: the first lines name them.
    Start({"--headless", "--config", WriteIni("// the ports\nLOCALPORT=0\nHTTPPORT=AUTO\nDIRECTORY=\n")});
    const QRegularExpression first(R"(^\[[^\]]+\] Listening on port (\d+)\n\[[^\]]+\] Serving the broadcast as HTTP )"
                                   R"(fragments on port (\d+)$)",
                                   QRegularExpression::MultilineOption);
    ASSERT_TRUE(WaitForOutput(first)) << out_.toStdString();
    const auto ports = first.match(QString::fromUtf8(out_));
    const quint16 port = ports.captured(1).toUShort();
    ASSERT_NE(port, 0);
    ASSERT_NE(ports.captured(2).toUShort(), 0);
    ASSERT_NE(ports.captured(2).toUShort(), port);

    TestPeer viewer;
    ASSERT_TRUE(viewer.Open(port));
    ASSERT_TRUE(viewer.WaitForMessages(1));
    EXPECT_EQ(orv::test::Hex(viewer.received.substr(0, 59)),
              "0400000064000000040000000a000000040000006e000000040000000b000000040000006e000000040000000100000004"
              "000000016e0000454f4c");
    viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").wire());
    ASSERT_TRUE(viewer.WaitForStatus("Waiting for broadcast to begin ..."));
    EXPECT_EQ(orv::test::Describe(viewer.messages[1]), "301 1/500");
    EXPECT_TRUE(WaitForOutput(
        QRegularExpression(R"(^\[[^\]]+\] \[User\] Viewer added 127\.0\.0\.1$)", QRegularExpression::MultilineOption)));

    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(err_.isEmpty()) << err_.toStdString();
    QSettings after(ConfigFile(), QSettings::IniFormat);
    EXPECT_EQ(after.value("FMain/gID").toString(), "{0AB1C2D3-0000-4000-8000-00000000CAFE}");
}

TEST_F(ServerProcess, SaysWhichSettingIsOutOfRange)
{
    struct Case {
        QByteArray ini;
        QString key;
    };
    const Case cases[] = {
        {"LOCALPORT=-1", "LOCALPORT"},
        {"LOCALPORT=65536", "LOCALPORT"},
        {"LOCALPORT=0\nHTTPPORT=80a", "HTTPPORT"},
        {"LOCALPORT=0\nHTTPPORT=65536", "HTTPPORT"},
        {"LOCALPORT=0\nHTTPPORT=AUTO\nHTTPHOST=cache.example", "HTTPHOST"},
        {"LOCALPORT=0\nHTTPHOST=", "HTTPHOST"},
        {"LOCALPORT=0\nMETRICSPORT=x", "METRICSPORT"},
        {"LOCALPORT=0\nMETRICSPORT=70000", "METRICSPORT"},
        {"LOCALPORT=0\nMETRICSPORT=AUTO\nMETRICSHOST=127.0.0.1:9100", "METRICSHOST"},
        {"MAXUSERS=0", "MAXUSERS"},
        {"MAXUSERS=-5", "MAXUSERS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini.toStdString());
        err_.clear();
        Start({"--headless", "--config", WriteIni(c.ini)});
        EXPECT_EQ(Finish(), 2);
        EXPECT_TRUE(QString::fromUtf8(err_).contains(c.key)) << err_.toStdString();
    }
}

// Port 0 for both ports: the first console line names the TCP port bound, the
// next the HTTP port, and each is where the relay answers.
TEST_F(ServerProcess, OnPortsTheSystemChoosesItSaysWhichItBound)
{
    Start({"--headless", "--config", WriteIni("LOCALPORT=0\nHTTPPORT=auto\nDIRECTORY=\n")});
    const quint16 http = ReportedPort(kServingHttp);
    ASSERT_NE(http, 0) << out_.toStdString() << err_.toStdString();
    const quint16 tcp = ReportedPort(kListening);
    EXPECT_TRUE(out_.startsWith(kListening.match(QString::fromUtf8(out_)).captured(0).toUtf8())) << out_.toStdString();
    EXPECT_NE(tcp, http);

    TestPeer viewer;
    ASSERT_TRUE(viewer.Open(tcp));
    ASSERT_TRUE(viewer.WaitForMessages(1)); // the relay's greeting
    EXPECT_TRUE(Connects(http));
}

TEST_F(ServerProcess, APortInUseEndsItWithAnErrorNamingThePort)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const QByteArray port = QByteArray::number(holder.serverPort());
    Start({"--headless", "--config", WriteIni("LOCALPORT=" + port)});
    EXPECT_EQ(Finish(), 1);
    EXPECT_TRUE(err_.contains("port " + port)) << err_.toStdString();
}

// An address this host does not have is one clear line naming the port and
// the address, as a port in use is; the relay does not run half set up.
TEST_F(ServerProcess, AnAddressItCannotBindEndsItWithOneLineNamingIt)
{
    const struct {
        QByteArray ini;
        QString says;
    } cases[] = {
        {"LOCALPORT=0\nDIRECTORY=\nHTTPPORT=AUTO\nHTTPHOST=192.0.2.1\n",
         "Unable to listen on HTTP port 0 at 192.0.2.1: "},
        {"LOCALPORT=0\nDIRECTORY=\nMETRICSPORT=AUTO\nMETRICSHOST=192.0.2.1\n",
         "Unable to listen on METRICSPORT 0 at 192.0.2.1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini.toStdString());
        err_.clear();
        Start({"--headless", "--config", WriteIni(c.ini)});
        EXPECT_EQ(Finish(), 1);
        const QStringList lines = QString::fromUtf8(err_).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << err_.toStdString();
        EXPECT_TRUE(lines[0].contains(c.says)) << err_.toStdString();
        EXPECT_TRUE(lines[0].contains("assign requested address")) << err_.toStdString();
    }
}

TEST_F(ServerProcess, AMissingIniIsReportedAndTheDefaultsUsed)
{
    Start({"--headless", "--config", home_.filePath("nowhere/OrvantaS.ini")});
    EXPECT_TRUE(WaitForError("Unable to access the OrvantaS.ini"));
    // With the defaults it listens on 36125, unless something else already does.
    WaitFor([&] { return process_.state() == QProcess::NotRunning; }, 1000);
    if (process_.state() == QProcess::NotRunning) {
        EXPECT_TRUE(WaitForError("port 36125"));
    }
}

TEST_F(ServerProcess, AnswersVersionAndHelp)
{
    Start({"--version"});
    EXPECT_EQ(Finish(), 0);
    EXPECT_EQ(out_, "OrvantaS 0.4.0.110\n");
    out_.clear();
    Start({"--help"});
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(out_.contains("--headless"));
    EXPECT_TRUE(out_.contains("--config"));
}

// The headless relay is the Asio loop alone: no Qt library is loaded, not
// even through another library.
TEST_F(ServerProcess, LinksNoQt)
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(ORVANTA_SERVER_BIN)});
    if (!ldd.waitForStarted(5000))
        GTEST_SKIP() << "ldd is not there";
    ASSERT_TRUE(ldd.waitForFinished(10000));
    const QString libraries = QString::fromUtf8(ldd.readAllStandardOutput());
    ASSERT_EQ(ldd.exitCode(), 0);
    ASSERT_TRUE(libraries.contains(QStringLiteral("libc.so"))) << libraries.toStdString(); // it read the program
    EXPECT_FALSE(libraries.contains(QStringLiteral("libQt"), Qt::CaseInsensitive)) << libraries.toStdString();
}

// A directory on loopback that notes each request's target; it answers 200,
// or never.
class Directory : public QObject {
public:
    explicit Directory(bool answers)
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this, answers] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s, answers] {
                    targets.append(QString::fromLatin1(s->readAll().split(' ').value(1)));
                    if (answers)
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n");
                });
            }
        });
    }
    QByteArray url() const
    {
        return "http://127.0.0.1:" + QByteArray::number(server_.serverPort()) + "/cgi-bin/server.cgi";
    }
    bool saw(const QString& part) const
    {
        return std::any_of(targets.begin(), targets.end(), [&](const QString& t) { return t.contains(part); });
    }

    QStringList targets;

private:
    QTcpServer server_;
};

// SIGTERM and SIGINT end the relay in order: the directory hears the delete,
// and the program ends with status 0, whether the directory answers it or not.
TEST_F(ServerProcess, ASignalSendsTheDirectoryItsDeleteAndEndsWithZero)
{
    const struct {
        int signal;
        bool answers;
    } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.answers ? " answered" : " never answered"));
        out_.clear();
        err_.clear();
        Directory directory(c.answers);
        Start({"--headless", "--config",
               WriteIni("LOCALPORT=0\nLOCALHOST=127.0.0.1:9\nARCHIVEDIR=\nDIRECTORY=" + directory.url() + "\n")});
        ASSERT_NE(ReportedPort(kListening), 0) << err_.toStdString();
        ASSERT_TRUE(WaitFor([&] { return directory.saw("todo=add"); })) << directory.targets.join('\n').toStdString();
        ::kill(static_cast<pid_t>(process_.processId()), c.signal);
        EXPECT_EQ(Finish(), 0);
        EXPECT_TRUE(directory.saw("todo=delete;ip=127.0.0.1:9")) << directory.targets.join('\n').toStdString();
        EXPECT_TRUE(err_.isEmpty()) << err_.toStdString();
        // The id it made for the directory is kept where QSettings finds it.
        QSettings kept(ConfigFile(), QSettings::IniFormat);
        EXPECT_EQ(kept.value("FMain/gID").toString().size(), 38);
    }
}

#ifdef ORVANTA_TRAY_BIN
// On a desktop, without --headless, OrvantaS hands over to its tray front
// beside it; a relay without the front beside it runs headless.
TEST_F(ServerProcess, OnADesktopTheTrayFrontRunsWhereItIsInstalled)
{
    // A copy of the relay alone in a folder of its own.
    const QString alone = home_.filePath("alone/OrvantaS");
    ASSERT_TRUE(QDir().mkpath(home_.filePath("alone")));
    ASSERT_TRUE(QFile::copy(ORVANTA_SERVER_BIN, alone));
    const struct {
        QString program;
        QString runs; // the executable the process is once it listens
    } cases[] = {
        {ORVANTA_SERVER_BIN, QFileInfo(ORVANTA_TRAY_BIN).canonicalFilePath()},
        {alone, QFileInfo(alone).canonicalFilePath()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        out_.clear();
        // Offscreen: a desktop without a tray, so the front writes its lines to standard output.
        Start({"--config", WriteIni("LOCALPORT=0\nDIRECTORY=\nARCHIVEDIR=\n")}, c.program,
              QStringLiteral("QT_QPA_PLATFORM=offscreen"));
        ASSERT_NE(ReportedPort(kListening), 0) << err_.toStdString();
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(process_.processId())).canonicalFilePath(), c.runs);
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        EXPECT_EQ(Finish(), 0);
    }
}
#endif
