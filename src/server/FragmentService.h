// The relay's broadcast as HTTP fragments for caches: what each request is
// answered with, from the engine's store. Frames go out as the stored frame
// messages themselves, shared and never copied. No sockets, no Qt.
//
//   GET /broadcast.json        the state, cached for a second
//   GET /b/<id>/<n>            frame n of broadcast <id>, immutable; for the
//                              next frame (highest + 1) the request is held
//                              until the frame is stored, so that followers
//                              have it as soon as the relay does
//   GET /b/<id>/<from>-<to>    a complete run of frames, immutable
//   GET /archive.json          the past broadcasts kept, cached for 10 s
//   GET /a/<id>/<n>, /a/<id>/<from>-<to>
//                              frames of a past broadcast, immutable
//
// A held request is a continuation in a list by frame number, not a thread:
// BroadcastChanged answers those it can, Tick ends holds that ran out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HttpMessage.h"
#include "RelayEngine.h"
#include "SendQueue.h"

namespace orv::server {

using net::HttpRequest;
using net::HttpResponse;

class FragmentService {
public:
    // The most frames one run may hold, so that one request stays bounded.
    static constexpr std::int32_t kMaxRun = 256;
    // A run larger than this is a 404: followers then ask for its frames one by one.
    static constexpr std::size_t kMaxRunBytes = std::size_t{8} << 20;
    // How long a request for the next frame waits for it; then 404, no-store.
    static constexpr Millis kHoldMs = 4000;

    // Called once per request, at once or when a held request is answered.
    using Respond = std::function<void(HttpResponse)>;

    // `newId` makes the id of each new broadcast (random, never reused).
    FragmentService(const RelayEngine& engine, std::function<std::string()> newId);

    void Answer(const HttpRequest& request, Millis now, Respond respond);
    // After anything that may have stored a frame or changed or ended the
    // broadcast: held requests whose frame is there, or will not come, are answered.
    void BroadcastChanged();
    // Holds that have lasted kHoldMs are answered 404.
    void Tick(Millis now);
    std::size_t held() const;

    // The answer to a request that could not be read.
    static HttpResponse Error(int status, bool keepAlive = false);

    // The current broadcast's id.
    const std::string& broadcastId();

private:
    struct Held {
        Respond respond;
        Millis since = 0;
        bool keepAlive = true;
        bool headOnly = false;
    };

    HttpResponse State(bool keepAlive, bool headOnly);
    // Answers at once, or holds the request for the next frame.
    void Fragment(std::string_view path, const HttpRequest& request, Millis now, Respond& respond);
    // Of the live broadcast, or of the past one named `match`.
    HttpResponse Frames(std::int32_t from, std::int32_t to, bool keepAlive, bool headOnly,
                        const std::string& match = {}) const;
    HttpResponse Archive(bool keepAlive, bool headOnly) const;
    void PastFragment(std::string_view path, bool keepAlive, bool headOnly, Respond& respond) const;
    // Frames may still be stored under this broadcast's id.
    bool Growing() const;
    void AnswerHeld(std::vector<Held> held, std::int32_t n);

    const RelayEngine& engine_;
    std::function<std::string()> newId_;
    std::string id_;
    std::uint64_t idStore_ = 0;
    bool haveId_ = false;
    std::map<std::int32_t, std::vector<Held>> held_; // by frame number, all for broadcast heldId_
    std::string heldId_;
    // What BroadcastChanged saw last: nothing to do when none of it moved.
    struct Seen {
        std::uint64_t store = 0;
        std::size_t frames = 0;
        std::size_t received = 0;
        bool growing = false;
        bool operator==(const Seen&) const = default;
    } seen_;
};

// The text of a JSON string, quotes included; bytes above 0x7f are taken as
// Latin-1, as the game's texts are.
std::string JsonString(std::string_view bytes);

// Milliseconds since the epoch as "2026-12-14T11:20:05Z".
std::string IsoTime(std::int64_t ms);

} // namespace orv::server
