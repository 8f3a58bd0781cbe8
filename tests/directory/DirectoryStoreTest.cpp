// The request handling over the real store: a SQLite file, and the same cases
// against a real PostgreSQL server when its binaries are installed.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlError>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <functional>

#include <memory>

#include "Directory.h"
#include "DirectoryText.h"
#include "Page.h"
#include "PostgresServer.h"
#include "ProbePlan.h"
#include "SqlStore.h"

using namespace orv::directory;

namespace {

const char* const kRelay = "127.0.0.1";

class DirectoryStore : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (std::string(GetParam()) == "postgresql") {
            auto* server = orv::test::PostgresServer::Shared();
            if (!server)
                GTEST_SKIP() << "PostgreSQL's initdb/pg_ctl are not installed (or not root)";
            database_ = server->url();
        } else {
            ASSERT_TRUE(dir_.isValid());
            database_ = dir_.filePath("state/directory.sqlite");
        }
        store_ = std::make_unique<SqlStore>(database_);
        ASSERT_TRUE(store_->open()) << store_->error().toStdString();
        ASSERT_TRUE(store_->clear());
        directory_ = std::make_unique<Directory>(*store_, Limits{}, ProbeTimes{}, Scope::Loopback,
                                                 [this](const QString& source, qint64, bool) -> std::optional<bool> {
                                                     rateKeys_.append(source);
                                                     return allow_;
                                                 });
    }

    HttpReply Cgi(const QByteArray& query, const QString& source = kRelay, qint64 now = 1000)
    {
        return directory_->handle(HttpRequest{kCgiPath, query, source}, now);
    }

    static QByteArray Add(const QByteArray& id, const QByteArray& ip, const QByteArray& server = "MY%20SERVER",
                          const QByteArray& todo = "add")
    {
        return "todo=" + todo + ";id=" + id + ";server_name=" + server + ";camera_name=CAM%201;ip=" + ip +
               ";users=2/500;status=Online";
    }

    // What the verifier records when the relay answers.
    void Verify(const QString& id, qint64 now = 2000)
    {
        const auto entry = store_->find(id);
        ASSERT_TRUE(entry && *entry);
        const auto after = AfterProbe(**entry, true, now, ProbeTimes{});
        ASSERT_TRUE(store_->recordProbe(id, (*entry)->ip, after->verified, after->failures, after->nextProbe));
    }

    // Each read a moment later than the last, past the time a list is served again.
    QByteArray View() { return Cgi("todo=view", kRelay, viewClock_ += kListCacheMs).body; }

    QTemporaryDir dir_;
    QString database_;
    std::unique_ptr<SqlStore> store_;
    std::unique_ptr<Directory> directory_;
    bool allow_ = true;
    QStringList rateKeys_;
    qint64 viewClock_ = 1000;
};

TEST_P(DirectoryStore, ListsAnEntryOnlyOnceItsRelayAnswered)
{
    EXPECT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000")).status, 200);
    EXPECT_EQ(View(), "");
    EXPECT_EQ(Cgi("", kRelay).status, 400);
    Verify("{S1}");
    EXPECT_EQ(View(), PublicId("{S1}").toUtf8() + "~MY SERVER~CAM 1~127.0.0.1:5000~2/500~Online~\n");

    // A modify replaces the values and keeps the entry listed at the same address.
    EXPECT_EQ(Cgi("todo=modify;id={S1};server_name=MY%20SERVER;camera_name=;ip=127.0.0.1:5000;users=1/500;"
                  "status=Offline")
                  .status,
              200);
    EXPECT_EQ(View(), PublicId("{S1}").toUtf8() + "~MY SERVER~~127.0.0.1:5000~1/500~Offline~\n");

    // A new address has to answer again before it is listed.
    EXPECT_EQ(Cgi(Add("{S1}", "127.0.0.1:5001", "MY%20SERVER", "modify")).status, 200);
    EXPECT_EQ(View(), "");

    // A modify of an id never added registers it: the add may have been lost.
    EXPECT_EQ(Cgi(Add("{S2}", "127.0.0.2", "B", "modify")).status, 200);
    Verify("{S2}");
    EXPECT_EQ(View(), PublicId("{S2}").toUtf8() + "~B~CAM 1~127.0.0.2~2/500~Online~\n");
}

