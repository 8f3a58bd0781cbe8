/*
 * Follows a broadcast published over HTTP. It polls broadcast.json under the base for the
 * broadcast id, the highest frame number and the end flags, and fetches frames from b/<id>/<n> or
 * b/<id>/<from>-<to>. Everything runs on one io_context: a 250 ms timer drives the polls, the
 * slow-reply checks and schedule(), and each reply's events feed drain(), which parses bodies
 * piece by piece and hands frames on through takeFrames(). frames_ keeps a two-bit state plus a
 * hole bit for each known frame. Any event callback may stop the follower or begin another
 * broadcast, so the code after each callback rechecks running_, generation_ and the fetch.
 */
#include "FragmentFollower.h"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

#include "Catalogue.h"
#include "FrameRun.h"
#include "HttpClient.h"
#include "HttpGet.h"

namespace orv {

struct FragmentFollower::Fetch {
    FetchId id = 0;
    std::unique_ptr<net::HttpGet> reply;
    // The broadcast generation the fetch was made for; frames of an older one are not handed on.
    std::uint64_t generation = 0;
    std::int32_t from = 0; // 0: broadcast.json
    std::int32_t to = 0;
    bool next = false; // the blocking request for the next frame
    // The most body bytes accepted, from the header's length or from what is read.
    std::int64_t cap = 0;
    std::int64_t started = 0;
    std::int64_t firstByte = -1; // when its first byte was seen (to a tick)
    std::int64_t received = 0;
    int status = 0;
    std::string state;   // broadcast.json's body
    std::string pending; // read from the reply, not parsed yet
    // How much of pending has been parsed so far.
    std::size_t parsed = 0;
    FrameRun run; // the frames of the body
    // Set while a drain for this fetch is posted, so reply events do not start a second one.
    bool drainPosted = false;
};

namespace {

constexpr int kTickMs = 250;

std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// A JSON string's text as Latin-1 bytes (what is not Latin-1 becomes '?').
proto::Bytes Latin1(std::string_view utf8)
{
    proto::Bytes out;
    // ASCII bytes are copied as they are. A two-byte sequence is decoded: C3 A9 gives ((0x03) <<
    // 6) | 0x29 = 0xE9. A longer or cut-off sequence becomes a single '?', and its bytes are
    // skipped.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (length == 2 && i + 1 < utf8.size())
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
        else
            out += length == 1 ? static_cast<char>(c) : '?';
        i += length;
    }
    return out;
}

} // namespace

FragmentFollower::FragmentFollower(boost::asio::io_context& context, std::string base)
    : context_(context), poll_(context), clock_(std::chrono::steady_clock::now())
{
    // broadcast.json and b/ are beside the base's path, without its query.
    std::string_view text = Trimmed(base);
    text = text.substr(0, text.find_first_of("?#"));
    base_ = std::string(text);
    if (base_.empty() || base_.back() != '/')
        base_ += '/';
}

FragmentFollower::~FragmentFollower()
{
    stop();
}

std::int64_t FragmentFollower::now() const
{
    // Milliseconds on the steady clock since construction.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_).count();
}

bool FragmentFollower::IsFollowable(std::string_view address)
{
    const std::string_view text = Trimmed(address);
    // Spaces, control characters and DEL anywhere inside the trimmed text make the address
    // unfollowable.
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
            return false;
    return net::ParseWebUrl(text).has_value();
}

void FragmentFollower::start()
{
    if (running_)
        return;
    running_ = true;
    // The timer is armed first. poll() asks for broadcast.json, and schedule() asks for nothing
    // until a broadcast id is known.
    tick();
    poll();
    schedule();
}

void FragmentFollower::tick()
{
    poll_.expires_after(std::chrono::milliseconds(kTickMs));
    // The callback does nothing once the follower is destroyed. It re-arms before onTick so the
    // period holds even if onTick takes time.
    poll_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
        if (ec || life.expired() || !running_)
            return;
        tick();
        onTick();
    });
}

void FragmentFollower::stop()
{
    running_ = false;
    poll_.cancel();
    std::vector<FetchId> replies;
    for (const auto& [id, f] : fetches_)
        replies.push_back(id);
    for (const FetchId id : replies)
        remove(id);
    // Frames asked for are set back to wanted, keeping the hole bit, so a later schedule asks
    // again.
    for (std::uint8_t& s : frames_)
        if ((s & 3) == kAsked)
            s &= ~std::uint8_t{3};
}

