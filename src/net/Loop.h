// One io_context and the thread that runs it. Everything bound to it is
// touched only on that thread; other threads hand it work with post().
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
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
    boost::asio::io_context context_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

} // namespace orv::net
