/*
 * Keeps the relay's directory entry up to date over HTTP GET, with at most one request in flight.
 * The first UpdateDirectory call sends the add, because addPending_ starts true. Later calls mark
 * a modify as waiting; sendWaitingModify sends it once nothing is in flight, no retry is pending
 * and the gap since lastSent_ has passed. A delete abandons everything, or waits behind the
 * request in flight for at most deleteBehind. Every answer passes through onAnswer, which reports
 * it, sends a waiting delete, schedules a retry through retryLater and calls idle when nothing
 * remains.
 */
#include "DirectoryRegistrar.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>

namespace orv::server {

DirectoryRegistrar::DirectoryRegistrar(boost::asio::io_context& context, std::string url, Hooks hooks, Timing timing)
    : context_(context), url_(std::move(url)), hooks_(std::move(hooks)), timing_(timing), http_(context),
      gap_(context), retry_(context)
{
}

DirectoryRegistrar::~DirectoryRegistrar()
{
    http_.cancel();
}

DirectoryRegistrar::ms DirectoryRegistrar::retryIn() const
{
    if (!retryActive_)
        return ms(0);
    // A pending retry reports at least 1 ms, even once its expiry has passed, so a result of 0
    // always means no retry is waiting.
    return std::max(ms(1), std::chrono::duration_cast<ms>(retry_.expiry() - Clock::now()));
}

void DirectoryRegistrar::UpdateDirectory(bool Delete)
{
    if (Delete) {
        // deleted_ makes a second delete a no-op and, further down, blocks every later add or
        // modify.
        if (deleted_)
            return;
        deleted_ = true;
        if (inFlight_) {
            // A request already sent is taken whatever happens here, and the
            // directory registers the id of a modify it does not know: taken
            // after the delete, it would bring the entry back. So the delete
            // goes once that one is answered, or after a short wait at most.
            modifyWaiting_ = false;
            retryActive_ = false;
            retry_.cancel();
            deleteWaiting_ = true;
            gapActive_ = true;
            gap_.expires_after(timing_.deleteBehind);
            // The weak_ptr expires with the object, so a wait that completes after destruction
            // does nothing. The deleteWaiting_ check drops the wait when onAnswer has already sent
            // the delete.
            gap_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
                if (ec || alive.expired() || !deleteWaiting_)
                    return;
                sendDelete();
            });
            return;
        }
        sendDelete();
        return;
    }
    if (deleted_)
        return;
    // The first non-delete call sends the add and abandons anything under way; a delete before it
    // leaves addPending_ set but unused.
    if (addPending_) {
        addPending_ = false;
        abandon();
        send(Notice::Add);
        return;
    }
    modifyWaiting_ = true;
    // If a request, gap or retry is active, the waiting modify is sent later by onAnswer or by the
    // timer's handler.
    if (!inFlight_ && !gapActive_ && !retryActive_)
        sendWaitingModify();
}

void DirectoryRegistrar::sendWaitingModify()
{
    if (!modifyWaiting_ || inFlight_ || deleted_ || retryActive_)
        return;
    const auto since = Clock::now() - lastSent_;
    // Example: with a 250 ms gap and the last request sent 100 ms ago, the modify waits 150 ms.
    // The first request ever sent never waits.
    if (everSent_ && since < timing_.gap) {
        gapActive_ = true;
        gap_.expires_after(timing_.gap - since);
        gap_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
            if (ec || alive.expired())
                return;
            gapActive_ = false;
            sendWaitingModify();
        });
        return;
    }
    // Cleared before send, so query() reads the state of this moment and a later UpdateDirectory
    // can queue a fresh modify.
    modifyWaiting_ = false;
    send(Notice::Modify);
}

void DirectoryRegistrar::sendDelete()
{
    deleteWaiting_ = false;
    abandon();
    send(Notice::Delete);
}

void DirectoryRegistrar::abandon()
{
    modifyWaiting_ = false;
    gapActive_ = false;
    retryActive_ = false;
    gap_.cancel();
    retry_.cancel();
    inFlight_ = false;
    http_.cancel();
}

