// POSIX termination signals as a Qt signal on the event loop.
//
// The handler only writes the signal number into a socket pair; a
// QSocketNotifier on the other end emits `received` from the event loop, where
// the program can end in order. One watcher at a time.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <initializer_list>
#include <memory>
#include <vector>

namespace orv::app {

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(std::initializer_list<int> watched, QObject* parent = nullptr);
    ~SignalWatcher() override;

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the socket pair or a handler could not be set up.
    bool isWatching() const { return notifier_ != nullptr; }

signals:
    void received(int signal);

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<int> watched_;
};

} // namespace orv::app
