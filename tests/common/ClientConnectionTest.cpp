// The shared client connection over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>

#include "ClientConnection.h"
#include "WaitFor.h"
#include "WireBuilder.h"

namespace orv {
namespace {

using test::WaitFor;
using test::WireBuilder;

// The server side: accepts connections and keeps the latest one.
class Peer {
public:
    Peer()
    {
        // The port is 0 so the system picks a free loopback port, and tests never compete for a
        // fixed one.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // The loop takes every connection that is waiting, because one newConnection signal
            // can stand for several accepted sockets.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                sockets_.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    // Only bytes from the newest socket go into received_, so a test that
                    // reconnects compares only what the current connection carried.
                    if (socket == sockets_.back())
                        received_ += socket->readAll().toStdString();
                });
            }
        });
    }

    quint16 port() const { return server_.serverPort(); }
    int accepted() const { return static_cast<int>(sockets_.size()); }
    // This is null until a connection is accepted, so write() and the tests that use socket() must
    // come after Connect() has succeeded.
    QTcpSocket* socket() const { return sockets_.empty() ? nullptr : sockets_.back(); }
    void write(const std::string& bytes)
    {
        // flush() hands the bytes to the socket at once. Each one-byte write in a loop therefore
        // tends to reach the client as its own read.
        socket()->write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket()->flush();
    }
    std::string& received() { return received_; }

private:
    QTcpServer server_;
    // The sockets come from nextPendingConnection, so the server is their Qt parent; the vector
    // only points at them.
    std::vector<QTcpSocket*> sockets_;
    std::string received_;
};

// Records what the connection reports.
struct Events {
    // Each signal is counted, and message payloads are kept in the order they are delivered, so
    // tests can check counts and order after a wait.
    explicit Events(ClientConnection& c)
    {
        QObject::connect(&c, &ClientConnection::connected, [this] { ++connected; });
        QObject::connect(&c, &ClientConnection::connectFailed, [this](const QString&) { ++failed; });
        QObject::connect(&c, &ClientConnection::disconnected, [this] { ++disconnected; });
        QObject::connect(&c, &ClientConnection::messageReceived,
                         [this](const proto::Bytes& m) { messages.push_back(m); });
    }
    int connected = 0;
    int failed = 0;
    int disconnected = 0;
    std::vector<proto::Bytes> messages;
};

// Builds the full wire bytes of message 100 with integer fields 10 and 11. Only field 11 follows
// cameraBuild.
std::string Hello(std::int32_t cameraBuild = 110)
{
    return WireBuilder(100).integer(10, 110).integer(11, cameraBuild).wire();
}

class ClientConnectionTest : public ::testing::Test {
protected:
    // The EXPECTs cannot stop the test from inside a helper, so the wait's result is returned for
    // the caller to ASSERT. isConnecting is checked before the event loop runs, while the attempt
    // is still pending.
    bool Connect()
    {
        EXPECT_TRUE(client.connectToServer("127.0.0.1", peer.port()));
        EXPECT_TRUE(client.isConnecting());
        return WaitFor([&] { return events.connected == 1 && peer.accepted() >= 1; });
    }

    Peer peer;
    ClientConnection client;
    // This is declared after client because its initializer binds to client, and members are built
    // in declaration order.
    Events events{client};
};

TEST_F(ClientConnectionTest, DeliversCheckedMessagesAndDropsBadOnes)
{
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(client.isOpen());
    std::string bad = Hello();
    bad[4] ^= 1; // the code changes, the checksum no longer fits
    const std::string good = Hello();
    const std::string frame = WireBuilder(205).integer(4, 7).wire();
    // The greeting comes a byte at a time; the rest in one piece.
    for (char c : good) {
        // Single-byte writes make the client join a message from many separate reads.
        peer.write(std::string(1, c));
    }
    // The rejected message and the good one after it arrive in one write. The client must drop the
    // first and still parse the second from the same buffer.
    peer.write(bad + frame);
    // Exactly two messages are expected: the byte-wise greeting and the frame. The altered
    // greeting is never delivered.
    ASSERT_TRUE(WaitFor([&] { return events.messages.size() == 2; }));
    // Delivered messages are compared with WireBuilder's received() form, not with the wire bytes
    // that were sent.
    EXPECT_EQ(events.messages[0], WireBuilder(100).integer(10, 110).integer(11, 110).received());
    EXPECT_EQ(events.messages[1], WireBuilder(205).integer(4, 7).received());
}

