// The relay's side of the directory: the request texts, the advertised
// address, and the client's pacing against a recording HTTP listener.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <vector>

#include "DirectoryClient.h"
#include "DirectoryText.h"
#include "WaitFor.h"

using namespace orv::server;
using orv::test::RunFor;
using orv::test::WaitFor;

namespace {

TEST(DirectoryTexts, EncodeURLTextKeepsNamesIntact)
{
    const struct {
        QByteArray in;
        QByteArray out;
    } cases[] = {
        {"Cam 1;B", "Cam%201B"},  {"~a~b~", "ab"},      {"100%", "100%25"},     {"#1", "%231"},
        {"a&b+c/d=e", "a&b+c/d=e"}, {"tab\there", "tab%09here"}, {"caf\xC3\xA9", "caf%C3%A9"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeURLText(c.in), c.out) << c.in.constData();
}

TEST(DirectoryTexts, RequestsCarryTheFieldsInOrder)
{
    const DirectoryState state{"MY SERVER", "CAM 1", 2, 500, true};
    const QString id = QStringLiteral("{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    EXPECT_EQ(RegistrationQuery(false, id, "10.1.2.3:5000", state),
              "?todo=modify;id={0F8FAD5B-D9CB-469F-A165-70867728950E};server_name=MY%20SERVER;camera_name=CAM%201;"
              "ip=10.1.2.3:5000;users=2/500;status=Online");
    EXPECT_TRUE(RegistrationQuery(true, id, "h", DirectoryState{}).startsWith("?todo=add;id={0F8FAD5B"));
    EXPECT_TRUE(RegistrationQuery(true, id, "h", DirectoryState{}).endsWith(";camera_name=;ip=h;users=0/0;status=Offline"));
    EXPECT_EQ(DeleteQuery("10.1.2.3:5000"), "?todo=delete;ip=10.1.2.3:5000");
    EXPECT_TRUE(QRegularExpression("^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$").match(NewGUIDText()).hasMatch());
}

TEST(DirectoryTexts, PastMatchesFollowTheLiveFieldsOnlyWhenThereAreAny)
{
    const QString id = QStringLiteral("{A}");
    const QByteArray live = "?todo=modify;id={A};server_name=S;camera_name=;ip=h;users=0/500;status=Offline";
    const struct {
        std::vector<DirectoryMatch> matches;
        QByteArray field; // what follows the live fields
    } cases[] = {
        {{}, ""},
        {{{"m2", "CAM 1", 1765711200, 1834, 4404019}, {"m1", "", 1765700000, 0, 0}},
         ";matches=m2.1765711200.1834.4404019.CAM%201,m1.1765700000.0.0."},
        // Separators inside a name are encoded; "~" and ";" left out as in every name.
        {{{"a", "Dr. Who, 100%~;#", 1, 2, 3}}, ";matches=a.1.2.3.Dr%2E%20Who%2C%20100%25%23"},
        // Ids a link could not name are left out.
        {{{"", "x", 1, 2, 3}, {"bad id", "x", 1, 2, 3}, {QByteArray(65, 'a'), "x", 1, 2, 3}, {"ok_-9", "x", 1, 2, 3}},
         ";matches=ok_-9.1.2.3.x"},
        {{{"bad/id", "x", 1, 2, 3}}, ""},
        // A long name is cut to what the directory keeps, never inside a character.
        {{{"a", QString(70, QChar(0x263A)).toUtf8(), 1, 2, 3}},
         ";matches=a.1.2.3." + QByteArray("%E2%98%BA").repeated(64)},
    };
    for (const auto& c : cases) {
        const DirectoryState state{"S", "", 0, 500, false, c.matches};
        EXPECT_EQ(RegistrationQuery(false, id, "h", state), live + c.field) << c.field.constData();
    }
}

TEST(DirectoryTexts, TheAdvertisedAddressIsTheFirstReachableIPv4)
{
    const InterfaceAddress lo{true, true, QHostAddress("127.0.0.1")};
    const InterfaceAddress debianHost{true, false, QHostAddress("127.0.1.1")};
    const InterfaceAddress down{false, false, QHostAddress("10.9.9.9")};
    const InterfaceAddress v6{true, false, QHostAddress("2001:db8::5")};
    const InterfaceAddress eth{true, false, QHostAddress("192.168.1.20")};
    const InterfaceAddress wlan{true, false, QHostAddress("10.0.0.7")};
    EXPECT_EQ(PickLocalAddress({lo, debianHost, down, v6, eth, wlan}), "192.168.1.20");
    EXPECT_EQ(PickLocalAddress({lo, v6, down}), "0.0.0.0");
    EXPECT_EQ(PickLocalAddress({}), "0.0.0.0");
}

// An HTTP listener that notes each request's target and answers after a delay
// (or never).
class Recorder : public QObject {
public:
    explicit Recorder(int delayMs = 0) : delayMs_(delayMs)
    {
        clock.start();
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray head = s->readAll();
                    targets.append(head.split(' ').value(1));
                    arrived.push_back(clock.elapsed());
                    if (delayMs_ < 0)
                        return;
                    // Scripted answers first ("429 Too Many Requests\r\nRetry-After: 2"), then 200.
                    const QByteArray answer = answers.isEmpty() ? QByteArray("200 OK") : answers.takeFirst();
                    QTimer::singleShot(delayMs_, s, [s, answer] {
                        s->write("HTTP/1.1 " + answer + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n");
                        s->disconnectFromHost();
                    });
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(server_.serverPort()); }

    QList<QByteArray> targets;
    QList<QByteArray> answers;
    QElapsedTimer clock;
    std::vector<qint64> arrived; // when each request came, on `clock`

private:
    QTcpServer server_;
    int delayMs_;
};

struct Relay {
    QString gID;
    int saves = 0;
    DirectoryState state{"S", "", 0, 500, false};
};

std::unique_ptr<DirectoryClient> MakeClient(Recorder& recorder, Relay& relay, const QString& localHost = {},
                                            int localPort = 36125)
{
    return std::make_unique<DirectoryClient>(
        recorder.url(), DirectoryClient::Identity{&relay.gID, [&relay] { ++relay.saves; }, localHost, localPort},
        [&relay] { return relay.state; });
}

// A field's value as the directory decodes it (the HTTP client sends "{" and "}" as %7B and %7D).
QByteArray Field(const QByteArray& target, const QByteArray& name)
{
    for (const QByteArray& piece : target.mid(target.indexOf('?') + 1).split(';')) {
        if (piece.startsWith(name + "="))
            return QByteArray::fromPercentEncoding(piece.mid(name.size() + 1));
    }
    return {};
}

TEST(DirectoryClient, MakesItsIdentityOnceAndAdvertisesTheRightAddress)
{
    const struct {
        QString localHost;
        int localPort;
        QString ip;
    } cases[] = {
        {{}, 36125, LocalIPAddress()},
        {{}, 5000, LocalIPAddress() + ":5000"},
        {"MYHOST.EXAMPLE", 5000, "MYHOST.EXAMPLE"}, // from the ini: as written, no port
    };
    for (const auto& c : cases) {
        Recorder recorder;
        Relay relay;
        auto client = MakeClient(recorder, relay, c.localHost, c.localPort);
        client->UpdateDirectory(false);
        ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 1; }));
        EXPECT_EQ(Field(recorder.targets[0], "ip"), c.ip.toLatin1());
        EXPECT_EQ(Field(recorder.targets[0], "server_name"), "S");
        EXPECT_EQ(Field(recorder.targets[0], "id"), relay.gID.toLatin1());
        EXPECT_EQ(relay.gID.size(), 38);
        EXPECT_EQ(relay.saves, 1);
        client->UpdateDirectory(true);
        ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 2; }));
        EXPECT_EQ(recorder.targets[1], "/cgi-bin/server.cgi?todo=delete;ip=" + c.ip.toLatin1());
        EXPECT_EQ(relay.saves, 1);
    }
}

