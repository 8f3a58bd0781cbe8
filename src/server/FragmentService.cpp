/*
 * Answers the relay's fragment HTTP requests from the engine's store. /broadcast.json and
 * /b/<id>/<run> serve the live broadcast; /archive.json and /a/<match>/<run> serve past ones. A
 * request for exactly the next frame of a growing broadcast is held in held_. BroadcastChanged
 * releases held requests when the store moves on, and Tick answers those older than kHoldMs with a
 * 404. The live id is regenerated whenever the engine's store number changes, so paths of an
 * earlier store stop matching.
 */
#include "FragmentService.h"

#include <charconv>
#include <cstdio>

namespace orv::server {
namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

using net::ResponseHead;

HttpResponse Text(int status, std::string_view text, bool keepAlive, bool headOnly, std::string_view extra = {})
{
    HttpResponse r;
    r.status = status;
    r.head = ResponseHead(status, "text/plain; charset=utf-8", text.size(), "no-store", keepAlive, extra);
    if (!headOnly)
        r.body.push_back(std::make_shared<const std::string>(text));
    return r;
}

// A frame number as the path writes it: digits only, no sign, no leading zero.
bool ParseNumber(std::string_view s, std::int32_t& out)
{
    // More than ten digits is refused before parsing, so the int64 cannot overflow. A leading '0'
    // rejects both "0" and forms like "007", so each frame has exactly one path.
    if (s.empty() || s.size() > 10 || s.front() == '0')
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    std::int64_t v = 0;
    // Every character is already a digit, so this parse cannot fail.
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v < 1 || v > kMaxFrameNumber)
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// "<from>-<to>" or "<n>": a run of at most kMaxRun frames.
bool ParseRun(std::string_view which, std::int32_t& from, std::int32_t& to, std::int32_t maxRun)
{
    if (const std::size_t dash = which.find('-'); dash == std::string_view::npos) {
        if (!ParseNumber(which, from))
            return false;
        to = from;
        return true;
    } else {
        // Example: "5-7" gives from 5 and to 7, allowed while 2 < maxRun. "7-5", "-5" and "5-" are
        // refused.
        return ParseNumber(which.substr(0, dash), from) && ParseNumber(which.substr(dash + 1), to) && to >= from &&
               to - from < maxRun;
    }
}

} // namespace

std::string JsonString(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "\"";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            s += "\\u00";
            s += kHex[c >> 4];
            s += kHex[c & 15];
        } else {
            s += ch;
        }
    }
    s += '"';
    return s;
}