TEST_P(DirectoryStore, NamesCannotForgeLinesOrFields)
{
    const QByteArray forged = "EVIL~{X}~FAKE~6.6.6.6~1/1~Online~%0A{Y}%7E" + QByteArray(80, 'N');
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1", forged)).status, 200);
    Verify("{S1}");
    const QByteArray view = View();
    EXPECT_EQ(view.count('\n'), 1);
    EXPECT_EQ(view.count('~'), 6);
    const auto entry = *store_->find("{S1}");
    EXPECT_EQ(entry->server.size(), kNameLimit);
    EXPECT_TRUE(entry->server.startsWith("EVIL{X}FAKE6.6.6.61/1Online{Y}N"));
    // The secret id never shows.
    EXPECT_FALSE(view.contains("{S1}"));
    EXPECT_FALSE(Cgi("todo=json").body.contains("{S1}"));
}

TEST_P(DirectoryStore, RefusesWhatItWouldNotList)
{
    const struct {
        QByteArray query;
        int status;
    } cases[] = {
        {Add("", "127.0.0.1"), 400},
        {Add(QByteArray(200, 'x'), "127.0.0.1"), 400},
        {Add("{S}", ""), 400},
        {Add("{S}", "127.0.0.1:99999"), 400},
        {Add("{S}", "0.0.0.0:5000"), 403},
        {Add("{S}", "224.0.0.1"), 403},
        {Add("{S}", "255.255.255.255"), 403},
        {Add("{S}", "10.1.2.3:5000"), 403}, // private, while the directory serves loopback
        {Add("{S}", "8.8.8.8"), 403},
        {"todo=frobnicate", 400},
        {"todo=delete", 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cgi(c.query).status, c.status) << c.query.constData();
    EXPECT_FALSE(*store_->find("{S}"));
    EXPECT_EQ(directory_->handle(HttpRequest{"/etc/passwd", "", kRelay}, 0).status, 404);
}

TEST_P(DirectoryStore, DeleteIsHonouredOnlyFromTheRegisteringAddress)
{
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000")).status, 200);
    Verify("{S1}");
    EXPECT_EQ(Cgi("todo=delete;ip=127.0.0.1:5000", "127.0.0.9").status, 200);
    EXPECT_TRUE(View().contains("127.0.0.1:5000"));
    EXPECT_EQ(Cgi("todo=delete;ip=127.0.0.1:5000", "::ffff:127.0.0.1").status, 200);
    EXPECT_EQ(View(), "");
    EXPECT_FALSE(*store_->find("{S1}"));
}

TEST_P(DirectoryStore, OneAddressRegistersSixteenServersAtMost)
{
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Cgi(Add("{A" + QByteArray::number(i) + "}", "127.0.0.1:" + QByteArray::number(5000 + i))).status,
                  200);
    EXPECT_EQ(Cgi(Add("{A16}", "127.0.0.1:6000")).status, 403);
    EXPECT_EQ(Cgi(Add("{A3}", "127.0.0.1:5003", "RENAMED", "modify")).status, 200); // its own entries still change
    EXPECT_EQ(Cgi(Add("{B0}", "127.0.0.2:5000"), "127.0.0.2").status, 200);
    EXPECT_EQ(*store_->countByPrefix("127.0.0.1"), 16);
}

// The limits count per network: an IPv4 address, an IPv6 /64 (which one
// subscriber fills with addresses at will).
TEST_P(DirectoryStore, LimitsCountPerSourceNetwork)
{
    const struct {
        const char* name;
        std::function<QString(int)> source;
        int requests;
        int registered;
        int prefixes; // distinct keys the rate check saw
    } cases[] = {
        {"1,000 IPv6 sources of one /64", [](int i) { return QStringLiteral("2001:db8:1:2:%1::1").arg(i + 1, 0, 16); },
         1000, 16, 1},
        {"IPv6 sources of 40 /64s", [](int i) { return QStringLiteral("2001:db8:1:%1::5").arg(i + 1, 0, 16); }, 40, 40,
         40},
        {"40 IPv4 neighbours", [](int i) { return QStringLiteral("198.51.100.%1").arg(i + 1); }, 40, 40, 40},
        {"one IPv4 address, IPv4-mapped or not",
         [](int i) { return i % 2 ? QStringLiteral("::ffff:198.51.100.7") : QStringLiteral("198.51.100.7"); }, 40, 16,
         1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_->clear());
        rateKeys_.clear();
        int registered = 0;
        for (int i = 0; i < c.requests; ++i) {
            const int status = Cgi(Add("{E" + QByteArray::number(i) + "}", "127.0.0.1:" + QByteArray::number(10000 + i)),
                                   c.source(i))
                                   .status;
            ASSERT_TRUE(status == 200 || status == 403) << c.name << ": " << status;
            registered += status == 200;
        }
        EXPECT_EQ(registered, c.registered) << c.name;
        rateKeys_.removeDuplicates();
        EXPECT_EQ(rateKeys_.size(), c.prefixes) << c.name;
    }
}

