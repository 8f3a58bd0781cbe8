// The directory as a process over real sockets: relays are listed only once
// they greeted it, dead ones go, and one address cannot drown the others.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <memory>
#include <vector>

#include "DirectoryProcesses.h"
#include "DirectoryText.h"
#include "PostgresServer.h"
#include "SqlStore.h"

using namespace orv::test;

namespace {

// Short intervals, so that what takes minutes in service takes seconds here.
const QStringList kQuick{"--requests-per-second", "0", "--probe-tick-ms", "100", "--probe-idle-ms", "1000", "--probe-retry-ms", "300",
                         "--probe-timeout-ms", "1000", "--unverified-ms", "3000"};

QByteArray AddQuery(const QByteArray& id, const QString& address)
{
    return "/cgi-bin/server.cgi?todo=add;id=" + id + ";server_name=X;camera_name=;ip=" + address.toLatin1() +
           ";users=0/10;status=Offline";
}

bool Stored(const QString& database, const QString& id)
{
    orv::directory::SqlStore store(database);
    if (!store.open())
        return true;
    const auto found = store.find(id);
    return !found || found->has_value();
}

TEST(Verification, ALiveRelayIsListedWithinSixSeconds)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100"}); // service probe times otherwise
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000))
        << directory.view().constData();
    const QList<QByteArray> row = RowOf(directory.view(), relay.address());
    ASSERT_EQ(row.size(), 7);
    EXPECT_EQ(row[0], orv::directory::PublicId(relay.gID()).toLatin1());
    EXPECT_EQ(row[1], "TEST RELAY");
    EXPECT_EQ(row[6], "");
    const QByteArray json = HttpGet(directory.port(), "/servers.json").body;
    EXPECT_TRUE(json.contains("\"address\":\"" + relay.address().toLatin1() + "\"")) << json.constData();
    EXPECT_TRUE(json.contains("\"verifiedAgo\":"));
}

TEST(Verification, AClosedPortOrAGarbageListenerIsNeverListed)
{
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());

    QTcpServer garbage;
    ASSERT_TRUE(garbage.listen(QHostAddress::LocalHost, 0));
    int calls = 0;
    QObject::connect(&garbage, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = garbage.nextPendingConnection()) {
            ++calls;
            s->write(QByteArray(70000, 'G') + "EOL" + "\x05\0\0\0hello" + "EOL");
        }
    });
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(UnusedLoopbackPort());
    const QString noise = QStringLiteral("127.0.0.1:%1").arg(garbage.serverPort());
    ASSERT_EQ(HttpGet(directory.port(), AddQuery("{CLOSED}", closed)).status, 200);
    ASSERT_EQ(HttpGet(directory.port(), AddQuery("{GARBAGE}", noise)).status, 200);

    // Never listed while it waits, and gone once its time is up.
    ASSERT_TRUE(WaitFor(
        [&] {
            EXPECT_EQ(directory.view(), QByteArray());
            return !Stored(directory.database(), "{CLOSED}") && !Stored(directory.database(), "{GARBAGE}");
        },
        8000));
    EXPECT_GE(calls, 1);
}

// A tarpit accepts and never greets: each entry pointing at one holds a
// probe's slot for the whole timeout. Two hundred of them, from twenty
// addresses, must not keep a real relay waiting (service probe times).
TEST(Verification, ATarpitsEntriesDoNotKeepARealRelayWaiting)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100"});
    ASSERT_TRUE(directory.start());
    std::vector<std::unique_ptr<QTcpServer>> tarpits;
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 200; ++i) {
        auto tarpit = std::make_unique<QTcpServer>();
        ASSERT_TRUE(tarpit->listen(QHostAddress::LocalHost, 0));
        QTcpServer* server = tarpit.get();
        QObject::connect(server, &QTcpServer::newConnection, [server, &held] {
            while (QTcpSocket* s = server->nextPendingConnection())
                held.emplace_back(s);
        });
        const QString address = QStringLiteral("127.0.0.1:%1").arg(tarpit->serverPort());
        ASSERT_EQ(HttpGet(directory.port(), AddQuery("{T" + QByteArray::number(i) + "}", address),
                          QStringLiteral("127.0.3.%1").arg(1 + i % 20))
                      .status,
                  200);
        tarpits.push_back(std::move(tarpit));
    }
    ASSERT_TRUE(WaitFor([&] { return held.size() >= 32; }, 5000)); // every slot is in the tarpit

    RelayProcess relay(directory.cgiUrl());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(relay.start());
    EXPECT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 10000))
        << clock.elapsed() << " ms; calls into the tarpit: " << held.size();
}

