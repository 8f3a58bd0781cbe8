// The real camera on slow links: a relay that floods it with requests for
// frames it has already sent and reads slowly, and an uplink at a modem's
// pace. New frames must keep coming within seconds of their cut, the link must
// stay open while bytes move, and what the flood costs the camera is measured.
// The relay's side is played here on a plain socket with a small receive
// buffer, so that its reading speed is exactly what the test says.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "E2eSupport.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"
#include "WireBuilder.h"

using namespace orv::e2e;
using orv::test::WireBuilder;
namespace proto = orv::proto;

namespace {

// The process's user and system time so far, in milliseconds.
std::optional<qint64> CpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold blanks and parentheses.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// "Frame N cut: ... t=MS" lines of the camera: frame number to the time it was cut.
std::map<int, qint64> CutTimes(Program& camera)
{
    static const QRegularExpression pattern(QStringLiteral("^Frame (\\d+) cut:.*\\bt=(\\d+)"));
    std::map<int, qint64> times;
    for (const QString& line : camera.lines()) {
        const auto match = pattern.match(line);
        if (match.hasMatch())
            times.emplace(match.captured(1).toInt(), match.captured(2).toLongLong());
    }
    return times;
}

// The relay's side of one camera connection, on a plain non-blocking socket.
class SlowRelay {
public:
    // With `receiveBuffer`, the kernel holds about that much for the relay
    // (0: the system's own, which grows to megabytes).
    explicit SlowRelay(int receiveBuffer = 0)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (receiveBuffer > 0) // set before listen(), so the accepted socket has it from its handshake
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0;
        socklen_t size = sizeof address;
        ok_ = ok_ && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        port_ = ntohs(address.sin_port);
    }
    ~SlowRelay()
    {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(listener_);
    }
    bool ok() const { return ok_; }
    quint16 port() const { return port_; }
    bool registered() const { return registered_; }
    std::size_t outgoing() const { return out_.size() - outSent_; }
    std::uint64_t bytesRead() const { return bytesRead_; }
    // Frame number to the time (ms since the epoch) it was first read.
    const std::map<int, qint64>& arrivals() const { return arrivals_; }
    std::uint64_t framesRead() const { return framesRead_; }
    // Frame number to the size of its first copy on the wire.
    const std::map<int, std::size_t>& sizes() const { return sizes_; }
    int accepted() const { return accepted_; }

    void queue(const std::string& wire) { out_ += wire; }

    // Reads at most `budget` bytes (all there is when negative), answers the
    // conversation and writes what is queued, as far as the camera takes it.
    void step(qint64 budget)
    {
        if (peer_ < 0) {
            peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (peer_ < 0)
                return;
            ++accepted_;
            queue(WireBuilder(proto::msgHello)
                      .integer(proto::keyViewerBuild, proto::kMinViewerBuild)
                      .integer(proto::keyCameraBuild, proto::kMinCameraBuild)
                      .wire());
        }
        char chunk[16384];
        ssize_t got = -1;
        while (budget != 0) {
            const std::size_t want = budget < 0 ? sizeof chunk : std::min<std::size_t>(sizeof chunk, budget);
            got = ::recv(peer_, chunk, want, 0);
            if (got <= 0)
                break;
            bytesRead_ += static_cast<std::uint64_t>(got);
            if (budget > 0)
                budget -= got;
            buffer_.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
            proto::Bytes message;
            while (buffer_.next(message) == proto::ReceiveBuffer::Next::Message)
                proto::DispatchMessage(message, [&](std::int32_t code, proto::MsgStream& msg) {
                    handle(code, msg, message.size());
                });
        }
        if (got == 0) { // the camera left this connection; the next one is accepted
            ::close(peer_);
            peer_ = -1;
            buffer_.clear();
            out_.clear();
            outSent_ = 0;
        }
        while (peer_ >= 0 && outSent_ < out_.size()) {
            const ssize_t sent = ::send(peer_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            outSent_ += static_cast<std::size_t>(sent);
        }
        if (outSent_ == out_.size()) {
            out_.clear();
            outSent_ = 0;
        }
    }

private:
    void handle(std::int32_t code, proto::MsgStream& msg, std::size_t wireSize)
    {
        switch (code) {
        case proto::msgPassword: queue(WireBuilder(proto::msgCameraName).wire()); break;
        case proto::msgCameraName:
            registered_ = true;
            queue(WireBuilder(proto::msgCameraOn).wire());
            break;
        case proto::msgFrame: {
            int number = 0;
            proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
                if (key != proto::keyNumber)
                    return false;
                number = proto::MsgReadInt(m);
                return true;
            });
            ++framesRead_;
            arrivals_.emplace(number, QDateTime::currentMSecsSinceEpoch());
            sizes_.emplace(number, wireSize);
            break;
        }
        default: break;
        }
    }

    int listener_ = -1;
    int peer_ = -1;
    bool ok_ = false;
    quint16 port_ = 0;
    bool registered_ = false;
    proto::ReceiveBuffer buffer_{proto::kStreamMessageLimit};
    std::string out_;
    std::size_t outSent_ = 0;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t framesRead_ = 0;
    std::map<int, qint64> arrivals_;
    std::map<int, std::size_t> sizes_;
    int accepted_ = 0;
};

} // namespace

