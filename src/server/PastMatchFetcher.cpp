/*
 * Copies finished matches from an upstream relay: a fetch first reads archive.json for the match's
 * details and frame count, then asks for its frames in aligned runs and hands each whole frame on,
 * in order, through events_. Ids wait in queue_ while at most kAtOnce jobs run, each keyed by id
 * in jobs_ with a serial that tells it from a later job of the same id. A 250 ms tick restarts
 * jobs whose retry is due and drops replies that stay too slow. Every event is followed by checks
 * of life_ and the serial, since the owner may destroy the fetcher or end the job inside it.
 */
#include "PastMatchFetcher.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "Catalogue.h"
#include "FrameRun.h"
#include "HttpGet.h"

namespace orv::server {

struct PastMatchFetcher::Job {
    std::string id;
    std::uint64_t serial = 0; // tells a job from a later one of the same id
    std::unique_ptr<net::HttpGet> reply;
    bool archive = true; // the request under way is archive.json
    // The most body bytes the request under way may bring, set by request() from the kind of
    // request.
    std::int64_t cap = 0;
    // Body bytes taken from the current reply so far, compared with cap.
    std::int64_t received = 0;
    std::int64_t firstByte = -1; // when its first byte was seen (to a tick)
    std::string body;            // archive.json
    FrameRun run;                // the frames of a run
    PastMatch match;
    std::int32_t next = 1;    // the first frame not handed on yet
    // Divided by kShrink after a refused run and multiplied again in nextRun, never above kRun.
    std::int32_t size = kRun; // frames in the runs asked for now
    std::int32_t delivered = 0;
    // Single frames answered 404 or 410; more than kMaxHoles ends the job, and each one lets runs
    // reach one frame further.
    std::int32_t holes = 0; // frames upstream does not have
    int failures = 0;       // of the request under way
    // Set by retry(); onTick starts the request again once the clock passes it.
    std::int64_t due = -1;  // when it goes again; -1: not waiting
};

namespace {

// How often onTick checks due retries and the speed of replies.
constexpr std::chrono::milliseconds kTick{250};
// A match upstream that lacks more frames than this is no match to copy
// (nor is one that is gone: every frame of it is missing).
constexpr std::int32_t kMaxHoles = 16;

// A run's address below the upstream base; one frame is named alone.
std::string RunPath(const std::string& id, std::int32_t from, std::int32_t to)
{
    // For id X, frames 1 to 64 give "a/X/1-64" and frame 7 alone gives "a/X/7".
    std::string path = "a/" + id + "/" + std::to_string(from);
    if (from != to)
        path += "-" + std::to_string(to);
    return path;
}

// An event told through a copy of its function: the owner may replace the
// events, or destroy the fetcher, inside it.
template <class F, class... Args> void Tell(const F& f, Args&&... args)
{
    if (f) {
        // The copy keeps the function alive even if the owner replaces events_ during the call.
        const F copy = f;
        copy(std::forward<Args>(args)...);
    }
}

const boost::json::value* Field(const boost::json::object& o, std::string_view key)
{
    return o.if_contains(key);
}

// Any of the three JSON number kinds becomes a double; a missing or non-number field reads as 0,
// which the frame count check rejects.
double Number(const boost::json::value* v)
{
    if (!v)
        return 0;
    if (v->is_double())
        return v->get_double();
    if (v->is_int64())
        return static_cast<double>(v->get_int64());
    if (v->is_uint64())
        return static_cast<double>(v->get_uint64());
    return 0;
}

std::string_view Text(const boost::json::value* v)
{
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// The relay writes a camera name's bytes as \u00XX: back to those bytes.
// Characters past Latin-1 become '?'.
std::string Latin1(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length (110xxxxx two, 1110xxxx three, 11110xxx four); a stray
        // continuation byte, or a sequence cut off by the end, counts as one byte and becomes '?'.
        std::size_t length = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 1;
        if (i + length > utf8.size())
            length = 1;
        // Only a two-byte sequence can give a code point up to 0xFF: C3 A9 gives (3 << 6) | 0x29 =
        // 0xE9.
        const unsigned point =
            length == 2 ? ((c & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu) : c;
        out += length == 1 && c < 0x80 ? static_cast<char>(c) : length == 2 && point <= 0xff ? static_cast<char>(point) : '?';
        i += length;
    }
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    // Years are counted from March, so the leap day closes a year; 400-year eras hold 146097 days.
    // Example: 1970-03-01 gives era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139 - 719468 =
    // 59, the days of January and February.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days before the month counted from March: 0 for March, (153 + 2) / 5 = 31 for April.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t IsoMsOrZero(const boost::json::value* v)
{
    return IsoTimeMs(Text(v)).value_or(0);
}

std::string FramesText(double frames)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", frames);
    return text;
}

} // namespace

// Reads YYYY-MM-DDTHH:MM with optional :SS and a fraction, then Z, an offset or nothing (taken as
// UTC), as Unix milliseconds; any other character or text left over gives nullopt.
std::optional<std::int64_t> IsoTimeMs(std::string_view s)
{
    std::size_t at = 0;
    auto digits = [&](std::size_t count, std::int64_t& out) {
        if (at + count > s.size())
            return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = s[at + i];
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        at += count;
        return true;
    };
    auto sign = [&](char c) {
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    if (!digits(4, y) || !sign('-') || !digits(2, mo) || !sign('-') || !digits(2, d) || !sign('T') || !digits(2, h) ||
        !sign(':') || !digits(2, mi))
        return std::nullopt;
    if (sign(':')) {
        if (!digits(2, sec))
            return std::nullopt;
        if (sign('.') || sign(',')) {
            std::int64_t scale = 100;
            std::size_t fraction = 0;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
                // Only three fraction digits count, as scale goes 100, 10, 1, 0: ".1234" gives 123
                // ms.
                ms += (s[at] - '0') * scale;
                scale /= 10;
                ++at;
                ++fraction;
            }
            if (fraction == 0)
                return std::nullopt;
        }
    }
    // Day 31 is allowed in every month, and hour 24 and second 60 pass; the sum below rolls them
    // into the next day or minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || sec > 60)
        return std::nullopt;
    std::int64_t offset = 0; // minutes east of UTC
    // Text left after no Z must be an offset; with nothing left the time stays UTC.
    if (!sign('Z') && at < s.size()) {
        const bool east = s[at] == '+';
        if (!sign('+') && !sign('-'))
            return std::nullopt;
        std::int64_t oh = 0, om = 0;
        if (!digits(2, oh))
            return std::nullopt;
        sign(':');
        if (!digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // An offset east of UTC is subtracted: 12:00+02:00 is 10:00 UTC.
        offset = (east ? 1 : -1) * (oh * 60 + om);
    }
    if (at != s.size())
        return std::nullopt;
    const std::int64_t seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset * 60;
    return seconds * 1000 + ms;
}

std::string PastMatchFetcher::BaseOf(std::string_view url)
{
    url = url.substr(0, url.find('#'));
    url = url.substr(0, url.find('?'));
    std::string base(url);
    const std::size_t scheme = base.find("://");
    const std::size_t path = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos || base.back() != '/')
        base += '/';
    return base;
}

PastMatchFetcher::PastMatchFetcher(boost::asio::io_context& context, std::string base)
    : context_(context), base_(BaseOf(base)), tick_(context)
{
}

PastMatchFetcher::~PastMatchFetcher()
{
    stop();
}

void PastMatchFetcher::say(const std::string& line)
{
    Tell(events_.consoleLine, line);
}

void PastMatchFetcher::fetch(const std::string& id)
{
    // An id already queued or running is ignored with no event at all.
    if (jobs_.count(id) || std::find(queue_.begin(), queue_.end(), id) != queue_.end())
        return;
    if (!proto::IsMatchId(id)) {
        Tell(events_.ended, id, false);
        return;
    }
    if (queue_.size() >= static_cast<std::size_t>(kMaxQueued)) {
        // say() runs the owner's console handler, which may destroy the fetcher, so life_ is
        // checked before events_ is touched again.
        const std::weak_ptr<char> alive = life_;
        say("Edge: cannot fetch match " + id + " from " + base_ + ": too many matches asked for at once");
        if (alive.expired())
            return;
        Tell(events_.ended, id, false);
        return;
    }
    queue_.push_back(id);
    startNext();
}

void PastMatchFetcher::stop()
{
    stopTick();
    queue_.clear();
    // Destroying a reply closes it; none of its events runs after.
    jobs_.clear();
}

void PastMatchFetcher::startNext()
{
    // Each job started gets a fresh serial and begins with its archive.json request.
    while (jobs_.size() < static_cast<std::size_t>(kAtOnce) && !queue_.empty()) {
        const std::string id = queue_.front();
        queue_.pop_front();
        auto job = std::make_unique<Job>();
        job->id = id;
        job->serial = ++serials_;
        // The reference stays good after the move, since the Job keeps its address inside its
        // unique_ptr in jobs_.
        Job& j = *job;
        jobs_[id] = std::move(job);
        request(j);
    }
    if (!jobs_.empty())
        startTick();
}

void PastMatchFetcher::request(Job& job)
{
    std::string path;
    if (job.archive) {
        path = "archive.json";
        job.cap = kMaxArchiveBody;
    } else {
        // Aligned to the run size, so that every edge asks for the same address.
        const std::int32_t from = (job.next - 1) / job.size * job.size + 1;
        // With size 64 and next 70, from is 65; to is 128 unless the archive's frame count plus
        // the holes met, or kMaxFrameNumber, ends it sooner.
        const std::int32_t to = std::min(
            {from + job.size - 1, static_cast<std::int32_t>(job.match.frames) + job.holes, proto::kMaxFrameNumber});
        path = RunPath(job.id, from, to);
        // A single frame gets kMaxFrameBody as its cap and a run kMaxRunBody; FrameRun is given
        // the same limit.
        job.cap = from == to ? kMaxFrameBody : kMaxRunBody;
        job.run = FrameRun(from, to, static_cast<std::size_t>(job.cap));
    }
    job.received = 0;
    job.firstByte = -1;
    job.body.clear();
    job.due = -1;
    const std::string id = job.id;
    // The handler holds the id, not the Job, and looks the job up again on each event, so an event
    // finds the job as it is then.
    auto readable = [this, id] { onReadable(id); };
    job.reply = std::make_unique<net::HttpGet>(context_, base_ + path, kPiece, timing_.noByte,
                                               net::HttpGet::Events{readable, readable, readable});
}

// What the reply holds is taken at once (it holds a piece at most); a body
// past its cap is refused unread.
void PastMatchFetcher::onReadable(const std::string& id)
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second->reply)
        return;
    Job& job = *it->second;
    net::HttpGet& reply = *job.reply;
    const int status = reply.status();
    // Once a status is in, a declared Content-Length or the bytes so far plus those waiting beyond
    // cap end the request before they are read.
    if (status != 0 &&
        (reply.contentLength() > job.cap || job.received + static_cast<std::int64_t>(reply.bytesAvailable()) > job.cap)) {
        if (job.archive)
            fail(job, "archive.json is larger than " + std::to_string(job.cap) + " bytes");
        else
            concluded(job); // a run too large is a run refused
        return;
    }
    if (const std::size_t available = reply.bytesAvailable(); available > 0) {
        job.received += static_cast<std::int64_t>(available);
        const std::string piece = reply.read(available);
        // Bodies of answers other than 200 are counted but dropped; concluded() judges their
        // status.
        if (job.archive && status == 200) {
            job.body += piece;
        } else if (status == 200) {
            job.run.feed(piece);
            // false means the job ended or was replaced, so job must not be touched again.
            if (!takeFrames(job))
                return;
        }
    }
    // The reply is concluded only when it is finished and drained.
    if (reply.isFinished() && reply.bytesAvailable() == 0)
        concluded(job);
}