TEST_F(ClientConnectionTest, SendAppendsChecksumPairAndMarker)
{
    ASSERT_TRUE(Connect());
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, 204);
    proto::MsgAddInt(msg, 9);
    proto::MsgAddText(msg, "SECRET");
    // The first integer becomes the message code and the following integer/text pair becomes field
    // 9. The peer must see exactly WireBuilder's bytes, checksum and marker included.
    client.send(msg);
    const std::string expected = WireBuilder(204).text(9, "SECRET").wire();
    ASSERT_TRUE(WaitFor([&] { return peer.received().size() >= expected.size(); }));
    // The test waits for at least the expected length and then compares for equality, so any extra
    // trailing byte also fails.
    EXPECT_EQ(peer.received(), expected);
    // pendingBytes reaching 0 shows the client's own outgoing queue has emptied, not only that the
    // peer read the message.
    EXPECT_TRUE(WaitFor([&] { return client.pendingBytes() == 0; }));
}

TEST_F(ClientConnectionTest, LargeSendsArriveWholeAndInOrder)
{
    ASSERT_TRUE(Connect());
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        // Each payload is 6 << 20 = 6,291,456 bytes of one letter ('a', 'b', 'c'). Interleaved or
        // reordered writes would show up as mixed letters.
        std::string data(std::size_t{6} << 20, static_cast<char>('a' + i));
        auto wire = std::make_shared<const proto::Bytes>(WireBuilder(200).integer(4, i + 1).data(2, data).wire());
        expected += *wire;
        client.sendWire(wire);
    }
    ASSERT_TRUE(WaitFor([&] { return peer.received().size() >= expected.size(); }, 20000));
    // EXPECT_TRUE on == keeps a failure from printing two strings of about 18 MiB.
    EXPECT_TRUE(peer.received() == expected);
}

TEST_F(ClientConnectionTest, NothingIsSentOrReportedWhileNotOpen)
{
    proto::MsgStream msg = proto::MsgNew();
    proto::MsgAddInt(msg, 206);
    // Sending with no connection queues nothing, and closing an idle client must not emit
    // disconnected. The final two checks confirm that.
    client.send(msg); // idle
    EXPECT_EQ(client.pendingBytes(), 0u);
    client.close();
    ASSERT_TRUE(client.connectToServer("127.0.0.1", peer.port()));
    EXPECT_FALSE(client.connectToServer("127.0.0.1", peer.port())); // one attempt at a time
    proto::MsgStream early = proto::MsgNew();
    proto::MsgAddInt(early, 206);
    // This message goes to a client that is still connecting. Only message 204, sent after
    // connected, may reach the peer.
    client.send(early); // still connecting
    ASSERT_TRUE(WaitFor([&] { return events.connected == 1 && peer.accepted() == 1; }));
    proto::MsgStream later = proto::MsgNew();
    proto::MsgAddInt(later, 204);
    client.send(later);
    const std::string expected = WireBuilder(204).wire();
    ASSERT_TRUE(WaitFor([&] { return peer.received().size() >= expected.size(); }));
    EXPECT_EQ(peer.received(), expected);
    EXPECT_EQ(events.disconnected, 0);
    EXPECT_EQ(events.failed, 0);
}

