/*
 * Implements the tally and the peers of a fan-out. Each subscriber feeds its socket bytes to a
 * framing layer (a receive buffer for the relay, a RESP parser for Redis) and hands every frame
 * message to the shared Tally with its own `next` counter. Tally checks the frame against the
 * FrameMaker, counts it per frame number and moves the frontier forward. Publishers only handle
 * their setup: RelayCamera answers the camera conversation, RedisPublisher waits for PONG.
 * Subscribers report readiness and breakage by raising the Tally's public counters, each at most
 * once.
 */
#include "Peers.h"

namespace orv::bench {

// The per-frame vectors are indexed directly by frame number 1..frames; index 0 is unused.
Tally::Tally(const FrameMaker& maker, std::int32_t frames, std::size_t subscribers, bool recordLatency, bool anyOrder)
    : anyOrder_(anyOrder), maker_(maker), frames_(frames), subscribers_(subscribers), recordLatency_(recordLatency),
      perFrame_(static_cast<std::size_t>(frames) + 2, 0), firstArrivalNs_(perFrame_.size(), 0),
      lastFrameArrivalNs_(perFrame_.size(), 0)
{
    // One slot per expected delivery, so recording latencies does not reallocate during the run.
    if (recordLatency_)
        latencies_.reserve(static_cast<std::size_t>(frames) * subscribers);
}

void Tally::onFrame(proto::Bytes message, std::int64_t nowNs, std::int32_t& next)
{
    proto::MsgStream msg{std::move(message), 0};
    onFrame(msg, nowNs, next);
}

void Tally::onFrame(proto::MsgStream& message, std::int64_t nowNs, std::int32_t& next)
{
    // The buffer has stripped "EOL", so it is added back to count the bytes as they travelled.
    const std::size_t wireBytes = message.size() + proto::kEol.size();
    const auto frame = CheckFrame(maker_, message);
    // In any order, a frame more often than there are subscribers came to one twice.
    const bool wrong = anyOrder_ ? frame && (frame->number < 1 || frame->number > frames_ ||
                                             perFrame_[static_cast<std::size_t>(frame->number)] >= subscribers_)
                                 : frame && (frame->number != next || frame->number > frames_);
    if (!frame || wrong) {
        ++bad_;
        return;
    }
    ++next;
    ++delivered_;
    deliveredBytes_ += wireBytes;
    lastArrivalNs_ = std::max(lastArrivalNs_, nowNs);
    if (recordLatency_) {
        latencies_.push_back(nowNs - frame->sentNs);
        (frame->number == 1 ? firstFrameLatencies_ : laterLatencies_).push_back(nowNs - frame->sentNs);
    }
    const auto number = static_cast<std::size_t>(frame->number);
    if (perFrame_[number] == 0)
        firstArrivalNs_[number] = nowNs;
    lastFrameArrivalNs_[number] = std::max(lastFrameArrivalNs_[number], nowNs);
    ++perFrame_[number];
    // Frontier advances over each consecutive frame every subscriber has. With 2 subscribers,
    // perFrame_[1] = 2 and perFrame_[2] = 1, it stops at 1 until frame 2's second copy arrives.
    while (frontier_ < frames_ && perFrame_[static_cast<std::size_t>(frontier_) + 1] == subscribers_)
        ++frontier_;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Tally::roundSpans() const
{
    // The subscribers_ > 0 test keeps a run with no subscribers from treating every frame (count 0
    // == 0) as complete.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(static_cast<std::size_t>(frames_) + 1, {0, 0});
    for (std::size_t n = 1; n < spans.size(); ++n)
        if (perFrame_[n] == subscribers_ && subscribers_ > 0)
            spans[n] = {firstArrivalNs_[n], lastFrameArrivalNs_[n]};
    return spans;
}

std::vector<std::int64_t> Tally::roundReadTimes() const
{
    std::vector<std::int64_t> times;
    for (const auto& [first, last] : roundSpans())
        if (last > 0)
            times.push_back(last - first);
    return times;
}

RelayCamera::RelayCamera(EventLoop& loop, std::string password, std::string broadcast)
    : conn_(loop), conversation_(std::move(password), "BENCH", std::move(broadcast))
{
    conn_.onData = [this](std::string_view bytes, std::int64_t) { onData(bytes); };
}

void RelayCamera::start(std::uint16_t port)
{
    conn_.connect(port);
}

bool RelayCamera::broken() const
{
    // The relay refusing the camera counts as broken even while the socket is still open.
    return conn_.broken() || conversation_.state() == CameraConversation::State::Refused;
}

void RelayCamera::onData(std::string_view bytes)
{
    buffer_.feed(bytes);
    proto::Bytes message;
    // Drains every complete message of this read; a message beyond kStreamMessageLimit closes the
    // connection.
    for (;;) {
        const auto next = buffer_.next(message);
        if (next == proto::ReceiveBuffer::Next::NeedMore)
            return;
        if (next == proto::ReceiveBuffer::Next::Overflow) {
            conn_.close();
            return;
        }
        proto::Bytes reply = conversation_.onMessage(std::move(message));
        if (!reply.empty())
            conn_.send(std::move(reply));
    }
}

RelayViewer::RelayViewer(EventLoop& loop, Tally& tally) : conn_(loop), tally_(tally)
{
    conn_.onData = [this](std::string_view bytes, std::int64_t nowNs) { onData(bytes, nowNs); };
    conn_.onClosed = [this] { markBroken(); };
}

void RelayViewer::start(std::uint16_t port)
{
    // A failed connect breaks the viewer at once; later failures arrive through onClosed.
    if (!conn_.connect(port, source))
        markBroken();
}

void RelayViewer::markBroken()
{
    // Close, overflow and refusal can all get here, so the tally counts each viewer once.
    if (broken_)
        return;
    broken_ = true;
    ++tally_.broken;
}

void RelayViewer::onData(std::string_view bytes, std::int64_t nowNs)
{
    buffer_.feed(bytes);
    for (;;) {
        const auto next = buffer_.next(message_);
        if (next == proto::ReceiveBuffer::Next::NeedMore)
            return;
        if (next == proto::ReceiveBuffer::Next::Overflow) {
            conn_.close();
            markBroken();
            return;
        }
        if (IsFrameMessage(message_)) {
            // Frames leave the conversation as they are: checked in place, the
            // two buffers trading places.
            std::swap(frame_.data, message_);
            // `this->next` is the Subscriber field, not the local `next` that holds the buffer's
            // result.
            tally_.onFrame(frame_, nowNs, this->next);
        } else {
            auto result = conversation_.onMessage(std::move(message_), nowNs);
            if (!result.reply.empty())
                conn_.send(std::move(result.reply));
        }
        // Set by the first message that moves the conversation past Greeting.
        if (greetedNs_ == 0 && conversation_.state() != ViewerConversation::State::Greeting)
            greetedNs_ = nowNs;
        if (!counted_ && ready()) {
            counted_ = true;
            ++tally_.ready;
        }
        // Frames already received in order when the viewer is first seen live.
        if (framesAtStart_ < 0 && live())
            framesAtStart_ = this->next - 1;
        if (conversation_.state() == ViewerConversation::State::Refused)
            markBroken();
    }
}

RedisPublisher::RedisPublisher(EventLoop& loop) : conn_(loop)
{
    conn_.onData = [this](std::string_view bytes, std::int64_t) { onData(bytes); };
}

void RedisPublisher::start(std::uint16_t port)
{
    // Readiness comes only with the PONG answer to this PING.
    if (conn_.connect(port))
        conn_.send(RespCommand({"PING"}));
}

void RedisPublisher::publish(const SharedBytes& wire)
{
    // Strips "EOL", so subscribers get the message with its checksum pair, as CheckFrame expects.
    const std::string_view message(wire->data(), wire->size() - proto::kEol.size());
    conn_.send(RespCommand({"PUBLISH", kRedisChannel, message}));
}

void RedisPublisher::onData(std::string_view bytes)
{
    parser_.feed(bytes);
    RespValue value;
    for (;;) {
        const auto next = parser_.next(value);
        if (next == RespParser::Next::NeedMore)
            return;
        // A Redis error reply ends the publisher just like unparsable input.
        if (next == RespParser::Next::Error || value.type == RespValue::Type::Error) {
            protocolError_ = true;
            conn_.close();
            return;
        }
        if (value.type == RespValue::Type::Simple && value.text == "PONG")
            ready_ = true;
        else if (value.type == RespValue::Type::Integer)
            fewestReceivers_ = fewestReceivers_ < 0 ? value.integer : std::min(fewestReceivers_, value.integer);
    }
}

RedisSubscriber::RedisSubscriber(EventLoop& loop, Tally& tally) : conn_(loop), tally_(tally)
{
    conn_.onData = [this](std::string_view bytes, std::int64_t nowNs) { onData(bytes, nowNs); };
    conn_.onClosed = [this] { markBroken(); };
}

void RedisSubscriber::start(std::uint16_t port)
{
    if (conn_.connect(port, source))
        conn_.send(RespCommand({"SUBSCRIBE", kRedisChannel}));
    else
        markBroken();
}

void RedisSubscriber::markBroken()
{
    if (broken_)
        return;
    broken_ = true;
    ++tally_.broken;
}

void RedisSubscriber::onData(std::string_view bytes, std::int64_t nowNs)
{
    parser_.feed(bytes);
    RespValue value;
    for (;;) {
        const auto next = parser_.next(value);
        if (next == RespParser::Next::NeedMore)
            return;
        // Once subscribed, each reply must be a three-item array (kind, channel, payload);
        // anything else breaks this subscriber.
        if (next == RespParser::Next::Error || value.type != RespValue::Type::Array || value.items.size() != 3) {
            conn_.close();
            markBroken();
            return;
        }
        const std::string& kind = value.items[0].text;
        // Only the first subscribe confirmation counts as ready.
        if (kind == "subscribe" && !subscribed_) {
            subscribed_ = true;
            ++tally_.ready;
        } else if (kind == "message") {
            proto::Bytes message = std::move(value.items[2].text);
            // The relay's receive buffer checks the sum; here the subscriber does.
            if (!proto::PassesCheck(message))
                message.clear();
            tally_.onFrame(std::move(message), nowNs, this->next);
        }
    }
}

} // namespace orv::bench
