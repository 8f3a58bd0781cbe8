// A Prometheus-like scraper: GET of one path on a loopback port at a fixed
// rate, over one keep-alive connection (a new one after any failure), on a
// thread of its own, so that it runs beside the fan-out's event loop. A scrape
// that is due while the last one is still out is skipped, as Prometheus does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Stats.h"

namespace orv::bench {

struct ScrapeResult {
    std::uint64_t ok = 0;      // 200 with the whole body
    std::uint64_t failed = 0;  // another status, a broken or silent connection
    std::uint64_t skipped = 0; // due while the last one was still out
    std::uint64_t connections = 0;
    std::uint64_t bodyBytes = 0; // of the last good scrape
    int lastStatus = 0;
    std::string lastError;
    std::vector<std::int64_t> durationsNs; // request written to body read, good scrapes
};

class Scraper {
public:
    ~Scraper() { stop(); }

    void start(std::uint16_t port, std::string path, double perSecond);
    // Stops the thread (a scrape under way is finished or times out first).
    ScrapeResult stop();

private:
    void run(std::uint16_t port, std::string path, double perSecond);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    ScrapeResult result_;
};

// One HTTP/1.1 answer read from `buffer` as it grows: the status, and whether
// all of it (head and Content-Length bytes of body) is there. Answers without
// a Content-Length are read to the connection's end.
struct HttpAnswer {
    bool complete = false;
    bool malformed = false;
    int status = 0;
    std::size_t headBytes = 0;
    std::size_t bodyBytes = 0;
    bool close = false; // Connection: close, or no length: the connection ends with it
};
HttpAnswer ParseHttpAnswer(const std::string& buffer);

} // namespace orv::bench
