// Links as spectators have them, for end-to-end tests: a network namespace of
// the test's own whose loopback carries slow, lossy or cut links, told apart
// by address. The relay listens on every address; a program "on a link"
// connects to that link's 127.0.0.x, so the relay's packets to it leave from
// that address (down) and its packets to the relay go to it (up).
#pragma once

#include <QString>
#include <QStringList>

#include <set>
#include <vector>

namespace orv::e2e {

struct LinkProfile {
    double downBitsPerSecond = 0; // relay -> host; 0: not limited
    double upBitsPerSecond = 0;   // host -> relay
    double loss = 0;              // chance that a packet is dropped, each way

    // The same link for a match whose simulated second lasts 1/factor of a real
    // one: the rates grow with the match, the loss stays.
    LinkProfile scaled(double factor) const { return {downBitsPerSecond * factor, upBitsPerSecond * factor, loss}; }
};

inline constexpr LinkProfile kModemLink{48000, 28800, 0.01};
inline constexpr LinkProfile kDslLink{1000000, 256000, 0.005};

class NetLab {
public:
    // Makes the namespace (and removes those of test processes that died);
    // ok() is false when that is not possible, with why() in one line.
    NetLab();
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool ok() const { return ok_; }
    const QString& why() const { return why_; }
    const QString& name() const { return name_; }

    // Put before a program and its arguments to run it inside.
    QStringList launcher() const { return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), name_}; }

    // Limits and thins the traffic of `host` (127.0.0.x). Once per host.
    bool shape(const QString& host, const LinkProfile& link);
    // Drops everything from and to `host` until restore().
    bool cut(const QString& host);
    bool restore(const QString& host);

    // Bytes the shaped link of `host` has sent down (relay -> host) so far.
    qint64 bytesDown(const QString& host);

    // Runs `command` inside the namespace; false (and why() says what) when it fails.
    bool run(const QStringList& command, QString* output = nullptr);

    // Puts the calling thread into the namespace for its lifetime (sockets it
    // opens meanwhile stay there), then back where it was.
    class Inside {
    public:
        explicit Inside(const NetLab& lab);
        ~Inside();
        bool ok() const { return ok_; }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int previous_ = -1;
        bool ok_ = false;
    };

private:
    struct Link {
        QString host;
        int downClass;
        int upClass;
    };
    bool runHost(const QStringList& command, QString* output = nullptr);
    bool ensureRoot();
    static void RemoveStale();

    QString name_;
    bool ok_ = false;
    bool created_ = false;
    bool rootQdisc_ = false;
    QString why_;
    std::vector<Link> links_;
    std::set<QString> cut_;
};

} // namespace orv::e2e
