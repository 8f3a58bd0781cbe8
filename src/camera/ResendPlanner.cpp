/*
 * Keeps the resend queue, a link-rate estimate, a least-recently-used cache of compressed messages
 * and a one-second compression ration. A request enters queue_, or later_ keyed by its due time
 * when the frame went out less than repeatMs ago; queued_ mirrors both, so a serial waits only
 * once. next() first moves due entries from later_ to queue_, then hands out the oldest one not
 * answered meanwhile. answered() feeds answered_ and delivered_, which request(), next() and
 * mayRepeat() consult, and linkSample() supplies the rate mayRepeat() needs.
 */
#include "ResendPlanner.h"

#include <algorithm>
#include <iterator>

namespace orv::camera {

bool ResendPlanner::request(std::uint64_t serial, std::int64_t nowMs)
{
    // Example with repeatMs 1000: answered at 5000 and asked again at 5300, the frame goes into
    // later_ due at 6000.
    if (!queued_.insert(serial).second)
        return false;
    // Asked again within the second: most likely before our answer reached
    // the peer. It is answered once the second has passed.
    if (const auto it = answered_.find(serial); it != answered_.end() && nowMs - it->second < limits_.repeatMs)
        later_.emplace(it->second + limits_.repeatMs, serial);
    else
        queue_.push_back(serial);
    return true;
}

std::optional<std::uint64_t> ResendPlanner::next(std::int64_t nowMs)
{
    // The multimap's first entry is the earliest due; appending each due entry keeps queue_ in
    // first-come order.
    while (!later_.empty() && later_.begin()->first <= nowMs) {
        queue_.push_back(later_.begin()->second);
        later_.erase(later_.begin());
    }
    while (!queue_.empty()) {
        const std::uint64_t serial = queue_.front();
        queue_.pop_front();
        // Leaving queued_ here lets a new request for the same serial be accepted again.
        queued_.erase(serial);
        // Answered since it was asked for (as a new frame): that answer serves it.
        if (const auto it = answered_.find(serial); it != answered_.end() && nowMs - it->second < limits_.repeatMs)
            continue;
        return serial;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ResendPlanner::nextDueAt() const
{
    if (later_.empty())
        return std::nullopt;
    return later_.begin()->first;
}

void ResendPlanner::putBack(std::uint64_t serial)
{
    // Goes to the front only when it is not waiting already, so no serial is queued twice.
    if (queued_.insert(serial).second)
        queue_.push_front(serial);
}

void ResendPlanner::answered(std::uint64_t serial, std::int64_t nowMs, bool delivered)
{
    // Overwrites any earlier time; delivered_ is not swept and is cleared only by newConnection()
    // and forgetBelow().
    answered_[serial] = nowMs;
    if (delivered)
        delivered_[serial] = nowMs;
    sweepAnswered(nowMs);
}

void ResendPlanner::linkSample(std::int64_t nowMs, std::uint64_t taken, std::size_t unsent)
{
    // Samples closer than this say more about timer jitter than about the link.
    constexpr std::int64_t kMinSpanMs = 200;
    if (lastSample_ && nowMs - lastSample_->at < kMinSpanMs)
        return;
    // A taken count below the last sample gives no rate; the sample is still stored.
    if (lastSample_ && taken >= lastSample_->taken) {
        const std::uint64_t moved = taken - lastSample_->taken;
        // Example: taken went from 100000 to 150000 in 500 ms, so moved is 50000 and seen 100000
        // bytes a second.
        const std::uint64_t seen = moved * 1000 / static_cast<std::uint64_t>(nowMs - lastSample_->at);
        if (lastSample_->unsent > moved)
            rate_ = rate_ ? (*rate_ + seen) / 2 : seen; // more waited than it took: the link was the limit
        else if (rate_ && seen > *rate_)
            rate_ = seen; // it ran dry, and still carried more than thought
    }
    lastSample_ = Sample{nowMs, taken, unsent};
}

bool ResendPlanner::mayRepeat(std::uint64_t serial, std::size_t wireBytes, std::size_t unsent, std::int64_t nowMs) const
{
    const auto it = delivered_.find(serial);
    // With no delivered copy on this connection, or no rate measured yet, any repeat may go.
    if (it == delivered_.end() || !rate_)
        return true;
    if (nowMs - it->second >= limits_.slowRepeatMs)
        return true;
    const std::uint64_t through = static_cast<std::uint64_t>(wireBytes) + unsent;
    // Example: rate 100000 B/s and a 1000 ms budget; 60000 wire bytes plus 30000 unsent gives
    // 90000000 <= 100000000, so it goes.
    return through * 1000 <= *rate_ * static_cast<std::uint64_t>(limits_.repeatBudgetMs);
}

void ResendPlanner::sweepAnswered(std::int64_t nowMs)
{
    // Amortised: at most one sweep per repeat interval, each dropping what has expired.
    if (nowMs - lastSweep_ < limits_.repeatMs)
        return;
    lastSweep_ = nowMs;
    std::erase_if(answered_, [&](const auto& entry) { return nowMs - entry.second >= limits_.repeatMs; });
}

ResendPlanner::Wire ResendPlanner::cached(std::uint64_t serial)
{
    const auto it = cache_.find(serial);
    if (it == cache_.end())
        return nullptr;
    // splice moves the serial to the most-recent end without invalidating the iterator stored in
    // its Entry.
    uses_.splice(uses_.end(), uses_, it->second.use);
    return it->second.wire;
}

void ResendPlanner::remember(std::uint64_t serial, Wire wire)
{
    // A message larger than the whole budget is never kept.
    if (!wire || wire->size() > limits_.cacheBytes)
        return;
    if (const auto it = cache_.find(serial); it != cache_.end()) {
        cachedBytes_ -= it->second.wire->size();
        uses_.erase(it->second.use);
        cache_.erase(it);
    }
    cachedBytes_ += wire->size();
    uses_.push_back(serial);
    cache_.emplace(serial, Entry{std::move(wire), std::prev(uses_.end())});
    // The newest entry is never evicted, since its size alone fits within cacheBytes.
    while (cachedBytes_ > limits_.cacheBytes && !uses_.empty()) {
        const auto oldest = cache_.find(uses_.front());
        cachedBytes_ -= oldest->second.wire->size();
        cache_.erase(oldest);
        uses_.pop_front();
    }
}

bool ResendPlanner::mayCompress(std::size_t rawBytes, std::int64_t nowMs)
{
    // The window opens on the first call and restarts once 1000 ms have passed since it began, not
    // on clock seconds.
    if (!windowOpen_ || nowMs - windowStart_ >= 1000) {
        windowOpen_ = true;
        windowStart_ = nowMs;
        compressed_ = 0;
    }
    // One frame larger than the ration still goes, alone in its second.
    if (compressed_ > 0 && compressed_ + rawBytes > limits_.compressPerSecond)
        return false;
    compressed_ += rawBytes;
    return true;
}

void ResendPlanner::newConnection()
{
    // The cache and the compression window are kept across connections.
    queue_.clear();
    later_.clear();
    queued_.clear();
    answered_.clear();
    delivered_.clear();
    lastSample_.reset();
    rate_.reset();
}

void ResendPlanner::forgetBelow(std::uint64_t serial)
{
    // uses_ lists every cached serial once, so walking it reaches every cache entry.
    for (auto it = uses_.begin(); it != uses_.end();) {
        if (*it < serial) {
            const auto entry = cache_.find(*it);
            cachedBytes_ -= entry->second.wire->size();
            cache_.erase(entry);
            it = uses_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(answered_, [&](const auto& entry) { return entry.first < serial; });
    std::erase_if(delivered_, [&](const auto& entry) { return entry.first < serial; });
    std::erase_if(queue_, [&](std::uint64_t s) { return s < serial; });
    std::erase_if(later_, [&](const auto& entry) { return entry.second < serial; });
    std::erase_if(queued_, [&](std::uint64_t s) { return s < serial; });
}

} // namespace orv::camera
