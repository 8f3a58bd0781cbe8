// The camera's and the viewer's side of their conversations with the relay,
// as pure state machines: a checked message in, the answer to send out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Msg.h"

namespace orv::bench {

class CameraConversation {
public:
    enum class State { Greeting, PasswordSent, NameSent, On, Refused };

    // A camera with a `broadcast` token names its broadcast, so that it may
    // go on with it after the relay restarts.
    CameraConversation(std::string password, std::string name, std::string broadcast = {})
        : password_(std::move(password)), name_(std::move(name)), broadcast_(std::move(broadcast))
    {
    }

    // A message that passed its checksum; returns the wire bytes to send, if any.
    proto::Bytes onMessage(proto::Bytes message);

    State state() const { return state_; }
    std::uint64_t resendRequests() const { return resendRequests_; }

private:
    std::string password_;
    std::string name_;
    std::string broadcast_;
    State state_ = State::Greeting;
    std::uint64_t resendRequests_ = 0;
};

// Whether a checked message is a frame (message 200).
bool IsFrameMessage(std::string_view message);

class ViewerConversation {
public:
    enum class State {
        Greeting,   // waiting for 100
        HelloSent,  // 300 sent
        Waiting,    // "Waiting for broadcast to begin ..."
        CatchingUp, // "Broadcast already active, ..."
        Prepared,   // 302: frames follow
        Live,       // 303
        Refused,    // the relay wants a newer viewer
    };

    struct Result {
        proto::Bytes reply;                // wire bytes to send, if any
        std::optional<proto::Bytes> frame; // a frame message, handed on whole
    };

    Result onMessage(proto::Bytes message, std::int64_t nowNs);

    State state() const { return state_; }
    std::int64_t startNs() const { return startNs_; }
    std::int32_t users() const { return users_; }
    const std::string& status() const { return status_; }

private:
    State state_ = State::Greeting;
    std::int64_t startNs_ = 0;
    std::int32_t users_ = 0;
    std::string status_;
};

} // namespace orv::bench
