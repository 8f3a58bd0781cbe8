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

namespace orv::directory {
void PrintTo(const ListedMatch& m, std::ostream* out)
{
    *out << m.id.toStdString() << '|' << m.camera.toStdString() << '|' << m.ended << '|' << m.frames << '|'
         << m.bytes;
}
} // namespace orv::directory

// What ParseMatches keeps of a registration's field: "id|camera" per match.
QStringList Kept(QByteArrayView field)
{
    QStringList kept;
    for (const ListedMatch& m : ParseMatches(field))
        kept.append(m.id + u'|' + m.camera);
    return kept;
}

TEST(PastMatches, TheRegistrationFieldKeepsWellFormedMatchesOnly)
{
    const QByteArray id64(64, 'a');
    const struct {
        QByteArray field;
        QStringList kept;
    } cases[] = {
        {"", {}},
        {"m1.1700000000.10.2048.Cam%201", {"m1|Cam 1"}},
        {"A-z_9.1.0.0.", {"A-z_9|"}}, // an unnamed camera, an empty broadcast
        {"a.1.2.3.x,b.4.5.6.y", {"a|x", "b|y"}},
        // Names: every separator encoded, or a "." an HTTP client decoded on the way.
        {"a.1.2.3.Dr%2E%20Who%2C%20live", {"a|Dr. Who, live"}},
        {"a.1.2.3.Dr.%20Who", {"a|Dr. Who"}},
        {"a.1.2.3.100%25%20caf%C3%A9", {"a|100% caf\u00e9"}},
        {"a.1.2.3.x%7Ey%3Bz%0A", {"a|xyz"}}, // what could forge a list line goes
        {"a.1.2.3." + QByteArray(80, 'N'), {"a|" + QString(64, u'N')}},
        // Malformed matches go, the others stay.
        {"a.1.2.3,b.1.2.3.y", {"b|y"}},                       // four parts
        {"bad!id.1.2.3.x,b.1.2.3.y", {"b|y"}},                // not a link's id
        {".1.2.3.x", {}},                                     // no id
        {id64 + ".1.2.3.x", {QString::fromLatin1(id64) + "|x"}},
        {id64 + "a.1.2.3.x", {}},                             // 65 characters
        {"a.-1.2.3.x,b.+1.2.3.x,c.1.-2.3.x,d.1.2.0x3.x", {}}, // signs and other numbers
        {"a.0.2.3.x", {}},                                    // no end
        {"a.253402300800.2.3.x", {}},                         // after year 9999
        {"a.1.2.1234567890123456789.x", {}},                  // past 18 digits
        {"a.1..3.x,b.1.2..x", {}},
        {",,a.1.2.3.x,,", {"a|x"}},
        {"a.1.2.3.x,a.4.5.6.y", {"a|x"}}, // an id once
        // Five at most, the first (newest) ones.
        {"a.1.1.1.1,b.1.1.1.2,c.1.1.1.3,d.1.1.1.4,e.1.1.1.5,f.1.1.1.6,g.1.1.1.7",
         {"a|1", "b|2", "c|3", "d|4", "e|5"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kept(c.field), c.kept) << c.field.constData();

    const std::vector<ListedMatch> numbers = ParseMatches("m1.1765711200.1834.4404019.Cam");
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(numbers[0], (ListedMatch{"m1", "Cam", 1765711200, 1834, 4404019}));
}

TEST(PastMatches, TheFieldIsTakenStillEncodedAndStoredSoItReadsBack)
{
    // Split before decoding: a name's %2C must not end its match.
    EXPECT_EQ(RawField("todo=add;matches=a.1.2.3.x%2Cy;ip=h", "matches"), "a.1.2.3.x%2Cy");
    EXPECT_EQ(RawField("?matches=a;m%61tches=b", "matches"), "b"); // the later wins, as in ParseQuery
    EXPECT_EQ(RawField("todo=add;matches", "matches"), "");
    EXPECT_EQ(RawField("", "matches"), "");

    // Stored names are clean already; they come back as they were.
    const std::vector<ListedMatch> matches{
        {"a", "Dr. Who, 100% live caf\u00e9 %2E", 1765711200, 1834, 4404019},
        {"b", "", 1, 0, 0},
    };
    EXPECT_EQ(ParseMatches(MatchesText(matches)), matches);
    // Nothing in a name can end a list's field or line.
    const QByteArray text = MatchesText({{"c", "~a;b\tc\nd", 2, 3, 4}});
    EXPECT_EQ(text, "c.2.3.4.%7Ea%3Bb%09c%0Ad");
    EXPECT_EQ(MatchesText({}), "");
    EXPECT_EQ(MatchLink("127.0.0.1:5000", "m1"), "ovt://127.0.0.1:5000/match/m1");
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
