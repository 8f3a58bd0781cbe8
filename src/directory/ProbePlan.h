// When the verifier calls a relay, and what a probe's outcome does to its
// entry. Pure: the time comes from the caller.
#pragma once

#include <optional>

#include "Store.h"
#include "Timing.h"

namespace orv::directory {

enum class ProbeAction { Wait, Probe, Drop };

ProbeAction Decide(const Entry& entry, qint64 now, const ProbeTimes& times);

// The entry after a probe; nothing when it is to be removed.
std::optional<Entry> AfterProbe(Entry entry, bool answered, qint64 now, const ProbeTimes& times);

// The entry after an add or modify. A new address starts unverified and is
// probed at once; news at the same address never moves the next probe.
Entry Register(const std::optional<Entry>& old, Entry incoming, qint64 now, const ProbeTimes& times);

} // namespace orv::directory
