// The real programs for the directory's tests: orvanta-directory and OrvantaS,
// each started on loopback port 0 (the port read from what it prints), in
// temporary folders and stopped by its own pid; and a small HTTP client that
// can speak from any loopback source address.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include "Harness.h"
#include "WaitFor.h"

namespace orv::test {

using e2e::Listening;
using e2e::UnusedLoopbackPort;

struct HttpResult {
    int status = 0; // 0: no answer
    QByteArray head;
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// One GET over a fresh connection from `source` (any 127.x.y.z works on Linux).
inline HttpResult HttpGet(quint16 port, const QByteArray& target, const QString& source = QStringLiteral("127.0.0.1"),
                          int timeoutMs = 5000, const QByteArray& extraHeaders = {})
{
    QTcpSocket socket;
    socket.bind(QHostAddress(source), 0);
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray in;
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\n" + extraHeaders + "Connection: close\r\n\r\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { in += socket.readAll(); });
    HttpResult result;
    auto complete = [&] {
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        result.head = in.left(end);
        result.body = in.mid(end + 4);
        const QByteArray length = result.header("Content-Length");
        return !length.isEmpty() && result.body.size() >= length.toLongLong();
    };
    WaitFor([&] { return complete() || socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    if (!complete() && result.head.isEmpty())
        return {};
    const QList<QByteArray> statusLine = result.head.left(result.head.indexOf('\r')).split(' ');
    result.status = statusLine.size() > 1 ? statusLine[1].toInt() : 0;
    return result;
}

// orvanta-directory, standalone on a loopback port of the system's choosing, its SQLite file in a temporary folder.
class DirectoryProcess {
public:
    explicit DirectoryProcess(QStringList extra = {}, QString database = {})
    {
        database_ = database.isEmpty() ? dir_.filePath("state/orvanta/directory.sqlite") : database;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", dir_.filePath("state"));
        env.remove("GATEWAY_INTERFACE");
        QStringList arguments{"--listen", "127.0.0.1:0", "--database", database_};
        program_ = std::make_unique<e2e::Program>("directory", ORVANTA_DIRECTORY_BIN, arguments + extra, env, false);
    }

    bool start()
    {
        port_ = program_->start() ? program_->waitForPort(e2e::kDirectoryPortLine, 10000) : 0;
        return port_ != 0;
    }

    quint16 port() const { return port_; }
    QString cgiUrl() const { return QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(port_); }
    const QString& database() const { return database_; }
    e2e::Program& program() { return *program_; }

    // Read from an address of the test's own, so that polling the list never
    // spends the request budget of a relay on 127.0.0.1.
    QByteArray view() { return HttpGet(port_, "/cgi-bin/server.cgi?todo=view", QStringLiteral("127.0.0.9")).body; }

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QString database_;
    std::unique_ptr<e2e::Program> program_;
};

// OrvantaS, headless, registering at `directoryUrl` as 127.0.0.1:PORT. The
// first start takes a port the system chooses; a start after that asks for
// the same port again.
class RelayProcess {
public:
    RelayProcess(const QString& directoryUrl, const QByteArray& server = "TEST RELAY", QByteArray extraIni = {})
        : config_(dir_.filePath("config")), directoryUrl_(directoryUrl.toUtf8()), server_(server),
          extraIni_(std::move(extraIni))
    {
        makeProgram();
    }

    // Started and listening; the port is known from then on.
    bool start()
    {
        QDeadlineTimer deadline(port_ != 0 ? 10000 : 0);
        for (;;) {
            // LOCALHOST without a port: the relay adds the one it bound.
            QFile ini(dir_.filePath("OrvantaS.ini"));
            ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
            ini.write("LOCALPORT=" + QByteArray::number(port_) + "\nLOCALHOST=" +
                      (port_ != 0 ? address().toLatin1() : QByteArray("127.0.0.1")) + "\nSERVER=" + server_ +
                      "\nDIRECTORY=" + directoryUrl_ + "\n" + extraIni_);
            ini.close();
            if (!program_->start())
                return false;
            if (const quint16 reported = program_->waitForPort(e2e::kRelayPortLine, 10000)) {
                port_ = reported;
                return true;
            }
            // A restart's port held for a moment by another process: ask again.
            if (deadline.hasExpired() || !program_->errorLines().join('\n').contains("Unable to listen"))
                return false;
            makeProgram();
            WaitFor([] { return false; }, 200);
        }
    }
    // The same relay again, with the same settings.
    void makeProgram()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir_.path());
        env.insert("XDG_CONFIG_HOME", config_);
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        program_ = std::make_unique<e2e::Program>("relay", ORVANTA_RELAY_BIN,
                                                  QStringList{"--headless", "--config", dir_.filePath("OrvantaS.ini")},
                                                  env, false);
    }

    quint16 port() const { return port_; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    e2e::Program& program() { return *program_; }
    QString gID() const
    {
        QSettings settings(config_ + "/Halvorn/OrvantaS.conf", QSettings::IniFormat);
        return settings.value("FMain/gID").toString();
    }

private:
    QTemporaryDir dir_;
    QString config_;
    QByteArray directoryUrl_;
    QByteArray server_;
    QByteArray extraIni_;
    quint16 port_ = 0;
    std::unique_ptr<e2e::Program> program_;
};

// The directory's list, line by line, split into fields.
inline QList<QList<QByteArray>> ViewRows(const QByteArray& view)
{
    QList<QList<QByteArray>> rows;
    for (const QByteArray& line : view.split('\n')) {
        if (!line.isEmpty())
            rows.append(line.split('~'));
    }
    return rows;
}

// The row of the relay at `address`; empty when not listed.
inline QList<QByteArray> RowOf(const QByteArray& view, const QString& address)
{
    for (const auto& row : ViewRows(view)) {
        if (row.size() > 3 && row[3] == address.toLatin1())
            return row;
    }
    return {};
}

} // namespace orv::test