std::int64_t FragmentFollower::bytesInFlight() const
{
    std::int64_t total = 0;
    for (const auto& [id, f] : fetches_)
        total += kPiece + static_cast<std::int64_t>(f->run.bufferedBytes() + f->state.size() + f->pending.size());
    return total;
}

std::unique_ptr<net::HttpGet> FragmentFollower::get(const std::string& path, FetchId id)
{
    const auto readable = [this, id] { onReadable(id); };
    // All three reply events lead to onReadable for this fetch id.
    return std::make_unique<net::HttpGet>(context_, base_ + path, static_cast<std::size_t>(kPiece),
                                          std::chrono::milliseconds(timing_.noByteMs),
                                          net::HttpGet::Events{readable, readable, readable});
}

void FragmentFollower::onTick()
{
    if (!running_)
        return;
    poll();
    // A request that trickles on for ever under its caps. Its time counts from
    // its first byte: a held request for the next frame waits for nothing but
    // that frame, and the no-byte timeout bounds the wait.
    std::vector<FetchId> late;
    for (const auto& [id, f] : fetches_) {
        const auto got = static_cast<std::int64_t>(f->reply->bytesReceived());
        if (got == 0)
            continue;
        if (f->firstByte < 0)
            f->firstByte = now();
        const std::int64_t age = now() - f->firstByte;
        // For example, with a minimum of 8000 bytes per second, 50000 bytes 10 s after the first
        // byte gives 50000·1000 < 8000·10000, so the reply fails as late.
        if (age > timing_.graceMs && got * 1000 < timing_.minBytesPerSecond * age)
            late.push_back(id);
    }
    // Each id is looked up again because failing one fetch runs callbacks that may remove others.
    for (const FetchId id : late)
        if (const auto it = fetches_.find(id); it != fetches_.end())
            failed(*it->second, Failure::Network);
    schedule();
}

void FragmentFollower::poll()
{
    // Only one broadcast.json request is out at a time.
    if (!running_ || stateReply_)
        return;
    auto f = std::make_unique<Fetch>();
    f->id = ++lastId_;
    f->reply = get("broadcast.json", f->id);
    f->generation = generation_;
    f->cap = kMaxStateBytes;
    f->started = now();
    stateReply_ = f->id;
    fetches_[f->id] = std::move(f);
}

void FragmentFollower::request(std::int32_t from, std::int32_t to, bool next)
{
    // Only frames already in frames_ are marked; the hole bit is kept.
    for (std::int32_t n = from; n <= std::min(to, known_); ++n)
        frames_[static_cast<std::size_t>(n - 1)] = (frames_[static_cast<std::size_t>(n - 1)] & kHole) | kAsked;
    // "b/<id>/7" for one frame, or "b/<id>/1-64" for a run.
    const std::string which = from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
    auto f = std::make_unique<Fetch>();
    f->id = ++lastId_;
    f->reply = get("b/" + id_ + "/" + which, f->id);
    f->generation = generation_;
    f->from = from;
    f->to = to;
    f->next = next;
    // A single frame and a run each have their own body cap.
    f->cap = from == to ? kMaxFrameBody : kMaxRunBody;
    f->started = now();
    f->run = FrameRun(from, to, static_cast<std::size_t>(f->cap));
    if (next)
        nextReply_ = f->id;
    fetches_[f->id] = std::move(f);
}

void FragmentFollower::onReadable(FetchId id)
{
    const auto it = fetches_.find(id);
    // A drain already posted will also take what just arrived.
    if (it == fetches_.end() || it->second->drainPosted)
        return;
    drain(id);
}

