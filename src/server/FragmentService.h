// The relay's broadcast as HTTP fragments for caches: what each request is
// answered with, from the engine's store. Frames go out as the stored frame
// messages themselves, shared and never copied. No sockets, no Qt.
//
//   GET /broadcast.json        the state, cached for a second
//   GET /b/<id>/<n>            frame n of broadcast <id>, immutable
//   GET /b/<id>/<from>-<to>    a complete run of frames, immutable
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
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

    // `newId` makes the id of each new broadcast (random, never reused).
    FragmentService(const RelayEngine& engine, std::function<std::string()> newId);

    HttpResponse Answer(const HttpRequest& request);
    // The answer to a request that could not be read.
    static HttpResponse Error(int status, bool keepAlive = false);

    // The current broadcast's id.
    const std::string& broadcastId();
    // The most times any one fragment of this broadcast was served.
    std::uint32_t mostServed() const { return mostServed_; }

private:
    HttpResponse State(bool keepAlive, bool headOnly);
    HttpResponse Fragment(std::string_view path, bool keepAlive, bool headOnly);
    void Served(std::string_view path);

    const RelayEngine& engine_;
    std::function<std::string()> newId_;
    std::string id_;
    std::uint64_t idStore_ = 0;
    bool haveId_ = false;
    std::unordered_map<std::string, std::uint32_t> served_; // by path, this broadcast only
    std::uint32_t mostServed_ = 0;
};

// The text of a JSON string, quotes included; bytes above 0x7f are taken as
// Latin-1, as the game's texts are.
std::string JsonString(std::string_view bytes);

} // namespace orv::server
