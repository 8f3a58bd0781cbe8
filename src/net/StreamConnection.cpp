/*
 * Runs reading and sending for one TCP connection on its socket's executor. Reading waits for
 * readiness, then does up to kReadsPerWake non-blocking reads into the shared buffer, handing each
 * chunk to the owner, and waits again. send() queues and posts one flush per handler. The flush
 * gathers queued pieces into non-blocking writes and, when the kernel is full, waits for
 * writability and goes on. The flags reading_, flushPosted_ and waitingWritable_ keep at most one
 * of each wait pending, and every completion holds a shared_ptr to the connection, so it must be
 * owned by one before start(). closed_ stops every path.
 */
#include "StreamConnection.h"

#include "SocketTuning.h"
#include "TcpListener.h"

#include <boost/asio/post.hpp>

#include <array>

namespace orv::net {

namespace asio = boost::asio;

// An empty known.peer asks the socket for the address, and a socket that is not open gets no
// options.
StreamConnection::StreamConnection(asio::ip::tcp::socket socket, StreamOwner& owner, std::span<char> buffer,
                                   std::uint64_t tag, const StreamMetrics* metrics, StreamKnown known)
    : socket_(std::move(socket)), owner_(owner), buffer_(buffer), tag_(tag),
      peer_(known.peer.empty() ? PeerText(socket_) : std::move(known.peer)), lastProgress_(Clock::now()),
      metrics_(metrics)
{
    if (!socket_.is_open())
        return;
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec)
        owner_.onOptionFailed(*this, "non-blocking mode: " + ec.message());
    std::string failure;
    // When known.tuned is set, TuneStream is skipped. A false return with empty failure text is
    // not reported.
    if (!known.tuned && !TuneStream(static_cast<NativeSocket>(socket_.native_handle()), kKernelUnsent, &failure) &&
        !failure.empty())
        owner_.onOptionFailed(*this, failure);
}

bool StreamConnection::peerTookMore()
{
    if (closed_)
        return false;
    const auto taken = TakenByPeer(static_cast<NativeSocket>(socket_.native_handle()), handed_);
    // Only a strictly higher count is progress, so a peer stuck at the same count leaves
    // lastProgress_ alone.
    if (!taken || *taken <= takenAtLook_)
        return false;
    takenAtLook_ = *taken;
    lastProgress_ = Clock::now();
    return true;
}

StreamConnection::~StreamConnection() = default;

void StreamConnection::start()
{
    waitReadable();
}

void StreamConnection::waitReadable()
{
    if (closed_ || paused_ || reading_)
        return;
    reading_ = true;
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->reading_ = false;
        // Closing the socket completes the pending wait with an error; closed_ keeps it from
        // reaching fail() and onEnded.
        if (self->closed_)
            return;
        if (ec)
            return self->fail(ec);
        self->onReadable();
    });
}

