// The viewer's session over a real loopback connection to a relay scripted
// here: a link lost in the middle of a catch-up, or gone quiet, is taken up
// again and the broadcast resumed into the same file; a past match named by its
// link is replayed, resumed the same way, or refused.
#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "ViewerConnection.h"
#include "ViewerSession.h"
#include "WaitFor.h"
#include "WireBuilder.h"

using namespace orv::proto;
using namespace orv::viewer;
using orv::test::RunFor;
using orv::test::WaitFor;
using orv::test::WireBuilder;

namespace {

struct ViewerHello {
    std::optional<std::string> broadcast;
    std::optional<std::int32_t> held;
    std::optional<std::string> watch;
};

// Accepts any number of connections, greets each, and notes each viewer hello.
class ScriptedRelay {
public:
    struct Link {
        QTcpSocket* socket = nullptr;
        ReceiveBuffer buffer;
        std::vector<ViewerHello> hellos;
    };

    ScriptedRelay()
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto link = std::make_unique<Link>();
                link->socket = socket;
                Link* l = link.get();
                links.push_back(std::move(link));
                QObject::connect(socket, &QTcpSocket::readyRead, [l] { Read(*l); });
                send(WireBuilder(msgHello).integer(keyViewerBuild, kBuild).integer(keyCameraBuild, kBuild));
            }
        });
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
    Link& last() { return *links.back(); }
    void send(const WireBuilder& b) { last().socket->write(QByteArray::fromStdString(b.wire())); }
    void status(std::string_view text) { send(WireBuilder(msgStatus).text(keyStatus, text)); }
    // Frame n of the broadcast: `size` bytes of its letter, at its place.
    void frame(std::int32_t n)
    {
        send(WireBuilder(msgFrame)
                 .integer(keyNumber, n)
                 .integer(keyOffset, (n - 1) * kFrameBytes)
                 .text(keyMarker, "m" + std::to_string(n))
                 .packed(keyData, Bytes(kFrameBytes, static_cast<char>('a' + n))));
    }
    // Frames k..to as a catch-up streams them to a viewer.
    void stream(std::int32_t from, std::int32_t to, std::int32_t total)
    {
        for (std::int32_t k = from; k <= to; ++k) {
            status(StreamingStatus(k, total));
            frame(k);
        }
    }
    bool helloOn(std::size_t link) const { return links.size() > link && !links[link]->hellos.empty(); }

    static constexpr std::int32_t kFrameBytes = 3000;
    std::vector<std::unique_ptr<Link>> links;

private:
    static void Read(Link& l)
    {
        l.buffer.feed(l.socket->readAll().toStdString());
        Bytes message;
        while (l.buffer.next(message) == ReceiveBuffer::Next::Message) {
            DispatchMessage(message, [&](std::int32_t code, MsgStream& msg) {
                if (code != msgViewerHello)
                    return;
                ViewerHello h;
                MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
                    if (key == keyBroadcast)
                        h.broadcast = MsgReadText(m);
                    else if (key == keyHeld)
                        h.held = MsgReadInt(m);
                    else if (key == keyWatch)
                        h.watch = MsgReadText(m);
                    else
                        return false;
                    return true;
                });
                l.hellos.push_back(h);
            });
        }
    }

    QTcpServer server_;
};

class Watcher : public ViewerView {
public:
    std::vector<std::string> statuses;
    int gameStarts = 0;
    int progressReports = 0;
    void statusChanged(const std::string& text) override { statuses.push_back(text); }
    void startGame() override { ++gameStarts; }
    void catchUpProgress(const CatchUpProgress&) override { ++progressReports; }
    bool saw(std::string_view prefix) const
    {
        return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    }
};

class LinkTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedRelay relay;
    Watcher view;
    ViewerConnection connection;
    ViewerSession session{connection, view,
                          [this] {
                              return ViewerSession::Files{dir.filePath("Orvanta.rec"), dir.filePath("Marker.cs")};
                          },
                          kBuild};

    // Connects to the relay through `text` and waits for the hello.
    void Open(const std::string& text)
    {
        connection.attach(&session);
        session.addressText = text;
        session.ConnectServer();
        ASSERT_TRUE(WaitFor([&] { return relay.helloOn(0); }, 5000));
    }
    void TearDown() override { connection.attach(nullptr); }
    QByteArray playback() const
    {
        QFile f(dir.filePath("Orvanta.rec"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QByteArray Expected(std::int32_t frames)
    {
        QByteArray bytes;
        for (std::int32_t n = 1; n <= frames; ++n)
            bytes += QByteArray(ScriptedRelay::kFrameBytes, static_cast<char>('a' + n));
        return bytes;
    }
};

class ResumeTest : public LinkTest {
protected:
    void SetUp() override { Open(relay.address()); }
};

class WatchTest : public LinkTest {
protected:
    static constexpr const char* kMatch = "m-17";
    void SetUp() override { Open("ovt://" + relay.address() + "/match/" + kMatch); }
    // What the relay sends a late joiner of the match from frame `from` on: from
    // 1, a new file (302 with the match's id); later, the file kept.
    void Replay(std::int32_t from, std::int32_t total)
    {
        relay.status(statusAlreadyActive);
        if (from == 1)
            relay.send(WireBuilder(msgPrepare).text(keyBroadcast, kMatch));
        relay.stream(from, total, total);
        relay.send(WireBuilder(msgStart));
        relay.status(statusStarting);
        relay.status(statusDone);
    }
};

} // namespace

TEST_F(ResumeTest, ALinkDroppedMidCatchUpResumesIntoTheSameFile)
{
    EXPECT_FALSE(relay.last().hellos.front().broadcast) << "nothing held yet";
    // Live from the start, the game started; then the viewer fell behind and
    // is being caught up when the link drops.
    relay.send(WireBuilder(msgPrepare).text(keyBroadcast, "b42"));
    relay.status(statusLaunching);
    relay.frame(1);
    relay.frame(2);
    relay.send(WireBuilder(msgStart));
    relay.status(statusStarting);
    relay.stream(3, 5, 10);
    ASSERT_TRUE(WaitFor([&] { return session.held() == 5; }));
    EXPECT_EQ(view.gameStarts, 1);
    EXPECT_GT(view.progressReports, 0);
    relay.last().socket->abort();

    ASSERT_TRUE(WaitFor([&] { return view.saw("Connection lost, reconnecting in 1 s ..."); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return relay.helloOn(1); }, 5000)) << "reconnected after about a second";
    const ViewerHello& hello = relay.last().hellos.front();
    EXPECT_EQ(hello.broadcast, "b42");
    EXPECT_EQ(hello.held, 5);
    EXPECT_TRUE(playback().startsWith(Expected(5))) << "the file was kept";

    // The relay resumes: no 302, the rest, then 303 and live.
    relay.status(statusAlreadyActive);
    relay.stream(6, 10, 10);
    relay.send(WireBuilder(msgStart));
    relay.status(statusStarting);
    ASSERT_TRUE(WaitFor([&] { return view.statuses.back() == statusStarting; }));
    EXPECT_TRUE(playback() == Expected(10));
    EXPECT_EQ(view.gameStarts, 1) << "the game runs already";
    EXPECT_EQ(relay.links.size(), 2u);
}

TEST_F(ResumeTest, ARelayGoneQuietAfterAKeepAliveIsLeftAndCalledAgain)
{
    session.setSilenceTimeout(1000);
    relay.send(WireBuilder(msgPrepare).text(keyBroadcast, "b7"));
    relay.status(statusLaunching);
    relay.frame(1);
    // Without a keep-alive the relay may be as quiet as it likes.
    RunFor(2000);
    EXPECT_TRUE(connection.isConnected());
    relay.send(WireBuilder(msgKeepAlive));
    ASSERT_TRUE(WaitFor([&] { return view.saw("Nothing heard for 1 second, reconnecting in 1 s ..."); }, 4000));
    ASSERT_TRUE(WaitFor([&] { return relay.helloOn(1); }, 5000));
    EXPECT_EQ(relay.last().hellos.front().broadcast, "b7");
    EXPECT_EQ(relay.last().hellos.front().held, 1);
    // The old relay's socket was closed by the viewer, not left open.
    ASSERT_TRUE(WaitFor([&] { return relay.links.front()->socket->state() != QAbstractSocket::ConnectedState; }));
}

TEST_F(WatchTest, APastMatchIsReplayedFromItsStartIntoTheFile)
{
    const ViewerHello& hello = relay.last().hellos.front();
    EXPECT_EQ(hello.watch, kMatch);
    EXPECT_FALSE(hello.broadcast) << "nothing held yet";
    EXPECT_FALSE(hello.held);
    Replay(1, 12);
    ASSERT_TRUE(WaitFor([&] { return view.statuses.back() == statusDone; }));
    EXPECT_TRUE(playback() == Expected(12));
    EXPECT_EQ(session.broadcastId(), kMatch);
    EXPECT_EQ(view.gameStarts, 1);
    EXPECT_GT(view.progressReports, 0);
}

TEST_F(WatchTest, ALinkLostMidReplayResumesTheMatchNotTheLiveBroadcast)
{
    relay.status(statusAlreadyActive);
    relay.send(WireBuilder(msgPrepare).text(keyBroadcast, kMatch));
    relay.stream(1, 4, 12);
    ASSERT_TRUE(WaitFor([&] { return session.held() == 4; }));
    EXPECT_EQ(view.gameStarts, 0) << "the game waits for the end of the catch-up";
    relay.last().socket->abort();

    ASSERT_TRUE(WaitFor([&] { return relay.helloOn(1); }, 5000)) << "reconnected after about a second";
    const ViewerHello& hello = relay.last().hellos.front();
    EXPECT_EQ(hello.broadcast, kMatch);
    EXPECT_EQ(hello.held, 4);
    EXPECT_EQ(hello.watch, kMatch);
    Replay(5, 12);
    ASSERT_TRUE(WaitFor([&] { return view.statuses.back() == statusDone; }));
    EXPECT_TRUE(playback() == Expected(12));
    EXPECT_EQ(view.gameStarts, 1);
    EXPECT_EQ(relay.links.size(), 2u);
}

TEST_F(WatchTest, NoSuchMatchIsShownAndNotAskedAgain)
{
    relay.status(statusNoSuchMatch);
    ASSERT_TRUE(WaitFor([&] { return !view.statuses.empty() && view.statuses.back() == statusNoSuchMatch; }));
    EXPECT_FALSE(session.linked());
    ASSERT_TRUE(WaitFor([&] { return relay.links.front()->socket->state() != QAbstractSocket::ConnectedState; }));
    // Longer than the first waits of a reconnect (1 s, then 2).
    RunFor(3500);
    EXPECT_EQ(relay.links.size(), 1u);
    EXPECT_EQ(view.statuses.back(), statusNoSuchMatch);

    // The user may still ask again: the same match.
    session.ConnectServer();
    ASSERT_TRUE(WaitFor([&] { return relay.helloOn(1); }, 5000));
    EXPECT_EQ(relay.last().hellos.front().watch, kMatch);
}