void DirectoryRegistrar::send(Notice notice)
{
    // Set even for a bad URL, so a failed request still counts toward the gap.
    lastSent_ = Clock::now();
    everSent_ = true;
    inFlightIsDelete_ = notice == Notice::Delete;
    const std::string url = url_ + (hooks_.query ? hooks_.query(notice) : std::string());
    if (url_.empty() || !net::ParseHttpUrl(url)) {
        // A bad URL is dropped like any failed request; nothing waits on it.
        boost::asio::post(context_, [this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.expired())
                return;
            tell(false);
            if (!busy() && hooks_.idle)
                hooks_.idle();
        });
        return;
    }
    inFlight_ = true;
    http_.get(url, kAnswerLimit, timing_.timeout, [this](net::HttpAnswer answer) { onAnswer(answer); });
}

void DirectoryRegistrar::tell(bool ok)
{
    if (hooks_.noticeAnswered)
        hooks_.noticeAnswered(ok);
}

void DirectoryRegistrar::onAnswer(const net::HttpAnswer& answer)
{
    inFlight_ = false;
    const bool ok = answer.ok();
    tell(ok);
    // The waiting delete goes first and skips the retry and refusal handling below.
    if (deleteWaiting_) {
        sendDelete();
        return;
    }
    // Only a successful registration resets the backoff and the remembered refusal; a failed
    // delete is never retried.
    if (ok && !inFlightIsDelete_) {
        retryMs_ = ms(0);
        lastRefusal_ = 0;
    }
    if (!ok && !inFlightIsDelete_ && !deleted_) {
        // Only a real HTTP status at or above 300, with no transport error, is logged; a repeat of
        // the last logged status is silent.
        if (answer.error.empty() && answer.status >= 300 && answer.status != lastRefusal_) {
            lastRefusal_ = answer.status;
            std::string line = "Directory refused the registration: " + std::to_string(answer.status);
            if (!answer.reason.empty())
                line += ' ' + answer.reason;
            if (hooks_.consoleLine)
                hooks_.consoleLine(line);
        }
        retryLater(answer.retryAfter);
    }
    if (modifyWaiting_)
        sendWaitingModify();
    if (!busy() && hooks_.idle)
        hooks_.idle();
}

void DirectoryRegistrar::retryLater(std::string_view retryAfter)
{
    // The wait doubles from firstRetry up to lastRetry on each failure: 1 s, 2 s, 4 s, and so on.
    // It keeps doubling even when Retry-After decides this wait.
    retryMs_ = retryMs_ == ms(0) ? timing_.firstRetry : std::min(retryMs_ * 2, timing_.lastRetry);
    ms wait = retryMs_;
    while (!retryAfter.empty() && (retryAfter.front() == ' ' || retryAfter.front() == '\t'))
        retryAfter.remove_prefix(1);
    while (!retryAfter.empty() && (retryAfter.back() == ' ' || retryAfter.back() == '\t'))
        retryAfter.remove_suffix(1);
    long long seconds = -1;
    const auto [end, ec] = std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), seconds);
    // Only a whole non-negative number of seconds is taken. A date form or trailing text fails the
    // parse or the end check, and the backoff wait stays.
    if (!retryAfter.empty() && ec == std::errc() && end == retryAfter.data() + retryAfter.size() && seconds >= 0) {
        // Capping before multiplying by 1000 keeps a huge value from overflowing. With lastRetry
        // at 300000 ms the cap is 301 s; the clamp then brings it to 300 s, and "0" becomes 1 s.
        const long long capped = std::min<long long>(seconds, timing_.lastRetry.count() / 1000 + 1);
        wait = std::clamp(ms(capped * 1000), timing_.firstRetry, timing_.lastRetry);
    }
    // What goes then is the state of that moment.
    modifyWaiting_ = true;
    gapActive_ = false;
    gap_.cancel();
    retryActive_ = true;
    retry_.expires_after(wait);
    retry_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
        if (ec || alive.expired())
            return;
        retryActive_ = false;
        sendWaitingModify();
        if (!busy() && hooks_.idle)
            hooks_.idle();
    });
}

} // namespace orv::server