void StreamConnection::onReadable()
{
    // The buffer is shared, so onData must use the bytes before the next read overwrites them.
    for (int i = 0; i < kReadsPerWake && !closed_ && !paused_; ++i) {
        boost::system::error_code ec;
        const std::size_t got = socket_.read_some(asio::buffer(buffer_.data(), buffer_.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        // A read of zero bytes is the peer's close, which ends the connection like an error.
        if (ec || got == 0)
            return fail(ec);
        if (metrics_ && metrics_->bytesIn)
            metrics_->bytesIn->inc(got);
        owner_.onData(*this, std::string_view(buffer_.data(), got));
    }
    waitReadable();
}

void StreamConnection::pauseReading(bool paused)
{
    paused_ = paused;
    if (!paused)
        waitReadable();
}

void StreamConnection::send(SharedBytes bytes)
{
    if (closed_ || !bytes || bytes->empty())
        return;
    // now stays zero unless the queue was empty; stamp() then reads the clock itself only when it
    // opens a batch.
    Clock::time_point now{};
    if (queue_.empty()) {
        now = Clock::now();
        lastProgress_ = now; // the peer's time to take them starts now
        queuedSince_ = now;
    }
    queue_.push(std::move(bytes));
    if (metrics_ && metrics_->queueDelay)
        stamp(now);
    scheduleFlush();
}

// One clock reading a batch, and for the usual batch (a frame to a viewer
// whose queue was empty) the one send() took anyway.
void StreamConnection::stamp(Clock::time_point now)
{
    ++pushed_;
    if (batchOpen_) {
        // With a batch open, the push only moves that batch's end: push 5 makes its last 5.
        batches_[(batchHead_ + batchCount_ - 1) % batches_.size()].last = pushed_;
        return;
    }
    if (batchCount_ == batches_.size()) {
        // The ring is unrolled oldest first. With size 8, head 6 and count 8, slots 6, 7, 0…5 land
        // at 0…7.
        std::vector<Batch> grown(batches_.empty() ? 8 : batches_.size() * 2);
        for (std::size_t i = 0; i < batchCount_; ++i)
            grown[i] = batches_[(batchHead_ + i) % batches_.size()];
        batches_ = std::move(grown);
        batchHead_ = 0;
    }
    batches_[(batchHead_ + batchCount_) % batches_.size()] = {pushed_, now == Clock::time_point{} ? Clock::now() : now};
    ++batchCount_;
    batchOpen_ = true;
}

void StreamConnection::taken(std::size_t messages, Clock::time_point now)
{
    written_ += messages;
    // A batch is observed once all its messages are taken. With batches ending at 3 and 5 and
    // written_ 4, only the first is observed.
    while (batchCount_ > 0 && batches_[batchHead_].last <= written_) {
        metrics_->queueDelay->observe(std::chrono::duration<double>(now - batches_[batchHead_].at).count());
        batchHead_ = (batchHead_ + 1) % batches_.size();
        --batchCount_;
    }
}

// Also while a writability wait is pending: the kernel may have taken some
// bytes since (it reports room only when a good part of its buffer is free),
// and a peer that reads slowly but steadily must be seen to make progress.
void StreamConnection::scheduleFlush()
{
    if (flushPosted_)
        return;
    flushPosted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->flush();
    });
}

void StreamConnection::flush()
{
    bool wrote = false;
    // Closing the batch here means sends made after this write are timed from their own push.
    batchOpen_ = false; // what is sent from now on waits from its own time
    while (!closed_ && !queue_.empty()) {
        std::array<std::string_view, kGather> pieces;
        std::array<asio::const_buffer, kGather> buffers;
        const std::size_t count = queue_.gather(pieces);
        for (std::size_t i = 0; i < count; ++i)
            buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        boost::system::error_code ec;
        const std::size_t sent = socket_.write_some(std::span(buffers.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // The kernel is full: go on when it has room again.
            if (waitingWritable_)
                break;
            waitingWritable_ = true;
            socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](boost::system::error_code wec) {
                self->waitingWritable_ = false;
                if (self->closed_)
                    return;
                if (wec)
                    return self->fail(wec);
                self->flush();
            });
            break;
        }
        if (ec)
            return fail(ec);
        // The drop in the message count across consume() is the number of messages the kernel took
        // whole.
        const std::size_t queued = queue_.messages();
        queue_.consume(sent);
        handed_ += sent;
        lastProgress_ = Clock::now();
        wrote = true;
        if (metrics_ && metrics_->bytesOut)
            metrics_->bytesOut->inc(sent);
        if (metrics_ && metrics_->queueDelay)
            taken(queued - queue_.messages(), lastProgress_);
    }
    // onWritten comes once per flush, not once per write.
    if (wrote && !closed_)
        owner_.onWritten(*this);
}

void StreamConnection::fail(boost::system::error_code ec)
{
    if (closed_)
        return;
    // End-of-file maps to an empty code, so endedBy() is empty for the peer's own close.
    endedBy_ = ec == asio::error::eof ? boost::system::error_code() : ec;
    // Closing first means the owner sees open() false in onEnded, and sends made from there are
    // dropped.
    close();
    owner_.onEnded(*this);
}

void StreamConnection::close(bool flushFirst)
{
    if (closed_)
        return;
    // This is a single write, so it may send only part of the queue; its error is ignored.
    if (flushFirst && !queue_.empty()) {
        std::array<std::string_view, kGather> pieces;
        std::array<asio::const_buffer, kGather> buffers;
        const std::size_t count = queue_.gather(pieces);
        for (std::size_t i = 0; i < count; ++i)
            buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        boost::system::error_code ec;
        const std::size_t sent = socket_.write_some(std::span(buffers.data(), count), ec);
        if (!ec && metrics_ && metrics_->bytesOut)
            metrics_->bytesOut->inc(sent);
    }
    closed_ = true;
    queue_.clear();
    batchCount_ = 0;
    batchOpen_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

} // namespace orv::net
