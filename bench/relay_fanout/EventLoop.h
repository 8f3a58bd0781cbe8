// A small single-threaded epoll loop with one-shot timers, for the load generator.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace orv::bench {

// Monotonic nanoseconds; the same clock in every process of the machine.
std::int64_t NowNs();

class EventLoop {
public:
    using Handler = std::function<void(std::uint32_t events)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void add(int fd, std::uint32_t events, Handler handler);
    void modify(int fd, std::uint32_t events);
    // Forgets the fd; events already fetched for it are dropped.
    void remove(int fd);

    void addTimer(std::int64_t atNs, std::function<void()> callback);

    // Work for when the loop has a quiet moment: no event for a millisecond.
    // `owner` identifies it for cancelIdle(); an owner queues one piece at a time.
    void addIdle(const void* owner, std::function<void()> work);
    void cancelIdle(const void* owner);

    // Runs until done() holds or the deadline passes; step() runs once per
    // turn of the loop. Returns done() at the end.
    bool runUntil(const std::function<bool()>& done, std::int64_t deadlineNs, const std::function<void()>& step = {});

    // Set from a signal handler: every loop returns at its next turn.
    static void requestStop();
    static bool stopRequested();

private:
    struct Slot {
        Handler handler;
        std::uint32_t generation = 0;
    };
    struct Timer {
        std::int64_t at;
        std::uint64_t order;
        std::function<void()> callback;
        bool operator>(const Timer& other) const { return at != other.at ? at > other.at : order > other.order; }
    };

    void runDueTimers(std::int64_t now);
    void runIdle();

    int epollFd_ = -1;
    std::vector<Slot> slots_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t timerOrder_ = 0;
    std::vector<std::pair<const void*, std::function<void()>>> idle_;
};

} // namespace orv::bench
