// The directory's pure parts: texts, the address policy, the probe plan and
// the rate limit.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QRegularExpression>

#include "AddressPolicy.h"
#include "DirectoryText.h"
#include "ProbePlan.h"
#include "RateLimiter.h"

using namespace orv::directory;

TEST(DirectoryText, DecodesPercentAndKeepsWhatIsNoEscape)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"MY%20SERVER", "MY SERVER"}, {"%7e%7E", "~~"}, {"100%", "100%"},   {"%4", "%4"},     {"%zz1", "%zz1"},
        {"a%25b", "a%b"},             {"a+b", "a+b"},   {"%C3%A9", "\xC3\xA9"}, {"%%41", "%A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodePercent(c.in), QByteArray(c.out)) << c.in;
}

TEST(DirectoryText, SplitsTheQueryAtSemicolons)
{
    const auto fields = ParseQuery("todo=modify;id={A};server_name=MY%20SERVER;camera_name=CAM%201;"
                                   "ip=10.1.2.3:5000;users=2/500;status=Online;status=Offline");
    EXPECT_EQ(fields.value("todo"), "modify");
    EXPECT_EQ(fields.value("id"), "{A}");
    EXPECT_EQ(fields.value("server_name"), "MY SERVER");
    EXPECT_EQ(fields.value("camera_name"), "CAM 1");
    EXPECT_EQ(fields.value("ip"), "10.1.2.3:5000");
    EXPECT_EQ(fields.value("users"), "2/500");
    EXPECT_EQ(fields.value("status"), "Offline"); // the later field wins
    // "&" is no separator: the relays send it unescaped inside a name.
    EXPECT_EQ(ParseQuery("todo=add;server_name=A&B=C").value("server_name"), "A&B=C");
}

TEST(DirectoryText, StoredValuesCannotForgeFieldsOrLines)
{
    EXPECT_EQ(CleanField("A~B;C\x01" "D\tE\nF\rG\x7f" "H", 64), QStringLiteral("ABCDEFGH"));
    EXPECT_EQ(CleanField(QByteArray(100, 'x'), 64).size(), 64);
    // Cut at 64 characters, never inside a character.
    const QByteArray smiles = QString(40, QChar(0x263A)).toUtf8() + QStringLiteral("\U0001F600").toUtf8().repeated(30);
    const QString cut = CleanField(smiles, 64);
    EXPECT_LE(cut.size(), 64);
    EXPECT_FALSE(cut.back().isHighSurrogate());
    EXPECT_EQ(CleanField("\xff\xfe" "ok", 64).right(2), QStringLiteral("ok"));
    EXPECT_EQ(CleanField(QString(QChar(0x2028)).toUtf8() + "x", 64), QStringLiteral("x"));
}