std::string IsoTime(std::int64_t ms)
{
    // Flooring division for negative times: ms = -1 gives secs = -1, and secs = -1 gives day -1
    // with rest 86399, that is 23:59:59.
    const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const std::int64_t rest = secs - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

FragmentService::FragmentService(const RelayEngine& engine, std::function<std::string()> newId)
    : engine_(engine), newId_(std::move(newId))
{
}

const std::string& FragmentService::broadcastId()
{
    // The first call, and any call after the engine moves to another store, draws a new id from
    // newId_.
    if (!haveId_ || idStore_ != engine_.storeNumber()) {
        haveId_ = true;
        idStore_ = engine_.storeNumber();
        id_ = newId_();
    }
    return id_;
}

HttpResponse FragmentService::Error(int status, bool keepAlive)
{
    return Text(status, std::string(net::ReasonPhrase(status)) + "\n", keepAlive, false);
}

void FragmentService::Answer(const HttpRequest& request, Millis now, Respond respond)
{
    const bool headOnly = request.method == "HEAD";
    if (request.method != "GET" && !headOnly) {
        respond(Text(405, "Method Not Allowed\n", request.keepAlive, false, "Allow: GET, HEAD\r\n"));
        return;
    }
    std::string_view path = request.target;
    // The query string is ignored for routing.
    path = path.substr(0, path.find('?'));
    if (path == "/broadcast.json") {
        respond(State(request.keepAlive, headOnly));
        return;
    }
    // The /b/ path is the only one that can hold its response; every other route answers at once.
    if (path.substr(0, 3) == "/b/") {
        Fragment(path, request, now, respond);
        return;
    }
    if (path == "/archive.json") {
        respond(Archive(request.keepAlive, headOnly));
        return;
    }
    if (path.substr(0, 3) == "/a/") {
        PastFragment(path, request.keepAlive, headOnly, respond);
        return;
    }
    respond(Text(404, "Not Found\n", request.keepAlive, headOnly));
}

HttpResponse FragmentService::State(bool keepAlive, bool headOnly)
{
    const std::string& id = broadcastId();
    const auto end = engine_.broadcastEnd();
    std::string json = "{\"camera\":" + JsonString(engine_.cameraName()) + ",\"broadcast\":\"" + id + "\"";
    json += ",\"frames\":" + std::to_string(engine_.framesReceived());
    json += ",\"highest\":" + std::to_string(engine_.storedFrames());
    json += std::string(",\"live\":") + (engine_.broadcasting() ? "true" : "false");
    json += std::string(",\"done\":") + (end == RelayEngine::BroadcastEnd::Done ? "true" : "false");
    json += std::string(",\"terminated\":") + (end == RelayEngine::BroadcastEnd::Terminated ? "true" : "false");
    json += "}\n";
    HttpResponse r;
    // max-age=1 lets caches share this changing state for one second at most.
    r.head = ResponseHead(200, "application/json", json.size(), "max-age=1", keepAlive);
    if (!headOnly)
        r.body.push_back(std::make_shared<const std::string>(std::move(json)));
    return r;
}

HttpResponse FragmentService::Archive(bool keepAlive, bool headOnly) const
{
    std::string json = "{\"matches\":[";
    bool first = true;
    for (const PastMatch& m : engine_.PastMatches()) {
        json += first ? "\n" : ",\n";
        first = false;
        json += "{\"id\":" + JsonString(m.id) + ",\"camera\":" + JsonString(m.cameraName);
        json += ",\"start\":\"" + IsoTime(m.startMs) + "\",\"end\":\"" + IsoTime(m.endMs) + "\"";
        json += ",\"bytes\":" + std::to_string(m.bytes) + ",\"frames\":" + std::to_string(m.frames);
        json += std::string(",\"done\":") + (m.done ? "true" : "false");
        // The one held here is open to its camera's return: not immutable yet.
        if (engine_.Match(m.id))
            json += ",\"fragments\":\"/a/" + m.id + "/\"";
        json += "}";
    }
    json += "]}\n";
    HttpResponse r;
    r.head = ResponseHead(200, "application/json", json.size(), "max-age=10", keepAlive);
    if (!headOnly)
        r.body.push_back(std::make_shared<const std::string>(std::move(json)));
    return r;
}

// A past broadcast never changes, so caches may keep its frames for good.
void FragmentService::PastFragment(std::string_view path, bool keepAlive, bool headOnly, Respond& respond) const
{
    const std::string_view rest = path.substr(3);
    const std::size_t slash = rest.find('/');
    std::int32_t from = 0;
    std::int32_t to = 0;
    // A missing slash or a bad run gives the same 404 as an unknown match.
    if (slash == std::string_view::npos || !ParseRun(rest.substr(slash + 1), from, to, kMaxRun)) {
        respond(Text(404, "Not Found\n", keepAlive, headOnly));
        return;
    }
    const std::string id(rest.substr(0, slash));
    const std::optional<PastMatch> match = engine_.Match(id);
    if (!match) {
        respond(Text(404, "Not Found\n", keepAlive, headOnly));
        return;
    }
    respond(Frames(from, to, keepAlive, headOnly, id));
}

bool FragmentService::Growing() const
{
    // Broadcasting, or nothing stored yet: a camera may come and send frame 1
    // into this very store. A broadcast that ended takes no more frames.
    return engine_.broadcasting() || engine_.storedFrames() == 0;
}

void FragmentService::Fragment(std::string_view path, const HttpRequest& request, Millis now, Respond& respond)
{
    const bool keepAlive = request.keepAlive;
    const bool headOnly = request.method == "HEAD";
    const std::string_view rest = path.substr(3);
    const std::size_t slash = rest.find('/');
    // Calling broadcastId() here also refreshes the id when the store has changed, so a request
    // for the old id gets a 404.
    if (slash == std::string_view::npos || rest.substr(0, slash) != broadcastId()) {
        respond(Text(404, "Not Found\n", keepAlive, headOnly));
        return;
    }
    const std::string_view which = rest.substr(slash + 1);
    std::int32_t from = 0;
    std::int32_t to = 0;
    if (!ParseRun(which, from, to, kMaxRun)) {
        respond(Text(404, "Not Found\n", keepAlive, headOnly));
        return;
    }
    // The next frame, not stored yet: held until it is (no further ahead).
    if (from == to && static_cast<std::size_t>(from) == engine_.storedFrames() + 1 && Growing()) {
        // heldId_ ties the held requests to one id; BroadcastChanged compares it with the current
        // id to detect a change.
        if (heldId_ != id_) {
            // Holds of an earlier broadcast were all answered when it changed.
            held_.clear();
            heldId_ = id_;
        }
        held_[from].push_back(Held{std::move(respond), now, keepAlive, headOnly});
        // A snapshot of the store, so BroadcastChanged can skip engine events that change none of
        // these values.
        seen_ = Seen{engine_.storeNumber(), engine_.storedFrames(), engine_.framesReceived(), Growing()};
        return;
    }
    respond(Frames(from, to, keepAlive, headOnly));
}

HttpResponse FragmentService::Frames(std::int32_t from, std::int32_t to, bool keepAlive, bool headOnly,
                                     const std::string& match) const
{
    HttpResponse r;
    std::size_t length = 0;
    // For HEAD every frame is still looked up and its size counted, so Content-Length is right
    // while the body stays empty.
    for (std::int32_t n = from; n <= to; ++n) {
        SharedBytes message = match.empty() ? engine_.FrameMessage(n) : engine_.MatchFrame(match, n);
        // Not there (yet): a later request may find it, so nothing may keep this answer.
        if (!message)
            return Text(404, "Not Found\n", keepAlive, headOnly);
        length += message->size();
        if (!headOnly)
            r.body.push_back(std::move(message));
    }
    // The byte limit applies only to runs; a single frame is served whatever its size.
    if (from != to && length > kMaxRunBytes)
        return Text(404, "Not Found\n", keepAlive, headOnly);
    // Served frames are immutable: a frame is answered only once it exists, and its path names one
    // broadcast id.
    r.head = ResponseHead(200, "application/octet-stream", length, kImmutable, keepAlive);
    return r;
}

void FragmentService::BroadcastChanged()
{
    if (held_.empty())
        return;
    const Seen now{engine_.storeNumber(), engine_.storedFrames(), engine_.framesReceived(), Growing()};
    if (now == seen_)
        return;
    seen_ = now;
    // Calling broadcastId() may draw a new id. If it then differs from heldId_, every held request
    // belongs to a broadcast that is gone.
    const bool same = broadcastId() == heldId_;
    // Taken out first: an answer may lead to another request, even a held
    // one, before this returns.
    std::vector<std::pair<std::int32_t, std::vector<Held>>> ready;
    for (auto it = held_.begin(); it != held_.end();) {
        const std::int32_t n = it->first;
        const TFrame* f = engine_.frame(n);
        // A held request is released once its frame is received or counted as stored, or once the
        // broadcast stops growing. In that last case Frames may still find no frame and answer
        // 404.
        if (!same || (f && f->Received) || static_cast<std::size_t>(n) <= engine_.storedFrames() || !Growing()) {
            ready.emplace_back(n, std::move(it->second));
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [n, list] : ready) {
        if (same) {
            AnswerHeld(std::move(list), n);
            continue;
        }
        // Requests held under an earlier id get a 404, since their path no longer names the
        // broadcast.
        for (Held& h : list)
            h.respond(Text(404, "Not Found\n", h.keepAlive, h.headOnly));
    }
}

void FragmentService::AnswerHeld(std::vector<Held> held, std::int32_t n)
{
    // Each held request is answered through Frames, so a frame still missing gives a 404 that no
    // cache keeps.
    for (Held& h : held)
        h.respond(Frames(n, n, h.keepAlive, h.headOnly));
}

void FragmentService::Tick(Millis now)
{
    for (auto it = held_.begin(); it != held_.end();) {
        std::vector<Held>& list = it->second;
        std::vector<Held> due;
        for (auto h = list.begin(); h != list.end();) {
            // Example: a request held at 1000 ms is answered at the first tick at or after 1000 +
            // kHoldMs; kTick sets the largest delay.
            if (now - h->since >= kHoldMs) {
                due.push_back(std::move(*h));
                h = list.erase(h);
            } else {
                ++h;
            }
        }
        // The map entry is removed before its due requests are answered, because a response may
        // lead to a new request that is held in held_.
        it = list.empty() ? held_.erase(it) : std::next(it);
        for (Held& h : due)
            h.respond(Text(404, "Not Found\n", h.keepAlive, h.headOnly));
    }
}

std::size_t FragmentService::held() const
{
    // Counts individual held requests across all frame numbers, not distinct frames.
    std::size_t count = 0;
    for (const auto& [n, list] : held_)
        count += list.size();
    return count;
}

} // namespace orv::server
