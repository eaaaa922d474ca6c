#include "web/web_page.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace pellix {

namespace {

const char* const Style = R"CSS(
:root{--bg:#f6f7f9;--fg:#1b1f24;--mute:#5b6470;--ok:#137a3a;--bad:#b3261e;--card:#fff;--line:#d9dde3}
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,sans-serif;background:var(--bg);color:var(--fg)}
header{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:center;padding:.6em 1em;background:#263238;color:#fff}
header h1{font-size:1.1em;margin:0}
#conn{padding:.1em .6em;border-radius:1em;font-weight:600}
#conn.ok{background:var(--ok)}#conn.bad{background:var(--bad)}
main{padding:.8em;display:grid;gap:.8em}
section{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.6em .8em;overflow-x:auto}
h2{font-size:1em;margin:0 0 .4em}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:.2em .5em;border-bottom:1px solid var(--line);white-space:nowrap}
td.text{white-space:normal;min-width:12em}
th{color:var(--mute);font-weight:600}
.down{background:#fde7e6;color:var(--bad);font-weight:700}
.silent td{background:#fff4e5}
.badge{display:inline-block;padding:0 .5em;border-radius:.6em;font-weight:700}
.badge.up{background:#e3f4e8;color:var(--ok)}.badge.down{background:#fde7e6;color:var(--bad)}
#line{font-size:1.05em}
.mute{color:var(--mute)}
@media (max-width:600px){th.wide,td.wide{display:none}main{padding:.4em}}
)CSS";

const char* const Script = R"JS(
'use strict';
const $ = id => document.getElementById(id);
const esc = v => String(v === undefined || v === null ? '' : v).replace(/[&<>"']/g, c => '&#' + c.charCodeAt(0) + ';');
const MostEvents = 200;
let source = null, lastId = 0, events = [], retry = null;

function connState(ok, text) { const c = $('conn'); c.textContent = text; c.className = ok ? 'ok' : 'bad'; }

function showStatus(s) {
  const l = s.line || {};
  const up = l.state === 'up';
  $('line').innerHTML = '<span class="badge ' + (up ? 'up' : 'down') + '">line ' + esc(up ? 'up' : 'DOWN') + '</span> ' +
    esc(s.port) + ' at ' + esc(s.speed) + ' Bd' + (l.since ? ', since ' + esc(l.since) : '') +
    (l.reason ? ' &mdash; <b>' + esc(l.reason) + '</b>' : '') + ' <span class="mute">(' + esc(l.failedOpens) +
    ' failed opens' + (s.running ? '' : ', server stopped') + ')</span>';
  $('linebox').className = up ? '' : 'down';
  $('clients').textContent = s.clients + ' connected, ' + s.heldSets + ' sets held; TCP port ' + s.tcpPort;
  const now = Date.now();
  $('ecrs').innerHTML = (s.ecrs || []).map(e => {
    const c = e.counters || {};
    const silent = !up || !c.lastGoodMs || now - c.lastGoodMs > 10000;
    const held = (e.heldSets || []).map(h => h.set + ':' + h.client).join(' ');
    return '<tr class="' + (silent ? 'silent' : '') + '"><td>' + esc(e.logNo) + '</td><td>' + esc(e.serial) +
      '</td><td>' + esc(e.mode) + '</td><td>' + esc(c.polls) + '</td><td>' + esc(c.good) + '</td><td>' +
      esc(c.noAnswer) + '</td><td class="wide">' + esc(c.naksReceived) + '</td><td class="wide">' + esc(c.badCrcs) +
      '</td><td class="wide">' + esc(c.resends) + '</td><td>' + (silent ? '<b>silent</b> ' : '') +
      esc(c.lastGood || 'never') + '</td><td>' + esc(held) + '</td></tr>';
  }).join('');
}

async function pollStatus() {
  try {
    const r = await fetch('api/status', {cache: 'no-store'});
    if (!r.ok) throw new Error('status ' + r.status);
    showStatus(await r.json());
  } catch (e) {
    $('linebox').className = 'down';
    $('line').textContent = 'the server does not answer';
  }
}

function showEvents() {
  $('events').innerHTML = events.map(r => '<tr><td class="wide">' + esc(r.seq) + '</td><td>' +
    esc((r.time || '').replace('T', ' ').replace('Z', '')) + '</td><td>' + esc(r.ecr) + '</td><td>' + esc(r.type) +
    '</td><td>' + esc(r.doc) + '</td><td class="wide">' + esc(r.line) + '</td><td class="text">' +
    esc(r.text || r.reason || '') + '</td></tr>').join('');
}

function addEvent(r) {
  if (r.seq <= lastId) return;
  lastId = r.seq;
  events.unshift(r);
  if (events.length > MostEvents) events.length = MostEvents;
  showEvents();
  if (r.type === 'line') pollStatus();
}

function open(since) {
  if (source) source.close();
  source = new EventSource(since >= 0 ? 'api/events?since=' + since : 'api/events');
  source.onopen = () => connState(true, 'live');
  source.onerror = () => {
    connState(false, 'not connected, reconnecting');
    if (source.readyState === EventSource.CLOSED) {
      clearTimeout(retry);
      retry = setTimeout(() => open(lastId), 3000);
    }
  };
  for (const t of ['relay', 'answer', 'reply', 'line'])
    source.addEventListener(t, e => addEvent(JSON.parse(e.data)));
  source.addEventListener('gap', e => {
    const g = JSON.parse(e.data);
    events.unshift({type: 'gap', text: 'records up to ' + g.goneThrough + ' are no longer in the journal'});
    showEvents();
  });
}

async function start() {
  let since = -1; // -1: live only
  try {
    const r = await fetch('metrics', {cache: 'no-store'});
    const m = /^pellix_journal_last_seq (\d+)$/m.exec(await r.text());
    if (m) since = Math.max(0, Number(m[1]) - MostEvents);
  } catch (e) { /* the stream starts live */ }
  lastId = since;
  open(since);
  pollStatus();
  setInterval(pollStatus, 2000);
}
start();
)JS";

const char* const Body = R"HTML(
<header><h1>Pellix</h1><span id="conn" class="bad">connecting</span></header>
<main>
<section id="linebox"><h2>Line</h2><div id="line">&hellip;</div></section>
<section><h2>ECRs</h2><table><thead><tr><th>No</th><th>Serial</th><th>Mode</th><th>Polls</th><th>Good</th>
<th>No answer</th><th class="wide">NAKs</th><th class="wide">Bad CRC</th><th class="wide">Resent</th>
<th>Last answer</th><th>Sets held</th></tr></thead><tbody id="ecrs"></tbody></table></section>
<section><h2>Clients</h2><div id="clients">&hellip;</div></section>
<section><h2>Events (newest 200)</h2><table><thead><tr><th class="wide">Seq</th><th>Time (UTC)</th><th>ECR</th>
<th>Type</th><th>Document</th><th class="wide">Line</th><th>Text</th></tr></thead><tbody id="events"></tbody></table>
</section>
</main>
)HTML";

std::string HashSource(const char* text) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

} // namespace

const std::string& PageHtml() {
    static const std::string page = std::string(
                                        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                                        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                                        "<title>Pellix</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>") +
                                    Style + "</style></head><body>" + Body + "<script>" + Script +
                                    "</script></body></html>\n";
    return page;
}

const std::string& PageSecurityPolicy() {
    static const std::string policy = "default-src 'self'; script-src " + HashSource(Script) + "; style-src " +
                                      HashSource(Style) + "; img-src 'self' data:";
    return policy;
}

} // namespace pellix