// The database goes away and comes back: 503 meanwhile, at once; then the
// same process serves and calls the relays again.
TEST(Verification, APostgresRestartIsRiddenOut)
{
    PostgresServer database;
    if (!database.start())
        GTEST_SKIP() << "PostgreSQL's initdb/pg_ctl are not installed (or not root)";
    DirectoryProcess directory(kQuick, database.url());
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));

    ASSERT_TRUE(database.stop());
    ASSERT_TRUE(WaitFor([&] { return HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view").status == 503; },
                        5000));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view", "127.0.0.2").status, 503);
    EXPECT_LT(clock.elapsed(), 2500); // no wait for the database per request
    RunFor(2000);

    ASSERT_TRUE(database.start());
    clock.restart();
    EXPECT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 40000))
        << directory.program().errorLines().join(" | ").toStdString();
    // Probing again: the relay's last answer moves on.
    orv::directory::SqlStore store(database.url());
    ASSERT_TRUE(store.open());
    const auto first = store.find(relay.gID());
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto now = store.find(relay.gID());
            return now && *now && (*now)->verified > (*first)->verified;
        },
        5000));
    EXPECT_TRUE(directory.program().running());
}

// The database hangs: its processes stopped, its connections open and
// silent. A call gives up within seconds (503), /metrics answers all along
// from the front's own thread, and once the database goes on the same
// process serves and calls the relays again.
TEST(Verification, AFrozenPostgresCostsSecondsNotMinutes)
{
    PostgresServer database;
    if (!database.start())
        GTEST_SKIP() << "PostgreSQL's initdb/pg_ctl are not installed (or not root)";
    DirectoryProcess directory(kQuick, database.url());
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));

    ASSERT_TRUE(database.freeze());
    // A call to the store left waiting; meanwhile the scrape is answered at once.
    QTcpSocket pending;
    pending.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0);
    pending.connectToHost(QHostAddress::LocalHost, directory.port());
    ASSERT_TRUE(pending.waitForConnected(2000));
    pending.write("GET " + AddQuery("{PENDING}", "127.0.0.1:5999") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    RunFor(300);
    const HttpResult scrape = HttpGet(directory.port(), "/metrics", QStringLiteral("127.0.0.20"), 1000);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_TRUE(scrape.body.contains("orvanta_directory_store_errors_total"));
    EXPECT_TRUE(WaitFor([&] { return pending.bytesAvailable() > 0; }, 10000));
    const QByteArray answer = pending.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 503")) << answer.constData();

    // Each request gets its 503 within seconds: no call waits on the database for long.
    const int kBoundMs = orv::directory::SqlStore::kPostgresCallMs + 2000 + 2000; // a call, a connect, and some
    for (int i = 0; i < 4; ++i) {
        QElapsedTimer clock;
        clock.start();
        const HttpResult r = HttpGet(directory.port(), "/servers.json", QStringLiteral("127.0.0.%1").arg(4 + i), 20000);
        EXPECT_EQ(r.status, 503) << i;
        EXPECT_LT(clock.elapsed(), kBoundMs) << i;
        RunFor(500);
    }
    const HttpResult errors = HttpGet(directory.port(), "/metrics", QStringLiteral("127.0.0.20"), 1000);
    EXPECT_EQ(errors.status, 200);
    EXPECT_TRUE(QRegularExpression("\norvanta_directory_store_errors_total [1-9]").match(errors.body).hasMatch())
        << errors.body.constData();
    // And said, in one line for the lot.
    EXPECT_TRUE(WaitFor([&] { return !directory.program().errorLines().filter("database call").isEmpty(); }, 6000));

    database.resume();
    EXPECT_TRUE(WaitFor([&] { return HttpGet(directory.port(), "/servers.json", "127.0.0.10").status == 200; }, 40000))
        << directory.program().errorLines().join(" | ").toStdString();
    orv::directory::SqlStore store(database.url());
    ASSERT_TRUE(store.open());
    const auto first = store.find(relay.gID());
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto now = store.find(relay.gID());
            return now && *now && (*now)->verified > (*first)->verified;
        },
        5000));
    EXPECT_TRUE(directory.program().running());
}

