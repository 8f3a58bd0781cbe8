#include "ProbePlan.h"

#include <algorithm>

namespace orv::directory {

ProbeAction Decide(const Entry& entry, qint64 now, const ProbeTimes& times)
{
    if (entry.verified == 0 && now - entry.created >= times.unverifiedMs)
        return ProbeAction::Drop;
    return now >= entry.nextProbe ? ProbeAction::Probe : ProbeAction::Wait;
}

std::optional<Entry> AfterProbe(Entry entry, bool answered, qint64 now, const ProbeTimes& times)
{
    if (answered) {
        entry.verified = now;
        entry.failures = 0;
        entry.nextProbe = now + times.idleMs;
        return entry;
    }
    ++entry.failures;
    if (entry.verified != 0 && entry.failures >= times.failuresToRemove)
        return std::nullopt;
    // A relay registers before it listens: a new entry is called again soon,
    // then less often (1 s, 2 s, 4 s ... up to the retry interval).
    qint64 wait = times.retryMs;
    if (entry.verified == 0 && entry.failures < 16)
        wait = std::min(wait, qint64(1000) << (entry.failures - 1));
    entry.nextProbe = now + wait;
    return entry;
}

Entry Register(const std::optional<Entry>& old, Entry incoming, qint64 now, const ProbeTimes& /*times*/)
{
    incoming.updated = now;
    if (!old || old->ip != incoming.ip) {
        incoming.created = now;
        incoming.verified = 0;
        incoming.failures = 0;
        incoming.nextProbe = now;
        return incoming;
    }
    incoming.created = old->created;
    incoming.verified = old->verified;
    incoming.failures = old->failures;
    // News proves nothing of the relay at the address (anyone with the id
    // may send it): the next call stays where it was, due or not.
    incoming.nextProbe = old->nextProbe;
    return incoming;
}

} // namespace orv::directory
