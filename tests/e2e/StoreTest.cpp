// The relay's broadcasts on disk, through the real programs on loopback: a
// relay killed and started again, a torn file, late joiners of an ended match,
// a full disk, and finished matches over HTTP.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>

#include <csignal>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

#include "Catalogue.h"
#include "E2eSupport.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"

using namespace orv::e2e;

namespace {

// A record of a broadcast file: magic, length, CRC, then the body, whose first
// byte is its type.
constexpr qsizetype kRecordHead = 12;
// Body type byte of a frame record; for such records `Records` reads the frame number from the
// four bytes after it.
constexpr char kFrameRecord = 2;

// One whole record found by `Records`. The next record starts at offset + size, so the last
// record's end equals the file size only when the file ends on a record boundary.
struct Record {
    qsizetype offset = 0;
    qsizetype size = 0; // head and body
    char type = 0;
    // Stays 0 for other record types, and for a frame record whose body is shorter than 5 bytes.
    qint32 frame = 0; // frame records only
};

// Builds a little-endian 32-bit value from the four bytes at `at`, shifting in the highest byte
// first: bytes 0x10 0x00 0x00 0x00 give 16. The caller must keep at + 4 within the array.
quint32 ReadLE32(const QByteArray& bytes, qsizetype at)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<quint8>(bytes[at + i]);
    return v;
}

// The whole records of a file, in order; what follows the last is left out.
std::vector<Record> Records(const QByteArray& file)
{
    std::vector<Record> out;
    qsizetype at = 0;
    // Needs at least 13 bytes left (head plus a type byte) and the magic at `at`; anything else
    // ends the walk there.
    while (at + kRecordHead < file.size() && file.mid(at, 4) == "OVR1") {
        const qsizetype length = ReadLE32(file, at + 4);
        // A zero length, or a body running past the end of the file, marks a torn tail. It is left
        // out, so a test can find it as bytes beyond the last record's end.
        if (length == 0 || at + kRecordHead + length > file.size())
            break;
        // The type is the first body byte, at at + 12; the CRC between length and body is not
        // checked here. A body of length 9 at offset 0 gives size 21, and the next record is
        // looked for at 21.
        Record r{at, kRecordHead + length, file[at + kRecordHead], 0};
        if (r.type == kFrameRecord && length >= 5)
            r.frame = static_cast<qint32>(ReadLE32(file, at + kRecordHead + 1));
        out.push_back(r);
        at += r.size;
    }
    return out;
}

// One frame message as the relay sends it.
struct Frame {
    qint32 number = 0;
    qint32 offset = 0;
    QByteArray data; // inflated
};

// The frame messages in a stream of them ("EOL" after each), in order; the
// bool is false when anything in it is not a whole frame message.
std::pair<std::vector<Frame>, bool> Frames(const QByteArray& stream)
{
    using namespace orv::proto;
    std::vector<Frame> out;
    // All of `stream` is fed at once, then whole messages are pulled out one by one, each capped
    // at the stream limit.
    ReceiveBuffer buffer(kStreamMessageLimit);
    buffer.feed(std::string_view(stream.constData(), static_cast<std::size_t>(stream.size())));
    Bytes message;
    while (buffer.next(message) == ReceiveBuffer::Next::Message) {
        Frame f;
        MsgStream msg{message, 0};
        // The lambda takes only the number, offset and data keys; it returns false for any other
        // key.
        const std::int32_t code = MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
            if (key == keyNumber)
                f.number = MsgReadInt(m);
            else if (key == keyOffset)
                f.offset = MsgReadInt(m);
            else if (key == keyData)
                f.data = QByteArray::fromStdString(MsgReadPacked(m));
            else
                return false;
            return true;
        });
        // The first message that is not a frame stops the parse with false, keeping the frames
        // read before it.
        if (code != msgFrame)
            return {out, false};
        out.push_back(std::move(f));
    }
    // Whole only when the buffer discarded nothing and holds no leftover bytes, so a stream cut
    // mid-message gives false.
    return {out, buffer.stats().discardedPieces == 0 && buffer.bufferedBytes() == 0};
}

