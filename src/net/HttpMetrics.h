// What an HTTP server counts, by the names Prometheus scrapes. One per
// program: the relay's HTTP port, the directory's front.
#pragma once

#include <cstddef>

#include "Metrics.h"

namespace orv::net {

// orvanta_http_refusals_total{reason}
enum class HttpRefusal : std::size_t { Full, PerAddress, AcceptFailed, Deadline };

// Each member is a reference into the registry's families, taken once here. The registry must
// therefore outlive this object.
struct HttpMetrics {
    explicit HttpMetrics(metrics::Registry& r)
        : requests(r.statusCounters("orvanta_http_requests_total", "HTTP requests answered, by status code.")),
          refusals(r.counters("orvanta_http_refusals_total",
                              "HTTP connections refused or requests given up, by reason (deadline: a parked request "
                              "that got no answer in time).",
                              "reason", {"full", "per_address", "accept_failed", "deadline"})),
          connections(r.gauge("orvanta_http_connections", "HTTP connections open.")),
          parked(r.gauge("orvanta_http_parked_requests", "HTTP requests waiting for their answer.")),
          duration(r.histogram("orvanta_http_request_duration_seconds",
                               "Time from a complete request to its answer being queued.", metrics::LatencyBuckets()))
    {
    }
    metrics::StatusCounters& requests;
    metrics::Family<metrics::Counter>& refusals;
    metrics::Gauge& connections;
    metrics::Gauge& parked;
    metrics::Histogram& duration;

    // Turns a refusal reason into its index in the refusals family. Full is 0, so it counts under
    // "full".
    static std::size_t At(HttpRefusal r) { return static_cast<std::size_t>(r); }
};

} // namespace orv::net
