// The relay's pages for its operator, on its HTTP port (and on METRICSPORT):
//
//   GET /metrics        every counter of the relay in Prometheus's text format
//   GET /status.json    the relay at a glance: version, uptime, camera,
//                       broadcast, viewers, traffic and store
//   GET /status         a page that shows status.json and keeps it fresh
//
// Read on the thread that owns the engine; nothing here blocks. No sockets, no Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HttpMessage.h"
#include "RelayEngine.h"

namespace orv::server {

class RelayStatus {
public:
    // `startedMs`: the wall clock at the relay's start, ms since the epoch.
    RelayStatus(const RelayEngine& engine, std::string version, std::int64_t startedMs,
                std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now());

    // The answer when `request` asks for one of these pages, else nothing.
    std::optional<net::HttpResponse> Answer(const net::HttpRequest& request) const;

    std::string Json(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
    static std::string_view Page();

private:
    const RelayEngine& engine_;
    std::string version_;
    std::int64_t startedMs_;
    std::chrono::steady_clock::time_point startedAt_;
};

} // namespace orv::server
