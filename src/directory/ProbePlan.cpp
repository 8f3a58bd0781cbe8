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
    entry.nextProbe = now + times.retryMs;
    return entry;
}

Entry Register(const std::optional<Entry>& old, Entry incoming, qint64 now, const ProbeTimes& times)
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
    incoming.nextProbe = old->nextProbe;
    // A verified relay that speaks is alive: its next probe moves out. One
    // whose probes failed lately still has to answer one.
    if (old->verified != 0 && old->failures == 0)
        incoming.nextProbe = std::max(old->nextProbe, now + times.idleMs);
    return incoming;
}

} // namespace orv::directory