TEST(Verification, AKilledRelayDisappearsAfterItsFailedProbes)
{
    DirectoryProcess directory(kQuick);
    ASSERT_TRUE(directory.start());
    RelayProcess relay(directory.cgiUrl());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));
    // Listed relays stay listed while they answer.
    RunFor(2500);
    EXPECT_FALSE(RowOf(directory.view(), relay.address()).isEmpty());

    relay.program().signal(SIGKILL); // no delete request
    ASSERT_TRUE(relay.program().waitForExit(5000));
    EXPECT_TRUE(WaitFor([&] { return RowOf(directory.view(), relay.address()).isEmpty(); }, 10000));
    EXPECT_TRUE(WaitFor([&] { return !Stored(directory.database(), relay.gID()); }, 2000));
}

// Behind a reverse proxy every request comes from loopback: the proxy's
// header names the client, for the limits and the delete alike.
TEST(Verification, BehindAProxyTheClientsAddressCounts)
{
    DirectoryProcess directory({"--proxy-header", "X-Real-IP", "--entries-per-source", "1"});
    ASSERT_TRUE(directory.start());
    auto add = [&](const QByteArray& id, quint16 port, const QByteArray& client) {
        return HttpGet(directory.port(), AddQuery(id, QStringLiteral("127.0.0.1:%1").arg(port)), "127.0.0.1", 5000,
                       client.isEmpty() ? QByteArray() : "X-Real-IP: " + client + "\r\n")
            .status;
    };
    EXPECT_EQ(add("{A}", 5001, "203.0.113.1"), 200);
    EXPECT_EQ(add("{B}", 5002, "203.0.113.2"), 200);
    EXPECT_EQ(add("{C}", 5003, "203.0.113.1"), 403); // one entry per client here
    EXPECT_EQ(add("{D}", 5004, "198.51.100.7, 203.0.113.3"), 200); // the address the proxy saw counts
    EXPECT_EQ(add("{E}", 5005, ""), 200); // no header: the peer itself
    EXPECT_EQ(add("{F}", 5006, "not an address"), 403); // the peer again, which has its one entry
    // A delete from the proxy's own address does not take a client's entry.
    HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=delete;ip=127.0.0.1:5001");
    EXPECT_TRUE(Stored(directory.database(), "{A}"));
    HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=delete;ip=127.0.0.1:5001", "127.0.0.1", 5000,
            "x-real-ip: 203.0.113.1\r\n");
    EXPECT_FALSE(Stored(directory.database(), "{A}"));
}

TEST(Verification, FloodingFromOneAddressGets429WithoutStoppingOthers)
{
    DirectoryProcess directory;
    ASSERT_TRUE(directory.start());
    int limited = 0;
    int others = 0;
    // However slow this machine, the flood goes on until it is limited.
    for (int i = 0; i < 2000 && (i < 60 || limited == 0); ++i) {
        const HttpResult flood = HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view", "127.0.0.1");
        ASSERT_TRUE(flood.status == 200 || flood.status == 429) << flood.status;
        if (flood.status == 429) {
            ++limited;
            EXPECT_EQ(flood.header("Retry-After"), "1");
        }
        // Another address, at a polite pace, is always served.
        if (i % 10 == 0) {
            EXPECT_EQ(HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=view", "127.0.0.2").status, 200);
            ++others;
        }
    }
    EXPECT_GT(limited, 0);
    EXPECT_GE(others, 6);
}

} // namespace