// One listing per relay: every spelling of its address is one, and another
// id there is refused unless the registering source or the relay itself asks.
TEST_P(DirectoryStore, OneListingPerAddress)
{
    ASSERT_EQ(Cgi(Add("{A}", "127.0.0.1:5000"), "198.51.100.1").status, 200);
    for (const char* ip : {"127.0.0.1:5000", "127.0.0.1:05000", "[::ffff:127.0.0.1]:5000"})
        EXPECT_EQ(Cgi(Add("{B}", ip), "198.51.100.2").status, 409) << ip;
    EXPECT_FALSE(*store_->find("{B}"));
    // Its own id still changes, and another port is another relay.
    EXPECT_EQ(Cgi(Add("{A}", "127.0.0.1:5000", "RENAMED", "modify"), "198.51.100.1").status, 200);
    EXPECT_EQ(Cgi(Add("{B}", "127.0.0.1:5001"), "198.51.100.2").status, 200);
    // An id cannot move onto an address another source holds either.
    EXPECT_EQ(Cgi(Add("{B}", "127.0.0.1:5000", "X", "modify"), "198.51.100.2").status, 409);

    // The registering source under a new id (a relay that lost its settings) takes its address over.
    EXPECT_EQ(Cgi(Add("{A2}", "127.0.0.1:5000"), "198.51.100.1").status, 200);
    EXPECT_FALSE(*store_->find("{A}"));
    // So does the relay's own address, whoever registered it first.
    EXPECT_EQ(Cgi(Add("{R}", "127.0.0.1:5000"), "127.0.0.1").status, 200);
    EXPECT_FALSE(*store_->find("{A2}"));
    EXPECT_TRUE(*store_->find("{B}"));
}

TEST_P(DirectoryStore, TooManyRequestsAreTurnedAwayWithRetryAfter)
{
    allow_ = false;
    const HttpReply reply = Cgi(Add("{S1}", "127.0.0.1"));
    EXPECT_EQ(reply.status, 429);
    ASSERT_EQ(reply.headers.size(), 1);
    EXPECT_EQ(reply.headers.front().first, "Retry-After");
    EXPECT_FALSE(*store_->find("{S1}"));

    // The counts that CGI processes keep in the store; windows long past are forgotten.
    EXPECT_EQ(store_->countRequest("127.0.0.1", 10, 0), 1);
    EXPECT_EQ(store_->countRequest("127.0.0.1", 10, 0), 2);
    EXPECT_EQ(store_->countRequest("127.0.0.2", 10, 0), 1);
    EXPECT_EQ(store_->countRequest("127.0.0.1", 11, 0), 1);
    EXPECT_EQ(store_->countRequest("127.0.0.3", 100, 90), 1);
    QSqlQuery rows(QSqlDatabase::database(store_->connectionName()));
    ASSERT_TRUE(rows.exec("SELECT COUNT(*) FROM requests") && rows.next());
    EXPECT_EQ(rows.value(0).toInt(), 1);
}

// Each registration and delete moves the one count of its outcome.
TEST_P(DirectoryStore, EachRegistrationIsCountedByItsResult)
{
    orv::metrics::Registry registry;
    DirectoryMetrics metrics(registry, "test");
    Limits limits;
    limits.entriesPerSource = 2;
    Directory directory(*store_, limits, ProbeTimes{}, Scope::Loopback, {});
    directory.setMetrics(&metrics);
    const char* const kA = "198.51.100.1";
    const struct {
        QByteArray query;
        const char* source;
        int status;
        RegistrationResult result;
    } steps[] = {
        {Add("{A}", "127.0.0.1:5000"), kA, 200, RegistrationResult::Added},
        {Add("{A}", "127.0.0.1:5000", "RENAMED", "modify"), kA, 200, RegistrationResult::Updated},
        {Add("{A}", "127.0.0.1:5001", "MOVED", "modify"), kA, 200, RegistrationResult::Updated},
        {Add("{B}", "127.0.0.1:5001"), "198.51.100.2", 409, RegistrationResult::AddressTaken},
        {Add("{C}", "127.0.0.1:5002"), kA, 200, RegistrationResult::Added},
        {Add("{D}", "127.0.0.1:5003"), kA, 403, RegistrationResult::SourceFull},
        {Add("{E}", "10.1.2.3:5000"), kA, 403, RegistrationResult::OutOfScope},
        {Add("", "127.0.0.1:5004"), kA, 400, RegistrationResult::Invalid},
        {Add("{F}", "127.0.0.1:99999"), kA, 400, RegistrationResult::Invalid},
        {"todo=delete", kA, 400, RegistrationResult::Invalid},
        {"todo=delete;ip=127.0.0.1:5001", "198.51.100.9", 200, RegistrationResult::NotRemoved},
        {"todo=delete;ip=127.0.0.1:5001", kA, 200, RegistrationResult::Removed},
    };
    qint64 now = 1000;
    for (const auto& step : steps) {
        std::vector<std::uint64_t> before;
        for (std::size_t i = 0; i < metrics.registrations.size(); ++i)
            before.push_back(metrics.registrations[i].value());
        EXPECT_EQ(directory.handle(HttpRequest{kCgiPath, step.query, step.source}, now += 1000).status, step.status)
            << step.query.constData();
        for (std::size_t i = 0; i < metrics.registrations.size(); ++i)
            EXPECT_EQ(metrics.registrations[i].value() - before[i], i == DirectoryMetrics::At(step.result) ? 1u : 0u)
                << step.query.constData() << ": " << metrics.registrations.values()[i];
    }
    EXPECT_EQ(metrics.storeErrors.value(), 0u);
}

