/*
 * Runs a single-threaded epoll loop with per-fd handlers, one-shot timers and idle work. Each fd's
 * handler lives in a slot indexed by the fd, and the epoll user data packs the fd with that slot's
 * generation, so events for an fd that was removed or re-added in between are dropped. Timers sit
 * in a min-heap ordered by due time and then by insertion order; idle work runs only when a wait
 * returns no events. Each turn of runUntil checks the stop flag and deadline, fires due timers,
 * runs step(), waits for at most 50 ms, then dispatches events.
 */
#include "EventLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <time.h>

namespace orv::bench {
namespace {

// Set from a signal handler, read by the loops of every thread.
std::atomic<bool> gStop{false};
// Must be lock-free so that a signal handler may store to it.
static_assert(std::atomic<bool>::is_always_lock_free);

std::uint64_t Pack(int fd, std::uint32_t generation)
{
    // The generation goes in the high 32 bits and the fd in the low 32: fd 7 at generation 3 packs
    // to 0x0000000300000007.
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

} // namespace

std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

EventLoop::EventLoop() : epollFd_(epoll_create1(EPOLL_CLOEXEC))
{
    if (epollFd_ < 0)
        throw std::runtime_error("epoll_create1 failed");
}

EventLoop::~EventLoop()
{
    ::close(epollFd_);
}

void EventLoop::add(int fd, std::uint32_t events, Handler handler)
{
    if (fd < 0)
        throw std::runtime_error("bad fd");
    if (static_cast<std::size_t>(fd) >= slots_.size())
        slots_.resize(static_cast<std::size_t>(fd) + 1);
    Slot& slot = slots_[static_cast<std::size_t>(fd)];
    slot.handler = std::move(handler);
    // A new generation on every add makes events queued under the fd's previous registration fail
    // the generation check.
    ++slot.generation;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = Pack(fd, slot.generation);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        throw std::runtime_error("epoll_ctl add failed: errno " + std::to_string(errno));
}

void EventLoop::modify(int fd, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    // at() throws for an fd beyond the slot table; the epoll_ctl result is not checked.
    ev.data.u64 = Pack(fd, slots_.at(static_cast<std::size_t>(fd)).generation);
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::remove(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size())
        return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    Slot& slot = slots_[static_cast<std::size_t>(fd)];
    slot.handler = nullptr;
    // Bumping the generation here makes events already fetched in the current batch for this fd
    // mismatch and be skipped.
    ++slot.generation;
}

void EventLoop::addTimer(std::int64_t atNs, std::function<void()> callback)
{
    // The ever-increasing order number runs timers due at the same time in the order they were
    // added.
    timers_.push(Timer{atNs, timerOrder_++, std::move(callback)});
}

void EventLoop::addIdle(const void* owner, std::function<void()> work)
{
    idle_.emplace_back(owner, std::move(work));
}

void EventLoop::cancelIdle(const void* owner)
{
    std::erase_if(idle_, [owner](const auto& entry) { return entry.first == owner; });
}

void EventLoop::runIdle()
{
    // Work may queue more, or cancel its own kind: run what is there now.
    auto work = std::move(idle_);
    // The moved-from vector is cleared into a known empty state; work queued while this batch runs
    // waits for the next quiet wait.
    idle_.clear();
    for (auto& [owner, run] : work)
        run();
}

void EventLoop::runDueTimers(std::int64_t now)
{
    while (!timers_.empty() && timers_.top().at <= now) {
        // The callback is copied out before pop(), since pop destroys the top element; the
        // callback may then add timers of its own.
        auto callback = timers_.top().callback;
        timers_.pop();
        callback();
    }
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::int64_t deadlineNs, const std::function<void()>& step)
{
    constexpr int kMaxEvents = 512;
    epoll_event events[kMaxEvents];
    while (!done()) {
        if (gStop.load(std::memory_order_relaxed))
            return false;
        const std::int64_t now = NowNs();
        // On reaching the deadline, the result is whatever done() says at that moment.
        if (now >= deadlineNs)
            return done();
        runDueTimers(now);
        if (step)
            step();
        if (done())
            break;
        // The wait is capped at 50 ms so the stop flag and done() are rechecked at least that
        // often.
        std::int64_t wakeAt = std::min(deadlineNs, now + 50'000'000);
        if (!timers_.empty())
            wakeAt = std::min(wakeAt, timers_.top().at);
        // Rounds up to whole milliseconds so the loop does not wake before a timer is due: 1.2 ms
        // left gives a 2 ms wait.
        int timeoutMs =
            wakeAt <= now ? 0 : static_cast<int>(std::min<std::int64_t>((wakeAt - now + 999'999) / 1'000'000, 50));
        // Pending idle work shortens the wait to 1 ms, so a millisecond without events lets it
        // run.
        if (!idle_.empty())
            timeoutMs = std::min(timeoutMs, 1);
        const int n = epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
        // EINTR is treated as a wait with no events.
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("epoll_wait failed");
        // Idle work runs only after a wait that brought no events.
        if (n == 0 && !idle_.empty())
            runIdle();
        for (int i = 0; i < n; ++i) {
            const auto fd = static_cast<std::size_t>(events[i].data.u64 & 0xFFFFFFFFu);
            const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
            if (fd >= slots_.size() || slots_[fd].generation != generation || !slots_[fd].handler)
                continue;
            // A copy: the handler may remove its own fd.
            Handler handler = slots_[fd].handler;
            handler(events[i].events);
        }
    }
    return true;
}

void EventLoop::requestStop()
{
    gStop.store(true, std::memory_order_relaxed);
}

bool EventLoop::stopRequested()
{
    return gStop.load(std::memory_order_relaxed);
}

} // namespace orv::bench
