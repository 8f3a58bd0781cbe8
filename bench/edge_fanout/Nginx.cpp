/*
 * Fills the shipped nginx site config with one run's cache folder, listen port and origin port,
 * starts a single foreground nginx on loopback inside a temporary folder, and reads back from its
 * access log what it fetched from the origin. Launch checks the shipped text once and writes the
 * main config. It then rewrites the site config for each port it tries until nginx listens.
 * SumUpstreamLog parses the benchmark's log lines, and the Varnish cache parses its own log with
 * it too. operator- takes two readings apart, so a run counts only what arrived between them.
 */
#include "Nginx.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::bench {
namespace {

// Every occurrence (comments name the cache folder too); false when there is none.
bool ReplaceAll(std::string& text, std::string_view from, const std::string& to)
{
    bool found = false;
    // The next search starts after the inserted text, so text that contains the pattern is not
    // replaced again: replacing "a" with "aa" in "a" gives "aa", not an endless loop.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

std::string ReadAll(const std::string& path)
{
    // A missing or unreadable file gives an empty string, which Launch treats as a missing config.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::string> MakeCacheSite(std::string site, const std::string& cacheFolder, std::uint16_t port,
                                         std::uint16_t originPort)
{
    // Stops at the first pattern not found, so nullopt means at least one of the three was
    // missing; each pattern that is found is replaced at every occurrence.
    if (!ReplaceAll(site, "/var/cache/nginx/orvanta", cacheFolder) ||
        !ReplaceAll(site, "127.0.0.1:36126", "127.0.0.1:" + std::to_string(originPort)) ||
        !ReplaceAll(site, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port) + ";"))
        return std::nullopt;
    return site;
}

UpstreamTotals SumUpstreamLog(std::string_view log)
{
    UpstreamTotals totals;
    std::map<std::string, std::uint64_t> perFragment;
    std::size_t at = 0;
    // Walks the log line by line; a last line without a newline is still read, and an empty log
    // gives all-zero totals.
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string_view::npos)
            end = log.size();
        const std::string_view line = log.substr(at, end - at);
        at = end + 1;
        const std::size_t bar = line.find('|');
        if (bar == std::string_view::npos || line.substr(0, bar) == "-")
            continue; // answered from the cache
        ++totals.requests;
        const std::size_t uriAt = line.find('|', bar + 1);
        // The URI is everything after the second bar; a line with only one bar still counts as a
        // request, with an empty URI.
        const std::string_view uri = uriAt == std::string_view::npos ? std::string_view() : line.substr(uriAt + 1);
        // Counts are kept per full fragment URI: "/b/7" fetched three times and "/b/8" once give a
        // most of 3 for "/b/7".
        if (uri == "/broadcast.json")
            ++totals.stateRequests;
        else if (uri.starts_with("/b/"))
            if (const std::uint64_t n = ++perFragment[std::string(uri)]; n > totals.mostOfOneFragment) {
                totals.mostOfOneFragment = n;
                totals.mostAsked = std::string(uri);
            }
        if (uri.starts_with("/b/"))
            ++totals.fragmentRequests;
        // One figure per upstream tried, as "123, 456" when nginx tried again.
        std::string_view bytes = line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
        // Sums every figure in the list, so "123, 456" adds 579; parsing stops at the first text
        // that is not a number, such as "-".
        while (!bytes.empty()) {
            while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == ','))
                bytes.remove_prefix(1);
            std::uint64_t value = 0;
            auto [p, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
            if (ec != std::errc())
                break;
            totals.bytes += value;
            bytes.remove_prefix(static_cast<std::size_t>(p - bytes.data()));
        }
    }
    return totals;
}

UpstreamTotals operator-(const UpstreamTotals& later, const UpstreamTotals& earlier)
{
    // Copying the later reading keeps its mostOfOneFragment and mostAsked, which are not
    // subtracted.
    UpstreamTotals d = later;
    d.requests -= earlier.requests;
    d.bytes -= earlier.bytes;
    d.stateRequests -= earlier.stateRequests;
    d.fragmentRequests -= earlier.fragmentRequests;
    return d;
}

