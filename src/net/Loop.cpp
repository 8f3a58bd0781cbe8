#include "Loop.h"

namespace orv::net {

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
    thread_ = std::thread([this] { context_.run(); });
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