TEST(DirectoryText, PublicIdIsABracedGuidThatHidesTheSecret)
{
    const QString secret = QStringLiteral("{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    const QString id = PublicId(secret);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_NE(id, secret);
    EXPECT_EQ(id, PublicId(secret)); // every front-end derives the same
    EXPECT_NE(id, PublicId(QStringLiteral("{0F8FAD5B-D9CB-469F-A165-70867728950F}")));
}

TEST(DirectoryText, ParsesTheAdvertisedAddress)
{
    const struct {
        const char* text;
        const char* host; // nullptr: refused
        quint16 port;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 36125}, {"10.1.2.3:5000", "10.1.2.3", 5000}, {"MYHOST", "MYHOST", 36125},
        {"[::1]:7000", "::1", 7000},     {"::1", "::1", 36125},               {"h:0", nullptr, 0},
        {"h:70000", nullptr, 0},         {"h:x", nullptr, 0},                 {":5000", nullptr, 0},
        {"", nullptr, 0},                {"[::1", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseRelayAddress(QString::fromLatin1(c.text));
        if (!c.host) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->host, QString::fromLatin1(c.host));
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

TEST(AddressPolicy, ProbesOnlyTheClassOfNetworkItServes)
{
    const struct {
        const char* address;
        std::optional<Scope> scope;
    } cases[] = {
        {"127.0.0.1", Scope::Loopback}, {"127.5.6.7", Scope::Loopback},   {"::1", Scope::Loopback},
        {"::ffff:127.0.0.1", Scope::Loopback},
        {"10.1.2.3", Scope::Private},   {"172.16.0.1", Scope::Private},   {"172.31.255.1", Scope::Private},
        {"192.168.1.1", Scope::Private}, {"169.254.1.1", Scope::Private}, {"fd00::1", Scope::Private},
        {"fe80::1", Scope::Private},
        {"172.32.0.1", Scope::Public},  {"8.8.8.8", Scope::Public},       {"2001:db8::1", Scope::Public},
        {"0.0.0.0", std::nullopt},      {"0.1.2.3", std::nullopt},        {"::", std::nullopt},
        {"224.0.0.1", std::nullopt},    {"239.255.255.250", std::nullopt}, {"255.255.255.255", std::nullopt},
        {"ff02::1", std::nullopt},
    };
    for (const auto& c : cases) {
        const QHostAddress address{QString::fromLatin1(c.address)};
        EXPECT_EQ(ScopeOf(address), c.scope) << c.address;
        for (Scope served : {Scope::Loopback, Scope::Private, Scope::Public})
            EXPECT_EQ(MayProbe(address, served), c.scope == served) << c.address << " " << ScopeName(served).toStdString();
    }
    EXPECT_EQ(ServedScope(QHostAddress("127.0.0.1")), Scope::Loopback);
    EXPECT_EQ(ServedScope(QHostAddress("192.168.0.10")), Scope::Private);
    EXPECT_EQ(ServedScope(QHostAddress("203.0.113.5")), Scope::Public);
}

// An entry's life, with the clock in the test's hands.
TEST(ProbePlan, ListsAfterAnAnswerAndRemovesAfterThreeFailures)
{
    const ProbeTimes t; // 60 s idle, 60 s unverified, 10 s retry, 3 failures
    Entry incoming;
    incoming.id = "{S}";
    incoming.ip = "127.0.0.1:5000";

    Entry e = Register(std::nullopt, incoming, 1000, t);
    EXPECT_EQ(e.verified, 0);
    EXPECT_EQ(Decide(e, 1000, t), ProbeAction::Probe); // called at once

    e = *AfterProbe(e, true, 1500, t);
    EXPECT_EQ(e.verified, 1500);
    EXPECT_EQ(Decide(e, 1500 + t.idleMs - 1, t), ProbeAction::Wait);

    // News never moves the next call: anyone with the id may send it, and a
    // registrant that keeps sending must not escape the calls.
    e = Register(e, incoming, 30000, t);
    EXPECT_EQ(e.verified, 1500);
    EXPECT_EQ(Decide(e, 1500 + t.idleMs - 1, t), ProbeAction::Wait);
    EXPECT_EQ(Decide(e, 1500 + t.idleMs, t), ProbeAction::Probe);
    e = Register(e, incoming, 1500 + t.idleMs + 5, t); // not even when it is due
    qint64 now = 1500 + t.idleMs + 10;
    EXPECT_EQ(Decide(e, now, t), ProbeAction::Probe);

    // Two failures keep it listed, the third removes it.
    e = *AfterProbe(e, false, now, t);
    EXPECT_EQ(e.failures, 1);
    EXPECT_EQ(Decide(e, now + t.retryMs - 1, t), ProbeAction::Wait);
    now += t.retryMs;
    EXPECT_EQ(Decide(e, now, t), ProbeAction::Probe);
    e = *AfterProbe(e, false, now, t);
    // News in between does not excuse the failed calls.
    e = Register(e, incoming, now + 1, t);
    now += t.retryMs;
    EXPECT_EQ(Decide(e, now, t), ProbeAction::Probe);
    EXPECT_FALSE(AfterProbe(e, false, now, t));

    // An answer in between starts the count again.
    Entry f = *AfterProbe(*AfterProbe(*AfterProbe(Register(std::nullopt, incoming, 0, t), true, 0, t), false, 1, t),
                          false, 2, t);
    f = *AfterProbe(f, true, 3, t);
    EXPECT_EQ(f.failures, 0);
    EXPECT_TRUE(AfterProbe(*AfterProbe(f, false, 4, t), false, 5, t));
}

TEST(ProbePlan, UnansweredEntriesAreDroppedAndANewAddressStartsOver)
{
    const ProbeTimes t;
    Entry incoming;
    incoming.id = "{S}";
    incoming.ip = "127.0.0.1:5000";
    Entry e = Register(std::nullopt, incoming, 0, t);
    // A relay registers before it listens: a new entry is called again after
    // 1 s, 2 s, 4 s ... then every retry interval...
    const qint64 waits[] = {1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000};
    qint64 now = 0;
    for (const qint64 wait : waits) {
        ASSERT_EQ(Decide(e, now, t), ProbeAction::Probe) << now;
        e = *AfterProbe(e, false, now, t);
        EXPECT_EQ(e.nextProbe - now, wait) << e.failures;
        now = e.nextProbe;
        if (now >= t.unverifiedMs)
            break;
    }
    // ...until it has been waiting too long, and is dropped.
    EXPECT_EQ(Decide(e, t.unverifiedMs, t), ProbeAction::Drop);

    // A verified entry that moves to a new address must answer there first.
    Entry v = *AfterProbe(Register(std::nullopt, incoming, 0, t), true, 100, t);
    incoming.ip = "127.0.0.2:5000";
    Entry moved = Register(v, incoming, 200, t);
    EXPECT_EQ(moved.verified, 0);
    EXPECT_EQ(moved.created, 200);
    EXPECT_EQ(Decide(moved, 200, t), ProbeAction::Probe);
}

TEST(AddressPolicy, LimitsCountAnIPv4AddressOrAnIPv6Slash64)
{
    const struct {
        const char* source;
        const char* prefix;
    } cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"::ffff:198.51.100.7", "198.51.100.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SourcePrefix(QString::fromLatin1(c.source)), QString::fromLatin1(c.prefix)) << c.source;
}

TEST(DirectoryText, EverySpellingOfAnAddressIsOneKey)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:36125", true},
        {"127.0.0.1:5000", "127.0.0.1:05000", true},
        {"127.0.0.1:5000", "[::ffff:127.0.0.1]:5000", true},
        {"[::1]:5000", "[0:0::1]:5000", true},
        {"RELAY.EXAMPLE", "relay.example.:36125", true},
        {"127.0.0.1:5000", "127.0.0.1:5001", false},
        {"127.0.0.1", "127.0.0.2", false},
    };
    for (const auto& c : cases) {
        const auto a = ParseRelayAddress(QString::fromLatin1(c.a));
        const auto b = ParseRelayAddress(QString::fromLatin1(c.b));
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(AddressKey(*a) == AddressKey(*b), c.same) << c.a << " " << c.b;
    }
}

TEST(RateLimiter, CountsEachSourceInOneSecondWindows)
{
    RateLimiter limiter(10);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(limiter.allow("127.0.0.1", 5000 + i));
    EXPECT_FALSE(limiter.allow("127.0.0.1", 5999));
    EXPECT_TRUE(limiter.allow("127.0.0.2", 5999));
    EXPECT_TRUE(limiter.allow("127.0.0.1", 6000));
    RateLimiter off(0);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(off.allow("x", 0));
}