namespace {

struct LinkCase {
    const char* name;
    MatchOptions match;   // the simulated game's, when bigFrame is 0
    int receiveBuffer;    // the relay's SO_RCVBUF; 0: the system's
    qint64 warmRate;      // bytes a second read before the flood (negative: all there is)
    int warmFrames;       // frames read before the flood starts
    int askedFrames;      // the flood asks for frames 1 to this, in turn
    int requests;         // in all: a tenth at once, the rest over the slow part
    int slowMs;
    qint64 slowRate;
    int normalMs;         // then read at full speed
    qint64 liveMs;        // the longest a frame cut during the flood may take to be read; 0: not checked
    // When not 0, the test plays the game itself: this many incompressible
    // bytes first, then about a kilobyte of text a second. Frame 1 holds them.
    std::size_t bigFrame;
};

// The recording of a quiet match that opens with one large incompressible
// stretch, written as a game does; its marker line is left alone.
class OwnGame {
public:
    OwnGame(const QString& gameFolder, std::size_t firstBytes)
        : file_(gameFolder + "/recordings/recording1.rec"), rng_(7), first_(firstBytes)
    {
    }
    // Appends the next second when one has passed.
    void play()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now - last_ < 1000)
            return;
        last_ = now;
        std::string bytes;
        if (first_ > 0) {
            bytes.resize(first_);
            for (char& c : bytes)
                c = static_cast<char>(rng_());
            first_ = 0;
        }
        for (int i = 0; i < 40; ++i)
            bytes += "p" + std::to_string(rng_() % 16) + " " + std::to_string(rng_() % 4096) + "\n";
        if (!file_.isOpen())
            file_.open(QIODevice::WriteOnly | QIODevice::Append);
        file_.write(bytes.data(), static_cast<qint64>(bytes.size()));
        file_.flush();
    }

private:
    QFile file_;
    std::mt19937 rng_;
    std::size_t first_;
    qint64 last_ = 0;
};

MatchOptions NoisyMatch()
{
    MatchOptions match;
    match.seconds = 400;
    match.tickMs = 250;
    match.noisyEvery = 1;
    match.noiseBytes = 25'000;
    return match;
}

// Named in the test's output by its name, not its bytes.
void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class SlowLink : public ::testing::TestWithParam<LinkCase> {};

