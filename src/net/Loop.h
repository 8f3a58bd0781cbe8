// One io_context and the thread that runs it. Everything bound to it is
// touched only on that thread; other threads hand it work with post().
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace orv::net {

class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    boost::asio::io_context& context() { return context_; }
    void start();
    // Idempotent; joins. Handlers still queued are dropped.
    void stop();
    // True on the loop's own thread.
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    template <class F> void post(F&& f) { boost::asio::post(context_, std::forward<F>(f)); }

private:
    void run();

    boost::asio::io_context context_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

// A handler that lets an exception out loses its own work, not the loop's:
// the loop that runs `context` goes on, and tells `report` (on its thread)
// what the exception said. Whoever owns the work on a context sets it (empty:
// standard error). Any thread may call it.
void OnLoopError(boost::asio::io_context& context, std::function<void(std::string_view what)> report);
// What a loop does with such an exception; for loops run by other means.
void ReportLoopError(boost::asio::io_context& context, std::string_view what);

} // namespace orv::net
