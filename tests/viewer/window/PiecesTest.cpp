// The window's pure pieces: the command line, the font rule, the link
// handler's files and the single-instance hand-over.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include "CommandLine.h"
#include "Placement.h"
#include "SingleInstance.h"
#include "Skin.h"
#include "UrlScheme.h"
#include "WaitFor.h"

using namespace orv::viewer;
using orv::test::WaitFor;

namespace {

// Returns an empty string when the file cannot be opened, so a missing entry or mimeapps list
// compares as empty text instead of failing on its own.
QString Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Creates the parent folders first. A failed open ends only this helper, because a fatal assertion
// in a void function returns from that function; the calling test carries on with a failure
// recorded.
void Write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Builds a user layout and a system layout inside one temporary folder. In both lists the user
// path comes first and the system path second, so the tests reach the system's mimeapps.list and
// applications folder through index 1.
UrlSchemePaths PathsUnder(const QTemporaryDir& dir)
{
    UrlSchemePaths paths;
    paths.applicationsDir = dir.filePath("data/applications");
    paths.userMimeapps = dir.filePath("config/mimeapps.list");
    paths.mimeappsLists = {paths.userMimeapps, dir.filePath("system/applications/mimeapps.list")};
    paths.applicationDirs = {paths.applicationsDir, dir.filePath("system/applications")};
    return paths;
}

} // namespace

TEST(CommandLine, Forms)
{
    struct Case {
        QStringList parameters;
        QString address;
        bool autoConnect;
    };
    const std::vector<Case> cases{
        {{}, "", false},
        {{"/COMMAND=ovt://10.0.0.5:36125/"}, "10.0.0.5:36125", true},
        {{"/COMMAND=ovt://host:4000"}, "host:4000", true},
        {{"/command=ovt://Host/"}, "Host", true},
        {{"/CoMmAnD=ovt://  spaced/  "}, "spaced", true},
        {{"/COMMAND=ovt:\\\\host\\"}, "host", true},
        {{"/COMMAND=host"}, "", true},
        {{"/COMMAND"}, "", true},
        {{"/COMMAND="}, "", false}, // started from the menu: no link
        {{"/OTHER=ovt://x/", "/FOO"}, "", false},
        {{"127.0.0.1:4000"}, "127.0.0.1:4000", true},
        {{"ovt://127.0.0.1:4000/"}, "127.0.0.1:4000", true},
        // A link handler that left the field code alone and passed the link after it.
        {{"/COMMAND=%u", "ovt://127.0.0.1:4000/"}, "127.0.0.1:4000", true},
        {{"ovt://first/", "/COMMAND=ovt://second/"}, "second", true},
        // A past match: the box keeps the link, so Connect and the recent list keep the match.
        {{"/COMMAND=ovt://10.0.0.5:36125/match/b-7f3a/"}, "ovt://10.0.0.5:36125/match/b-7f3a", true},
        {{"/COMMAND=ovt:\\\\host\\match\\b1"}, "ovt://host/match/b1", true},
        {{"ovt://127.0.0.1:4000/match/b1"}, "ovt://127.0.0.1:4000/match/b1", true},
        {{"/COMMAND=%u", "ovt://127.0.0.1:4000/match/b1"}, "ovt://127.0.0.1:4000/match/b1", true},
    };
    // The joined parameters go into both failure messages, so a failing row names its own input.
    for (const Case& c : cases) {
        const StartRequest r = ParseCommandLine(c.parameters);
        EXPECT_EQ(r.address, c.address) << c.parameters.join(' ').toStdString();
        EXPECT_EQ(r.autoConnect, c.autoConnect) << c.parameters.join(' ').toStdString();
    }
}

TEST(Skin, FontRule)
{
    // Tahoma is picked when it is available, whatever its case, and is returned with its own
    // spelling. A family that only begins with the name, such as Tahoma Bold, does not count. An
    // empty list falls back.
    EXPECT_EQ(skin::ChooseFontFamily({"DejaVu Sans", "Tahoma"}, "Fallback"), "Tahoma");
    EXPECT_EQ(skin::ChooseFontFamily({"tahoma"}, "Fallback"), "Tahoma");
    EXPECT_EQ(skin::ChooseFontFamily({"DejaVu Sans", "Tahoma Bold"}, "Fallback"), "Fallback");
    EXPECT_EQ(skin::ChooseFontFamily({}, "Fallback"), "Fallback");
}