// Hands on the frames complete so far; false when the job is over.
bool PastMatchFetcher::takeFrames(Job& job)
{
    // The id is copied because the job may be destroyed during the frame event.
    const std::string id = job.id;
    proto::Bytes message;
    for (;;) {
        std::int32_t n = 0;
        const FrameRun::Next next = job.run.next(message, n);
        if (next == FrameRun::Next::NeedMore)
            return true;
        if (next == FrameRun::Next::TooLarge) {
            fail(job, "frame " + std::to_string(job.run.expected()) + " is larger than " + std::to_string(job.cap) +
                          " bytes");
            return false;
        }
        if (next == FrameRun::Next::Junk) {
            fail(job, RunPath(id, job.run.from(), job.run.to()) + " holds no frame " +
                          std::to_string(job.run.expected()) + " in its place (a bad checksum or another frame)");
            return false;
        }
        // A retried or smaller request starts at an aligned frame that may come before next, so
        // frames already handed on are passed over.
        if (n < job.next)
            continue; // handed on before this request went again
        job.next = n + 1;
        ++job.delivered;
        message += proto::kEol;
        const std::weak_ptr<char> alive = life_;
        const std::uint64_t serial = job.serial;
        Tell(events_.frame, id, n, SharedBytes(std::make_shared<const std::string>(std::move(message))));
        message = {};
        if (alive.expired())
            return false;
        // After the event the job may be gone, or replaced by a new fetch of the same id; the
        // serial tells which.
        const auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second->serial != serial)
            return false;
    }
}

