// The receive path against memcpy of the same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "Catalogue.h"
#include "Checksum.h"
#include "Msg.h"
#include "ReceiveBuffer.h"

namespace {

// 64 << 10 is 65,536 bytes, the one message size that the memcpy, checksum and receive-path runs
// share.
constexpr std::size_t kMessageBytes = 64 << 10;

std::string RandomBytes(std::size_t n)
{
    // A fixed seed gives each benchmark the same bytes in every run; each 32-bit draw is cut to
    // its low byte.
    std::mt19937 rng(1);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

void BM_Memcpy(benchmark::State& state)
{
    const std::string src = RandomBytes(static_cast<std::size_t>(state.range(0)));
    std::string dst(src.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        // Without these two calls the copy into an unread buffer could be dropped as dead stores,
        // and the loop would measure nothing.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Reporting bytes rather than iterations lets the two sizes and the other benchmarks be
    // compared as throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 64 KiB sits in cache like one message; 1 MiB is the receive path's stream of 16.
BENCHMARK(BM_Memcpy)->Arg(kMessageBytes)->Arg(16 * kMessageBytes);

void BM_Checksum16(benchmark::State& state)
{
    const std::string src = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(orv::proto::Checksum16(src));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum16)->Arg(kMessageBytes);

// A stream of 64 KiB frame messages fed in socket-sized chunks, split and
// checked; the messages contain no marker (the common case).
void BM_ReceivePath(benchmark::State& state)
{
    using namespace orv::proto;
    std::string payload = RandomBytes(kMessageBytes - 100);
    // Every "EOL" in the payload becomes "xEOL" minus its first letter, so the stream carries no
    // marker; the search resumes at the replaced byte, which can no longer match.
    for (std::size_t at = payload.find("EOL"); at != std::string::npos; at = payload.find("EOL", at))
        payload[at] = 'x';
    MsgStream msg;
    MsgAddInt(msg, msgFrame);
    MsgAddInt(msg, keyNumber);
    MsgAddInt(msg, 1);
    MsgAddInt(msg, keyData);
    MsgAddData(msg, payload);
    const Bytes wire = EncodeSendMsgTo(msg);
    constexpr int kMessagesPerRound = 16;
    std::string stream;
    for (int i = 0; i < kMessagesPerRound; ++i)
        stream += wire;

    ReceiveBuffer buffer(kStreamMessageLimit);
    Bytes out;
    // Chunk boundaries need not fall on message boundaries, so the buffer must carry partial
    // messages from one feed to the next.
    constexpr std::size_t kChunk = 64 << 10;
    for (auto _ : state) {
        int got = 0;
        for (std::size_t at = 0; at < stream.size(); at += kChunk) {
            buffer.feed(std::string_view(stream).substr(at, kChunk));
            // All complete messages are drained after each feed, before the next chunk arrives.
            while (buffer.next(out) == ReceiveBuffer::Next::Message)
                ++got;
        }
        // Any count other than 16 means the split lost or merged messages, so that run's timing is
        // marked as an error.
        if (got != kMessagesPerRound)
            state.SkipWithError("messages lost");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the whole 16-message stream per iteration, making the result comparable with
    // BM_Memcpy at 16 × kMessageBytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReceivePath);

} // namespace
