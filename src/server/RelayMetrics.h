// What a relay counts, by the names Prometheus scrapes: the engine and its
// server move them on the loop's thread, the HTTP side and the desktop's
// helpers (directory client, upstream follower) from theirs. Each label has a
// fixed list of values, indexed by the enums here.
#pragma once

#include <cstddef>

#include "Metrics.h"

namespace orv::server {

// orvanta_relay_connections{role}
enum class RoleLabel : std::size_t { Unidentified, Camera, ViewerLive, ViewerCatchingUp, ViewerReplay };
// orvanta_relay_refusals_total{reason}: connections refused or never taken
enum class RefusalLabel : std::size_t { Full, PerAddress, Deadline, Password, AcceptFailed };
// orvanta_relay_closes_total{reason}: connections closed after they were taken
enum class CloseLabel : std::size_t { QueueCap, TookNothing, PeerClosed, Silence, Protocol, Replaced, Shutdown };
// orvanta_protocol_messages_dropped_total{reason}
enum class DropLabel : std::size_t { Checksum, Malformed, Evicted };
// orvanta_relay_directory_registrations_total{result}
enum class RegistrationLabel : std::size_t { Ok, Failed };
// orvanta_relay_broadcasts_ended_total{end}: camera_lost is a broadcast whose
// camera (or upstream) went away before the end, or never came back after a restart
enum class EndLabel : std::size_t { Done, CameraLost };

struct RelayMetrics {
    explicit RelayMetrics(metrics::Registry& registry);

    metrics::Registry& registry;

    metrics::Family<metrics::Gauge>& connections;
    metrics::Gauge& users;                       // the count the viewers are told
    metrics::Gauge& cameraPresent;               // 0 or 1
    metrics::Gauge& broadcasting;                // 0 or 1
    metrics::Counter& accepted;
    metrics::Family<metrics::Counter>& refusals;
    metrics::Family<metrics::Counter>& closes;
    metrics::Counter& framesReceived;            // frames stored from the camera or upstream
    metrics::Counter& framesSent;                // frame messages queued for viewers
    metrics::Counter& bytesReceived;             // TCP port, every connection
    metrics::Counter& bytesSent;
    metrics::Counter& resendsRequested;          // frames asked of the camera again
    metrics::Counter& resendsAnswered;           // of those, frames that then came
    metrics::Gauge& storeBytes;                  // the disk store's files
    metrics::Gauge& storeBroadcasts;
    metrics::Counter& storeErrors;
    metrics::Counter& catchUpsStarted;
    metrics::Counter& catchUpsFinished;
    metrics::Histogram& catchUpDuration;         // seconds, started to finished
    metrics::Histogram& queueDelay;              // seconds a frame waited in a viewer's queue before the kernel took it
    metrics::Family<metrics::Counter>& messagesDropped;
    metrics::Family<metrics::Counter>& directoryRegistrations;
    metrics::Family<metrics::Counter>& broadcastsEnded;
    metrics::Counter& handlerErrors;             // exceptions a handler threw; its connection was closed
    // An edge's upstream (the origin's fragments, or a cache in front of it), moved on Qt's thread.
    metrics::Gauge& upstreamConnected; // 0 or 1: its last request was answered
    metrics::Counter& upstreamFramesFetched;
    metrics::Counter& upstreamFramesMissing; // frames the upstream said it does not have
    metrics::Counter& upstreamFailures;      // state requests that failed

    template <class E> static std::size_t At(E e) { return static_cast<std::size_t>(e); }
};

} // namespace orv::server