// What the reply holds of a body is taken at once, so that the reply reads on
// (past the cap it is refused unread); it is parsed one piece per call, and
// what is left waits for the next turn of the event loop.
void FragmentFollower::drain(FetchId id)
{
    const auto it = fetches_.find(id);
    if (it == fetches_.end())
        return;
    Fetch& f = *it->second;
    net::HttpGet* reply = f.reply.get();
    f.drainPosted = false;
    // The status is taken once, as soon as it is known; a declared length over the cap is refused
    // before any byte is read.
    if (f.status == 0) {
        f.status = reply->status();
        if (f.status != 0 && reply->contentLength() > f.cap) {
            failed(f, Failure::TooLarge);
            return;
        }
    }
    if (const auto available = static_cast<std::int64_t>(reply->bytesAvailable()); available > 0) {
        // The cap applies to the running total of the body, not to each read.
        if (f.received + available > f.cap) {
            failed(f, Failure::TooLarge);
            return;
        }
        f.received += available;
        // The state body is kept whatever its status, since onState judges it. Frame replies keep
        // only a 200 body.
        if (f.from == 0 || f.status == 200)
            f.pending += reply->read(static_cast<std::size_t>(available));
        else
            reply->skip(static_cast<std::size_t>(available)); // the text of an error: counted, not kept
        // A fetch that would take the sum over kBudget is refused, even if it is within its own
        // cap.
        if (bytesInFlight() > kBudget) {
            failed(f, Failure::TooLarge);
            return;
        }
    }
    if (f.parsed < f.pending.size()) {
        // At most one piece is parsed per call; the rest is posted, so other events get their
        // turn.
        const std::size_t take = std::min<std::size_t>(kPiece, f.pending.size() - f.parsed);
        const char* piece = f.pending.data() + f.parsed;
        f.parsed += take;
        if (f.from == 0) {
            f.state.append(piece, take);
        } else {
            f.run.feed(std::string_view(piece, take));
            if (!takeFrames(f))
                return;
        }
        if (f.parsed == f.pending.size()) {
            f.pending.clear();
            f.parsed = 0;
        } else {
            f.drainPosted = true;
            boost::asio::post(context_, [this, id, life = std::weak_ptr<int>(life_)] {
                if (!life.expired())
                    drain(id);
            });
            return;
        }
    }
    // conclude() runs only once the reply is finished and every byte has been taken and parsed.
    if (reply->isFinished() && reply->bytesAvailable() == 0)
        conclude(id);
}

// Hands on the frames complete so far; false when the fetch is gone (refused,
// or the broadcast changed meanwhile).
bool FragmentFollower::takeFrames(Fetch& f)
{
    const FetchId reply = f.id;
    const std::uint64_t generation = f.generation;
    proto::Bytes message;
    for (;;) {
        std::int32_t n = 0;
        const auto next = f.run.next(message, n);
        if (next == FrameRun::Next::Junk) {
            failed(f, Failure::Junk);
            return false;
        }
        if (next == FrameRun::Next::TooLarge) {
            failed(f, Failure::TooLarge);
            return false;
        }
        if (next == FrameRun::Next::NeedMore)
            break;
        // A frame parsed after the broadcast changed is not handed on.
        if (generation != generation_)
            return false;
        // A frame beyond the last known highest extends frames_.
        if (n > known_)
            grow(n);
        // A frame may arrive before broadcast.json reported any; the broadcast then begins with
        // highest 0.
        if (!begun_) {
            begun_ = true;
            if (events_.broadcastBegun)
                events_.broadcastBegun(camera_, 0);
            if (!running_ || generation != generation_ || !fetches_.count(reply))
                return false;
        }
        std::uint8_t& s = frames_[static_cast<std::size_t>(n - 1)];
        // A frame already had, from an overlapping fetch, is skipped.
        if ((s & 3) == kHave)
            continue;
        s = kHave | (s & kHole);
        retry_.erase(n);
        ++delivered_;
        if (events_.frame)
            events_.frame(n, message);
        if (!running_ || generation != generation_ || !fetches_.count(reply))
            return false;
    }
    if (bytesInFlight() > kBudget) {
        failed(f, Failure::TooLarge);
        return false;
    }
    return true;
}

void FragmentFollower::conclude(FetchId reply)
{
    Fetch& f = *fetches_.at(reply);
    if (f.status == 0)
        f.status = f.reply->status();
    if (f.from == 0) {
        onState(f);
        return;
    }
    // 404 and 410 mean the frame is not there, which sets the retry and hole handling apart from
    // other failures.
    if (f.status == 404 || f.status == 410) {
        failed(f, Failure::NotFound);
        return;
    }
    if (f.reply->failed() || f.status != 200) {
        failed(f, Failure::Network);
        return;
    }
    // A body that parsed but lacks frames of its range counts as junk.
    if (!f.run.complete()) {
        failed(f, Failure::Junk);
        return;
    }
    // A successful hold for the next frame lets schedule() ask for the one after it without a
    // pause.
    if (f.next)
        nextAfter_ = 0; // the one after it, at once
    remove(reply);
    schedule();
    checkEnd();
}

