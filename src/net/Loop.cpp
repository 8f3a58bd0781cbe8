#include "Loop.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

namespace orv::net {

namespace {

// Kept with the context itself, so whoever owns the work on it can be told
// without a hold on the Loop object.
class LoopErrors : public boost::asio::execution_context::service {
public:
    using key_type = LoopErrors;
    static inline boost::asio::execution_context::id id;

    explicit LoopErrors(boost::asio::execution_context& owner) : service(owner) {}

    void set(std::function<void(std::string_view)> report)
    {
        const std::lock_guard lock(mutex_);
        report_ = std::move(report);
    }
    void report(std::string_view what)
    {
        std::function<void(std::string_view)> report;
        {
            const std::lock_guard lock(mutex_);
            report = report_;
        }
        if (report)
            report(what);
        else
            std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(what.size()), what.data());
    }

private:
    void shutdown() override {}

    std::mutex mutex_;
    std::function<void(std::string_view)> report_;
};

} // namespace

void OnLoopError(boost::asio::io_context& context, std::function<void(std::string_view)> report)
{
    boost::asio::use_service<LoopErrors>(context).set(std::move(report));
}

void ReportLoopError(boost::asio::io_context& context, std::string_view what)
{
    boost::asio::use_service<LoopErrors>(context).report(what);
}

Loop::Loop() = default;

Loop::~Loop()
{
    stop();
}

void Loop::start()
{
    if (thread_.joinable())
        return;
    work_.emplace(context_.get_executor());
    thread_ = std::thread([this] { run(); });
}

// An exception leaves run() with the loop's state intact; run() again goes on
// with the handlers still queued.
void Loop::run()
{
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            ReportLoopError(context_, e.what());
        } catch (...) {
            ReportLoopError(context_, "an exception of unknown type");
        }
    }
}

void Loop::stop()
{
    work_.reset();
    context_.stop();
    if (thread_.joinable() && !onLoopThread())
        thread_.join();
    else if (thread_.joinable())
        thread_.detach();
}

} // namespace orv::net
