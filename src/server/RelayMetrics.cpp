/*
 * Builds RelayMetrics by registering every counter, gauge, histogram and labelled family in the
 * given registry and binding each reference member to what the registry returns. Each label list
 * is written in the order of its enum in RelayMetrics.h, so RelayMetrics::At(enum) picks the
 * matching child: RoleLabel::ViewerLive is 2, and "viewer_live" is the third role listed. The
 * registry reference is kept as a member so other code can register more in the same place, and
 * the members are references into what it hands out.
 */
#include "RelayMetrics.h"

namespace orv::server {

using metrics::LatencyBuckets;

// The Registry passed in must outlive this struct, since registry is held by reference.
// catchUpDuration's bucket bounds are seconds, from 0.1 up to 1800 (half an hour), so a catch-up
// of 7 seconds falls in the bucket bounded by 10; queueDelay takes LatencyBuckets() instead.
// Nothing here checks that a label list has as many entries as its enum: adding an enum value
// without its label text, or in another place, would shift every At() after it onto the wrong
// child.
RelayMetrics::RelayMetrics(metrics::Registry& r)
    : registry(r),
      connections(r.gauges("orvanta_relay_connections", "Connections open on the relay's TCP port, by role.", "role",
                           {"unidentified", "camera", "viewer_live", "viewer_catching_up", "viewer_replay"})),
      users(r.gauge("orvanta_relay_users", "Connections the viewers are told of (camera included).")),
      cameraPresent(r.gauge("orvanta_relay_camera_present", "1 while a camera (or an edge's upstream) is connected.")),
      broadcasting(r.gauge("orvanta_relay_broadcasting", "1 while a broadcast is running.")),
      accepted(r.counter("orvanta_relay_connections_accepted_total", "Connections taken on the TCP port.")),
      refusals(r.counters("orvanta_relay_refusals_total", "Connections refused or never taken, by reason.", "reason",
                          {"full", "per_address", "deadline", "password", "accept_failed"})),
      closes(r.counters("orvanta_relay_closes_total", "Connections the relay closed or lost, by reason.", "reason",
                        {"queue_cap", "took_nothing", "peer_closed", "silence", "protocol", "replaced", "shutdown"})),
      framesReceived(r.counter("orvanta_relay_frames_received_total", "Frames stored from the camera or upstream.")),
      framesSent(r.counter("orvanta_relay_frames_sent_total", "Frame messages queued for viewers.")),
      bytesReceived(r.counter("orvanta_relay_received_bytes_total", "Bytes read on the TCP port.")),
      bytesSent(r.counter("orvanta_relay_sent_bytes_total", "Bytes the kernel took on the TCP port.")),
      resendsRequested(r.counter("orvanta_relay_resends_requested_total", "Frames asked of the camera again.")),
      resendsAnswered(r.counter("orvanta_relay_resends_answered_total", "Frames asked again that then came.")),
      storeBytes(r.gauge("orvanta_relay_store_bytes", "Bytes of broadcasts kept on disk.")),
      storeBroadcasts(r.gauge("orvanta_relay_store_broadcasts", "Broadcasts kept on disk.")),
      storeErrors(r.counter("orvanta_relay_store_errors_total", "Failed reads and writes of the disk store.")),
      catchUpsStarted(r.counter("orvanta_relay_catchups_started_total",
                                "Catch-ups begun (late joiners, replays, viewers that fell behind).")),
      catchUpsFinished(r.counter("orvanta_relay_catchups_finished_total", "Catch-ups that reached the newest frame.")),
      catchUpDuration(r.histogram("orvanta_relay_catchup_duration_seconds", "Time from a catch-up's start to its end.",
                                  {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800})),
      queueDelay(r.histogram("orvanta_relay_queue_delay_seconds",
                             "Time frame messages waited in a viewer's send queue before the kernel took them.",
                             LatencyBuckets())),
      messagesDropped(r.counters("orvanta_protocol_messages_dropped_total",
                                 "Incoming messages dropped: bad checksum, malformed, or evicted unassembled.",
                                 "reason", {"checksum", "malformed", "evicted"})),
      directoryRegistrations(r.counters("orvanta_relay_directory_registrations_total",
                                        "Notices sent to the web directory, by result.", "result", {"ok", "failed"})),
      broadcastsEnded(r.counters("orvanta_relay_broadcasts_ended_total",
                                 "Broadcasts ended: done, or their camera lost before the end.", "end",
                                 {"done", "camera_lost"})),
      handlerErrors(r.counter("orvanta_relay_handler_errors_total",
                              "Exceptions thrown while handling an event; the connection concerned was closed.")),
      upstreamConnected(r.gauge("orvanta_relay_upstream_connected",
                                "An edge: 1 while its upstream answers, 0 once a request to it failed.")),
      upstreamFramesFetched(
          r.counter("orvanta_relay_upstream_frames_fetched_total", "An edge: frames fetched from its upstream.")),
      upstreamFramesMissing(r.counter("orvanta_relay_upstream_frames_missing_total",
                                      "An edge: frames its upstream answered it does not have.")),
      upstreamFailures(
          r.counter("orvanta_relay_upstream_failures_total", "An edge: requests for its upstream's state that failed."))
{
}

} // namespace orv::server
