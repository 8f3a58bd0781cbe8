/*
 * Turns POSIX signals into the Qt signal received. The handler writes the signal number as one
 * byte into a process-wide socket pair, and a QSocketNotifier on the other end drains it on the
 * event loop. Because the pair is global, only a watcher created while no pair is open installs
 * handlers.
 */
#include "SignalWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::app {
namespace {

int gSignalFds[2] = {-1, -1}; // [0] written by the handler, [1] read by the notifier

extern "C" void OnSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    // The socket is non-blocking, so a full buffer drops the byte instead of stalling the handler.
    [[maybe_unused]] const auto written = ::write(gSignalFds[0], &byte, 1);
}

void CloseFds()
{
    for (int& fd : gSignalFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace

SignalWatcher::SignalWatcher(std::initializer_list<int> watched, QObject* parent) : QObject(parent), watched_(watched)
{
    if (gSignalFds[0] >= 0)
        return; // another watcher owns the handlers
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, gSignalFds) != 0) {
        gSignalFds[0] = gSignalFds[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : watched_) {
        // When any handler fails, the pair is closed and notifier_ stays null, so isWatching
        // reports false and the destructor returns early.
        if (::sigaction(s, &action, nullptr) != 0) {
            CloseFds();
            return;
        }
    }
    notifier_ = std::make_unique<QSocketNotifier>(gSignalFds[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalWatcher::drain);
}

SignalWatcher::~SignalWatcher()
{
    if (!notifier_)
        return;
    // The notifier goes before the descriptors are closed, so it never watches a closed one.
    notifier_.reset();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : watched_)
        ::sigaction(s, &action, nullptr);
    CloseFds();
}

void SignalWatcher::drain()
{
    char bytes[16];
    // Reads until the socket is empty, so several signals that arrive before one activation are
    // all emitted.
    for (;;) {
        const auto got = ::read(gSignalFds[1], bytes, sizeof bytes);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
            emit received(static_cast<unsigned char>(bytes[i]));
    }
}

} // namespace orv::app