// A request counted, then its count lost on the way back (the connection
// dropped after the statement ran): the call fails, and the request is
// still counted once, not again by a second try.
TEST_P(DirectoryStore, ACountThatRanIsNotCountedAgainWhenItsAnswerIsLost)
{
    int faults = 1;
    store_->setReadFault([&](const char* what) { return std::string_view(what) == "rate" && faults-- > 0; });
    EXPECT_EQ(store_->countRequest("127.0.0.1", 10, 0), std::nullopt);
    store_->setReadFault({});
    QSqlQuery rows(QSqlDatabase::database(store_->connectionName()));
    ASSERT_TRUE(rows.exec("SELECT hits FROM requests WHERE source = '127.0.0.1'") && rows.next())
        << rows.lastError().text().toStdString();
    EXPECT_EQ(rows.value(0).toInt(), 1);
    EXPECT_EQ(store_->countRequest("127.0.0.1", 10, 0), 2);
}

TEST_P(DirectoryStore, TheVerifierSeesDueEntriesAndItsRecordsFollowTheAddress)
{
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000"), kRelay, 1000).status, 200);
    ASSERT_EQ(Cgi(Add("{S2}", "127.0.0.1:5001"), kRelay, 1000).status, 200);
    Verify("{S2}", 1500); // next call at 61500
    auto due = store_->due(2000, 2000 - 60000, 100);
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ(due->front().id, "{S1}");
    EXPECT_EQ(store_->due(61500, 0, 100)->size(), 2u);
    // An unverified entry past its time is due even if its next call is not.
    ASSERT_TRUE(store_->recordProbe("{S1}", "127.0.0.1:5000", 0, 1, 999999));
    EXPECT_EQ(store_->due(2000, 0, 100)->size(), 0u);
    EXPECT_EQ(store_->due(2000, 1000, 100)->size(), 1u);

    // A probe of the old address does not touch an entry that moved meanwhile.
    ASSERT_EQ(Cgi(Add("{S2}", "127.0.0.1:5002", "X", "modify"), kRelay, 3000).status, 200);
    ASSERT_TRUE(store_->recordProbe("{S2}", "127.0.0.1:5001", 4000, 0, 64000));
    EXPECT_EQ((*store_->find("{S2}"))->verified, 0);
    ASSERT_TRUE(store_->remove("{S2}", "127.0.0.1:5001"));
    EXPECT_TRUE(*store_->find("{S2}"));
}

