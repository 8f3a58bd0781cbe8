/*
 * Turns each checked message from the relay into a state change and, when one is due, the bytes to
 * answer with, for the camera side and the viewer side. Each onMessage hands the message to
 * DispatchMessage, whose callback switches on the message code; MsgReadKeys then walks the keys,
 * and each case reads only the one key it needs. An empty reply means nothing is to be sent. The
 * viewer tests for frame messages before dispatch, so frames skip parsing here and are passed on
 * whole in Result.frame.
 */
#include "Conversation.h"

#include "Catalogue.h"
#include "MsgReader.h"

namespace orv::bench {
namespace {

// Builds the common three-part message of a code, one key and a text value, then encodes it for
// sending.
proto::Bytes Encode(std::int32_t code, std::int32_t key, std::string_view text)
{
    proto::MsgStream msg;
    proto::MsgAddInt(msg, code);
    proto::MsgAddInt(msg, key);
    proto::MsgAddText(msg, text);
    return proto::EncodeSendMsg(msg);
}

} // namespace

proto::Bytes CameraConversation::onMessage(proto::Bytes message)
{
    proto::Bytes reply;
    proto::DispatchMessage(std::move(message), [&](std::int32_t code, proto::MsgStream& msg) {
        switch (code) {
        case proto::msgHello: {
            // Stays 0 when the hello carries no camera build key, so the camera is refused only
            // when the relay names a minimum above kBuild.
            std::int32_t minCamera = 0;
            proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
                if (key != proto::keyCameraBuild)
                    return false;
                minCamera = proto::MsgReadInt(m);
                return true;
            });
            if (proto::kBuild < minCamera) {
                // A refused camera gets no reply: `reply` is left empty.
                state_ = State::Refused;
                return;
            }
            reply = Encode(proto::msgPassword, proto::keyPassword, password_);
            state_ = State::PasswordSent;
            return;
        }
        case proto::msgCameraName: {
            proto::MsgStream name;
            proto::MsgAddInt(name, proto::msgCameraName);
            proto::MsgAddInt(name, proto::keyCamera);
            proto::MsgAddText(name, name_);
            // The broadcast key is written only for a non-empty token, so a camera built without
            // one sends just its name.
            if (!broadcast_.empty()) {
                proto::MsgAddInt(name, proto::keyBroadcast);
                proto::MsgAddText(name, broadcast_);
            }
            reply = proto::EncodeSendMsg(name);
            state_ = State::NameSent;
            return;
        }
        case proto::msgCameraOn: state_ = State::On; return;
        // A resend request is only counted; nothing is sent back.
        case proto::msgResend: ++resendRequests_; return;
        default: return;
        }
    });
    return reply;
}

bool IsFrameMessage(std::string_view message)
{
    // A message shorter than 8 bytes is never a frame; otherwise only its first 8 bytes are copied
    // into a peek stream, so the code is read without copying a whole frame.
    if (message.size() < 8)
        return false;
    proto::MsgStream peek{proto::Bytes(message.substr(0, 8)), 0};
    return proto::MsgReadInt(peek) == proto::msgFrame;
}

ViewerConversation::Result ViewerConversation::onMessage(proto::Bytes message, std::int64_t nowNs)
{
    Result result;
    // Checked before DispatchMessage, so a frame is moved out untouched and never parsed here.
    if (IsFrameMessage(message)) {
        // Frames go on whole, without a copy; the frame check reads them.
        result.frame = std::move(message);
        return result;
    }
    proto::DispatchMessage(std::move(message), [&](std::int32_t code, proto::MsgStream& msg) {
        switch (code) {
        case proto::msgHello: {
            // As on the camera side: 0 unless the hello names a viewer build, so refusal needs a
            // minimum above kBuild.
            std::int32_t minViewer = 0;
            proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
                if (key != proto::keyViewerBuild)
                    return false;
                minViewer = proto::MsgReadInt(m);
                return true;
            });
            if (proto::kBuild < minViewer) {
                state_ = State::Refused;
                return;
            }
            result.reply = Encode(proto::msgViewerHello, proto::keyUser, proto::kViewerUserName);
            state_ = State::HelloSent;
            return;
        }
        case proto::msgUsers:
            proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
                if (key != proto::keyUsers)
                    return false;
                // Each users message overwrites the count; only the latest is kept.
                users_ = proto::MsgReadInt(m);
                return true;
            });
            return;
        case proto::msgStatus:
            proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
                if (key != proto::keyStatus)
                    return false;
                status_ = proto::MsgReadText(m);
                return true;
            });
            // Status text is always stored, but it moves the state only out of HelloSent; a later
            // status leaves the state as it is.
            if (status_ == proto::statusWaiting && state_ == State::HelloSent)
                state_ = State::Waiting;
            else if (status_ == proto::statusAlreadyActive && state_ == State::HelloSent)
                state_ = State::CatchingUp;
            return;
        // Prepare and start set the state whatever it was before.
        case proto::msgPrepare: state_ = State::Prepared; return;
        case proto::msgStart:
            state_ = State::Live;
            // Keeps the caller's clock value from the moment the start message arrived.
            startNs_ = nowNs;
            return;
        default: return;
        }
    });
    return result;
}

} // namespace orv::bench