TEST(UrlScheme, ExecArguments)
{
    struct Case {
        QString argument;
        std::optional<QString> exec;
    };
    // The expected values are C++ literals. A path with a space is wrapped in double quotes.
    // Inside the quotes, a dollar sign or a quote is preceded by two backslashes in the file text,
    // because quoted-argument escaping is applied and then string-value escaping doubles the
    // backslash. A percent sign is doubled even without quotes, since % starts a field code in
    // Exec. A newline cannot be written, so the result is nullopt.
    const std::vector<Case> cases{
        {"/usr/bin/Orvanta", "/usr/bin/Orvanta"},
        {"/opt/My Games/Orvanta", "\"/opt/My Games/Orvanta\""},
        {"/opt/a$b/Orvanta", "\"/opt/a\\\\$b/Orvanta\""},
        {"/opt/100%/Orvanta", "/opt/100%%/Orvanta"},
        {"/opt/q\"x/Orvanta", "\"/opt/q\\\\\"x/Orvanta\""},
        {"/opt/new\nline", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopExecArgument(c.argument), c.exec) << c.argument.toStdString();
}

TEST(UrlScheme, MimeappsEditing)
{
    // Only the first entry under [Default Applications] counts as the default. A handler listed
    // only under [Added Associations] yields no default at all.
    EXPECT_EQ(DefaultHandler("[Default Applications]\nx-scheme-handler/ovt=other.desktop;orvanta.desktop;\n",
                             kSchemeMimeType),
              "other.desktop");
    EXPECT_EQ(DefaultHandler("[Added Associations]\nx-scheme-handler/ovt=other.desktop;\n", kSchemeMimeType),
              std::nullopt);
    // From empty text, the section and the line are both created. In an existing section, the line
    // for the type goes right under the header, and all other lines and sections keep their order.
    // An old value for the type is replaced, and the list always ends with a semicolon.
    EXPECT_EQ(WithDefaultHandler("", kSchemeMimeType, "orvanta.desktop"),
              "[Default Applications]\nx-scheme-handler/ovt=orvanta.desktop;\n");
    EXPECT_EQ(WithDefaultHandler("[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\na=b\n",
                                 kSchemeMimeType, "orvanta.desktop"),
              "[Default Applications]\nx-scheme-handler/ovt=orvanta.desktop;\ntext/html=firefox.desktop\n"
              "[Added Associations]\na=b\n");
    EXPECT_EQ(WithDefaultHandler("[Default Applications]\nx-scheme-handler/ovt=gone.desktop\n", kSchemeMimeType,
                                 "orvanta.desktop"),
              "[Default Applications]\nx-scheme-handler/ovt=orvanta.desktop;\n");
}

TEST(UrlScheme, RegistersItselfUnlessAnotherHandlerIsTheDefault)
{
    struct Case {
        const char* what;
        QByteArray systemList;     // the system's mimeapps.list
        bool otherEntryInstalled;  // the entry it names exists
        bool expectOurs;
    };
    // The entry is written in every case. The user default is set only when no installed handler
    // is already the system default. A default that names a .desktop file which is not installed
    // counts as no default.
    const std::vector<Case> cases{
        {"no default anywhere", "", false, true},
        {"another handler is the default", "[Default Applications]\nx-scheme-handler/ovt=other.desktop;\n", true,
         false},
        {"the named default is gone", "[Default Applications]\nx-scheme-handler/ovt=other.desktop;\n", false, true},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const UrlSchemePaths paths = PathsUnder(dir);
        // An empty systemList still creates the file, so the no-default case reads an empty list
        // rather than a missing one.
        Write(paths.mimeappsLists[1], c.systemList);
        if (c.otherEntryInstalled)
            Write(paths.applicationDirs[1] + "/other.desktop", "[Desktop Entry]\n");
        RegisterUrlScheme("/opt/orvanta/Orvanta", paths);
        const QString entry = Read(paths.applicationsDir + "/orvanta.desktop");
        EXPECT_TRUE(entry.contains("Exec=/opt/orvanta/Orvanta /COMMAND=%u\n")) << c.what;
        EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/ovt;\n")) << c.what;
        // value_or("") turns an unset default into an empty string, so the expectation of no user
        // default reads as "".
        EXPECT_EQ(DefaultHandler(Read(paths.userMimeapps), kSchemeMimeType).value_or(""),
                  c.expectOurs ? "orvanta.desktop" : "")
            << c.what;
    }
}

TEST(UrlScheme, AnInstalledEntryIsNotShadowedByAUserEntry)
{
    QTemporaryDir dir;
    const UrlSchemePaths paths = PathsUnder(dir);
    // The first registration writes the user entry. Then a system entry with the same file name
    // appears, as an installed package would add. The second registration removes the user copy
    // but keeps the user default, which now resolves to the system's orvanta.desktop.
    RegisterUrlScheme("/opt/orvanta/Orvanta", paths); // before the package came
    ASSERT_TRUE(QFileInfo::exists(paths.applicationsDir + "/orvanta.desktop"));
    Write(paths.applicationDirs[1] + "/orvanta.desktop", "[Desktop Entry]\nName=Orvanta\n");
    RegisterUrlScheme("/usr/lib/orvanta/Orvanta", paths);
    EXPECT_FALSE(QFileInfo::exists(paths.applicationsDir + "/orvanta.desktop"))
        << "a hidden user entry would hide the menu's Orvanta";
    EXPECT_EQ(DefaultHandler(Read(paths.userMimeapps), kSchemeMimeType).value_or(""), "orvanta.desktop");
}

TEST(UrlScheme, AFolderThatCannotBeWrittenDoesNotStopTheStart)
{
    QTemporaryDir dir;
    UrlSchemePaths paths = PathsUnder(dir);
    // A plain file named data blocks creating data/applications. Registration must return without
    // writing a default that would name an entry that was never written.
    Write(dir.filePath("data"), "a file where the folder should be");
    RegisterUrlScheme("/opt/orvanta/Orvanta", paths);
    EXPECT_FALSE(QFileInfo::exists(paths.userMimeapps)); // no default for an entry that is not there
}

TEST(UrlScheme, TheWrittenEntryIsValid)
{
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed (make deps)";
    // The second executable has a space in it, to check that the quoted Exec form also passes the
    // validator.
    for (const QString& executable : {QStringLiteral("/usr/lib/orvanta/Orvanta"), QStringLiteral("/opt/My Games/Orvanta")}) {
        QTemporaryDir dir;
        const UrlSchemePaths paths = PathsUnder(dir);
        RegisterUrlScheme(executable, paths);
        QProcess check;
        check.start(validator, {paths.applicationsDir + "/orvanta.desktop"});
        // The limit is 10 s. Checking for empty output as well as exit code 0 also catches
        // messages that leave the exit code unchanged.
        ASSERT_TRUE(check.waitForFinished(10000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                       << check.readAllStandardError().toStdString();
        EXPECT_TRUE(check.readAllStandardOutput().trimmed().isEmpty());
    }
}

// What a Windows start writes under HKEY_CURRENT_USER\Software\Classes.
TEST(UrlScheme, RegistryValues)
{
    // Each value is a key, a value name and data, and an empty name is the key's default value.
    // The executable is quoted, and %1 sits inside a quoted /COMMAND= argument.
    const auto values = UrlSchemeRegistryValues("C:\\Program Files\\Orvanta\\Orvanta.exe");
    ASSERT_TRUE(values);
    EXPECT_EQ(*values,
              (QList<RegistryValue>{
                  {"ovt", "", "URL:Orvanta link"},
                  {"ovt", "URL Protocol", ""},
                  {"ovt\\DefaultIcon", "", "\"C:\\Program Files\\Orvanta\\Orvanta.exe\",0"},
                  {"ovt\\shell\\open\\command", "",
                   "\"C:\\Program Files\\Orvanta\\Orvanta.exe\" \"/COMMAND=%1\""},
              }));
    // An empty path, or a path with a quote or a newline, gives no values at all rather than a
    // partial list.
    for (const QString bad : {"", "C:\\a\"b\\Orvanta.exe", "C:\\a\nb\\Orvanta.exe"})
        EXPECT_FALSE(UrlSchemeRegistryValues(bad)) << bad.toStdString();
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsOver)
{
    QTemporaryDir dir;
    // Same name and folder for both instances, so they share one lock file and one socket path.
    SingleInstance first("Orvanta", dir.path());
    ASSERT_TRUE(first.tryBecomeFirst());
    QList<QStringList> received;
    QObject::connect(&first, &SingleInstance::received, [&](const QStringList& a) { received << a; });

    SingleInstance second("Orvanta", dir.path());
    EXPECT_FALSE(second.tryBecomeFirst());
    // The hand-over blocks the second start only; the first reads without blocking.
    bool delivered = false;
    // Queued on the event loop, so the call runs while WaitFor polls rather than before it.
    // delivered records handOver's result, and 3000 ms is its time limit.
    QTimer::singleShot(0, [&] { delivered = second.handOver({"/COMMAND=ovt://127.0.0.1:4000/"}, 3000); });
    ASSERT_TRUE(WaitFor([&] { return !received.isEmpty(); }, 5000));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(received.front(), QStringList{"/COMMAND=ovt://127.0.0.1:4000/"});
}

TEST(SingleInstance, MessagesPastTheCapAreDropped)
{
    QTemporaryDir dir;
    SingleInstance first("Orvanta", dir.path());
    ASSERT_TRUE(first.tryBecomeFirst());
    QList<QStringList> received;
    QObject::connect(&first, &SingleInstance::received, [&](const QStringList& a) { received << a; });

    QLocalSocket big;
    big.connectToServer(first.socketPath());
    ASSERT_TRUE(big.waitForConnected(3000));
    // kMaxMessage plus 100 bytes, with no newline. The first instance must close the connection
    // and emit nothing.
    big.write(QByteArray(SingleInstance::kMaxMessage + 100, 'x'));
    big.flush();
    ASSERT_TRUE(WaitFor([&] { return big.state() == QLocalSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(received.isEmpty());

    // A link too long to hand over still brings the running viewer forward.
    EXPECT_EQ(SingleInstance::Encode({QString(5000, 'a')}), std::nullopt);
    QLocalSocket exact;
    exact.connectToServer(first.socketPath());
    ASSERT_TRUE(exact.waitForConnected(3000));
    // kMaxMessage bytes in all, the newline included. So the cap counts the terminator, and the
    // payload arrives as a single argument.
    const QByteArray fits = QByteArray(SingleInstance::kMaxMessage - 1, 'y') + '\n';
    exact.write(fits);
    exact.flush();
    exact.disconnectFromServer();
    ASSERT_TRUE(WaitFor([&] { return !received.isEmpty(); }, 5000));
    EXPECT_EQ(received.front(), QStringList{QString(SingleInstance::kMaxMessage - 1, 'y')});
}

TEST(SingleInstance, ALockOfADeadViewerIsTakenOver)
{
    QTemporaryDir dir;
    {
        // The scope ends this instance so its lock is released. The lines after it then plant a
        // stale lock (pid 999999, this host) and a plain file where the socket was.
        SingleInstance crashed("Orvanta", dir.path());
        ASSERT_TRUE(crashed.tryBecomeFirst());
    }
    // A lock file naming a process that is gone, and its socket left behind.
    Write(dir.filePath("Orvanta.lock"), "999999\nOrvanta\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    Write(dir.filePath("Orvanta.socket"), "");
    SingleInstance next("Orvanta", dir.path());
    // tryBecomeFirst has to see the lock as stale and replace the leftover socket file. The probe
    // then confirms a server is listening.
    EXPECT_TRUE(next.tryBecomeFirst());
    QLocalSocket probe;
    probe.connectToServer(next.socketPath());
    EXPECT_TRUE(probe.waitForConnected(3000));
}

TEST(SingleInstance, TheFallbackFolderIsMadePrivateAndAnUntrustedOneIsRefused)
{
    QTemporaryDir tmp;
    const uid_t me = ::getuid();
    const QString folder = tmp.filePath(QStringLiteral("orvanta-%1").arg(me));
    QString problem;

    // The desktop's runtime folder wins when it exists.
    EXPECT_EQ(SingleInstance::RuntimeFolder(tmp.path(), "/nonexistent", me, &problem), tmp.path());

    // Missing: made at once with mode 0700.
    ASSERT_EQ(SingleInstance::RuntimeFolder({}, tmp.path(), me, &problem), folder) << problem.toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(SingleInstance::RuntimeFolder({}, tmp.path(), me, &problem), folder); // and taken again

    // Each of these could be another user's doing.
    const QString other = tmp.filePath("other");
    ASSERT_TRUE(QDir().mkpath(other));
    ::chmod(QFile::encodeName(other).constData(), 0700);
    const QString link = tmp.filePath("link");
    ASSERT_TRUE(QFile::link(other, link));
    const QString file = tmp.filePath("file");
    Write(file, "x");
    // A mode of 0 means the path is not created or changed here: the link and the file already
    // exist.
    const struct {
        const char* what;
        QString path;
        mode_t mode;
        uid_t uid;
        const char* problem;
    } refused[] = {
        {"world-writable", tmp.filePath("open"), 0777, me, "is writable by other users"},
        {"group-writable", tmp.filePath("group"), 0770, me, "is writable by other users"},
        {"sticky, world-writable", tmp.filePath("sticky"), 01777, me, "is writable by other users"},
        {"another owner", other, 0700, me + 1, "belongs to another user"},
        {"a link to a private folder", link, 0, me, "is not a folder"},
        {"a file", file, 0, me, "is not a folder"},
    };
    for (const auto& r : refused) {
        if (r.mode != 0) {
            QDir().mkpath(r.path);
            ASSERT_EQ(::chmod(QFile::encodeName(r.path).constData(), r.mode), 0);
        }
        // MakePrivateFolder returns the reason for a refusal, or an empty string when it accepts
        // the folder.
        const QString wrong = SingleInstance::MakePrivateFolder(r.path, r.uid);
        EXPECT_TRUE(wrong.contains(r.problem)) << r.what << ": " << wrong.toStdString();
    }
    // The same folder with the right uid is accepted.
    EXPECT_EQ(SingleInstance::MakePrivateFolder(other, me), QString());

    // A planted folder is not used: no lock, no socket there.
    const QString planted = tmp.filePath("planted");
    ASSERT_TRUE(QDir().mkpath(planted + QStringLiteral("/orvanta-%1").arg(me)));
    ::chmod(QFile::encodeName(planted + QStringLiteral("/orvanta-%1").arg(me)).constData(), 0777);
    problem.clear();
    EXPECT_EQ(SingleInstance::RuntimeFolder({}, planted, me, &problem), std::nullopt);
    EXPECT_TRUE(problem.contains("is writable by other users")) << problem.toStdString();
}

TEST(Placement, ARestoredPositionIsBroughtOntoTheScreensPresent)
{
    // Worked numbers for a 295 by 314 window. On the 1280 by 800 primary, the largest x is 1280 -
    // 295 = 985 and the largest y is 800 - 314 = 486. On the right screen, the largest x is 3200 -
    // 295 = 2905 and the largest y is 1080 - 314 = 766. At x 1200, 80 px of the window stay
    // visible and the position is kept. At x 1250 only 30 px remain, so the window is pulled back
    // to 985. A window larger than the screen goes to the screen's top-left, and with no screens
    // the saved point is kept.
    const QSize window(295, 314);
    const QRect primary(0, 0, 1280, 800);
    const QRect right(1280, 0, 1920, 1080);
    const QRect withPanel(0, 30, 1280, 770); // a panel along the top
    const struct {
        const char* what;
        QPoint saved;
        QList<QRect> screens;
        QPoint placed;
    } cases[] = {
        {"on the primary", {100, 100}, {primary}, {100, 100}},
        {"on the second monitor, present", {1500, 200}, {primary, right}, {1500, 200}},
        {"on the second monitor, gone", {1500, 200}, {primary}, {985, 200}},
        {"on a monitor left of the primary, gone", {-1500, 100}, {primary}, {0, 100}},
        {"far below", {100, 2000}, {primary}, {100, 486}},
        {"partly off, enough to drag", {1200, 100}, {primary}, {1200, 100}},
        {"a sliver left on screen", {1250, 100}, {primary}, {985, 100}},
        {"above the panel's area", {100, -400}, {withPanel}, {100, 30}},
        {"nearest of two", {4000, 900}, {primary, right}, {2905, 766}},
        {"larger than the screen", {500, 500}, {QRect(0, 0, 200, 200)}, {0, 0}},
        {"no screens known", {5000, 5000}, {}, {5000, 5000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaceOnScreens(QRect(c.saved, window), c.screens), c.placed) << c.what;
}
