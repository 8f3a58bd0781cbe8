// Requests per source address in one-second windows, in memory (the
// standalone service; CGI processes count in the store instead).
#pragma once

#include <QHash>
#include <QString>

namespace orv::directory {

class RateLimiter {
public:
    explicit RateLimiter(int perSecond) : perSecond_(perSecond) {}

    // Counts one request; true when it is within the limit.
    bool allow(const QString& source, qint64 nowMs);

private:
    struct Window {
        qint64 second = 0;
        int hits = 0;
    };
    int perSecond_;
    QHash<QString, Window> windows_;
};

} // namespace orv::directory
