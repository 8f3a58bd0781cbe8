// The numbers and texts peers in the field speak, written out here by hand
// rather than taken from the catalogue, so that a changed constant fails.
#include <gtest/gtest.h>

#include <string>

#include "Catalogue.h"
#include "Msg.h"

using namespace orv::proto;

// Each pair puts a catalogue constant beside the literal value that peers use.
TEST(WireConstants, CodesKeysBuildsAndPort)
{
    const std::pair<std::int32_t, std::int32_t> pinned[] = {
        {msgHello, 100},     {msgFrame, 200},      {msgCameraOn, 201},   {msgCameraName, 203}, {msgPassword, 204},
        {msgResend, 205},    {msgDone, 206},       {msgViewerHello, 300}, {msgUsers, 301},     {msgPrepare, 302},
        {msgStart, 303},     {msgStatus, 304},     {keyChecksum, 1},     {keyData, 2},         {keyUser, 3},
        {keyNumber, 4},      {keyCamera, 5},       {keyUsers, 7},        {keyMaxUsers, 8},     {keyPassword, 9},
        {keyViewerBuild, 10}, {keyCameraBuild, 11}, {keyOffset, 12},     {keyMarker, 13},      {keyStatus, 14},
        {kBuild, 110},       {kMinViewerBuild, 110}, {kMinCameraBuild, 110}, {kDefaultPort, 36125},
    };
    for (const auto& [actual, expected] : pinned)
        EXPECT_EQ(actual, expected);
}

TEST(WireConstants, TextsTheViewersShow)
{
    // Texts are compared exactly, spacing and dots included.
    EXPECT_EQ(kViewerUserName, "User");
    EXPECT_EQ(statusWaiting, "Waiting for broadcast to begin ...");
    EXPECT_EQ(statusAlreadyActive, "Broadcast already active, preparing to stream ...");
    EXPECT_EQ(statusStarting, "Broadcast starting ...");
    EXPECT_EQ(statusLaunching, "Broadcast started, launching Orvanta ...");
    EXPECT_EQ(statusDone, "Broadcast done.");
    EXPECT_EQ(statusTerminated, "Broadcast terminated, camera disconnected ...");
    EXPECT_EQ(statusNoSuchMatch, "No such match on this server.");
    // StreamingStatus writes both numbers in plain decimal.
    EXPECT_EQ(StreamingStatus(7, 12), "Streaming frame 7 of 12...");
}

TEST(WireConstants, AHelloOnTheWireByteForByte)
{
    // 100, key 10 = 110, key 11 = 110, as every server greets.
    MsgStream msg = MsgNew();
    // The code, then each key followed by its value, all as integer fields.
    for (std::int32_t v : {100, 10, 110, 11, 110})
        MsgAddInt(msg, v);
    const std::string wire = EncodeSendMsg(msg);
    // Five 8-byte integer fields make 40 bytes; the length is given because the literal holds zero
    // bytes that would otherwise end it early.
    const std::string head("\x04\x00\x00\x00\x64\x00\x00\x00"
                           "\x04\x00\x00\x00\x0A\x00\x00\x00"
                           "\x04\x00\x00\x00\x6E\x00\x00\x00"
                           "\x04\x00\x00\x00\x0B\x00\x00\x00"
                           "\x04\x00\x00\x00\x6E\x00\x00\x00",
                           40);
    // The size check keeps both substr calls in range; the checksum pair between the head and the
    // marker is not pinned here.
    ASSERT_GE(wire.size(), head.size() + 3);
    EXPECT_EQ(wire.substr(0, head.size()), head);
    EXPECT_EQ(wire.substr(wire.size() - 3), "EOL");
}