TEST_F(ClientConnectionTest, RefusedAttemptIsReportedOnce)
{
    quint16 closedPort = 0;
    {
        // The probe's port is free once the probe is destroyed at the end of the block, so
        // connecting to it is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    ASSERT_TRUE(client.connectToServer("127.0.0.1", closedPort));
    ASSERT_TRUE(WaitFor([&] { return events.failed == 1; }));
    EXPECT_FALSE(client.isConnecting());
    EXPECT_FALSE(client.isOpen());
    // A refused attempt reports failure only, never connected or disconnected.
    EXPECT_EQ(events.connected + events.disconnected, 0);
    // A new attempt may start at once.
    EXPECT_TRUE(client.connectToServer("127.0.0.1", peer.port()));
    EXPECT_TRUE(WaitFor([&] { return events.connected == 1; }));
}

TEST_F(ClientConnectionTest, CloseReportsOnlyAnOpenConnection)
{
    ASSERT_TRUE(client.connectToServer("127.0.0.1", peer.port()));
    // Closing during an attempt clears the connecting state without a signal. That is why
    // disconnected stays at 1 after the real connection closes.
    client.close(); // cancels the attempt quietly
    EXPECT_FALSE(client.isConnecting());
    ASSERT_TRUE(Connect());
    client.close();
    EXPECT_EQ(events.disconnected, 1);
    EXPECT_FALSE(client.isOpen());
    // A second close on a closed client emits nothing.
    client.close();
    EXPECT_EQ(events.disconnected, 1);
    EXPECT_EQ(events.failed, 0);
}

TEST_F(ClientConnectionTest, PeerClosingIsReported)
{
    ASSERT_TRUE(Connect());
    peer.socket()->close();
    ASSERT_TRUE(WaitFor([&] { return events.disconnected == 1; }));
    EXPECT_FALSE(client.isOpen());
}

// A message cut off by the end of a connection must not stand in front of the
// next connection's greeting.
TEST_F(ClientConnectionTest, ReceiveBufferIsDiscardedWhenTheConnectionEnds)
{
    ASSERT_TRUE(Connect());
    const std::string hello = Hello();
    // 20 bytes are a cut-off greeting. If they stayed buffered, the next connection's full
    // greeting would be parsed behind them and not match.
    peer.write(hello.substr(0, 20));
    ASSERT_TRUE(WaitFor([&] { return peer.socket()->bytesToWrite() == 0; }));
    peer.socket()->close();
    ASSERT_TRUE(WaitFor([&] { return events.disconnected == 1; }));
    ASSERT_TRUE(client.connectToServer("127.0.0.1", peer.port()));
    // Peer counts every accepted socket, so 2 means the new connection, whose bytes alone now
    // reach received_.
    ASSERT_TRUE(WaitFor([&] { return events.connected == 2 && peer.accepted() == 2; }));
    peer.write(hello);
    ASSERT_TRUE(WaitFor([&] { return events.messages.size() == 1; }));
    EXPECT_EQ(events.messages[0], WireBuilder(100).integer(10, 110).integer(11, 110).received());
}

// Bytes are handed on a slice at a time; the last of them still come before
// the end of the connection is reported.
TEST_F(ClientConnectionTest, WhatThePeerSentBeforeItClosedComesBeforeDisconnected)
{
    ASSERT_TRUE(Connect());
    std::size_t atDisconnect = 0;
    // This slot is connected after Events', so atDisconnect reads the message count at the moment
    // the end is reported.
    QObject::connect(&client, &ClientConnection::disconnected, [&] { atDisconnect = events.messages.size(); });
    // Messages that take a while to handle: the end arrives while bytes wait.
    QObject::connect(&client, &ClientConnection::messageReceived,
                     [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    // 1500 frames with 4000-byte payloads are about 6 MB. With 200 µs of handling each, the peer's
    // close arrives while many bytes still wait.
    const std::string frame = WireBuilder(205).integer(4, 7).data(2, std::string(4000, 'f')).wire();
    std::string burst;
    for (int i = 0; i < 1500; ++i)
        burst += frame;
    peer.socket()->write(burst.data(), static_cast<qint64>(burst.size()));
    peer.socket()->disconnectFromHost(); // after what is written
    ASSERT_TRUE(WaitFor([&] { return events.disconnected == 1; }, 20000));
    EXPECT_EQ(atDisconnect, 1500u);
}

TEST_F(ClientConnectionTest, SlotThatClosesStopsDelivery)
{
    ASSERT_TRUE(Connect());
    // Events' slot was connected first and records the message before this slot closes. The count
    // of 1 shows the two greetings still buffered were not handed on.
    QObject::connect(&client, &ClientConnection::messageReceived, [this] { client.close(); });
    peer.write(Hello() + Hello() + Hello());
    ASSERT_TRUE(WaitFor([&] { return events.disconnected == 1; }));
    EXPECT_EQ(events.messages.size(), 1u);
}

TEST_F(ClientConnectionTest, UnfinishedMessagePastTheLimitClosesTheConnection)
{
    ASSERT_TRUE(Connect());
    // These bytes never finish a message, so the unfinished message grows past kStreamMessageLimit
    // and the client must close instead of buffering on.
    peer.write(std::string(proto::kStreamMessageLimit + 4096, 'x'));
    EXPECT_TRUE(WaitFor([&] { return events.disconnected == 1; }, 20000));
}

TEST_F(ClientConnectionTest, PeerThatTakesNothingIsClosedAfterTheStallTimeout)
{
    client.setStallTimeout(500);
    ASSERT_TRUE(Connect());
    // The peer stops reading: its buffers and then the kernel's fill up.
    peer.socket()->disconnect();
    peer.socket()->setReadBufferSize(4096);
    auto wire = std::make_shared<const proto::Bytes>(std::string(std::size_t{32} << 20, 'z'));
    // The same 32 MiB buffer is queued twice, far more than socket buffers hold, so writes stop
    // making progress and the 500 ms stall timeout ends the connection.
    client.sendWire(wire);
    client.sendWire(wire);
    EXPECT_TRUE(WaitFor([&] { return events.disconnected == 1; }, 30000));
    // Closing on a stall discards whatever was still queued.
    EXPECT_EQ(client.pendingBytes(), 0u);
}

TEST_F(ClientConnectionTest, SlowButSteadyPeerIsNotClosed)
{
    client.setStallTimeout(300);
    ASSERT_TRUE(Connect());
    peer.socket()->disconnect(); // read below, a little at a time
    peer.socket()->setReadBufferSize(1 << 20);
    const std::size_t total = std::size_t{24} << 20;
    client.sendWire(std::make_shared<const proto::Bytes>(std::string(total, 'q')));
    // The peer takes a little every 100 ms, far longer in all than the stall
    // timeout: progress keeps the connection.
    std::size_t taken = 0;
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&] {
        const QByteArray bytes = peer.socket()->read(1 << 20);
        taken += static_cast<std::size_t>(bytes.size());
    });
    // Draining up to 1 MiB per 100 ms tick takes at least 24 ticks (about 2.4 s) for 24 MiB, eight
    // times the 300 ms stall timeout.
    drain.start(100);
    EXPECT_TRUE(WaitFor([&] { return taken >= total; }, 30000));
    EXPECT_EQ(events.disconnected, 0);
}

TEST_F(ClientConnectionTest, SilenceRuleEndsAConnectionThatHearsNothing)
{
    ASSERT_TRUE(Connect());
    int silent = 0;
    QObject::connect(&client, &ClientConnection::silent, [&] { ++silent; });
    // The timeout is set after connecting, so it applies to this connection.
    client.setSilenceTimeout(600);
    // Bytes keep it open for longer than the timeout...
    for (int i = 0; i < 6; ++i) {
        peer.write(Hello());
        // WaitFor with a predicate that is never true is used as a 200 ms pause that keeps the
        // event loop running. Six of them make about 1.2 s, twice the 600 ms timeout.
        WaitFor([] { return false; }, 200);
    }
    EXPECT_EQ(events.disconnected, 0);
    // ...and without them it ends, saying why first.
    EXPECT_TRUE(WaitFor([&] { return events.disconnected == 1; }, 3000));
    EXPECT_EQ(silent, 1);
    // The next connection starts without the rule.
    EXPECT_EQ(client.silenceTimeout(), 0);
}

TEST_F(ClientConnectionTest, BulkGoesBehindWhatIsSentLaterAndTrickles)
{
    ASSERT_TRUE(Connect());
    int drained = 0;
    QObject::connect(&client, &ClientConnection::bulkDrained, [&] { ++drained; });
    peer.socket()->disconnect(); // read below, once everything is queued
    peer.socket()->setReadBufferSize(4096);
    const std::string first(std::size_t{1} << 20, 'a');
    const std::string second(std::size_t{1} << 20, 'b');
    client.sendBulk(std::make_shared<const proto::Bytes>(first));
    client.sendBulk(std::make_shared<const proto::Bytes>(second));
    // Only a little bulk enters the socket while the peer reads nothing.
    test::RunFor(200);
    // (2 << 20) - (512 << 10) = 2,097,152 - 524,288 = 1,572,864. More than that still queued means
    // less than 512 KiB of bulk left in 200 ms.
    EXPECT_GT(client.bulkQueued(), (std::size_t{2} << 20) - (std::size_t{512} << 10));
    const std::string urgent = WireBuilder(200).integer(4, 9).wire();
    client.sendWire(std::make_shared<const proto::Bytes>(urgent));

    std::string got;
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&] { got += peer.socket()->readAll().toStdString(); });
    // Reading every 5 ms lets the peer take the data only after the urgent message has been
    // queued, so the order received shows the client's choice.
    drain.start(5);
    const std::size_t total = first.size() + second.size() + urgent.size();
    ASSERT_TRUE(WaitFor([&] { return got.size() >= total; }, 20000)) << got.size();
    // The message under way finishes; the later send overtakes the bulk that waited.
    EXPECT_TRUE(got == first + urgent + second);
    // bulkDrained fires once, after both bulk buffers are gone, not once per buffer.
    EXPECT_TRUE(WaitFor([&] { return drained == 1; }));
    EXPECT_EQ(client.bulkQueued(), 0u);
    EXPECT_EQ(events.disconnected, 0);
}

} // namespace
} // namespace orv
