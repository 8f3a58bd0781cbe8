// What the directory counts, by the names Prometheus scrapes. Everything is
// registered before the front serves; the directory, its store and the
// verifier move the values on the Qt thread, the front on its loop, and a
// scrape reads them on the loop without waiting for the Qt thread. Each label
// has a fixed list of values, indexed by the enums here.
#pragma once

#include <cstddef>
#include <string_view>

#include "HttpMetrics.h"
#include "Metrics.h"

namespace orv::directory {

// orvanta_directory_listings_total{form}: the list in the form it was asked for.
enum class ListingForm : std::size_t { View, Json, Page };
// orvanta_directory_registrations_total{result}: adds, modifies and deletes.
enum class RegistrationResult : std::size_t {
    Added,        // a new entry
    Updated,      // news for an entry, or an entry that moved
    Removed,      // a delete that took an entry down
    NotRemoved,   // a delete that matched no entry of that source
    Invalid,      // no id, no address (400)
    OutOfScope,   // an address this directory does not call (403)
    AddressTaken, // another id is listed there (409)
    SourceFull,   // the source has its servers already (403)
    StoreError,   // the database failed (503)
};
// orvanta_directory_probes_total{result}
enum class ProbeResult : std::size_t {
    Answered,      // the relay's greeting came
    Timeout,       // nothing in time
    ConnectFailed, // refused, unreachable, or the name did not resolve
    Closed,        // the peer hung up before greeting
    NotARelay,     // it said something else
    OutOfScope,    // an address of another kind than the directory's: never dialled
    BadAddress,    // no address to call
};
// orvanta_directory_entries_removed_total{reason}: what the verifier takes down.
enum class RemovalReason : std::size_t { Dead, Unverified };

struct DirectoryMetrics {
    DirectoryMetrics(metrics::Registry& registry, std::string_view version);

    metrics::Registry& registry;
    net::HttpMetrics http;

    metrics::Family<metrics::Counter>& listings;
    metrics::Gauge& listed; // servers listed when the list was last read
    metrics::Family<metrics::Counter>& registrations;
    metrics::Family<metrics::Counter>& probes;
    metrics::Histogram& probeDuration; // seconds, call to outcome
    metrics::Gauge& probesInFlight;
    metrics::Family<metrics::Counter>& removals;
    metrics::Counter& storeErrors; // calls the database failed
    metrics::Counter& rateLimited; // requests turned away with 429

    template <class E> static std::size_t At(E e) { return static_cast<std::size_t>(e); }
};

} // namespace orv::directory