TEST_P(DirectoryStore, TheJsonAndThePageShowTheListSafely)
{
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000", "%3Cscript%3Ealert(1)%3C/script%3E")).status, 200);
    Verify("{S1}", 2000);
    const HttpReply json = directory_->handle(HttpRequest{"/servers.json", "", kRelay}, 14000);
    EXPECT_EQ(json.contentType, "application/json");
    EXPECT_TRUE(json.body.contains("\"verifiedAgo\":12")) << json.body.constData();
    EXPECT_TRUE(json.body.contains("\"address\":\"127.0.0.1:5000\""));
    const HttpReply page = directory_->handle(HttpRequest{"/", "", kRelay}, 14000);
    EXPECT_TRUE(page.contentType.startsWith("text/html"));
    EXPECT_TRUE(page.body.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_FALSE(page.body.contains("<script>alert(1)"));
    EXPECT_TRUE(page.body.contains("href=\"ovt://127.0.0.1:5000/\""));
    EXPECT_TRUE(page.body.contains("verified 12 s ago"));
}

// The page keeps each entry's rows as made: every view must still show the
// latest news and the ages of that moment, as a page made afresh would.
TEST_P(DirectoryStore, ThePageShowsEachChangeAtOnceAndTheAgesOfTheMoment)
{
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000")).status, 200);
    ASSERT_EQ(Cgi(Add("{S2}", "127.0.0.2:5000", "OTHER")).status, 200);
    Verify("{S1}", 2000);
    Verify("{S2}", 2000);
    const auto page = [&](qint64 now) {
        const QByteArray shown = directory_->handle(HttpRequest{"/", "", kRelay}, now).body;
        EXPECT_EQ(shown, PageHtml(*store_->listed(), now, "/servers.json")) << "at " << now;
        return shown;
    };
    EXPECT_EQ(page(3000).count("verified 1 s ago"), 2);

    // News changing one thing at a time, within the moment the list is kept:
    // the next view shows it (page() compares it with a page made afresh).
    const QByteArray before = "todo=modify;id={S1};ip=127.0.0.1:5000;";
    const QByteArray news[] = {
        "server_name=RENAMED%20%3Cb%3E;camera_name=CAM%201;users=2/500;status=Online",
        "server_name=RENAMED%20%3Cb%3E;camera_name=CAM%202;users=2/500;status=Online",
        "server_name=RENAMED%20%3Cb%3E;camera_name=CAM%202;users=7/500;status=Online",
        "server_name=RENAMED%20%3Cb%3E;camera_name=CAM%202;users=7/500;status=Offline",
        "server_name=RENAMED%20%3Cb%3E;camera_name=CAM%202;users=7/500;status=Offline;matches=m1.1765700000.1.100.",
    };
    qint64 now = 3000;
    for (const QByteArray& fields : news) {
        ASSERT_EQ(Cgi(before + fields, kRelay, now += 20).status, 200);
        page(now += 20);
    }
    QByteArray shown = page(3300);
    EXPECT_TRUE(shown.contains("RENAMED &lt;b&gt;"));
    EXPECT_FALSE(shown.contains("MY SERVER"));
    EXPECT_TRUE(shown.contains("OTHER"));
    EXPECT_EQ(shown.count("2/500"), 1);

    // Nothing changed but the time.
    EXPECT_EQ(page(9000).count("verified 7 s ago"), 2);

    // Gone, and back with past matches.
    ASSERT_EQ(Cgi("todo=delete;ip=127.0.0.2:5000", kRelay, 9100).status, 200);
    shown = page(9400);
    EXPECT_FALSE(shown.contains("OTHER"));
    EXPECT_TRUE(shown.contains("1 broadcast<"));
    ASSERT_EQ(Cgi(Add("{S2}", "127.0.0.2:5000", "OTHER"), kRelay, 9500).status, 200);
    Verify("{S2}", 9600);
    EXPECT_TRUE(page(10000).contains("2 broadcasts<"));

    // Another spelling of its address: unlisted until it answers there.
    ASSERT_EQ(Cgi(Add("{S1}", "[::ffff:127.0.0.1]:5000", "MY%20SERVER", "modify"), kRelay, 10010).status, 200);
    EXPECT_TRUE(page(10020).contains("1 broadcast<"));
}

TEST_P(DirectoryStore, PastMatchesAreKeptListedAndShownSafely)
{
    const QByteArray matches = ";matches=m2.1765711200.1834.4404019.%3Cb%3EDr%2E%20Who%3C/b%3E%2C%20live,"
                               "m1.1765700000.1.100.,bad!.1.2.3.x";
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000") + matches).status, 200);
    Verify("{S1}");
    const auto stored = *store_->find("{S1}");
    ASSERT_EQ(stored->matches.size(), 2u);
    EXPECT_EQ(stored->matches[0], (ListedMatch{"m2", "<b>Dr. Who</b>, live", 1765711200, 1834, 4404019}));
    EXPECT_EQ(stored->matches[1], (ListedMatch{"m1", "", 1765700000, 1, 100}));

    // The list's seventh field, there only when there are matches.
    EXPECT_EQ(View(), PublicId("{S1}").toUtf8() +
                          "~MY SERVER~CAM 1~127.0.0.1:5000~2/500~Online~"
                          "m2.1765711200.1834.4404019.<b>Dr%2E Who</b>%2C live,m1.1765700000.1.100.~\n");

    const HttpReply json = directory_->handle(HttpRequest{"/servers.json", "", kRelay}, 14000);
    const QJsonArray listed = QJsonDocument::fromJson(json.body).object().value("servers").toArray();
    ASSERT_EQ(listed.size(), 1);
    const QJsonArray shown = listed[0].toObject().value("matches").toArray();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].toObject(), (QJsonObject{{"id", "m2"},
                                                {"camera", "<b>Dr. Who</b>, live"},
                                                {"ended", 1765711200},
                                                {"frames", 1834},
                                                {"bytes", 4404019},
                                                {"watch", "ovt://127.0.0.1:5000/match/m2"}}));

    const QByteArray page = directory_->handle(HttpRequest{"/", "", kRelay}, 14000).body;
    EXPECT_TRUE(page.contains("&lt;b&gt;Dr. Who&lt;/b&gt;, live")) << page.constData();
    EXPECT_FALSE(page.contains("<b>Dr. Who"));
    EXPECT_TRUE(page.contains("ended 2025-12-14 11:20 UTC"));
    EXPECT_TRUE(page.contains("1834 frames, 4.2 MiB"));
    EXPECT_TRUE(page.contains("1 frame, 100 B"));
    EXPECT_TRUE(page.contains("href=\"ovt://127.0.0.1:5000/match/m2\""));
    EXPECT_TRUE(page.contains("href=\"ovt://127.0.0.1:5000/match/m1\""));

    // A modify without the field: the relay keeps none now. Servers without any show an empty list.
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000", "MY%20SERVER", "modify")).status, 200);
    EXPECT_TRUE((*store_->find("{S1}"))->matches.empty());
    EXPECT_TRUE(directory_->handle(HttpRequest{"/servers.json", "", kRelay}, 15000).body.contains("\"matches\":[]"));
    EXPECT_FALSE(directory_->handle(HttpRequest{"/", "", kRelay}, 15000).body.contains("class=\"past\""));
}

