// Termination signals arrive on the event loop.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "SignalWatcher.h"
#include "WaitFor.h"

TEST(SignalWatcher, DeliversEachSignalOnTheEventLoop)
{
    std::vector<int> received;
    {
        orv::app::SignalWatcher watcher({SIGUSR1, SIGUSR2});
        ASSERT_TRUE(watcher.isWatching());
        QObject::connect(&watcher, &orv::app::SignalWatcher::received, [&](int s) { received.push_back(s); });
        std::raise(SIGUSR2);
        std::raise(SIGUSR1);
        EXPECT_TRUE(received.empty()); // nothing runs inside the handler
        EXPECT_TRUE(orv::test::WaitFor([&] { return received.size() == 2; }));
        EXPECT_EQ(received, (std::vector<int>{SIGUSR2, SIGUSR1}));
    }
    // Once the watcher is gone the next one can take over.
    orv::app::SignalWatcher again({SIGUSR1});
    EXPECT_TRUE(again.isWatching());
}