const LinkCase kLinkCases[] = {
    // About 100 KB of incompressible bytes a second, each answer costs its full
    // size. About 0.8 s on a quiet machine, 9 s before answers went behind new
    // frames; a loaded machine's reader falls behind its own pace, hence 3 s.
    {"EightFramesAskedForAtHalfAMebibyteASecond", NoisyMatch(), 0, -1, 8, 8, 100'000, 10'000, 512 << 10,
     6'000, 3000, 0},
    // One incompressible 200 KB frame (the start of a match of about 1 KB a
    // second) and a relay that reads 50 KB a second throughout: one copy of it
    // holds the link for four seconds.
    {"ALargeFrameAskedForAtFiftyKilobytesASecond", {}, 16 << 10, 50'000, 4, 1, 100'000,
     10'000, 50'000, 6'000, 2000, 200'000},
    // A 28.8 kbit/s uplink: the same frame takes about a minute, during which
    // the link must stay open; then the backlog drains and every frame arrives.
    {"ALargeFrameOverAModemUplink", {}, 4 << 10, 3'600, 1, 1, 0, 20'000, 3'600, 6'000, 0,
     200'000},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, SlowLink, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST_P(SlowLink, NewFramesKeepComingAndTheLinkStaysOpen)
{
    const LinkCase& c = GetParam();
    constexpr int kStepMs = 10;

    SlowRelay relay(c.receiveBuffer);
    ASSERT_TRUE(relay.ok());
    Broadcast b(kPaths);
    const QString ini = b.folder() + "/flood-OrvantaC.ini";
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("REMOTEHOST=127.0.0.1\r\nREMOTEPORT=%1\r\nCAMERA=FLOOD\r\nPASSWORD=E2E\r\n")
                       .arg(relay.port())
                       .toLatin1());
    }
    Program& camera = b.startProgram(
        "camera", kPaths.camera, {"--headless", "--config", ini, "--game-dir", b.cameraGame(), "--log-frames"});
    std::optional<OwnGame> game;
    if (c.bigFrame > 0) {
        ASSERT_TRUE(QDir().mkpath(b.cameraGame() + "/recordings"));
        game.emplace(b.cameraGame(), c.bigFrame);
        game->play();
    } else {
        b.startGame(c.match);
    }

    // Reads at `bytesPerSecond` by the clock, however often the loop comes round
    // (all there is when negative), sends `requests` of the flood evenly over
    // the time and a keep-alive every second, as a relay does; until `ms` have
    // passed or `done` holds.
    int sent = 0;
    qint64 lastKeepAlive = 0;
    const auto run = [&](int ms, qint64 bytesPerSecond, int requests, const std::function<bool()>& done = {}) {
        QElapsedTimer clock;
        clock.start();
        const std::uint64_t start = relay.bytesRead();
        const int sentBefore = sent;
        for (;;) {
            // The pass that finds the time up still sends every request due.
            const bool last = clock.elapsed() >= ms || (done && done());
            const qint64 elapsed = std::min<qint64>(clock.elapsed(), ms);
            for (const int due = sentBefore + static_cast<int>(requests * elapsed / ms); sent < due; ++sent)
                relay.queue(WireBuilder(proto::msgResend).integer(proto::keyNumber, 1 + sent % c.askedFrames).wire());
            if (const qint64 now = QDateTime::currentMSecsSinceEpoch(); now - lastKeepAlive >= 1000) {
                lastKeepAlive = now;
                relay.queue(WireBuilder(proto::msgKeepAlive).wire());
            }
            const qint64 allowed =
                bytesPerSecond * clock.elapsed() / 1000 - static_cast<qint64>(relay.bytesRead() - start);
            relay.step(bytesPerSecond < 0 ? -1 : std::max<qint64>(allowed, 0));
            if (game)
                game->play();
            if (last)
                return !done || done();
            RunFor(kStepMs);
        }
    };
    ASSERT_TRUE(run(150'000, c.warmRate, 0, [&] {
        return relay.registered() && relay.arrivals().size() >= static_cast<std::size_t>(c.warmFrames);
    })) << Describe(camera);
    if (c.bigFrame > 0) {
        ASSERT_GE(relay.sizes().at(1), c.bigFrame) << "frame 1 does not hold the large stretch";
    }

    // Every request is for a frame the relay already holds.
    const qint64 floodStart = QDateTime::currentMSecsSinceEpoch();
    const auto cpuBefore = CpuMs(camera.pid());
    ASSERT_TRUE(cpuBefore);
    const std::uint64_t framesBefore = relay.framesRead();
    const std::uint64_t bytesBefore = relay.bytesRead();
    run(1, c.slowRate, c.requests / 10);
    run(c.slowMs, c.slowRate, c.requests - c.requests / 10);
    const qint64 slowEnd = QDateTime::currentMSecsSinceEpoch();
    const std::size_t unsentAfterSlow = relay.outgoing();
    run(c.normalMs, -1, 0);
    const auto cpuAfter = CpuMs(camera.pid());
    ASSERT_TRUE(cpuAfter);
    const qint64 floodEnd = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(relay.outgoing(), 0u) << "the camera did not take the whole flood";
    EXPECT_TRUE(camera.running()) << Describe(camera);
    EXPECT_EQ(relay.accepted(), 1) << "the camera left the slow link";

    // Every frame cut during the flood was read soon after its cut (those cut
    // in the last seconds may still be on their way); without a bound, every
    // frame cut before the fast reading arrived.
    const std::map<int, qint64> cuts = CutTimes(camera);
    qint64 worst = 0;
    int checked = 0;
    QString delays; // frame:+ms, for the record
    int missing = 0;
    for (const auto& [n, cut] : cuts) {
        if (c.liveMs > 0 ? cut < floodStart || cut > floodEnd - c.liveMs : cut > slowEnd)
            continue;
        ++checked;
        const auto arrival = relay.arrivals().find(n);
        if (arrival == relay.arrivals().end()) {
            ADD_FAILURE() << "frame " << n << " cut at +" << cut - floodStart << " ms never arrived";
            delays += QStringLiteral(" %1:never").arg(n);
            ++missing;
            continue;
        }
        worst = std::max(worst, arrival->second - cut);
        delays += QStringLiteral(" %1:+%2").arg(n).arg(arrival->second - cut);
        if (c.liveMs > 0) {
            EXPECT_LE(arrival->second - cut, c.liveMs) << "frame " << n << " cut at +" << cut - floodStart << " ms";
        }
    }
    EXPECT_GE(checked, c.liveMs > 0 ? (c.slowMs + c.normalMs) / 1000 - 4 : c.slowMs / 1000);

    const qint64 cpuMs = *cpuAfter - *cpuBefore;
    std::printf("[link] %s: %d requests for frames 1-%d already sent (a tenth at once, the rest over the slow part), "
                "%d s read at %lld B/s then %d s at full speed: "
                "camera CPU %lld ms; frames read at most %lld ms after their cut (%d frames, %d never); %llu frame "
                "messages read meanwhile (answers included), %llu KiB; frame 1 %zu bytes; %zu request bytes still "
                "unsent after the slow part\n",
                c.name, c.requests, c.askedFrames, c.slowMs / 1000, static_cast<long long>(c.slowRate),
                c.normalMs / 1000, static_cast<long long>(cpuMs), static_cast<long long>(worst), checked, missing,
                static_cast<unsigned long long>(relay.framesRead() - framesBefore),
                static_cast<unsigned long long>((relay.bytesRead() - bytesBefore) >> 10),
                relay.sizes().empty() ? std::size_t{0} : relay.sizes().begin()->second, unsentAfterSlow);
    std::printf("[link] %s: delay of each frame (number:+ms):%s\n", c.name, qPrintable(delays));
    std::fflush(stdout);
    ::testing::Test::RecordProperty("camera_cpu_ms", static_cast<int>(cpuMs));
    ::testing::Test::RecordProperty("worst_new_frame_delay_ms", static_cast<int>(worst));
}