// A database file or server made before past matches: its entries stay, the
// column comes, and what is stored in it outlasts a reopen.
TEST_P(DirectoryStore, AnOlderDatabaseGainsPastMatchesAndKeepsThem)
{
    {
        QSqlQuery q(QSqlDatabase::database(store_->connectionName()));
        ASSERT_TRUE(q.exec("DROP TABLE servers"));
        ASSERT_TRUE(q.exec("CREATE TABLE servers (id TEXT PRIMARY KEY, public_id TEXT NOT NULL, server TEXT NOT NULL, "
                           "camera TEXT NOT NULL, ip TEXT NOT NULL, users TEXT NOT NULL, status TEXT NOT NULL, "
                           "source TEXT NOT NULL, created BIGINT NOT NULL, updated BIGINT NOT NULL, "
                           "verified BIGINT NOT NULL, next_probe BIGINT NOT NULL, failures INTEGER NOT NULL, "
                           "prefix TEXT NOT NULL DEFAULT '', target TEXT NOT NULL DEFAULT '')"))
            << q.lastError().text().toStdString();
        ASSERT_TRUE(q.exec("INSERT INTO servers VALUES ('{OLD}', 'P', 'OLD SERVER', '', '127.0.0.1:5001', '0/500', "
                           "'Offline', '127.0.0.1', 1, 1, 1, 1, 0, '127.0.0.1', '127.0.0.1:5001')"));
    }
    const QString database = std::string(GetParam()) == "postgresql" ? orv::test::PostgresServer::Shared()->url()
                                                                      : dir_.filePath("state/directory.sqlite");
    {
        SqlStore reopened(database);
        ASSERT_TRUE(reopened.open()) << reopened.error().toStdString();
        const auto old = reopened.find("{OLD}");
        ASSERT_TRUE(old && *old);
        EXPECT_EQ((*old)->server, "OLD SERVER");
        EXPECT_TRUE((*old)->matches.empty());
        Directory directory(reopened, Limits{}, ProbeTimes{}, Scope::Loopback, {});
        ASSERT_EQ(directory.handle(HttpRequest{kCgiPath, Add("{S1}", "127.0.0.1:5000") + ";matches=m1.5.6.7.Cam", kRelay},
                                   1000)
                      .status,
                  200);
    }
    SqlStore again(database);
    ASSERT_TRUE(again.open()) << again.error().toStdString();
    const auto entry = again.find("{S1}");
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->matches, (std::vector<ListedMatch>{{"m1", "Cam", 5, 6, 7}}));
    EXPECT_TRUE((*again.find("{OLD}"))->matches.empty());
    // The store opened before the change reads and writes the new column too.
    EXPECT_EQ((*store_->find("{S1}"))->matches.size(), 1u);
}