void FragmentFollower::failed(Fetch& f, Failure why)
{
    const FetchId reply = f.id;
    const std::int32_t from = f.from;
    const std::int32_t to = f.to;
    const bool next = f.next;
    // Everything needed is copied out before remove() destroys the fetch.
    const std::int64_t took = now() - f.started;
    const bool current = f.generation == generation_;
    remove(reply);
    if (!running_)
        return;
    // A failed state request only reports unreachable; firstTime is true until a state has been
    // read once.
    if (from == 0) {
        if (events_.unreachable)
            events_.unreachable(why == Failure::TooLarge
                                    ? "broadcast.json larger than " + std::to_string(kMaxStateBytes) + " bytes"
                                    : std::string("broadcast.json took too long"),
                                !reached_);
        return;
    }
    if (!current)
        return;
    if (next) {
        // A hold that ran out: at once again; anything else: after a pause.
        nextAfter_ = why == Failure::NotFound && took >= kPollMs ? 0 : now() + kPollMs;
    }
    std::vector<std::int32_t> holes;
    // A run refused as missing or too large puts its start in singly_, so schedule() asks for its
    // frames one by one without a retry delay.
    const bool oneByOne = from != to && (why == Failure::NotFound || why == Failure::TooLarge);
    if (oneByOne)
        singly_.insert(from);
    for (std::int32_t n = from; n <= std::min(to, known_); ++n) {
        std::uint8_t& s = frames_[static_cast<std::size_t>(n - 1)];
        if ((s & 3) == kHave)
            continue;
        s &= kHole; // wanted again
        if (oneByOne)
            continue;
        Retry& r = retry_[n];
        // The first failure waits kRetryFirstMs, and each later one doubles the wait (at most 8
        // doublings), never beyond kRetryMaxMs.
        r.due = now() + std::min<std::int64_t>(std::int64_t{kRetryFirstMs} << std::min(r.attempts, 8), kRetryMaxMs);
        ++r.attempts;
        // A not-found frame gets the hole bit once and is reported by missing() only that first
        // time.
        if (why == Failure::NotFound && !(s & kHole)) {
            s |= kHole;
            holes.push_back(n);
        }
    }
    const std::uint64_t generation = generation_;
    for (const std::int32_t n : holes) {
        if (events_.missing)
            events_.missing(n);
        if (!running_ || generation != generation_)
            return;
    }
    schedule();
    checkEnd();
}

// The reply goes at once, and with it any event of its still to come (this
// may run inside one of them).
void FragmentFollower::remove(FetchId reply)
{
    const auto it = fetches_.find(reply);
    if (it == fetches_.end())
        return;
    // The fetch is moved out and destroyed when this function returns, after the map and the two
    // ids no longer refer to it.
    const std::unique_ptr<Fetch> f = std::move(it->second);
    fetches_.erase(it);
    if (stateReply_ == reply)
        stateReply_ = 0;
    if (nextReply_ == reply)
        nextReply_ = 0;
}

void FragmentFollower::onState(Fetch& f)
{
    const std::string body = std::move(f.state);
    const int status = f.status;
    const bool netError = f.reply->failed();
    const std::string netWhy = f.reply->errorString();
    remove(f.id);
    if (!running_)
        return;
    boost::system::error_code error;
    const boost::json::value doc = boost::json::parse(body, error);
    if (netError || status != 200 || error || !doc.is_object()) {
        const std::string why = netError ? netWhy : "HTTP status " + std::to_string(status);
        if (events_.unreachable)
            events_.unreachable(why, !reached_);
        return;
    }
    const boost::json::object& state = doc.get_object();
    const auto text = [&](const char* key) {
        const boost::json::value* v = state.if_contains(key);
        return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
    };
    const auto flag = [&](const char* key) {
        const boost::json::value* v = state.if_contains(key);
        return v && v->is_bool() && v->get_bool();
    };
    const std::string id(text("broadcast"));
    const boost::json::value* highestValue = state.if_contains("highest");
    // A missing or non-number highest becomes −1; the !(highest >= 0) test also rejects NaN.
    const double highest = highestValue && highestValue->is_number() ? highestValue->to_number<double>() : -1;
    // An id must be 1 to 64 characters of letters, digits, '-' or '_'.
    bool plain = !id.empty() && id.size() <= 64;
    for (const char c : id)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    if (!plain || !(highest >= 0) || highest > proto::kMaxFrameNumber) {
        if (events_.unreachable)
            events_.unreachable("not a broadcast state", !reached_);
        return;
    }
    if (!reached_) {
        reached_ = true;
        if (events_.reached)
            events_.reached();
        if (!running_)
            return;
    }
    if (id != id_)
        beginBroadcast(id);
    camera_ = Latin1(text("camera"));
    grow(static_cast<std::int32_t>(highest));
    // end_ is 1 for done and 2 for terminated; done wins when both are set.
    end_ = flag("done") ? 1 : flag("terminated") ? 2 : 0;
    // With no frames yet, waiting() is reported on each poll until the broadcast begins.
    if (known_ == 0) {
        if (!begun_ && events_.waiting)
            events_.waiting();
        schedule();
        return;
    }
    if (!begun_) {
        begun_ = true;
        const std::uint64_t generation = generation_;
        if (events_.broadcastBegun)
            events_.broadcastBegun(camera_, known_);
        if (!running_ || generation != generation_)
            return;
    }
    schedule();
    checkEnd();
}