// What leaves the relay's HTTP client is what the directory reads back: the
// client turns a name's %2E into "." on the way, which the directory allows for.
TEST(DirectoryClient, PastMatchesReachTheDirectoryIntact)
{
    Recorder recorder;
    Relay relay;
    relay.state.matches = {{"m2", "Dr. Who, 100% caf\xC3\xA9.", 1765711200, 1834, 4404019}, {"m1", "", 1, 0, 0}};
    auto client = MakeClient(recorder, relay, "127.0.0.1:9");
    client->UpdateDirectory(false);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 1; }));
    const QByteArray& target = recorder.targets[0];
    const auto read = orv::directory::ParseMatches(orv::directory::RawField(target.mid(target.indexOf('?') + 1), "matches"));
    ASSERT_EQ(read.size(), 2u) << target.constData();
    EXPECT_EQ(read[0], (orv::directory::ListedMatch{"m2", QString::fromUtf8("Dr. Who, 100% caf\xC3\xA9."), 1765711200,
                                                    1834, 4404019}));
    EXPECT_EQ(read[1], (orv::directory::ListedMatch{"m1", "", 1, 0, 0}));
    // The live fields read as before.
    EXPECT_EQ(Field(target, "status"), "Offline");
}

TEST(DirectoryClient, OneRequestInFlightAndOnlyTheLatestStateNext)
{
    Recorder recorder(300);
    Relay relay;
    auto client = MakeClient(recorder, relay, "127.0.0.1:9");
    for (int i = 0; i < 3; ++i)
        client->UpdateDirectory(false); // the start-up: add, modify, modify
    for (int users = 1; users <= 20; ++users) {
        relay.state.users = users;
        client->UpdateDirectory(false);
    }
    ASSERT_TRUE(WaitFor([&] { return !client->busy(); }, 5000));
    ASSERT_EQ(recorder.targets.size(), 2) << recorder.targets.join('\n').constData();
    EXPECT_TRUE(recorder.targets[0].contains("todo=add;"));
    EXPECT_EQ(Field(recorder.targets[1], "todo"), "modify");
    EXPECT_EQ(Field(recorder.targets[1], "users"), "20/500");

    // Later events go one by one, each with the state of its moment.
    relay.state = {"S", "CAM", 21, 500, true};
    client->UpdateDirectory(false);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 3 && !client->busy(); }, 5000));
    EXPECT_EQ(Field(recorder.targets[2], "camera_name"), "CAM");
    EXPECT_EQ(Field(recorder.targets[2], "status"), "Online");
}

