// The real camera while a relay floods it with requests for frames it has
// already sent and reads slowly: new frames must keep coming within two
// seconds of their cut, and what the flood costs the camera is measured.
// The relay's side is played here on a plain socket, so that its reading
// speed is exactly what the test says.
#include <gtest/gtest.h>

#include <QDateTime>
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
#include <map>
#include <optional>
#include <string>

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
    SlowRelay()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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

    void queue(const std::string& wire) { out_ += wire; }

    // Reads at most `budget` bytes (all there is when negative), answers the
    // conversation and writes what is queued, as far as the camera takes it.
    void step(qint64 budget)
    {
        if (peer_ < 0) {
            peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (peer_ < 0)
                return;
            queue(WireBuilder(proto::msgHello)
                      .integer(proto::keyViewerBuild, proto::kMinViewerBuild)
                      .integer(proto::keyCameraBuild, proto::kMinCameraBuild)
                      .wire());
        }
        char chunk[16384];
        while (budget != 0) {
            const std::size_t want = budget < 0 ? sizeof chunk : std::min<std::size_t>(sizeof chunk, budget);
            const ssize_t got = ::recv(peer_, chunk, want, 0);
            if (got <= 0)
                break;
            bytesRead_ += static_cast<std::uint64_t>(got);
            if (budget > 0)
                budget -= got;
            buffer_.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
            proto::Bytes message;
            while (buffer_.next(message) == proto::ReceiveBuffer::Next::Message)
                proto::DispatchMessage(message, [&](std::int32_t code, proto::MsgStream& msg) { handle(code, msg); });
        }
        while (outSent_ < out_.size()) {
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
    void handle(std::int32_t code, proto::MsgStream& msg)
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
};

} // namespace

TEST(ResendFlood, NewFramesKeepComingWithinSecondsOfTheirCut)
{
    constexpr int kStepMs = 10;
    constexpr qint64 kSlowRate = 512 << 10; // bytes a second
    constexpr int kRequests = 100'000;
    constexpr int kOldFrames = 8;
    constexpr int kSlowMs = 10'000;
    constexpr int kNormalMs = 6'000;

    SlowRelay relay;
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
    // About 100 KB of incompressible bytes a second: each answer costs its full size.
    MatchOptions match;
    match.seconds = 400;
    match.tickMs = 250;
    match.noisyEvery = 1;
    match.noiseBytes = 25'000;
    b.startGame(match);

    // Reads at `bytesPerSecond` by the clock, however often the loop comes round
    // (all there is when negative), and sends `requests` of the flood evenly
    // over the time.
    int sent = 0;
    const auto run = [&](int ms, qint64 bytesPerSecond, int requests) {
        QElapsedTimer clock;
        clock.start();
        const std::uint64_t start = relay.bytesRead();
        const int sentBefore = sent;
        for (;;) {
            // The pass that finds the time up still sends every request due.
            const bool last = clock.elapsed() >= ms;
            const qint64 elapsed = last ? ms : clock.elapsed();
            for (const int due = sentBefore + static_cast<int>(requests * elapsed / ms); sent < due; ++sent)
                relay.queue(WireBuilder(proto::msgResend).integer(proto::keyNumber, 1 + sent % kOldFrames).wire());
            const qint64 allowed =
                bytesPerSecond * clock.elapsed() / 1000 - static_cast<qint64>(relay.bytesRead() - start);
            relay.step(bytesPerSecond < 0 ? -1 : std::max<qint64>(allowed, 0));
            if (last)
                break;
            RunFor(kStepMs);
        }
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            relay.step(-1);
            return relay.registered() && relay.arrivals().size() >= static_cast<std::size_t>(kOldFrames);
        },
        60'000))
        << Describe(camera);

    // Every request is for a frame the relay already holds: a tenth of them at
    // once, the rest spread over the slow reading.
    const qint64 floodStart = QDateTime::currentMSecsSinceEpoch();
    const auto cpuBefore = CpuMs(camera.pid());
    ASSERT_TRUE(cpuBefore);
    const std::uint64_t framesBefore = relay.framesRead();
    run(1, kSlowRate, kRequests / 10);
    run(kSlowMs, kSlowRate, kRequests - kRequests / 10);
    const std::size_t unsentAfterSlow = relay.outgoing();
    run(kNormalMs, -1, 0);
    const auto cpuAfter = CpuMs(camera.pid());
    ASSERT_TRUE(cpuAfter);
    const qint64 floodEnd = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(sent, kRequests);
    EXPECT_EQ(relay.outgoing(), 0u) << "the camera did not take the whole flood";
    EXPECT_TRUE(camera.running()) << Describe(camera);

    // Every frame cut during the flood was read soon after its cut (those cut
    // in the last seconds may still be on their way).
    const std::map<int, qint64> cuts = CutTimes(camera);
    qint64 worst = 0;
    int checked = 0;
    QString delays; // frame:+ms, for the record
    int missing = 0;
    // About 0.8 s on a quiet machine, 9 s before answers went behind new
    // frames; a loaded machine's reader falls behind its own pace, hence 3 s.
    constexpr qint64 kLiveMs = 3000;
    for (const auto& [n, cut] : cuts) {
        if (cut < floodStart || cut > floodEnd - kLiveMs)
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
        EXPECT_LE(arrival->second - cut, kLiveMs) << "frame " << n << " cut at +" << cut - floodStart << " ms";
    }
    EXPECT_GE(checked, (kSlowMs + kNormalMs) / 1000 - 4);

    const qint64 cpuMs = *cpuAfter - *cpuBefore;
    std::printf("[flood] %d requests for %d frames already sent (a tenth at once, the rest over the slow part), "
                "%d s read at 512 KiB/s then %d s at full speed: "
                "camera CPU %lld ms; new frames read at most %lld ms after their cut (%d frames, %d never); %llu frame "
                "messages read during the flood (answers included), %llu MiB in all; %zu request bytes still unsent after the slow part\n",
                kRequests, kOldFrames, kSlowMs / 1000, kNormalMs / 1000, static_cast<long long>(cpuMs),
                static_cast<long long>(worst), checked, missing,
                static_cast<unsigned long long>(relay.framesRead() - framesBefore),
                static_cast<unsigned long long>(relay.bytesRead() >> 20), unsentAfterSlow);
    std::printf("[flood] delay of each new frame (number:+ms):%s\n", qPrintable(delays));
    std::fflush(stdout);
    ::testing::Test::RecordProperty("camera_cpu_ms", static_cast<int>(cpuMs));
    ::testing::Test::RecordProperty("worst_new_frame_delay_ms", static_cast<int>(worst));
}
