// Runs a function on a loop's thread and waits for its result: the tests'
// way to touch what only that thread may touch.
#pragma once

#include <future>
#include <utility>

#include "Loop.h"

namespace orv::test {

template <class F> auto OnLoop(net::Loop& loop, F f)
{
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
}

} // namespace orv::test
