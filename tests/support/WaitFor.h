// Runs the Qt event loop until a condition holds or the time is up.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace orv::test {

// For tests only: the programs themselves never spin an event loop.
template <class Predicate>
bool WaitFor(Predicate&& done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Lets the event loop run for a while, as the time between two user actions.
inline void RunFor(int ms)
{
    WaitFor([] { return false; }, ms);
}

} // namespace orv::test