TEST_P(DirectoryStore, TheListIsReadAgainSoonAndAtOnceAfterItsOwnChanges)
{
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5000")).status, 200);
    Verify("{S1}");
    EXPECT_EQ(Cgi("todo=view", kRelay, 5000).body.count('\n'), 1);
    // Another writer (the verifier, another front-end) is seen once the moment has passed...
    ASSERT_TRUE(store_->remove("{S1}", "127.0.0.1:5000"));
    EXPECT_EQ(Cgi("todo=view", kRelay, 5000 + kListCacheMs - 1).body.count('\n'), 1);
    EXPECT_EQ(Cgi("todo=view", kRelay, 5000 + kListCacheMs).body, "");
    // ...this front's own changes at once.
    ASSERT_EQ(Cgi(Add("{S2}", "127.0.0.1:5001")).status, 200);
    Verify("{S2}");
    EXPECT_EQ(Cgi("todo=view", kRelay, 6000).body.count('\n'), 1);
    ASSERT_EQ(Cgi("todo=delete;ip=127.0.0.1:5001", kRelay, 6001).status, 200);
    EXPECT_EQ(Cgi("todo=view", kRelay, 6002).body, "");
}

// News from a listed relay is put into the list kept, not read again: what
// it shows at once is what a fresh read of the store shows.
TEST_P(DirectoryStore, ARelaysNewsShowsAtOnceAsTheStoreHasIt)
{
    ASSERT_EQ(Cgi(Add("{S1}", "127.0.0.1:5001")).status, 200);
    ASSERT_EQ(Cgi(Add("{S2}", "127.0.0.1:5002")).status, 200);
    Verify("{S1}");
    Verify("{S2}");
    const struct {
        QByteArray query;
        QByteArray shown; // in the list right after
    } cases[] = {
        {Add("{S1}", "127.0.0.1:5001", "RENAMED", "modify"), "RENAMED"},
        {"todo=modify;id={S2};server_name=S2;camera_name=OTHER%20CAM;ip=127.0.0.1:5002;users=7/500;status=Playing",
         "OTHER CAM~127.0.0.1:5002~7/500~Playing~"},
        {Add("{S1}", "127.0.0.1:5001", "AGAIN", "modify") + ";matches=2026-12-14%2010:00,CAM%2C%201", "AGAIN"},
    };
    qint64 now = 5000;
    EXPECT_EQ(Cgi("todo=view", kRelay, now).body.count('\n'), 2);
    for (const auto& c : cases) {
        ASSERT_EQ(Cgi(c.query, kRelay, ++now).status, 200) << c.query.toStdString();
        for (const char* todo : {"todo=view", "todo=json"}) {
            const QByteArray kept = Cgi(todo, kRelay, now).body;
            EXPECT_TRUE(kept.contains(c.shown) || QByteArray(todo) == "todo=json") << kept.toStdString();
            Directory fresh(*store_, Limits{}, ProbeTimes{}, Scope::Loopback, nullptr);
            EXPECT_EQ(kept, fresh.handle(HttpRequest{kCgiPath, todo, kRelay}, now).body) << c.query.toStdString();
        }
    }
}

