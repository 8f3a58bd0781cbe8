/*
 * Builds every metric the directory reports on one registry at construction, keeping references
 * that the directory, its store, the verifier and the HTTP front move later. Each labelled family
 * is given its whole fixed list of label values here, so every series exists at zero before
 * anything is counted. Later code picks a series by enum position through DirectoryMetrics::At, so
 * each value list is tied to the order of its enum.
 */
#include "DirectoryMetrics.h"

#include <string>

namespace orv::directory {

// Each label list follows its enum's order. For example, RegistrationResult::Added is position 0
// and "added", and StoreError is position 8 and "store_error". Adding a value to one but not the
// other would count results under another label.
DirectoryMetrics::DirectoryMetrics(metrics::Registry& r, std::string_view version)
    : registry(r), http(r),
      listings(r.counters("orvanta_directory_listings_total", "Lists of servers served, by the form asked for.", "form",
                          {"view", "json", "page"})),
      listed(r.gauge("orvanta_directory_servers_listed", "Servers listed when the list was last read from the store.")),
      registrations(r.counters("orvanta_directory_registrations_total",
                               "Registrations (add, modify) and deletes, by result.", "result",
                               {"added", "updated", "removed", "not_removed", "invalid", "out_of_scope",
                                "address_taken", "source_full", "store_error"})),
      probes(r.counters(
          "orvanta_directory_probes_total", "Calls to registered relays, by result.", "result",
          {"answered", "timeout", "connect_failed", "closed", "not_a_relay", "out_of_scope", "bad_address"})),
      probeDuration(r.histogram("orvanta_directory_probe_duration_seconds",
                                "Time from calling a relay to its greeting or to giving up.",
                                metrics::LatencyBuckets())),
      probesInFlight(r.gauge("orvanta_directory_probes_in_flight", "Calls to relays under way.")),
      removals(r.counters("orvanta_directory_entries_removed_total",
                          "Entries the verifier took down: relays that stopped answering, entries never verified.",
                          "reason", {"dead", "unverified"})),
      storeErrors(r.counter("orvanta_directory_store_errors_total",
                            "Calls to the database that failed (it was away, slow past its bound, or refused).")),
      rateLimited(r.counter("orvanta_directory_rate_limited_requests_total",
                            "Requests turned away with 429: over a source's requests per second."))
{
    // Published once, with the version the caller passed, as a single info series labelled by
    // program and version.
    r.info("orvanta_build_info", "The program and its version.",
           {{"program", "directory"}, {"version", std::string(version)}});
    // Process-wide metrics are added to the same registry, so one scrape of render() returns both
    // them and the directory's own.
    metrics::AddProcessMetrics(r);
}

} // namespace orv::directory