std::unique_ptr<NginxCache> NginxCache::Launch(const std::string& binary, const std::string& shippedConfig,
                                               std::uint16_t originPort, std::string& error)
{
    auto cache = std::unique_ptr<NginxCache>(new NginxCache);
    const std::string folder = cache->dir_.path();
    const std::string shipped = ReadAll(shippedConfig);
    // Checks the shipped text with a placeholder port 8080 before anything is written, so a config
    // that lost a pattern fails here, and the dereference inside the start loop below always finds
    // a value.
    if (shipped.empty() || !MakeCacheSite(shipped, folder + "/cache", 8080, originPort)) {
        error = "the cache config " + shippedConfig + " is missing or no longer has its cache folder, port or origin";
        return nullptr;
    }
    // Both folders sit in this run's temporary folder, like every temp path and log named in the
    // main config, so nginx writes nothing to its built-in paths.
    std::filesystem::create_directories(folder + "/cache");
    std::filesystem::create_directories(folder + "/temp");
    // One process (no master), so that it stops by its pid; in the foreground.
    WriteFile(folder + "/nginx.conf",
              std::string(::geteuid() == 0 ? "user root;\n" : "") +
                  "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + folder +
                  "/nginx.pid;\nerror_log " + folder + "/error.log warn;\nevents { worker_connections 1024; }\n" +
                  "http {\n  log_format upstream '$upstream_addr|$upstream_bytes_received|$request_uri';\n" +
                  // broadcast.json is refreshed by background subrequests.
                  "  log_subrequest on;\n" +
                  "  access_log " + folder + "/access.log upstream;\n  client_body_temp_path " + folder +
                  "/temp/body;\n  proxy_temp_path " + folder + "/temp/proxy;\n  fastcgi_temp_path " + folder +
                  "/temp/fastcgi;\n  uwsgi_temp_path " + folder + "/temp/uwsgi;\n  scgi_temp_path " + folder +
                  "/temp/scgi;\n  include " + folder + "/site.conf;\n}\n");
    // nginx cannot bind port 0 and say which it got: an unused port, and
    // another when that one was taken before nginx bound it.
    bool started = true;
    // started holds the result of the last start attempt; a port of 0 back from StartOnUnusedPort
    // means nginx never listened within WaitForPort's wait.
    cache->port_ = StartOnUnusedPort(
        [&](std::uint16_t port) -> ChildProcess* {
            // Each port tried rewrites site.conf before nginx starts, since the listen address is
            // only in that file.
            WriteFile(folder + "/site.conf", *MakeCacheSite(shipped, folder + "/cache", port, originPort));
            started = cache->child_.start({binary, "-p", folder, "-c", folder + "/nginx.conf"}, folder + "/nginx.out");
            return started ? &cache->child_ : nullptr;
        },
        [](std::uint16_t port, ChildProcess& child) { return WaitForPort(port, child, 10000); });
    if (!started) {
        error = "cannot start " + binary;
        return nullptr;
    }
    if (cache->port_ == 0) {
        // The ends of both nginx's own output and its error log go into the error.
        error = "nginx did not listen: " + cache->logTail();
        return nullptr;
    }
    return cache;
}

UpstreamTotals NginxCache::upstream() const
{
    // Rereads the whole access log on every call, so the totals cover everything since launch; a
    // missing log gives zeros.
    return SumUpstreamLog(ReadAll(dir_.path() + "/access.log"));
}

std::string NginxCache::logTail() const
{
    return ReadFileTail(dir_.path() + "/nginx.out", 1000) + ReadFileTail(dir_.path() + "/error.log", 1000);
}

std::string FindNginx()
{
    // The two usual install paths come before PATH; empty PATH entries are skipped, and an empty
    // result means nginx was not found.
    for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(path, X_OK) == 0)
            return path;
    if (const char* env = std::getenv("PATH")) {
        std::stringstream dirs(env);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && ::access((dir + "/nginx").c_str(), X_OK) == 0)
                return dir + "/nginx";
    }
    return {};
}

} // namespace orv::bench
