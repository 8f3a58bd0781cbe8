// A finished match watched again at edges that never had it: origin relay ->
// nginx or Varnish -> edge relays, which fetch it from the cache when a
// viewer asks for it by id, keep it and replay it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

#include "Caches.h"
#include "Catalogue.h"
#include "E2eSupport.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "WireBuilder.h"

using namespace orv::e2e;
namespace proto = orv::proto;

namespace {

// A viewer that asks a relay for a past match by id (key 17 in its hello) and
// writes the frames into a playback buffer at their offsets, as the viewer
// writes its file.
class MatchWatcher {
public:
    MatchWatcher(quint16 port, const QString& id) : buffer_(proto::kStreamMessageLimit)
    {
        const std::string hello = orv::test::WireBuilder(proto::msgViewerHello)
                                      .text(proto::keyUser, proto::kViewerUserName)
                                      .integer(proto::keyViewerBuild, proto::kBuild)
                                      .text(proto::keyWatch, id.toStdString())
                                      .wire();
        QObject::connect(&socket_, &QTcpSocket::connected, &socket_,
                         [this, hello] { socket_.write(hello.data(), static_cast<qint64>(hello.size())); });
        QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] { take(); });
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }

    bool over() const { return over_ || socket_.state() == QAbstractSocket::UnconnectedState; }
    const QByteArray& playback() const { return playback_; }
    const std::vector<std::int32_t>& frames() const { return frames_; }
    const QStringList& statuses() const { return statuses_; }

private:
    void take()
    {
        const QByteArray bytes = socket_.readAll();
        buffer_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        proto::Bytes message;
        while (buffer_.next(message) == proto::ReceiveBuffer::Next::Message) {
            proto::DispatchMessage(std::move(message), [this](std::int32_t code, proto::MsgStream& msg) {
                if (code == proto::msgFrame)
                    frame(msg);
                else if (code == proto::msgStatus)
                    status(msg);
            });
        }
    }
    void frame(proto::MsgStream& msg)
    {
        std::int32_t n = 0;
        std::int32_t offset = -1;
        proto::Bytes data;
        proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
            if (key == proto::keyNumber)
                n = proto::MsgReadInt(m);
            else if (key == proto::keyOffset)
                offset = proto::MsgReadInt(m);
            else if (key == proto::keyData)
                data = proto::MsgReadPacked(m);
            else
                return false;
            return true;
        });
        frames_.push_back(n);
        if (offset < 0)
            return;
        const qsizetype end = offset + static_cast<qsizetype>(data.size());
        if (playback_.size() < end)
            playback_.resize(end);
        std::copy(data.begin(), data.end(), playback_.begin() + offset);
    }
    void status(proto::MsgStream& msg)
    {
        proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
            if (key != proto::keyStatus)
                return false;
            const QString text = QString::fromStdString(proto::MsgReadText(m));
            statuses_ << text;
            over_ = over_ || text == QLatin1String(proto::statusDone.data()) ||
                    text == QLatin1String(proto::statusTerminated.data()) ||
                    text == QLatin1String(proto::statusNoSuchMatch.data());
            return true;
        });
    }

    QTcpSocket socket_;
    proto::ReceiveBuffer buffer_;
    QByteArray playback_;
    std::vector<std::int32_t> frames_;
    QStringList statuses_;
    bool over_ = false;
};

// The id of the finished match the relay lists with its fragments; empty
// while there is none.
QString FinishedMatch(quint16 httpPort)
{
    QNetworkAccessManager net;
    std::unique_ptr<QNetworkReply> reply(
        net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/archive.json").arg(httpPort)))));
    if (!WaitUntil([&] { return reply->isFinished(); }, 5000))
        return {};
    for (const QJsonValue& m : QJsonDocument::fromJson(reply->readAll()).object().value("matches").toArray())
        if (m.toObject().value("fragments").isString())
            return m.toObject().value("id").toString();
    return {};
}

int CountLines(Program& p, const QString& text)
{
    int count = 0;
    for (const QString& line : p.lines())
        count += line.contains(text);
    return count;
}

} // namespace

class EdgeMatches : public ::testing::TestWithParam<const char*> {};

