/*
 * Answers the operator's HTTP requests from a live RelayEngine, read at the moment of each
 * request. Answer picks a page by path: /metrics renders the engine's registry, /status.json is
 * built by Json, and /status returns the fixed HTML page. That page fetches the relative URL
 * "status.json", which from /status resolves to /status.json, and refetches it every three
 * seconds. RelayStatus keeps a reference to the engine, not a copy, so the engine must outlive it,
 * and every call runs on the thread that owns the engine.
 */
#include "RelayStatus.h"

#include "FragmentService.h"

namespace orv::server {
namespace {

// The same look as the directory's page; no external resources, so it shows
// wherever the port is reachable, with no other server behind it.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvanta relay</title>
<style>
:root { color-scheme: dark; }
body { margin: 0; background: #0b0d0b; color: #d8e8d0; font: 16px/1.5 system-ui, sans-serif; }
main { max-width: 60rem; margin: 0 auto; padding: 1.5rem 1rem 3rem; }
h1 { margin: 0 0 .25rem; font-size: 1.6rem; color: #9cff3c; }
p.lead { margin: 0 0 1.25rem; color: #9fb39a; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(16rem, 1fr)); gap: .9rem; }
section { border: 1px solid #223022; border-radius: .4rem; padding: .8rem 1rem; background: #0f140e; }
h2 { margin: 0 0 .5rem; font-size: .8rem; text-transform: uppercase; letter-spacing: .06em; color: #9fb39a;
  font-weight: 600; }
dl { margin: 0; display: grid; grid-template-columns: auto 1fr; gap: .15rem 1rem; }
dt { color: #9fb39a; }
dd { margin: 0; text-align: right; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.big { font-size: 1.5rem; font-weight: 600; color: #ff6b6b; font-variant-numeric: tabular-nums; }
.name { font-size: 1.15rem; font-weight: 600; overflow-wrap: anywhere; }
.status { display: inline-block; padding: .05rem .5rem; border-radius: 1rem; font-size: .85rem; background: #2a2f2a; }
.status.online { background: #1f4d12; color: #c8ff9a; }
.status.bad { background: #4d1212; color: #ffc8c8; }
#seen { margin-top: 1.25rem; color: #9fb39a; font-size: .9rem; }
</style>
</head>
<body>
<main>
<h1>Relay status</h1>
<p class="lead" id="lead">Orvanta relay</p>
<div class="grid">
<section aria-labelledby="h-camera"><h2 id="h-camera">Camera</h2>
<div class="name" id="camera">&mdash;</div><span class="status" id="present">no camera</span></section>
<section aria-labelledby="h-broadcast"><h2 id="h-broadcast">Broadcast</h2>
<dl><dt>State</dt><dd><span class="status" id="state">&mdash;</span></dd>
<dt>Frames</dt><dd id="frames">&mdash;</dd><dt>Id</dt><dd id="bid">&mdash;</dd></dl></section>
<section aria-labelledby="h-viewers"><h2 id="h-viewers">Viewers</h2>
<div class="big" id="viewers">&mdash;</div>
<dl><dt>Live</dt><dd id="live">&mdash;</dd><dt>Catching up</dt><dd id="catching">&mdash;</dd>
<dt>Replays</dt><dd id="replay">&mdash;</dd><dt>Connections</dt><dd id="users">&mdash;</dd></dl></section>
<section aria-labelledby="h-traffic"><h2 id="h-traffic">Traffic</h2>
<dl><dt>Received</dt><dd id="bin">&mdash;</dd><dt>Sent</dt><dd id="bout">&mdash;</dd>
<dt>Frames in</dt><dd id="fin">&mdash;</dd><dt>Frames out</dt><dd id="fout">&mdash;</dd></dl></section>
<section aria-labelledby="h-store"><h2 id="h-store">Store</h2>
<dl><dt>Broadcasts</dt><dd id="sbroadcasts">&mdash;</dd><dt>Size</dt><dd id="sbytes">&mdash;</dd></dl></section>
</div>
<p id="seen" aria-live="polite">Loading&hellip;</p>
</main>
<script>
"use strict";
const $ = id => document.getElementById(id);
const num = n => Number(n).toLocaleString("en");
function size(b) {
  const u = ["B", "KiB", "MiB", "GiB", "TiB"]; let i = 0;
  while (b >= 1024 && i < u.length - 1) { b /= 1024; ++i; }
  return (i ? b.toFixed(1) : b) + " " + u[i];
}
function span(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return (d ? d + " d " : "") + (d || h ? h + " h " : "") + m + " min";
}
function show(s) {
  $("lead").textContent = "Orvanta relay " + s.version + (s.edge ? " (edge)" : "") + ", up " + span(s.uptime_seconds) +
    " since " + s.started.replace("T", " ").replace("Z", " UTC");
  $("camera").textContent = s.camera.name || "\u2014";
  $("present").textContent = s.camera.present ? "connected" : "no camera";
  $("present").className = "status" + (s.camera.present ? " online" : "");
  $("state").textContent = s.broadcast.state;
  $("state").className = "status" + (s.broadcast.state === "running" ? " online" : "");
  $("frames").textContent = num(s.broadcast.frames);
  $("bid").textContent = s.broadcast.id || "\u2014";
  $("viewers").textContent = num(s.viewers.live + s.viewers.catching_up + s.viewers.replay);
  $("users").textContent = num(s.viewers.users);
  $("live").textContent = num(s.viewers.live);
  $("catching").textContent = num(s.viewers.catching_up);
  $("replay").textContent = num(s.viewers.replay);
  $("bin").textContent = size(s.bytes.in);
  $("bout").textContent = size(s.bytes.out);
  $("fin").textContent = num(s.frames.in);
  $("fout").textContent = num(s.frames.out);
  $("sbroadcasts").textContent = num(s.store.broadcasts);
  $("sbytes").textContent = size(s.store.bytes);
}
async function refresh() {
  try {
    const r = await fetch("status.json", {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    show(await r.json());
    $("seen").textContent = "Updated " + new Date().toLocaleTimeString() + ". This page updates by itself.";
  } catch (e) {
    $("seen").textContent = "The relay did not answer (" + e.message + "); trying again.";
  }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)page";

// Formats a metric value held as a double with the same writer the metrics text uses. This is for
// gauges such as role counts and store sizes, whereas the integer counters go through
// std::to_string.
std::string Number(double v)
{
    std::string out;
    metrics::AppendNumber(out, v);
    return out;
}

} // namespace

// Only stores its arguments: startedMs is used only to print the start time, while startedAt is
// the steady clock's start, from which uptime is measured.
RelayStatus::RelayStatus(const RelayEngine& engine, std::string version, std::int64_t startedMs,
                         std::chrono::steady_clock::time_point startedAt)
    : engine_(engine), version_(std::move(version)), startedMs_(startedMs), startedAt_(startedAt)
{
}

// The same text that /status serves, so a caller can serve it elsewhere without building a
// request.
std::string_view RelayStatus::Page()
{
    return kPage;
}

std::string RelayStatus::Json(std::chrono::steady_clock::time_point now) const
{
    // The first match wins: a live broadcast is "running"; otherwise an end marked Done is "done";
    // otherwise any stored frames mean "ended"; otherwise "none". For example, a broadcast that
    // stopped without Done and left 10 frames reports "ended".
    const char* state = "none";
    if (engine_.broadcasting())
        state = "running";
    else if (engine_.broadcastEnd() == RelayEngine::BroadcastEnd::Done)
        state = "done";
    else if (engine_.storedFrames() > 0)
        state = "ended";
    // A reference into the engine, so every figure below is read at this call and none is cached.
    const RelayMetrics& m = engine_.metrics();
    // The engine keeps these exact as roles change: no walk over every connection.
    const auto viewers = [&](RoleLabel role) { return Number(m.connections[RelayMetrics::At(role)].value()); };
    // Measured on the steady clock, so changing the wall clock leaves uptime alone; duration_cast
    // truncates, so 90.9 s reports 90.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt_).count();

    // JsonString supplies its own quotes and escaping, which is why no quote is written around it
    // here, unlike around IsoTime's output on the next line.
    std::string json = "{\"version\":" + JsonString(version_);
    json += ",\"started\":\"" + IsoTime(startedMs_) + "\",\"uptime_seconds\":" + std::to_string(uptime);
    // Whether the engine has an upstream decides "edge", which the page shows as " (edge)" after
    // the version.
    json += std::string(",\"edge\":") + (engine_.upstream() ? "true" : "false");
    json += ",\"camera\":{\"name\":" + JsonString(engine_.cameraName());
    json += std::string(",\"present\":") + (engine_.cameraPresent() ? "true" : "false") + "}";
    json += ",\"broadcast\":{\"id\":" + JsonString(engine_.broadcastId());
    json += ",\"frames\":" + std::to_string(engine_.storedFrames()) + ",\"state\":\"" + state + "\"}";
    // Each role count comes from the engine's per-role gauge; the page adds live, catching_up and
    // replay together for its large viewer figure.
    json += ",\"viewers\":{\"live\":" + viewers(RoleLabel::ViewerLive) +
            ",\"catching_up\":" + viewers(RoleLabel::ViewerCatchingUp);
    // users is the engine's own user count, kept apart from the three role counts and shown as
    // Connections.
    json += ",\"replay\":" + viewers(RoleLabel::ViewerReplay) + ",\"users\":" + std::to_string(engine_.users()) + "}";
    // Traffic counters are integers, so they are written with std::to_string rather than Number.
    json += ",\"bytes\":{\"in\":" + std::to_string(m.bytesReceived.value()) +
            ",\"out\":" + std::to_string(m.bytesSent.value()) + "}";
    json += ",\"frames\":{\"in\":" + std::to_string(m.framesReceived.value()) +
            ",\"out\":" + std::to_string(m.framesSent.value()) + "}";
    // Store size and broadcast count are gauges, hence Number.
    json += ",\"store\":{\"bytes\":" + Number(m.storeBytes.value()) +
            ",\"broadcasts\":" + Number(m.storeBroadcasts.value()) + "}";
    // The closing brace ends the single top-level object, and the trailing newline lets
    // command-line fetches end cleanly.
    json += "}\n";
    return json;
}

std::optional<net::HttpResponse> RelayStatus::Answer(const net::HttpRequest& request) const
{
    // The query is dropped before matching: "/status.json?x=1" becomes "/status.json"; with no
    // '?', find returns npos and substr keeps the whole target.
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    std::string body;
    std::string_view type;
    if (path == "/metrics") {
        body = engine_.registry().render();
        type = metrics::Registry::kContentType;
    } else if (path == "/status.json") {
        body = Json();
        type = "application/json";
    } else if (path == "/status") {
        body = std::string(kPage);
        type = "text/html; charset=utf-8";
    } else {
        // An unknown path returns nothing before the method is looked at, so a request for any
        // other path, of any method, is left to whoever else serves this port.
        return std::nullopt;
    }
    // Only a known path can reach this: anything but GET or HEAD gets 405 with an Allow header,
    // and the body built above is discarded.
    if (request.method != "GET" && request.method != "HEAD")
        return net::MakeResponse(405, "text/plain; charset=utf-8", "Method Not Allowed\n", "no-store",
                                 request.keepAlive, "Allow: GET, HEAD\r\n");
    // no-store on every page, so each poll from the page reaches the relay.
    net::HttpResponse r = net::MakeResponse(200, type, std::move(body), "no-store", request.keepAlive);
    if (request.method == "HEAD")
        r.body.clear(); // Content-Length still tells the size
    return r;
}

} // namespace orv::server