void PastMatchFetcher::concluded(Job& job)
{
    // Status, error and the size check are read first, because the reset below destroys the reply.
    const int status = job.reply->status();
    const bool broken = job.reply->failed();
    const std::string why = job.reply->errorString();
    const bool tooLarge =
        status == 200 && (job.reply->contentLength() > job.cap ||
                          job.received + static_cast<std::int64_t>(job.reply->bytesAvailable()) > job.cap);
    job.reply.reset(); // closed, if it is not over yet

    if (job.archive) {
        // No status, a broken connection or a 5xx is retried; any other status but 200 ends the
        // job.
        if (broken || status == 0 || status >= 500) {
            retry(job, broken || status == 0 ? why : "archive.json: HTTP status " + std::to_string(status));
            return;
        }
        if (status != 200) {
            fail(job, "archive.json: HTTP status " + std::to_string(status));
            return;
        }
        onArchive(job);
        return;
    }
    const std::int32_t from = job.run.from();
    const std::int32_t to = job.run.to();
    // A run refused for its size, or answered 404 or 410, is asked again in smaller runs; only a
    // single frame's 404 or 410 counts as a hole.
    if (tooLarge || status == 404 || status == 410) {
        if (from != to) {
            // Larger than the origin sends at once, or a frame missing in it.
            do
                job.size = std::max(1, job.size / kShrink);
            while (job.size > 1 && job.size >= to - from + 1);
            job.failures = 0;
            request(job);
            return;
        }
        if (tooLarge) {
            fail(job, "frame " + std::to_string(from) + " is larger than " + std::to_string(job.cap) + " bytes");
            return;
        }
        if (++job.holes > kMaxHoles) {
            fail(job, "more than " + std::to_string(kMaxHoles) + " of its frames are not there (HTTP " +
                          std::to_string(status) + ")");
            return;
        }
        // next moves past the missing frame without counting it as delivered.
        job.next = from + 1;
        nextRun(job);
        return;
    }
    if (broken || status == 0 || status >= 500) {
        retry(job, broken || status == 0 ? why : "HTTP status " + std::to_string(status));
        return;
    }
    if (status != 200) {
        fail(job, "HTTP status " + std::to_string(status));
        return;
    }
    // A 200 whose body ends in the middle of a frame ends the job.
    if (!job.run.complete()) {
        fail(job, RunPath(job.id, from, to) + " ends before frame " + std::to_string(job.run.expected()) +
                      " is whole");
        return;
    }
    nextRun(job);
}

