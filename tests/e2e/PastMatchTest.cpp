// A finished match kept by the relay: listed in its archive.json and watched
// afterwards with the link that names it, by the real programs on loopback.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <csignal>

#include "E2eSupport.h"

using namespace orv::e2e;

namespace {

// The body of a GET, or empty when it did not come within a few seconds.
QByteArray Get(const QString& url)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
    WaitUntil([&] { return reply->isFinished(); }, 5000);
    const QByteArray body = reply->isFinished() && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

QJsonArray Matches(quint16 httpPort)
{
    return QJsonDocument::fromJson(Get(QStringLiteral("http://127.0.0.1:%1/archive.json").arg(httpPort)))
        .object()
        .value(QStringLiteral("matches"))
        .toArray();
}

} // namespace

TEST(PastMatch, AFinishedMatchIsListedAndWatchedWithItsLinkAfterARestart)
{
    Broadcast b(kPaths);
    Program* relay = &b.startRelay({QStringLiteral("HTTPPORT=AUTO")});
    const quint16 httpPort = b.httpPort();
    b.startCamera();
    MatchOptions match;
    match.seconds = 120;
    Program& game = b.startGame(match);
    Program& live = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    ExpectDone(live);
    const QByteArray recording = b.recording("recording1.rec");
    ASSERT_GT(recording.size(), 10000);
    ASSERT_TRUE(b.playback(1) == recording);

    ASSERT_TRUE(WaitUntil([&] { return Matches(httpPort).size() == 1; }, 10000)) << Describe(*relay);
    const QJsonObject listed = Matches(httpPort).at(0).toObject();
    const QString id = listed.value(QStringLiteral("id")).toString();
    EXPECT_FALSE(id.isEmpty());
    EXPECT_TRUE(listed.value(QStringLiteral("done")).toBool());
    EXPECT_EQ(listed.value(QStringLiteral("fragments")).toString(), QStringLiteral("/a/%1/").arg(id));
    EXPECT_GT(listed.value(QStringLiteral("frames")).toInt(), 1);

    // The relay restarts; the match is still there for the one who missed it.
    relay->signal(SIGKILL);
    ASSERT_TRUE(relay->waitForExit(10000));
    relay = &b.startRelay({QStringLiteral("HTTPPORT=%1").arg(httpPort)});
    const QString link = QStringLiteral("ovt://127.0.0.1:%1/match/%2").arg(b.port()).arg(id);
    Program& late = b.startViewerAt(2, link, {"--exit-when-done"});
    ExpectDone(late);
    EXPECT_TRUE(b.playback(2) == recording) << b.playback(2).size() << " of " << recording.size();
    EXPECT_TRUE(late.lines().contains(QStringLiteral("Broadcast done."))) << Describe(late);

    // A link to a match the relay does not keep says so and ends.
    Program& none = b.startViewerAt(3, QStringLiteral("ovt://127.0.0.1:%1/match/no-such-match").arg(b.port()));
    ASSERT_TRUE(none.waitForExit(20000)) << Describe(none);
    EXPECT_TRUE(none.lines().contains(QStringLiteral("No such match on this server."))) << Describe(none);
}
