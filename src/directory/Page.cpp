#include "Page.h"

#include <QDateTime>
#include <QHash>
#include <QTimeZone>

#include <algorithm>
#include <charconv>

#include "DirectoryText.h"

namespace orv::directory {
namespace {

const char* const kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvanta: live broadcasts</title>
<style>
:root { color-scheme: dark; }
body { margin: 0; background: #0b0d0b; color: #d8e8d0; font: 16px/1.5 system-ui, sans-serif; }
main { max-width: 60rem; margin: 0 auto; padding: 1.5rem 1rem 3rem; }
h1 { margin: 0 0 .25rem; font-size: 1.6rem; color: #9cff3c; }
p.lead { margin: 0 0 1.25rem; color: #9fb39a; }
table { width: 100%; border-collapse: collapse; }
caption { text-align: left; padding: .25rem 0 .5rem; color: #9fb39a; }
th, td { padding: .55rem .6rem; text-align: left; border-bottom: 1px solid #223022; vertical-align: middle; }
th { font-size: .8rem; text-transform: uppercase; letter-spacing: .06em; color: #9fb39a; }
tbody tr:hover { background: #131a12; }
td.users { font-variant-numeric: tabular-nums; color: #ff6b6b; }
.status { display: inline-block; padding: .05rem .5rem; border-radius: 1rem; font-size: .85rem; background: #2a2f2a; }
.status.online { background: #1f4d12; color: #c8ff9a; }
td.seen { color: #9fb39a; font-size: .9rem; }
a.watch { display: inline-block; padding: .3rem .9rem; border-radius: .3rem; background: #9cff3c; color: #0b0d0b;
  font-weight: 600; text-decoration: none; }
a.watch:hover, a.watch:focus-visible { background: #c8ff9a; outline: 2px solid #c8ff9a; outline-offset: 2px; }
.server small { display: block; color: #9fb39a; }
tr.has-past td { border-bottom: none; }
tr.past td { padding: 0 .6rem .6rem 1.6rem; }
tbody tr.past:hover { background: none; }
ul.past { list-style: none; margin: 0; padding: 0; }
ul.past li { display: flex; flex-wrap: wrap; align-items: baseline; gap: .2rem .9rem; padding: .2rem 0;
  color: #9fb39a; font-size: .9rem; }
ul.past li::before { content: "\21B3"; color: #5f7a58; }
ul.past .cam { color: #d8e8d0; font-weight: 600; }
ul.past .len { font-variant-numeric: tabular-nums; }
a.watch.past { padding: .1rem .7rem; font-size: .85rem; background: #2f4a2a; color: #c8ff9a; }
a.watch.past:hover, a.watch.past:focus-visible { background: #3f6a35; color: #eaffea; }
#empty { padding: 1.5rem 0; color: #9fb39a; }
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
@media (max-width: 40rem) { td.seen, th.seen { display: none; } }
</style>
</head>
<body>
<main>
<h1>Live broadcasts</h1>
<p class="lead">Relays that answered the directory lately. Watch opens the broadcast in the Orvanta viewer;
under a relay, the matches it keeps can be watched from their start.</p>
<table>
<caption id="count" aria-live="polite"></caption>
<thead><tr><th scope="col">Server</th><th scope="col">Camera</th><th scope="col">Users</th>
<th scope="col">Status</th><th scope="col" class="seen">Verified</th><th scope="col"><span class="visually-hidden">Watch</span></th></tr></thead>
<tbody id="servers">
)";

const char* const kScript = R"page(</tbody>
</table>
<p id="empty" hidden>No broadcast is live right now. This page updates by itself.</p>
</main>
<script>
"use strict";
const listUrl = JSON_URL;
const body = document.getElementById("servers");
function ago(s) { return "verified " + s + " s ago"; }
function cell(row, i, cls) {
  while (row.cells.length <= i) row.insertCell();
  const c = row.cells[i]; if (cls) c.className = cls; return c;
}
function fill(row, s) {
  row.dataset.id = s.id;
  const server = cell(row, 0, "server");
  server.replaceChildren(document.createTextNode(s.server));
  const addr = document.createElement("small"); addr.textContent = s.address; server.append(addr);
  cell(row, 1, "camera").textContent = s.camera;
  cell(row, 2, "users").textContent = s.users;
  const st = document.createElement("span");
  st.className = "status" + (s.status.toUpperCase().includes("ONLINE") ? " online" : "");
  st.textContent = s.status; cell(row, 3, "").replaceChildren(st);
  cell(row, 4, "seen").textContent = ago(s.verifiedAgo);
  let a = row.cells.length > 5 ? row.cells[5].querySelector("a") : null;
  if (!a) { a = document.createElement("a"); a.className = "watch"; cell(row, 5, "").replaceChildren(a); }
  a.href = "ovt://" + s.address + "/";
  a.textContent = "Watch";
  a.setAttribute("aria-label", "Watch " + s.server + (s.camera ? ", camera " + s.camera : ""));
}
function size(n) {
  if (n < 1024) return n + " B";
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
  return v.toFixed(1) + " " + units[u];
}
function ended(s) { return new Date(s * 1000).toISOString().slice(0, 16).replace("T", " ") + " UTC"; }
function fillPast(row, s) {
  // Rebuilt only when it changed, so a focused link keeps its focus.
  const key = JSON.stringify([s.server, s.matches]);
  if (row.dataset.key === key) return;
  row.dataset.key = key;
  const list = document.createElement("ul"); list.className = "past";
  list.setAttribute("aria-label", "Past matches on " + s.server);
  for (const m of s.matches) {
    const item = document.createElement("li");
    const cam = document.createElement("span"); cam.className = "cam"; cam.textContent = m.camera || "(no camera name)";
    const end = document.createElement("span"); end.className = "ended"; end.textContent = "ended " + ended(m.ended);
    const len = document.createElement("span"); len.className = "len";
    len.textContent = m.frames + (m.frames === 1 ? " frame, " : " frames, ") + size(m.bytes);
    const a = document.createElement("a"); a.className = "watch past"; a.href = m.watch; a.textContent = "Watch";
    a.setAttribute("aria-label", "Watch " + (m.camera || "the match") + ", ended " + ended(m.ended) + ", on " + s.server);
    item.append(cam, end, len, a); list.append(item);
  }
  cell(row, 0, "").colSpan = 6;
  row.cells[0].replaceChildren(list);
}
function show(list) {
  const rows = new Map(), past = new Map();
  for (const r of [...body.rows]) (r.classList.contains("past") ? past : rows).set(r.dataset.id, r);
  let at = 0;
  const place = row => { if (body.rows[at] !== row) body.insertBefore(row, body.rows[at] || null); ++at; };
  list.forEach(s => {
    let row = rows.get(s.id);
    if (!row) row = document.createElement("tr");
    rows.delete(s.id);
    fill(row, s);
    const matches = s.matches || [];
    row.classList.toggle("has-past", matches.length > 0);
    place(row);
    let p = past.get(s.id);
    past.delete(s.id);
    if (matches.length === 0) { if (p) p.remove(); return; }
    if (!p) { p = document.createElement("tr"); p.className = "past"; p.dataset.id = s.id; }
    fillPast(p, s);
    place(p);
  });
  rows.forEach(r => r.remove());
  past.forEach(r => r.remove());
  document.getElementById("empty").hidden = list.length > 0;
  document.getElementById("count").textContent = list.length === 1 ? "1 broadcast" : list.length + " broadcasts";
}
async function refresh() {
  try {
    const reply = await fetch(listUrl, { cache: "no-store" });
    if (reply.ok) show((await reply.json()).servers);
  } catch (e) { /* the next refresh tries again */ }
}
setInterval(refresh, 3000);
</script>
</body>
</html>
)page";

} // namespace

QString EndedText(qint64 unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(unixSeconds, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
           QStringLiteral(" UTC");
}

QString SizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + QLatin1String(kUnits[unit]);
}

namespace {

// What an entry's rows show, but for its age.
bool SameShown(const Entry& a, const Entry& b)
{
    return a.publicId == b.publicId && a.server == b.server && a.ip == b.ip && a.camera == b.camera &&
           a.users == b.users && a.status == b.status && a.matches == b.matches;
}

} // namespace

PageRows::Rendered PageRows::Render(const Entry& e)
{
    const bool online = e.status.toUpper().contains(QStringLiteral("ONLINE"));
    const QString label = e.server + (e.camera.isEmpty() ? QString() : QStringLiteral(", camera ") + e.camera);
    Rendered r;
    r.shown = e;
    r.before = QStringLiteral("<tr data-id=\"%1\"%2><td class=\"server\">%3<small>%4</small></td>"
                              "<td class=\"camera\">%5</td><td class=\"users\">%6</td>"
                              "<td><span class=\"status%7\">%8</span></td><td class=\"seen\">verified ")
                   .arg(HtmlEscape(e.publicId), e.matches.empty() ? QString() : QStringLiteral(" class=\"has-past\""),
                        HtmlEscape(e.server), HtmlEscape(e.ip), HtmlEscape(e.camera), HtmlEscape(e.users),
                        online ? QStringLiteral(" online") : QString(), HtmlEscape(e.status))
                   .toUtf8();
    QString after = QStringLiteral(" s ago</td><td><a class=\"watch\" href=\"ovt://%1/\" aria-label=\"Watch %2\">"
                                   "Watch</a></td></tr>\n")
                        .arg(HtmlEscape(e.ip), HtmlEscape(label));
    if (!e.matches.empty()) {
        after += QStringLiteral("<tr class=\"past\" data-id=\"%1\"><td colspan=\"6\"><ul class=\"past\" "
                                "aria-label=\"Past matches on %2\">")
                     .arg(HtmlEscape(e.publicId), HtmlEscape(e.server));
        for (const ListedMatch& m : e.matches) {
            const QString camera = m.camera.isEmpty() ? QStringLiteral("(no camera name)") : m.camera;
            after += QStringLiteral("<li><span class=\"cam\">%1</span><span class=\"ended\">ended %2</span>"
                                    "<span class=\"len\">%3 %4, %5</span><a class=\"watch past\" href=\"%6\" "
                                    "aria-label=\"Watch %7, ended %2, on %8\">Watch</a></li>")
                         .arg(HtmlEscape(camera), EndedText(m.ended), QString::number(m.frames),
                              m.frames == 1 ? QStringLiteral("frame") : QStringLiteral("frames"), SizeText(m.bytes),
                              HtmlEscape(MatchLink(e.ip, m.id)),
                              HtmlEscape(m.camera.isEmpty() ? QStringLiteral("the match") : m.camera),
                              HtmlEscape(e.server));
        }
        after += QStringLiteral("</ul></td></tr>\n");
    }
    r.after = after.toUtf8();
    return r;
}

void PageRows::changed(std::size_t at)
{
    if (aligned_ && at < rows_.size())
        rows_[at].reset();
}

void PageRows::erased(std::size_t at)
{
    if (aligned_ && at < rows_.size())
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at));
}

void PageRows::align(const std::vector<Entry>& listed)
{
    QHash<QString, std::size_t> made;
    made.reserve(static_cast<qsizetype>(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i])
            made.insert(rows_[i]->shown.id, i);
    }
    std::vector<std::optional<Rendered>> rows(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto it = made.constFind(listed[i].id);
        if (it != made.cend() && SameShown(rows_[*it]->shown, listed[i]))
            rows[i] = std::move(rows_[*it]);
    }
    rows_ = std::move(rows);
    aligned_ = true;
}

QByteArray PageRows::page(const std::vector<Entry>& listed, qint64 now, const QByteArray& jsonUrl)
{
    if (!aligned_ || rows_.size() != listed.size())
        align(listed);
    QByteArray head(kHead);
    QByteArray script(kScript);
    // The URL is ours, never the peer's; JSON-quoted for the script.
    script.replace("JSON_URL", "\"" + jsonUrl + "\"");
    if (listed.empty())
        script.replace("<p id=\"empty\" hidden>", "<p id=\"empty\">");
    else
        head.replace("<caption id=\"count\" aria-live=\"polite\"></caption>",
                     "<caption id=\"count\" aria-live=\"polite\">" +
                         (listed.size() == 1 ? QByteArray("1 broadcast")
                                             : QByteArray::number(qulonglong(listed.size())) + " broadcasts") +
                         "</caption>");

    qsizetype size = head.size() + script.size();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!rows_[i])
            rows_[i] = Render(listed[i]);
        size += rows_[i]->before.size() + rows_[i]->after.size() + 12;
    }
    QByteArray page;
    page.reserve(size);
    page += head;
    char age[24];
    for (std::size_t i = 0; i < listed.size(); ++i) {
        page += rows_[i]->before;
        const qint64 seconds = std::max<qint64>(0, (now - listed[i].verified) / 1000);
        const char* end = std::to_chars(age, age + sizeof age, seconds).ptr;
        page.append(age, end - age);
        page += rows_[i]->after;
    }
    page += script;
    return page;
}

QByteArray PageHtml(const std::vector<Entry>& listed, qint64 now, const QByteArray& jsonUrl)
{
    return PageRows().page(listed, now, jsonUrl);
}

} // namespace orv::directory
