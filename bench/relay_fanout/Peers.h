// The two ends of a fan-out, for the relay and for Redis publish/subscribe:
// one publisher (the camera) and many subscribers (the viewers), all on one
// event loop, with a tally of what every subscriber received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Conversation.h"
#include "Frames.h"
#include "ReceiveBuffer.h"
#include "Resp.h"
#include "TcpConn.h"

namespace orv::bench {

// What all subscribers of one run received. Frames must arrive at every
// subscriber in order (or, with `anyOrder`, in any order), each exactly once
// and intact.
class Tally {
public:
    Tally(const FrameMaker& maker, std::int32_t frames, std::size_t subscribers, bool recordLatency,
          bool anyOrder = false);

    // A subscriber's frame message (checksum passed); `next` is the number that
    // subscriber expects, moved on when the frame is the right one (in any
    // order: one more than the frames it got).
    void onFrame(proto::Bytes message, std::int64_t nowNs, std::int32_t& next);
    // The same on a stream the subscriber keeps, so that no frame allocates.
    void onFrame(proto::MsgStream& message, std::int64_t nowNs, std::int32_t& next);

    const FrameMaker& maker() const { return maker_; }
    std::int32_t frames() const { return frames_; }
    std::size_t subscribers() const { return subscribers_; }
    // Frames 1 to frontier() have reached every subscriber.
    std::int32_t frontier() const { return frontier_; }
    bool anyOrder() const { return anyOrder_; }
    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t expected() const { return static_cast<std::uint64_t>(frames_) * subscribers_; }
    bool complete() const { return delivered_ == expected() && bad_ == 0; }
    std::uint64_t deliveredBytes() const { return deliveredBytes_; }
    std::uint64_t bad() const { return bad_; } // corrupt, out of order, duplicate or unknown
    std::int64_t lastArrivalNs() const { return lastArrivalNs_; }
    // Delivery latencies of every frame, of frame 1 alone (it opens the
    // broadcast and meets every buffer cold), and of the frames after it.
    std::vector<std::int64_t>& latencies() { return latencies_; }
    std::vector<std::int64_t>& firstFrameLatencies() { return firstFrameLatencies_; }
    std::vector<std::int64_t>& laterLatencies() { return laterLatencies_; }
    // How long the generator took to read each frame from every subscriber:
    // its last arrival less its first, one entry a frame that reached all.
    std::vector<std::int64_t> roundReadTimes() const;
    // The first and last arrival of each frame 0..frames() (0, 0 where a frame
    // has not reached every subscriber), to merge rounds read by several processes.
    std::vector<std::pair<std::int64_t, std::int64_t>> roundSpans() const;

    // Subscribers report here when they become ready or break.
    std::size_t ready = 0;
    std::size_t broken = 0;

private:
    bool anyOrder_ = false;
    const FrameMaker& maker_;
    std::int32_t frames_;
    std::size_t subscribers_;
    bool recordLatency_;
    std::vector<std::uint32_t> perFrame_; // index = frame number
    std::vector<std::int64_t> firstArrivalNs_; // index = frame number
    std::vector<std::int64_t> lastFrameArrivalNs_;
    std::int32_t frontier_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t deliveredBytes_ = 0;
    std::uint64_t bad_ = 0;
    std::int64_t lastArrivalNs_ = 0;
    std::vector<std::int64_t> latencies_;
    std::vector<std::int64_t> firstFrameLatencies_;
    std::vector<std::int64_t> laterLatencies_;
};

class Publisher {
public:
    virtual ~Publisher() = default;
    virtual void start(std::uint16_t port) = 0;
    virtual bool ready() const = 0;
    virtual bool broken() const = 0;
    // Sends one frame given as the camera's wire bytes (message 200 and "EOL").
    virtual void publish(const SharedBytes& wire) = 0;
    virtual std::size_t queuedBytes() const = 0;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual void start(std::uint16_t port) = 0;
    virtual bool ready() const = 0;
    virtual bool broken() const = 0;
    // See TcpConn::setDeferred.
    virtual void deferReading(bool on) = 0;
    // See TcpConn::setReadPace; before start().
    virtual void paceReading(std::size_t bytesPerSecond, std::size_t burstBytes, int receiveBuffer) = 0;
    std::int32_t next = 1;    // the frame number expected next
    std::uint32_t source = 0; // the loopback address to connect from (host order); 0: any
};

class RelayCamera final : public Publisher {
public:
    RelayCamera(EventLoop& loop, std::string password, std::string broadcast = {});
    void start(std::uint16_t port) override;
    bool ready() const override { return conversation_.state() == CameraConversation::State::On; }
    bool broken() const override;
    void publish(const SharedBytes& wire) override { conn_.send(wire); }
    std::size_t queuedBytes() const override { return conn_.queuedBytes(); }
    std::uint64_t resendRequests() const { return conversation_.resendRequests(); }

private:
    void onData(std::string_view bytes);