// Requests handled in one transaction: another connection sees all of
// their changes once it commits, none before; a call that fails spoils the
// rest of the batch, and nothing of it is kept.
TEST_P(DirectoryStore, ABatchIsKeptWholeOrNotAtAll)
{
    orv::metrics::Registry registry;
    DirectoryMetrics metrics(registry, "test");
    directory_->setMetrics(&metrics);
    const auto counted = [&metrics](RegistrationResult result) {
        return metrics.registrations[DirectoryMetrics::At(result)].value();
    };
    SqlStore other(database_);
    ASSERT_TRUE(other.open()) << other.error().toStdString();
    auto seen = [&other](const QString& id) {
        const auto found = other.find(id);
        EXPECT_TRUE(found) << other.error().toStdString();
        return found && *found;
    };

    ASSERT_TRUE(directory_->beginBatch()) << store_->error().toStdString();
    EXPECT_EQ(Cgi(Add("{S1}", "127.0.0.1:5001")).status, 200);
    EXPECT_EQ(Cgi(Add("{S2}", "127.0.0.1:5002")).status, 200);
    Verify("{S1}");
    // Its own reads see its changes at once.
    EXPECT_EQ(Cgi("todo=view", kRelay, 3000).body.count('\n'), 1);
    EXPECT_EQ(Cgi(Add("{S1}", "127.0.0.1:5001", "RENAMED", "modify"), kRelay, 3001).status, 200);
    EXPECT_TRUE(Cgi("todo=view", kRelay, 3002).body.contains("RENAMED"));
    EXPECT_FALSE(seen("{S1}"));
    ASSERT_TRUE(directory_->endBatch()) << store_->error().toStdString();
    EXPECT_TRUE(seen("{S1}"));
    EXPECT_TRUE(seen("{S2}"));
    EXPECT_EQ(counted(RegistrationResult::Added), 2u);
    EXPECT_EQ(counted(RegistrationResult::Updated), 1u);

    ASSERT_TRUE(directory_->beginBatch()) << store_->error().toStdString();
    EXPECT_EQ(Cgi(Add("{S3}", "127.0.0.1:5003")).status, 200);
    EXPECT_EQ(Cgi(Add("{S1}", "127.0.0.1:5001", "GONE", "modify"), kRelay, 3003).status, 200);
    EXPECT_TRUE(Cgi("todo=view", kRelay, 3003).body.contains("GONE"));
    int faults = 1;
    store_->setReadFault([&](const char* what) { return std::string_view(what) == "count" && faults-- > 0; });
    EXPECT_EQ(Cgi(Add("{S4}", "127.0.0.1:5004")).status, 503);
    store_->setReadFault({});
    // The calls after it fail too: the transaction is gone.
    EXPECT_EQ(Cgi(Add("{S2}", "127.0.0.1:5002", "GONE", "modify")).status, 503);
    EXPECT_FALSE(directory_->endBatch());
    // The front answers each of them 503: so they count.
    EXPECT_EQ(counted(RegistrationResult::Added), 2u);
    EXPECT_EQ(counted(RegistrationResult::Updated), 1u);
    EXPECT_EQ(counted(RegistrationResult::StoreError), 4u);
    EXPECT_FALSE(seen("{S3}"));
    EXPECT_FALSE(seen("{S4}"));
    const auto s1 = other.find("{S1}");
    ASSERT_TRUE(s1 && *s1);
    EXPECT_EQ((*s1)->server, "RENAMED");
    // The list read in it is not served afterwards, fresh as it is, and the store goes on as before.
    EXPECT_TRUE(Cgi("todo=view", kRelay, 3004).body.contains("RENAMED"));
    EXPECT_EQ(Cgi(Add("{S3}", "127.0.0.1:5003")).status, 200);
    EXPECT_TRUE(seen("{S3}"));
    // Without a batch, each change is seen at once.
    EXPECT_EQ(Cgi(Add("{S5}", "127.0.0.1:5005")).status, 200);
    EXPECT_TRUE(seen("{S5}"));
}

// Another process holding SQLite's write lock: a call waits a moment and
// tries again, then fails; it never freezes the caller for seconds.
TEST(SqliteStore, AnotherWritersLockCostsAMomentNotSeconds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("directory.sqlite");
    SqlStore store(path);
    ASSERT_TRUE(store.open());
    Entry e;
    e.id = "{S}";
    e.ip = e.target = "127.0.0.1:5000";
    e.publicId = e.server = e.camera = e.users = e.status = e.source = e.prefix = "x";
    ASSERT_TRUE(store.save(e)) << store.error().toStdString();
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-writer");
        other.setDatabaseName(path);
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(store.save(e));
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_GE(clock.elapsed(), 2 * SqlStore::kSqliteBusyMs - 50); // it waited, twice
        // Reads go on meanwhile (WAL).
        EXPECT_TRUE(store.listed());
        // A pass's batch does not begin either. Its writes then fail at once,
        // rather than each waiting as long again; its reads go on.
        EXPECT_FALSE(store.beginBatch());
        EXPECT_FALSE(store.save(e));
        EXPECT_TRUE(store.error().contains("through this pass's wait")) << store.error().toStdString();
        EXPECT_TRUE(store.listed());
        EXPECT_TRUE(store.endBatch());
        // Past the pass, a write waits for the lock again.
        EXPECT_FALSE(store.save(e));
        EXPECT_FALSE(store.error().contains("through this pass's wait")) << store.error().toStdString();
        // Once it is let go, writes go through again.
        ASSERT_TRUE(lock.exec("COMMIT"));
        EXPECT_TRUE(store.save(e)) << store.error().toStdString();
        other.close();
    }
    QSqlDatabase::removeDatabase("other-writer");
}

INSTANTIATE_TEST_SUITE_P(Stores, DirectoryStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
