// The directory's limits and intervals. Defaults for service; tests shorten
// the intervals through the command line.
#pragma once

#include <QtGlobal>

namespace orv::directory {

struct Limits {
    int entriesPerSource = 16;
    int requestsPerSecond = 10; // per source address; 0: no limit
};

struct ProbeTimes {
    qint64 idleMs = 60000;       // a verified entry this long without news is probed
    qint64 unverifiedMs = 60000; // an entry never verified is dropped after this
    qint64 retryMs = 10000;      // the next attempt after a failed probe
    qint64 timeoutMs = 5000;     // the greeting must come within this
    int failuresToRemove = 3;    // failed probes in a row that remove a verified entry
    int concurrency = 32;        // probes in flight at most
};

} // namespace orv::directory