TEST_P(EdgeMatches, EdgesFetchAFinishedMatchThroughTheCacheOnceAndReplayItWhole)
{
    Broadcast b(kPaths);
    Program& origin = b.startRelay({QStringLiteral("HTTPPORT=AUTO"), QStringLiteral("HTTPCACHE=127.0.0.1")});
    ASSERT_TRUE(origin.running()) << Describe(origin);
    const quint16 originHttp = b.httpPort();
    ASSERT_NE(originHttp, 0) << Describe(origin);
    const bool nginx = QByteArray(GetParam()) == "nginx";
    std::unique_ptr<Cache> cache;
    if (nginx)
        cache = std::make_unique<NginxCache>(originHttp);
    else
        cache = std::make_unique<VarnishCache>(originHttp);
    if (!cache->missing().isEmpty())
        GTEST_SKIP() << cache->missing().toStdString() << " is not installed (make deps installs it)";
    ASSERT_TRUE(cache->start(b)) << cache->describe();

    // The match, broadcast and finished at the origin.
    b.startCamera();
    MatchOptions match;
    match.seconds = 200; // about 20 s
    Program& game = b.startGame(match);
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    QString id;
    ASSERT_TRUE(WaitUntil([&] { return !(id = FinishedMatch(originHttp)).isEmpty(); }, 60000)) << Describe(origin);
    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 10000);

    // Edges that come later, each with a viewer asking for it at once.
    const int edgeCount = nginx ? 2 : 1;
    std::vector<Program*> edges;
    for (int e = 1; e <= edgeCount; ++e) {
        edges.push_back(&b.startEdge(e, cache->url()));
        ASSERT_NE(b.edgePort(e), 0) << Describe(*edges.back());
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<MatchWatcher>> watchers;
    for (int e = 1; e <= edgeCount; ++e)
        watchers.push_back(std::make_unique<MatchWatcher>(b.edgePort(e), id));
    auto expectWhole = [&](const MatchWatcher& w, Program& edge) {
        EXPECT_EQ(w.statuses().value(w.statuses().size() - 1), QLatin1String(proto::statusDone.data()))
            << w.statuses().join(" | ").toStdString() << "\n" << Describe(edge);
        EXPECT_TRUE(w.playback() == recording) << w.playback().size() << " of " << recording.size() << " bytes";
        std::vector<std::int32_t> inOrder(w.frames().size());
        std::iota(inOrder.begin(), inOrder.end(), 1);
        EXPECT_EQ(w.frames(), inOrder);
    };
    for (int e = 0; e < edgeCount; ++e) {
        ASSERT_TRUE(WaitUntil([&] { return watchers[e]->over(); }, kLong)) << Describe(*edges[e]);
        expectWhole(*watchers[e], *edges[e]);
        EXPECT_EQ(CountLines(*edges[e], "Edge: fetched match " + id), 1) << Describe(*edges[e]);
    }

    std::printf("%s: %d edge(s), a match of %zu frames (%lld bytes) fetched and replayed in %lld ms\n", GetParam(),
                edgeCount, watchers[0]->frames().size(), static_cast<long long>(recording.size()),
                static_cast<long long>(clock.elapsed()));

    // The edge keeps it: the next viewer is served from its store.
    MatchWatcher again(b.edgePort(1), id);
    ASSERT_TRUE(WaitUntil([&] { return again.over(); }, kLong)) << Describe(*edges[0]);
    expectWhole(again, *edges[0]);
    EXPECT_EQ(CountLines(*edges[0], "Edge: fetched match " + id), 1) << Describe(*edges[0]);

    // A match nobody has: the viewer hears so, and the edge says why.
    MatchWatcher unknown(b.edgePort(1), QStringLiteral("no-such-match"));
    ASSERT_TRUE(WaitUntil([&] { return unknown.over(); }, 30000)) << Describe(*edges[0]);
    EXPECT_EQ(unknown.statuses().value(unknown.statuses().size() - 1),
              QLatin1String(proto::statusNoSuchMatch.data()));
    EXPECT_EQ(CountLines(*edges[0], "Edge: cannot fetch match no-such-match from " + cache->url() +
                                        ": not in its archive"),
              1)
        << Describe(*edges[0]);

    // Each of its fragments left the origin once, however many edges asked.
    cache->stop();
    const auto perInstance = cache->originRequests(QStringLiteral("/a/"));
    ASSERT_EQ(perInstance.size(), 1u);
    int fragments = 0;
    for (const auto& [path, count] : perInstance[0]) {
        ++fragments;
        EXPECT_TRUE(path.startsWith("/a/" + id + "/")) << path.toStdString();
        EXPECT_EQ(count, 1) << path.toStdString();
    }
    EXPECT_GT(fragments, 0);
    std::printf("%s: %d fragment(s) of it left the origin, each once\n", GetParam(), fragments);
    for (Program* edge : edges)
        EXPECT_TRUE(edge->running()) << Describe(*edge);
}

INSTANTIATE_TEST_SUITE_P(Caches, EdgeMatches, ::testing::Values("nginx", "varnish"));
