// Message codes, keys, builds and the status texts the server sends.
// Append only: peers in the field depend on every value here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::proto {

// Codes. Directions: C camera, S server, V viewer.
inline constexpr std::int32_t msgHello = 100;       // S to C, S to V
inline constexpr std::int32_t msgFrame = 200;       // C to S, S to V
inline constexpr std::int32_t msgCameraOn = 201;    // S to C
inline constexpr std::int32_t msgCameraName = 203;  // S to C, C to S
inline constexpr std::int32_t msgPassword = 204;    // C to S
inline constexpr std::int32_t msgResend = 205;      // S to C, V to S
inline constexpr std::int32_t msgDone = 206;        // C to S
inline constexpr std::int32_t msgViewerHello = 300; // V to S
inline constexpr std::int32_t msgUsers = 301;       // S to V
inline constexpr std::int32_t msgPrepare = 302;     // S to V
inline constexpr std::int32_t msgStart = 303;       // S to V
inline constexpr std::int32_t msgStatus = 304;      // S to V
// The relay is there: sent every second that nothing else was, to the camera
// and, while a camera is on, to the viewers. No keys. Receivers that do not
// know it ignore it, as they do any code they do not know.
inline constexpr std::int32_t msgKeepAlive = 307; // S to C, S to V

// Keys. Each has one kind wherever it is used; key 6 is not used.
inline constexpr std::int32_t keyChecksum = 1;     // integer
inline constexpr std::int32_t keyData = 2;         // compressed data
inline constexpr std::int32_t keyUser = 3;         // text
inline constexpr std::int32_t keyNumber = 4;       // integer
inline constexpr std::int32_t keyCamera = 5;       // text
inline constexpr std::int32_t keyUsers = 7;        // integer
inline constexpr std::int32_t keyMaxUsers = 8;     // integer
inline constexpr std::int32_t keyPassword = 9;     // text
inline constexpr std::int32_t keyViewerBuild = 10; // integer
inline constexpr std::int32_t keyCameraBuild = 11; // integer
inline constexpr std::int32_t keyOffset = 12;      // integer
inline constexpr std::int32_t keyMarker = 13;      // text
inline constexpr std::int32_t keyStatus = 14;      // text
// Optional keys: a receiver that does not know them skips them by their length.
// keyBroadcast names one broadcast: the camera's in its 203 and frame 1 (the
// recording it streams), the relay's in 302 (what the viewer is about to
// hold), the viewer's in its 300 (what its playback file holds).
inline constexpr std::int32_t keyBroadcast = 15; // text
// In a viewer's 300: the frames it holds, 1 to this, without a gap.
inline constexpr std::int32_t keyHeld = 16; // integer
// In a viewer's 300: the id of a past broadcast the relay keeps, to be watched
// from its start instead of the live one.
inline constexpr std::int32_t keyWatch = 17; // text

// The build of all three programs, and the lowest builds the server accepts.
inline constexpr std::int32_t kBuild = 110;
inline constexpr std::int32_t kMinViewerBuild = 110;
inline constexpr std::int32_t kMinCameraBuild = 110;

inline constexpr std::uint16_t kDefaultPort = 36125;

// Frame numbers above this are ignored. Tables indexed by frame number grow to
// the highest one, and every number below it that is missing is asked for
// again after each frame: one absurd number from a peer would cost gigabytes
// and a flood of requests. 131072 frames are a day and a half at one a second.
inline constexpr std::int32_t kMaxFrameNumber = 1 << 17;

// What the viewer always says as its user name.
inline constexpr std::string_view kViewerUserName = "User";

// Status texts of message 304.
inline constexpr std::string_view statusWaiting = "Waiting for broadcast to begin ...";
inline constexpr std::string_view statusAlreadyActive = "Broadcast already active, preparing to stream ...";
inline constexpr std::string_view statusStarting = "Broadcast starting ...";
inline constexpr std::string_view statusLaunching = "Broadcast started, launching Orvanta ...";
inline constexpr std::string_view statusDone = "Broadcast done.";
inline constexpr std::string_view statusTerminated = "Broadcast terminated, camera disconnected ...";
// To a viewer that asked for a past broadcast this relay does not keep.
inline constexpr std::string_view statusNoSuchMatch = "No such match on this server.";

// "Streaming frame " + N + " of " + M + "...", both in plain decimal.
std::string StreamingStatus(std::int32_t frame, std::int32_t total);

// The ids of past broadcasts that links, lists and keyWatch name: 1 to 64 of
// [A-Za-z0-9_-], safe in a URL path and a file name.
inline constexpr std::size_t kMaxMatchIdLength = 64;
bool IsMatchId(std::string_view id);

} // namespace orv::proto