    TcpConn conn_;
    proto::ReceiveBuffer buffer_{proto::kStreamMessageLimit};
    CameraConversation conversation_;
};

class RelayViewer final : public Subscriber {
public:
    RelayViewer(EventLoop& loop, Tally& tally);
    void start(std::uint16_t port) override;
    // Registered, and told to wait for the broadcast.
    bool ready() const override { return conversation_.state() == ViewerConversation::State::Waiting; }
    bool broken() const override { return broken_; }
    void deferReading(bool on) override { conn_.setDeferred(on); }
    void paceReading(std::size_t bytesPerSecond, std::size_t burstBytes, int receiveBuffer) override
    {
        conn_.setReadPace(bytesPerSecond, burstBytes, receiveBuffer);
    }
    bool live() const { return conversation_.state() == ViewerConversation::State::Live; }
    std::int64_t startNs() const { return conversation_.startNs(); }
    // Frames received before 303.
    std::int32_t framesAtStart() const { return framesAtStart_; }
    // When the relay's greeting arrived (0: not yet).
    std::int64_t greetedNs() const { return greetedNs_; }

private:
    void onData(std::string_view bytes, std::int64_t nowNs);
    void markBroken();

    TcpConn conn_;
    Tally& tally_;
    proto::ReceiveBuffer buffer_{proto::kStreamMessageLimit};
    // Kept from message to message so that their capacity is reused.
    proto::Bytes message_;
    proto::MsgStream frame_;
    ViewerConversation conversation_;
    bool counted_ = false;
    bool broken_ = false;
    std::int32_t framesAtStart_ = -1;
    std::int64_t greetedNs_ = 0;
};

inline constexpr std::string_view kRedisChannel = "orvbench";

class RedisPublisher final : public Publisher {
public:
    explicit RedisPublisher(EventLoop& loop);
    void start(std::uint16_t port) override;
    bool ready() const override { return ready_; }
    bool broken() const override { return conn_.broken() || protocolError_; }
    void publish(const SharedBytes& wire) override;
    std::size_t queuedBytes() const override { return conn_.queuedBytes(); }
    // The smallest receiver count that a PUBLISH reported (-1 before any).
    std::int64_t fewestReceivers() const { return fewestReceivers_; }

private:
    void onData(std::string_view bytes);

    TcpConn conn_;
    RespParser parser_;
    bool ready_ = false;
    bool protocolError_ = false;
    std::int64_t fewestReceivers_ = -1;
};

class RedisSubscriber final : public Subscriber {
public:
    RedisSubscriber(EventLoop& loop, Tally& tally);
    void start(std::uint16_t port) override;
    bool ready() const override { return subscribed_; }
    bool broken() const override { return broken_; }
    void deferReading(bool on) override { conn_.setDeferred(on); }
    void paceReading(std::size_t bytesPerSecond, std::size_t burstBytes, int receiveBuffer) override
    {
        conn_.setReadPace(bytesPerSecond, burstBytes, receiveBuffer);
    }

private:
    void onData(std::string_view bytes, std::int64_t nowNs);
    void markBroken();

    TcpConn conn_;
    Tally& tally_;
    RespParser parser_;
    bool subscribed_ = false;
    bool broken_ = false;
};

} // namespace orv::bench
