// The real programs for the directory's tests: orvanta-directory, OrvantaS,
// lighttpd, each started on free loopback ports in temporary folders and
// stopped by its own pid; and a small HTTP client that can speak from any
// loopback source address.
#pragma once

#include <QByteArray>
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

inline quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

using e2e::Listening;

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

// orvanta-directory, standalone on a free loopback port, its SQLite file in a temporary folder.
class DirectoryProcess {
public:
    explicit DirectoryProcess(QStringList extra = {}, QString database = {})
    {
        port_ = FreePort();
        database_ = database.isEmpty() ? dir_.filePath("state/orvanta/directory.sqlite") : database;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", dir_.filePath("state"));
        env.remove("GATEWAY_INTERFACE");
        QStringList arguments{"--listen", QStringLiteral("127.0.0.1:%1").arg(port_), "--database", database_};
        program_ = std::make_unique<e2e::Program>("directory", ORVANTA_DIRECTORY_BIN, arguments + extra, env, false);
    }

    bool start() { return program_->start() && program_->waitForLine("listening on", 10000); }

    quint16 port() const { return port_; }
    QString cgiUrl() const { return QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(port_); }
    const QString& database() const { return database_; }
    e2e::Program& program() { return *program_; }

    QByteArray view() { return HttpGet(port_, "/cgi-bin/server.cgi?todo=view").body; }

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QString database_;
    std::unique_ptr<e2e::Program> program_;
};

// OrvantaS, headless, registering at `directoryUrl` as 127.0.0.1:PORT.
class RelayProcess {
public:
    RelayProcess(const QString& directoryUrl, const QByteArray& server = "TEST RELAY", QByteArray extraIni = {})
        : config_(dir_.filePath("config"))
    {
        port_ = FreePort();
        QFile ini(dir_.filePath("OrvantaS.ini"));
        ini.open(QIODevice::WriteOnly);
        ini.write("LOCALPORT=" + QByteArray::number(port_) + "\nLOCALHOST=" + address().toLatin1() +
                  "\nSERVER=" + server + "\nDIRECTORY=" + directoryUrl.toUtf8() + "\n" + extraIni);
        ini.close();
        makeProgram();
    }

    bool start() { return program_->start() && WaitFor([&] { return Listening(port_); }, 10000); }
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
