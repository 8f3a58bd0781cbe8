/*
 * Tests the bench's scripted camera and viewer conversations by feeding them relay messages built
 * with WireBuilder and decoding the replies they give back. Each test drives one
 * CameraConversation or ViewerConversation message by message and checks, after each step, the
 * reply and the state reached. Hello builds the relay's greeting carrying the minimum builds it
 * demands. Read turns a reply back into its message code and one text field.
 */
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "Conversation.h"
#include "MsgReader.h"
#include "WireBuilder.h"

namespace orv::bench {
namespace {

using test::WireBuilder;

// Both minimums default to this build, so a conversation accepts the greeting; the refusal tests
// raise one of them past proto::kBuild.
proto::Bytes Hello(std::int32_t minViewer = proto::kBuild, std::int32_t minCamera = proto::kBuild)
{
    return WireBuilder(proto::msgHello)
        .integer(proto::keyViewerBuild, minViewer)
        .integer(proto::keyCameraBuild, minCamera)
        .received();
}

// The code and one text key of a reply as it goes on the wire.
std::pair<std::int32_t, std::string> Read(proto::Bytes wire, std::int32_t textKey)
{
    // A reply on the wire ends in the three-byte "EOL" terminator; it is cut off so the check and
    // the key reader see the message as a receiver would.
    EXPECT_TRUE(wire.ends_with("EOL"));
    wire.resize(wire.size() - 3);
    EXPECT_TRUE(proto::PassesCheck(wire));
    proto::MsgStream msg{wire, 0};
    std::string text;
    // The callback reads only textKey and answers false for every other key; if textKey never
    // comes, text stays empty.
    const std::int32_t code = proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
        if (key != textKey)
            return false;
        text = proto::MsgReadText(m);
        return true;
    });
    return {code, text};
}

// The camera answers the greeting with its password and the name request with its camera name,
// then goes quiet once on; a resend request gets no reply and is only counted.
TEST(CameraConversation, PasswordThenNameThenOn)
{
    CameraConversation camera("SECRET", "BENCH");
    EXPECT_EQ(Read(camera.onMessage(Hello()), proto::keyPassword),
              std::make_pair(proto::msgPassword, std::string("SECRET")));
    EXPECT_EQ(camera.state(), CameraConversation::State::PasswordSent);
    EXPECT_EQ(Read(camera.onMessage(WireBuilder(proto::msgCameraName).received()), proto::keyCamera),
              std::make_pair(proto::msgCameraName, std::string("BENCH")));
    EXPECT_TRUE(camera.onMessage(WireBuilder(proto::msgCameraOn).received()).empty());
    EXPECT_EQ(camera.state(), CameraConversation::State::On);
    EXPECT_TRUE(camera.onMessage(WireBuilder(proto::msgResend).integer(proto::keyNumber, 2).received()).empty());
    EXPECT_EQ(camera.resendRequests(), 1u);
}

// A named broadcast is what lets the camera go on with it after the relay restarts.
TEST(CameraConversation, NamesItsBroadcastWhenGivenOne)
{
    // With the empty broadcast, keyBroadcast reads back as empty text, so this loop passes whether
    // an empty name is sent as an empty field or left out.
    for (const std::string broadcast : {"", "bench-store-1"}) {
        CameraConversation camera("SECRET", "BENCH", broadcast);
        camera.onMessage(Hello());
        const proto::Bytes name = camera.onMessage(WireBuilder(proto::msgCameraName).received());
        EXPECT_EQ(Read(name, proto::keyCamera).second, "BENCH");
        EXPECT_EQ(Read(name, proto::keyBroadcast).second, broadcast);
    }
}

TEST(CameraConversation, NewerBuildRequiredIsRefused)
{
    CameraConversation camera("", "BENCH");
    // The greeting demands a camera build one above this one: the camera sends nothing and ends
    // Refused.
    EXPECT_TRUE(camera.onMessage(Hello(proto::kBuild, proto::kBuild + 1)).empty());
    EXPECT_EQ(camera.state(), CameraConversation::State::Refused);
}

TEST(ViewerConversation, LiveViewerThroughABroadcastStart)
{
    ViewerConversation viewer;
    // The second argument is the arrival time in nanoseconds; startNs later equals 6, the time
    // given with the start message.
    auto hello = viewer.onMessage(Hello(), 1);
    EXPECT_EQ(Read(hello.reply, proto::keyUser), std::make_pair(proto::msgViewerHello, std::string("User")));
    EXPECT_EQ(viewer.state(), ViewerConversation::State::HelloSent);
    viewer.onMessage(WireBuilder(proto::msgUsers).integer(proto::keyUsers, 3).integer(proto::keyMaxUsers, 9).received(),
                     2);
    EXPECT_EQ(viewer.users(), 3);
    viewer.onMessage(WireBuilder(proto::msgStatus).text(proto::keyStatus, proto::statusWaiting).received(), 3);
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Waiting);
    viewer.onMessage(WireBuilder(proto::msgPrepare).received(), 4);
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Prepared);
    const proto::Bytes frame = WireBuilder(proto::msgFrame).integer(proto::keyNumber, 1).received();
    // A frame arriving while Prepared is handed back unchanged in result.frame, with no reply.
    auto result = viewer.onMessage(frame, 5);
    ASSERT_TRUE(result.frame);
    EXPECT_EQ(*result.frame, frame);
    EXPECT_TRUE(result.reply.empty());
    viewer.onMessage(WireBuilder(proto::msgStart).received(), 6);
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Live);
    EXPECT_EQ(viewer.startNs(), 6);
}

TEST(ViewerConversation, LateJoinerIsCaughtUp)
{
    ViewerConversation viewer;
    viewer.onMessage(Hello(), 1);
    // A relay already active sends the viewer into CatchingUp; only after the prepare and a
    // StreamingStatus(1, 1) status is the state checked to be Prepared.
    viewer.onMessage(WireBuilder(proto::msgStatus).text(proto::keyStatus, proto::statusAlreadyActive).received(), 2);
    EXPECT_EQ(viewer.state(), ViewerConversation::State::CatchingUp);
    viewer.onMessage(WireBuilder(proto::msgPrepare).received(), 3);
    viewer.onMessage(WireBuilder(proto::msgStatus).text(proto::keyStatus, proto::StreamingStatus(1, 1)).received(), 4);
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Prepared);
    viewer.onMessage(WireBuilder(proto::msgStart).received(), 5);
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Live);
}

TEST(ViewerConversation, NewerBuildRequiredIsRefusedAndBadMessagesAreDropped)
{
    ViewerConversation viewer;
    // A three-byte string that is not a whole message gets no reply and leaves the viewer in
    // Greeting.
    EXPECT_TRUE(viewer.onMessage("\x04\x00\x00", 1).reply.empty());
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Greeting);
    // The greeting demands a viewer build one above this one: no reply, and the viewer ends
    // Refused.
    EXPECT_TRUE(viewer.onMessage(Hello(proto::kBuild + 1), 1).reply.empty());
    EXPECT_EQ(viewer.state(), ViewerConversation::State::Refused);
}

} // namespace
} // namespace orv::bench