// The file the frames make, each written at its offset.
QByteArray Assemble(const std::vector<Frame>& frames)
{
    // The file grows to the farthest end seen, so frames may come in any order. Where frames
    // overlap, a later one overwrites: 10 bytes at 0 and then 10 at 5 give 15 bytes, with bytes 5
    // to 9 taken from the second.
    QByteArray file;
    for (const Frame& f : frames) {
        if (file.size() < f.offset + f.data.size())
            file.resize(f.offset + f.data.size());
        file.replace(f.offset, f.data.size(), f.data);
    }
    return file;
}

// The status is 0 when the reply carries no HTTP status, since an empty QVariant converts to 0.
struct HttpAnswer {
    int status = 0;
    QByteArray cacheControl;
    QByteArray body;
};

// Each call has its own manager and waits with WaitUntil for up to 20000 ms. `reply` is declared
// after `manager`, so it is destroyed first.
HttpAnswer Get(const QString& url)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    WaitUntil([&] { return reply->isFinished(); }, 20000);
    HttpAnswer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.cacheControl = reply->rawHeader("Cache-Control");
    a.body = reply->readAll();
    return a;
}

// Counts the lines that contain `text` anywhere, not the lines equal to it.
qsizetype CountLines(Program& p, const QString& text)
{
    qsizetype n = 0;
    for (const QString& line : p.lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

// What the relay said about its store, but for the broadcast it holds at start.
QStringList StoreLines(Program& relay)
{
    // With the start-up "holding" line left out, a relay that reopened its store without trouble
    // gives an empty list; the tests expect either that or one exact note.
    QStringList out;
    for (const QString& line : relay.lines())
        if (line.contains(QLatin1String("Store: ")) && !line.contains(QLatin1String("Store: holding broadcast ")))
            out << line;
    return out;
}

// Viewers that get a match through its end: every byte, and the game started
// once. One started without --exit-when-done stays connected after the end.
void ExpectWholeMatch(Broadcast& b, Program& viewer, int number, const QByteArray& recording, bool stays = false)
{
    // A viewer that stays connected never exits, so its done line is awaited instead of its exit.
    if (stays)
        ASSERT_TRUE(viewer.waitForLine(QString::fromLatin1(orv::proto::statusDone), kLong)) << Describe(viewer);
    else
        ExpectDone(viewer);
    // Byte for byte against the camera's recording; on failure only the two sizes are printed.
    EXPECT_TRUE(b.playback(number) == recording)
        << "viewer " << number << ": " << b.playback(number).size() << " of " << recording.size() << " bytes";
    // Exactly one start shows that a reconnect did not start the game a second time.
    EXPECT_EQ(CountLines(viewer, QStringLiteral("Starting the game")), 1) << Describe(viewer);
    EXPECT_GE(CountLines(viewer, QString::fromLatin1(orv::proto::statusStarting)), 1) << Describe(viewer);
}

// Each test gets its own `b`. SetUp creates the archive folder before any relay is started with
// it.
class Store : public ::testing::Test {
protected:
    void SetUp() override { QDir().mkpath(archive()); }

    QString archive() const { return b.folder() + "/archive"; }
    Program& startRelay(const QStringList& more = {})
    {
        // The archive setting comes first; a test's extra settings are appended after it.
        Program& relay = b.startRelay(QStringList{"ARCHIVEDIR=" + archive()} + more);
        EXPECT_TRUE(relay.running()) << Describe(relay);
        return relay;
    }
    QStringList broadcastFiles() const
    {
        // Only broadcast files, sorted by name, so a test can check that one broadcast kept one
        // file.
        return QDir(archive()).entryList({QStringLiteral("*.ovs")}, QDir::Files, QDir::Name);
    }

    Broadcast b{kPaths};
};

TEST_F(Store, ARelayKilledMidMatchGoesOnWithItsCameraAndItsViewers)
{
    Program& relay = startRelay();
    Program& camera = b.startCamera();
    MatchOptions match;
    match.seconds = 150;
    Program& game = b.startGame(match);
    // It stays through whatever the restarted relay says before the camera is back.
    Program& live = b.startViewer(1);
    ASSERT_TRUE(live.waitForLine("Broadcast starting ...", 30000)) << Describe(live);
    RunFor(3000); // some thirty seconds of the match

    // SIGKILL gives the relay no chance to run shutdown code, so the restart must work from the
    // store exactly as the kill left it.
    relay.signal(SIGKILL);
    ASSERT_TRUE(relay.waitForExit(10000));
    ASSERT_TRUE(live.waitForLine("Connection lost, reconnecting", 10000)) << Describe(live);
    // Taken before the restart, so the larger count after it shows that the camera was accepted
    // again.
    const qsizetype accepted = CountLines(camera, QStringLiteral("Camera: ON"));

    Program& restarted = startRelay();
    // The restarted relay must find the stored broadcast before the camera comes back.
    ASSERT_TRUE(restarted.waitForLine("Store: holding broadcast ", 10000)) << Describe(restarted);
    ASSERT_TRUE(restarted.waitForLine("Camera resumed its broadcast 127.0.0.1", 30000))
        << Describe(restarted) << Describe(camera);
    EXPECT_GT(CountLines(camera, QStringLiteral("Camera: ON")), accepted);
    // Joins only after the restart, so its whole match has to come from the stored frames plus the
    // resumed ones.
    Program& joiner = b.startViewer(2, {"--exit-when-done"});

    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    const QByteArray recording = b.recording("recording1.rec");
    ExpectWholeMatch(b, live, 1, recording, true);
    ExpectWholeMatch(b, joiner, 2, recording);
    // The stored broadcast is reopened exactly once.
    EXPECT_EQ(CountLines(restarted, QStringLiteral(" frames, open to its camera")), 1) << Describe(restarted);
    // The same broadcast, in the same file: no second start.
    EXPECT_EQ(CountLines(restarted, QStringLiteral("Camera broadcast started")), 0) << Describe(restarted);
    EXPECT_EQ(broadcastFiles().size(), 1) << broadcastFiles().join(' ').toStdString();
    // No other store line: no cut, error or disk note after the kill.
    EXPECT_TRUE(StoreLines(restarted).isEmpty()) << StoreLines(restarted).join('\n').toStdString();
}

TEST_F(Store, ATornLastRecordIsCutOnceAndTheCameraSendsItsFrameAgain)
{
    Program& relay = startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 150;
    Program& game = b.startGame(match);
    ASSERT_TRUE(relay.waitForLine("Camera broadcast started", 30000)) << Describe(relay);
    RunFor(3000);
    relay.signal(SIGKILL);
    ASSERT_TRUE(relay.waitForExit(10000));

    // Cut the file in the middle of its last record, a frame.
    ASSERT_EQ(broadcastFiles().size(), 1);
    const QString path = archive() + "/" + broadcastFiles().first();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    const std::vector<Record> records = Records(bytes);
    ASSERT_GE(records.size(), 3u);
    const Record last = records.back();
    // Checks that the kill itself left no torn record, so the cut made below is the only damage.
    ASSERT_EQ(last.offset + last.size, bytes.size()) << "the relay left a torn record of its own";
    ASSERT_EQ(last.type, kFrameRecord);
    // Keeps half of the last frame record: with a last record of 1012 bytes, 506 stay, and the
    // relay must report cutting those 506.
    const qsizetype kept = last.size / 2;
    ASSERT_TRUE(file.resize(last.offset + kept));
    file.close();
    // Frames held in every record but the last. Its frame must not be among them, so after the cut
    // the relay lacks it and must get it from the camera again.
    std::set<qint32> whole;
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
        if (records[i].type == kFrameRecord)
            whole.insert(records[i].frame);
    ASSERT_FALSE(whole.contains(last.frame)) << "frame " << last.frame << " was stored twice";

    Program& restarted = startRelay();
    ASSERT_TRUE(restarted.waitForLine("Camera resumed its broadcast", 30000)) << Describe(restarted);
    const QStringList notes = StoreLines(restarted);
    ASSERT_EQ(notes.size(), 1) << notes.join('\n').toStdString();
    EXPECT_TRUE(notes.first().contains(QStringLiteral(": cut %1 bytes of a torn last record").arg(kept)))
        << notes.first().toStdString();
    EXPECT_EQ(CountLines(restarted, QStringLiteral(" frames, open to its camera")), 1) << Describe(restarted);
    // The frame count given on reopening equals the whole frames, so the cut frame is not counted.
    EXPECT_EQ(CountLines(restarted, QStringLiteral("], %1 frames, open to its camera").arg(whole.size())), 1)
        << Describe(restarted);

    Program& joiner = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    ExpectWholeMatch(b, joiner, 1, b.recording("recording1.rec"));
    EXPECT_EQ(broadcastFiles().size(), 1) << broadcastFiles().join(' ').toStdString();
    // The cut note stays the only store line through the rest of the match.
    EXPECT_EQ(StoreLines(restarted).size(), 1) << StoreLines(restarted).join('\n').toStdString();
}

TEST_F(Store, ViewersJoiningJustBeforeAndAfterTheEndGetTheWholeMatch)
{
    Program& relay = startRelay();
    b.startCamera();
    MatchOptions match;
    match.seconds = 60;
    Program& game = b.startGame(match);
    Program& live = b.startViewer(1, {"--exit-when-done"});
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);

    // The camera ends the broadcast once its recording has been quiet for 10 s.
    const QDateTime lastWrite = QFileInfo(b.cameraGame() + "/recordings/recording1.rec").lastModified();
    // Waits until 9 s after the recording's last write, 1 s short of the camera's 10 s quiet
    // period; the wait is clamped at 0. With a last write 2 s ago, it waits 7000 ms.
    RunFor(static_cast<int>(std::max<qint64>(0, QDateTime::currentDateTime().msecsTo(lastWrite.addMSecs(9000)))));
    // Checks that the end has not reached the first viewer yet, so `beforeEnd` really joins a
    // running broadcast.
    ASSERT_FALSE(live.lines().contains(QString::fromLatin1(orv::proto::statusDone)))
        << "the broadcast ended before the second viewer could join: " << Describe(live);
    Program& beforeEnd = b.startViewer(2, {"--exit-when-done"});

    ExpectDone(live);
    // Started only after the first viewer has seen the end, so this viewer joins an ended match.
    Program& afterEnd = b.startViewer(3, {"--exit-when-done"});
    const QByteArray recording = b.recording("recording1.rec");
    ExpectWholeMatch(b, live, 1, recording);
    ExpectWholeMatch(b, beforeEnd, 2, recording);
    ExpectWholeMatch(b, afterEnd, 3, recording);
    // Each late viewer saw the done status exactly once.
    for (Program* viewer : {&beforeEnd, &afterEnd})
        EXPECT_EQ(CountLines(*viewer, QString::fromLatin1(orv::proto::statusDone)), 1) << Describe(*viewer);
    EXPECT_TRUE(relay.running());
    EXPECT_TRUE(StoreLines(relay).isEmpty()) << StoreLines(relay).join('\n').toStdString();
}

TEST_F(Store, AFullDiskIsOneLineAndTheBroadcastGoesOnInMemory)
{
    // A small tmpfs over the archive, in a mount namespace of the relay's own.
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    // unshare gives a private mount namespace. The sh script mounts a 256 KiB tmpfs over the
    // archive and then execs the relay command, which arrives as $0 and its arguments.
    const QStringList launcher{unshare, "--mount", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs -o size=256k orvanta-test '" + archive() + "' && exec \"$0\" \"$@\""};
    // The trial runs the same mount with "true" as the command (`launcher.mid(1, 5)` is everything
    // from --mount to -c); the test is skipped unless that exits 0.
    if (::geteuid() != 0 || unshare.isEmpty() ||
        QProcess::execute(unshare, launcher.mid(1, 5) + QStringList{launcher.last(), "true"}) != 0)
        GTEST_SKIP() << "needs root and a mount namespace of its own for a small tmpfs";

    // Only the relay runs under the launcher; it is cleared so the camera, game and viewers start
    // normally.
    b.setLauncher(launcher);
    Program& relay = startRelay();
    b.setLauncher({});
    ASSERT_TRUE(relay.waitForLine("Keeping broadcasts in " + archive(), 10000)) << Describe(relay);
    b.startCamera();
    MatchOptions match;
    match.seconds = 60;
    match.noisyEvery = 1;
    match.noiseBytes = 8000; // incompressible: about 480 KB in all
    Program& game = b.startGame(match);
    Program& live = b.startViewer(1, {"--exit-when-done"});
    // The relay reports the disk as full while the match goes on.
    ASSERT_TRUE(relay.waitForLine("No space left on device", 30000)) << Describe(relay);
    Program& joiner = b.startViewer(2, {"--exit-when-done"}); // reads the frames written before the failure

    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    const QByteArray recording = b.recording("recording1.rec");
    // More than twice the 512 KiB...
    ASSERT_GT(recording.size(), 2 * 256 * 1024);
    ExpectWholeMatch(b, live, 1, recording);
    Program& afterEnd = b.startViewer(3, {"--exit-when-done"});
    ExpectWholeMatch(b, joiner, 2, recording);
    ExpectWholeMatch(b, afterEnd, 3, recording);

    EXPECT_TRUE(relay.running());
    const QStringList errors = StoreLines(relay);
    // Exactly one store line for the whole failure, however many writes came after it.
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors.first().contains("no longer kept on disk")) << errors.first().toStdString();
    // What was written before the failure stays whole on the tmpfs.
    QDir onTmpfs(QStringLiteral("/proc/%1/root%2").arg(relay.pid()).arg(archive()));
    const QStringList files = onTmpfs.entryList({QStringLiteral("*.ovs")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
    QFile stored(onTmpfs.filePath(files.first()));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray bytes = stored.readAll();
    const std::vector<Record> records = Records(bytes);
    ASSERT_FALSE(records.empty());
    // The stored file ends on a record boundary.
    EXPECT_EQ(records.back().offset + records.back().size, bytes.size()) << "a torn record left behind";
    // An orderly stop after the disk failure must still exit with code 0.
    relay.signal(SIGTERM);
    EXPECT_TRUE(relay.waitForExit(10000));
    EXPECT_EQ(relay.exitCode(), 0) << Describe(relay);
}

TEST_F(Store, AFinishedMatchIsListedAndItsFramesServedImmutable)
{
    Program& relay = startRelay({"HTTPPORT=AUTO"});
    // With HTTPPORT=AUTO the relay picks a port; 0 means none was found.
    ASSERT_NE(b.httpPort(), 0) << Describe(relay);
    b.startCamera();
    MatchOptions match;
    match.seconds = 60;
    Program& game = b.startGame(match);
    // --log-frames makes the viewer print a line per frame, which is parsed below.
    Program& viewer = b.startViewer(1, {"--exit-when-done", "--log-frames"});
    ASSERT_TRUE(game.waitForExit(kLong)) << Describe(game);
    const QByteArray recording = b.recording("recording1.rec");
    ExpectWholeMatch(b, viewer, 1, recording);

    // Frame number -> (offset, bytes) as the viewer logged them.
    static const QRegularExpression frameLine(QStringLiteral(R"(^Frame (\d+): (\d+) bytes at offset (\d+),)"));
    // Capture 1 is the frame number, 2 the byte count and 3 the offset; each value is stored as
    // (offset, bytes) to match the pair built from the parsed frames.
    std::map<qint32, std::pair<qint32, qsizetype>> received;
    for (const QString& line : viewer.lines())
        if (const auto m = frameLine.match(line); m.hasMatch())
            received[m.captured(1).toInt()] = {m.captured(3).toInt(), m.captured(2).toLongLong()};
    ASSERT_FALSE(received.empty()) << Describe(viewer);
    const auto frames = static_cast<qint32>(received.size());
    // The highest number equals the count, so with numbering from 1 no frame is missing.
    ASSERT_EQ(received.rbegin()->first, frames);

    // The listing; then the frames in runs, as a cache would fetch them.
    auto fetch = [&](QByteArray& served, QString& id) {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(b.httpPort());
        const HttpAnswer listing = Get(base + "/archive.json");
        ASSERT_EQ(listing.status, 200) << listing.body.toStdString();
        const QJsonArray matches = QJsonDocument::fromJson(listing.body).object().value("matches").toArray();
        ASSERT_EQ(matches.size(), 1) << listing.body.toStdString();
        const QJsonObject m = matches.first().toObject();
        id = m.value("id").toString();
        EXPECT_FALSE(id.isEmpty());
        EXPECT_EQ(m.value("camera").toString(), "E2E");
        EXPECT_EQ(m.value("frames").toInt(), frames);
        EXPECT_TRUE(m.value("done").toBool());
        ASSERT_EQ(m.value("fragments").toString(), "/a/" + id + "/") << listing.body.toStdString();
        served.clear();
        // Runs of 256 frames: 600 frames are fetched as 1-256, 257-512 and 513-600.
        for (qint32 from = 1; from <= frames; from += 256) {
            const qint32 to = std::min(frames, from + 255);
            const HttpAnswer run = Get(base + QStringLiteral("/a/%1/%2-%3").arg(id).arg(from).arg(to));
            ASSERT_EQ(run.status, 200) << from << "-" << to;
            EXPECT_EQ(run.cacheControl, "public, max-age=31536000, immutable");
            served += run.body;
        }
        // One frame past the last must be a 404 without the immutable header.
        const HttpAnswer past = Get(base + QStringLiteral("/a/%1/%2").arg(id).arg(frames + 1));
        EXPECT_EQ(past.status, 404);
        EXPECT_NE(past.cacheControl, "public, max-age=31536000, immutable");
    };
    QByteArray served;
    QString id;
    ASSERT_NO_FATAL_FAILURE(fetch(served, id));

    // The runs are served back to back, so their concatenation must parse as one stream of frame
    // messages.
    const auto [parsed, whole] = Frames(served);
    EXPECT_TRUE(whole) << "the runs hold something besides frame messages";
    ASSERT_EQ(parsed.size(), received.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const Frame& f = parsed[i];
        // Frames come in order, numbered from 1 with no gaps.
        ASSERT_EQ(f.number, static_cast<qint32>(i + 1));
        EXPECT_EQ(std::make_pair(f.offset, f.data.size()), received[f.number]) << "frame " << f.number;
    }
    // Frames written at their offsets rebuild exactly what the first viewer played back.
    EXPECT_TRUE(Assemble(parsed) == b.playback(1));

    // Started again, the relay serves the same bytes from its files.
    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.waitForExit(10000));
    Program& restarted = startRelay({"HTTPPORT=AUTO"});
    // The id from the listing appears in the "holding" line.
    ASSERT_TRUE(restarted.waitForLine("Store: holding broadcast " + id, 10000)) << Describe(restarted);
    QByteArray again;
    QString sameId;
    ASSERT_NO_FATAL_FAILURE(fetch(again, sameId));
    EXPECT_EQ(sameId, id);
    // Listing and runs after the restart are byte-identical to those served before it.
    EXPECT_TRUE(again == served) << again.size() << " of " << served.size() << " bytes";
    EXPECT_TRUE(StoreLines(restarted).isEmpty()) << StoreLines(restarted).join('\n').toStdString();
}

} // namespace