// A new broadcast upstream: what is under way for the old one is dropped.
void FragmentFollower::beginBroadcast(const std::string& id)
{
    std::vector<FetchId> old;
    for (const auto& [reply, f] : fetches_)
        if (f->from != 0)
            old.push_back(reply);
    for (const FetchId reply : old)
        remove(reply);
    id_ = id;
    ++generation_;
    begun_ = false;
    known_ = 0;
    delivered_ = 0;
    end_ = 0;
    endSent_ = false;
    nextAfter_ = 0;
    frames_.clear();
    // The memory of the old broadcast's frame states is released.
    frames_.shrink_to_fit();
    firstWanted_ = 1;
    retry_.clear();
    singly_.clear();
}

void FragmentFollower::grow(std::int32_t highest)
{
    if (highest <= known_)
        return;
    known_ = highest;
    frames_.resize(static_cast<std::size_t>(known_), kWanted);
    // The next-frame request under way covers its frame.
    if (nextReply_) {
        // The hold for known_ + 1 already covers that frame once it becomes known, so it is marked
        // asked and not fetched twice.
        const std::int32_t n = fetches_.at(nextReply_)->from;
        if (n <= known_ && (frames_[static_cast<std::size_t>(n - 1)] & 3) == kWanted)
            frames_[static_cast<std::size_t>(n - 1)] |= kAsked;
    }
}

void FragmentFollower::schedule()
{
    if (!running_ || id_.empty())
        return;
    const std::int64_t t = now();
    // At most one hold for the next frame: none after the end, none before nextAfter_, none past
    // the largest frame number.
    if (!nextReply_ && end_ == 0 && t >= nextAfter_ && known_ < proto::kMaxFrameNumber)
        request(known_ + 1, known_ + 1, true);

    int fetching = 0;
    for (const auto& [reply, f] : fetches_)
        fetching += f->from != 0 && !f->next;
    // firstWanted_ only moves forward past frames already had.
    while (firstWanted_ <= known_ && (frames_[static_cast<std::size_t>(firstWanted_ - 1)] & 3) == kHave)
        ++firstWanted_;
    const auto wantedNow = [&](std::int32_t n) {
        if ((frames_[static_cast<std::size_t>(n - 1)] & 3) != kWanted)
            return false;
        const auto it = retry_.find(n);
        return it == retry_.end() || it->second.due <= t;
    };
    int steps = 0;
    // steps bounds the work of one call to 4096 looks, whatever the size of the gap.
    for (std::int32_t k = firstWanted_; k <= known_ && fetching < kMaxFetches && steps < 4096; ++steps) {
        if (!wantedNow(k)) {
            ++k;
            continue;
        }
        // Runs are aligned to multiples of kRun: with kRun = 10, k = 23 lies in 21–30.
        const std::int32_t runStart = (k - 1) / kRun * kRun + 1;
        const std::int32_t runEnd = runStart + kRun - 1;
        // A whole run is asked for only when k starts it, every frame of it is known and wanted
        // with no retry pending, and it is not marked for one-by-one fetching.
        bool whole = k == runStart && runEnd <= known_ && !singly_.count(runStart);
        for (std::int32_t n = runStart; whole && n <= runEnd; ++n)
            whole = (frames_[static_cast<std::size_t>(n - 1)] & 3) == kWanted && !retry_.count(n);
        if (whole) {
            request(runStart, runEnd, false);
            k = runEnd + 1;
        } else {
            request(k, k, false);
            ++k;
        }
        ++fetching;
    }
}

void FragmentFollower::checkEnd()
{
    if (!running_ || !begun_ || end_ == 0 || endSent_)
        return;
    // ended() comes once, when every frame from firstWanted_ to known_ is had or is a hole.
    for (std::int32_t n = firstWanted_; n <= known_; ++n) {
        const std::uint8_t s = frames_[static_cast<std::size_t>(n - 1)];
        if ((s & 3) != kHave && !(s & kHole))
            return;
    }
    endSent_ = true;
    // ended(true) means the broadcast is done; ended(false) means it was terminated.
    if (events_.ended)
        events_.ended(end_ == 1);
}

} // namespace orv