void PastMatchFetcher::onArchive(Job& job)
{
    boost::json::error_code error;
    const boost::json::value doc = boost::json::parse(job.body, error);
    // The body is released at once, since archive.json may be as large as kMaxArchiveBody.
    job.body.clear();
    job.body.shrink_to_fit();
    if (error || !doc.is_object()) {
        fail(job, "archive.json is not a list of matches");
        return;
    }
    const boost::json::object* found = nullptr;
    if (const auto* matches = Field(doc.get_object(), "matches"); matches && matches->is_array()) {
        for (const boost::json::value& m : matches->get_array()) {
            if (m.is_object() && Text(Field(m.get_object(), "id")) == job.id) {
                found = &m.get_object();
                break;
            }
        }
    }
    if (!found || found->empty()) {
        fail(job, "not in its archive");
        return;
    }
    // Only a finished match has immutable fragments.
    if (const auto* fragments = Field(*found, "fragments"); !fragments || !fragments->is_string()) {
        fail(job, "not finished there");
        return;
    }
    const double frames = Number(Field(*found, "frames"));
    // A missing or non-number count reads as 0 and fails here.
    if (!(frames >= 1 && frames <= proto::kMaxFrameNumber)) {
        fail(job, "its archive gives " + FramesText(frames) + " frames");
        return;
    }
    PastMatch& m = job.match;
    m.id = job.id;
    m.cameraName = Latin1(Text(Field(*found, "camera")));
    m.startMs = IsoMsOrZero(Field(*found, "start"));
    // The end is never before the start; a missing or unreadable time reads as 0.
    m.endMs = std::max(IsoMsOrZero(Field(*found, "end")), m.startMs);
    // Clamped below 2^64, where the conversion would be undefined.
    m.bytes = static_cast<std::uint64_t>(std::clamp(Number(Field(*found, "bytes")), 0.0, 18446744073709549568.0));
    m.frames = static_cast<std::size_t>(frames);
    const auto* done = Field(*found, "done");
    m.done = done && done->is_bool() && done->get_bool();
    // From here the job asks for frames, and failures restart at 0 so the first run gets every
    // attempt.
    job.archive = false;
    job.failures = 0;
    const std::string id = job.id;
    const std::uint64_t serial = job.serial;
    const std::weak_ptr<char> alive = life_;
    // begun goes out before any frame request, so the owner has the match's details before its
    // first frame.
    Tell(events_.begun, m);
    if (alive.expired())
        return;
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second->serial != serial)
        return;
    request(job);
}