// A refused or failed registration goes again, later, with the state of that
// moment; each kind of refusal is one console line.
TEST(DirectoryClient, RetriesWithBackoffAndRetryAfterAndSaysWhyOnce)
{
    Recorder recorder;
    recorder.answers = {"503 Service Unavailable", "503 Service Unavailable", "429 Too Many Requests\r\nRetry-After: 1"};
    Relay relay;
    auto client = MakeClient(recorder, relay, "127.0.0.1:9");
    QList<QByteArray> lines;
    QObject::connect(client.get(), &DirectoryClient::consoleLine, [&](const QByteArray& line) { lines.append(line); });
    QList<bool> answered; // what the relay counts by result
    QObject::connect(client.get(), &DirectoryClient::noticeAnswered, [&](bool ok) { answered.append(ok); });
    client->UpdateDirectory(false);
    client->UpdateDirectory(false);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 1 && client->retryIn() > 0; }));
    // Events while the retry waits change what goes, not when.
    for (int users = 1; users <= 5; ++users) {
        relay.state.users = users;
        client->UpdateDirectory(false);
    }
    RunFor(300);
    EXPECT_EQ(recorder.targets.size(), 1);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 4; }, 12000)) << recorder.targets.size();
    ASSERT_TRUE(WaitFor([&] { return !client->busy(); }, 3000));
    EXPECT_EQ(recorder.targets.size(), 4);
    // Measured where the requests arrive, as the client's timers may fire up to 5% early.
    const std::vector<qint64>& at = recorder.arrived;
    EXPECT_GE(at[1] - at[0], 900);  // 1 s after the first refusal
    EXPECT_GE(at[2] - at[1], 1900); // 2 s after the second
    EXPECT_GE(at[3] - at[2], 900);  // Retry-After: 1, not 4 s
    EXPECT_LT(at[3] - at[2], 3000);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(Field(recorder.targets[i], "todo"), "modify");
        EXPECT_EQ(Field(recorder.targets[i], "users"), "5/500");
    }
    EXPECT_EQ(lines, (QList<QByteArray>{"Directory refused the registration: 503 Service Unavailable",
                                        "Directory refused the registration: 429 Too Many Requests"}));
    EXPECT_EQ(answered, (QList<bool>{false, false, false, true}));

    // After a success the same refusal is news again.
    recorder.answers = {"503 Service Unavailable"};
    client->UpdateDirectory(false);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 6 && !client->busy(); }, 5000));
    EXPECT_EQ(lines.size(), 3);
    EXPECT_EQ(answered, (QList<bool>{false, false, false, true, false, true}));
}

TEST(DirectoryClient, ANetworkFailureIsRetriedSilently)
{
    quint16 port = 0;
    {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        port = closed.serverPort();
    }
    Relay relay;
    DirectoryClient client(QStringLiteral("http://127.0.0.1:%1/cgi-bin/server.cgi").arg(port),
                           DirectoryClient::Identity{&relay.gID, {}, "127.0.0.1:9", 36125}, [&relay] { return relay.state; });
    QList<QByteArray> lines;
    QObject::connect(&client, &DirectoryClient::consoleLine, [&](const QByteArray& line) { lines.append(line); });
    QList<bool> answered;
    QObject::connect(&client, &DirectoryClient::noticeAnswered, [&](bool ok) { answered.append(ok); });
    client.UpdateDirectory(false);
    ASSERT_TRUE(WaitFor([&] { return client.retryIn() > 0; }, 5000));
    EXPECT_TRUE(client.busy());
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(answered, QList<bool>{false}); // silent, but counted
    // A delete ends it all.
    client.UpdateDirectory(true);
    EXPECT_EQ(client.retryIn(), 0);
    ASSERT_TRUE(WaitFor([&] { return !client.busy(); }, 5000));
    RunFor(1500);
    EXPECT_FALSE(client.busy());
}

TEST(DirectoryClient, DeleteAbandonsWhatIsUnderWayAndEndsTheRegistration)
{
    Recorder recorder(-1); // never answers
    Relay relay;
    auto client = MakeClient(recorder, relay, "127.0.0.1:9");
    bool idle = false;
    QObject::connect(client.get(), &DirectoryClient::idle, [&] { idle = true; });
    client->UpdateDirectory(false);
    client->UpdateDirectory(false);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 1; }));
    client->UpdateDirectory(true);
    ASSERT_TRUE(WaitFor([&] { return recorder.targets.size() == 2; }));
    EXPECT_TRUE(recorder.targets[1].contains("todo=delete"));
    // Connections closing after the delete must not register the relay again.
    client->UpdateDirectory(false);
    RunFor(400);
    EXPECT_EQ(recorder.targets.size(), 2);
    EXPECT_TRUE(client->busy()); // the delete still waits for its answer
    EXPECT_FALSE(idle);
}

} // namespace