void PastMatchFetcher::nextRun(Job& job)
{
    // The job is complete once as many frames as the archive lists have been handed on.
    if (job.delivered >= static_cast<std::int32_t>(job.match.frames)) {
        const std::weak_ptr<char> alive = life_;
        const std::string id = job.id;
        say("Edge: fetched match " + id + " from " + base_ + " (" + std::to_string(job.delivered) + " frames)");
        if (!alive.expired())
            finish(id, true);
        return;
    }
    // Past a refused run, runs grow again where a larger one would start.
    while (job.size < kRun && (job.next - 1) % (job.size * kShrink) == 0)
        job.size *= kShrink;
    job.failures = 0;
    request(job);
}

void PastMatchFetcher::retry(Job& job, const std::string& why)
{
    if (++job.failures >= kAttempts) {
        fail(job, why);
        return;
    }
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count();
    // Each wait doubles: retry after the first failure, twice that after the second, four times
    // after the third; with no reply, onTick starts the request once due passes.
    job.due = now + (static_cast<std::int64_t>(timing_.retry.count()) << (job.failures - 1));
}

void PastMatchFetcher::fail(Job& job, const std::string& why)
{
    // say() may destroy the fetcher, so finish() runs only if life_ still holds.
    const std::weak_ptr<char> alive = life_;
    const std::string id = job.id;
    say("Edge: cannot fetch match " + id + " from " + base_ + ": " + why);
    if (!alive.expired())
        finish(id, false);
}

// id is taken by value, because the caller's string may belong to the job erased here.
void PastMatchFetcher::finish(std::string id, bool complete)
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return;
    jobs_.erase(it); // its reply with it
    const std::weak_ptr<char> alive = life_;
    Tell(events_.ended, id, complete);
    if (alive.expired())
        return;
    // A freed place goes to the next queued id; the tick stops once no job is left.
    startNext();
    if (jobs_.empty())
        stopTick();
}

void PastMatchFetcher::startTick()
{
    if (ticking_)
        return;
    ticking_ = true;
    armTick(++tickRound_);
}

// A tick of an earlier round may already wait to run when the round ends:
// it finds the round changed and does nothing.
void PastMatchFetcher::armTick(std::uint64_t round)
{
    tick_.expires_after(kTick);
    // A cancelled wait, a destroyed fetcher or a newer round each end the chain.
    tick_.async_wait([this, round, alive = std::weak_ptr<char>(life_)](const boost::system::error_code& ec) {
        if (ec || alive.expired() || round != tickRound_)
            return;
        onTick();
        // The timer is armed again only if onTick left the fetcher and the round as they were.
        if (!alive.expired() && round == tickRound_)
            armTick(round);
    });
}

void PastMatchFetcher::stopTick()
{
    ticking_ = false;
    // Moving the round on makes a tick already waiting to run do nothing.
    ++tickRound_;
    tick_.cancel();
}

void PastMatchFetcher::onTick()
{
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count();
    // Ids are collected first and handled after the loop, because retry() may end a job and erase
    // it from jobs_.
    std::vector<std::string> due;
    std::vector<std::string> late;
    for (auto& [id, job] : jobs_) {
        if (!job->reply) {
            if (job->due >= 0 && job->due <= now)
                due.push_back(id);
            continue;
        }
        // Time counts from the first byte: an origin may take a moment to
        // start, and the no-byte timeout bounds that.
        const auto got = static_cast<std::int64_t>(job->reply->bytesReceived());
        if (got == 0)
            continue;
        if (job->firstByte < 0)
            job->firstByte = now;
        const std::int64_t age = now - job->firstByte;
        // Too slow once past grace: bytes * 1000 below minBytesPerSecond * ms elapsed, as 5000
        // bytes after 10 s against a 1000 B/s minimum gives 5,000,000 < 10,000,000.
        if (age > timing_.grace.count() && got * 1000 < timing_.minBytesPerSecond * age)
            late.push_back(id);
    }
    for (const std::string& id : due)
        if (const auto it = jobs_.find(id); it != jobs_.end() && !it->second->reply)
            request(*it->second);
    const std::weak_ptr<char> alive = life_;
    for (const std::string& id : late) {
        const auto it = jobs_.find(id);
        if (it == jobs_.end() || !it->second->reply)
            continue;
        Job& job = *it->second;
        // The reply is closed first, so the job waits for its due time in onTick.
        job.reply.reset();
        retry(job, "too slow");
        // retry() can end the job and tell the owner, who may destroy the fetcher.
        if (alive.expired())
            return;
    }
}

} // namespace orv::server
