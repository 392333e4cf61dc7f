'use strict';
// The demo library server that `tools/run` starts through the desktop program: a small photo
// library over the pictures in ../library, with the routes the desktop program talks to.
// Plain Node.js (18 or later), no packages.
//
// Routes:
//   GET  /                                 the library page: picture grid, job and update panels
//   GET  /api/status                       {job, update}: the thumbnail job and the update status
//   POST /api/update/check                 asks the desktop program for an update check
//   POST /api/update/install               asks the desktop program to install the ready update
//   GET  /api/internal/update-readiness    for the desktop program only (its token)
// The POST routes take part in updating through the desktop program's control endpoint, from
// this server: the page never sees the token. They require the X-Kestrelbay-Request header.
// Every route answers only under the server's own names: a Host header other than
// 127.0.0.1:PORT or localhost:PORT, or an Origin header other than http:// and one of those, gets
// 403 with the reason and nothing else, so a page that rebinds a name of its own to 127.0.0.1
// reads nothing.
//
// Environment:
//   KESTRELBAY_PORT                  port on 127.0.0.1 (default 4280; 0: any free port)
//   KESTRELBAY_DESKTOP_TOKEN         token the desktop program sends and expects
//   KESTRELBAY_DESKTOP_CONTROL_URL   the desktop program's control endpoint; empty: none
//   KESTRELBAY_DEMO_JOB_SECONDS      length of the simulated thumbnail job (default 20)
//   KESTRELBAY_LIBRARY_DIR           picture folder (default ../library beside dist/)
//   KESTRELBAY_DEMO_CONVERSION_SECONDS  how long the detached conversion works (default 3600)
//
// Like a real library server, this one hands long work to a child of its own: at start it runs
// a stand-in conversion (this file again, with --conversion SECONDS) detached, in a session of
// its own, and writes "Conversion started (pid N, S s)". The conversion ends on its own after its
// time, on SIGTERM or SIGINT, or when this server ends through SIGTERM or SIGINT; a server that
// is killed outright leaves it running, so whoever ends the server's tree must end it too.

const {spawn} = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const TOKEN_HEADER = 'x-kestrelbay-desktop-token';
const CONTENT_TYPES = {
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
};

function fatal(message) {
  process.stderr.write(`kestrelbay demo server: ${message}\n`);
  process.exit(1);
}

function wholeNumber(name, fallback, min, max) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  if (!/^[0-9]+$/.test(text) || Number(text) < min || Number(text) > max) {
    fatal(`${name} must be a whole number from ${min} to ${max}, got '${text}'`);
  }
  return Number(text);
}

// ---- The stand-in conversion (the detached child): works for its time, then ends ----

if (process.argv[2] === '--conversion') {
  const seconds = Number(process.argv[3]);
  if (!/^[0-9]+$/.test(process.argv[3] || '') || seconds < 1 || seconds > 86400) {
    fatal(`--conversion needs a whole number of seconds from 1 to 86400, got '${process.argv[3]}'`);
  }
  setTimeout(() => process.exit(0), seconds * 1000);
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
  return;
}

let port = wholeNumber('KESTRELBAY_PORT', 4280, 0, 65535);
const conversionSeconds = wholeNumber('KESTRELBAY_DEMO_CONVERSION_SECONDS', 3600, 1, 86400);
const jobSeconds = wholeNumber('KESTRELBAY_DEMO_JOB_SECONDS', 20, 0, 86400);
const token = process.env.KESTRELBAY_DESKTOP_TOKEN || '';
const controlUrl = (process.env.KESTRELBAY_DESKTOP_CONTROL_URL || '').replace(/\/+$/, '');
const libraryDir = path.resolve(
  process.env.KESTRELBAY_LIBRARY_DIR || path.join(__dirname, '..', 'library'));

if (controlUrl && !/^http:\/\/(127\.0\.0\.1|localhost):[0-9]+$/.test(controlUrl)) {
  fatal(`KESTRELBAY_DESKTOP_CONTROL_URL must look like http://127.0.0.1:PORT, got '${controlUrl}'`);
}

// ---- The library: the picture files, read once at start ----

function loadLibrary() {
  let names;
  try {
    names = fs.readdirSync(libraryDir);
  } catch (error) {
    fatal(`cannot read the picture folder ${libraryDir}: ${error.message}`);
  }
  return names
    .filter((name) => CONTENT_TYPES[path.extname(name).toLowerCase()] && !name.startsWith('.'))
    .sort()
    .map((name) => {
      const stat = fs.statSync(path.join(libraryDir, name));
      return {name, title: titleOf(name), bytes: stat.size, taken: stat.mtime};
    })
    .filter((picture) => picture.bytes > 0);
}

function titleOf(name) {
  const words = path.basename(name, path.extname(name)).replace(/[-_]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// A reader that went away (the desktop program ended) must not end the server.
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

const pictures = loadLibrary();
const byName = new Map(pictures.map((picture) => [picture.name, picture]));

// ---- The simulated background job: thumbnails for the first jobSeconds after start ----

const startedAt = Date.now();

function thumbnailJob() {
  const elapsed = (Date.now() - startedAt) / 1000;
  const running = elapsed < jobSeconds;
  const done = running ? Math.floor((pictures.length * elapsed) / jobSeconds) : pictures.length;
  return {running, done, total: pictures.length};
}

function readiness() {
  const job = thumbnailJob();
  return job.running
    ? {ready: false, reasons: ['thumbnails are being generated']}
    : {ready: true, reasons: []};
}

// ---- The desktop program's control endpoint (server side only: the token stays here) ----

// One request to the control endpoint with the token. Resolves (never rejects) with
// {available: false} when there is no control endpoint, {available: true, error} when no reply
// came within timeoutMs, or {available: true, status, body (parsed JSON or null), text}.
function callControl(method, route, timeoutMs = 5000) {
  return new Promise((resolve) => {
    if (!controlUrl) return resolve({available: false});
    const request = http.request(
      `${controlUrl}${route}`,
      {method, headers: {[TOKEN_HEADER]: token}, timeout: timeoutMs},
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let body = null;
          try {
            body = JSON.parse(text);
          } catch (error) {
            body = null;
          }
          resolve({available: true, status: response.statusCode, body, text: text.trim()});
        });
      });
    request.on('timeout', () => {
      request.destroy(new Error(`no reply within ${timeoutMs / 1000} seconds`));
    });
    request.on('error', (error) => resolve({available: true, error: error.message}));
    request.end();
  });
}

// The update part of /api/status: what the page needs, nothing more.
async function updateStatus(route = '/status', method = 'GET') {
  const reply = await callControl(method, route);
  if (!reply.available) return {available: false};
  if (reply.error) return {available: true, error: `desktop program unreachable: ${reply.error}`};
  if (reply.status >= 400 || !reply.body || typeof reply.body.state !== 'string') {
    return {available: true, error: `desktop program answered ${reply.status}: ${reply.text}`};
  }
  return publicStatus(reply.body);
}

function publicStatus({state, currentVersion, availableVersion, message}) {
  return {available: true, state, currentVersion, availableVersion, message};
}

// The control endpoint's refusals of "/install" (JSON texts sent as plain text).
const NOT_READY = 'Update is not ready';
const BACKGROUND_WORK = 'Background work must finish before installing';
// The desktop program asks this server's readiness route before it answers, so the reply can
// take about 3 seconds; meanwhile this server goes on answering every route.
const INSTALL_TIMEOUT_MS = 10000;

// Asks the desktop program to install the ready update. Gives the HTTP status for the page and
// {outcome, update?, error?}: "installing" (accepted: the desktop program now stops this server
// and starts the installer), "waiting" (background work first; the update status that follows
// carries the message), "not-ready", "unavailable" (no desktop program) or "error".
async function installUpdate() {
  const reply = await callControl('POST', '/install', INSTALL_TIMEOUT_MS);
  if (!reply.available) {
    return {status: 409, body: {outcome: 'unavailable', error: 'no desktop program to ask'}};
  }
  if (reply.error) {
    const error = `desktop program unreachable: ${reply.error}`;
    return {status: 502, body: {outcome: 'error', error}};
  }
  if (reply.status === 202 && reply.body && typeof reply.body.state === 'string') {
    return {status: 202, body: {outcome: 'installing', update: publicStatus(reply.body)}};
  }
  const refusal = reply.status === 409 && reply.body ? reply.body.error : undefined;
  if (refusal === BACKGROUND_WORK || refusal === NOT_READY) {
    return {status: 409, body: {
      outcome: refusal === BACKGROUND_WORK ? 'waiting' : 'not-ready',
      update: await updateStatus(),
    }};
  }
  return {status: 502, body: {outcome: 'error',
    error: `desktop program answered ${reply.status}: ${reply.text}`}};
}

// ---- HTTP ----

function securityHeaders(extra) {
  return Object.assign(
    {
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
      'X-Frame-Options': 'DENY',
      'Content-Security-Policy':
        "default-src 'none'; img-src 'self'; style-src 'self'; script-src 'self'; " +
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    },
    extra);
}

function send(response, status, type, body, extra = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  response.writeHead(status, securityHeaders(Object.assign(
    {'Content-Type': type, 'Content-Length': data.length, 'Cache-Control': 'no-store'}, extra)));
  response.end(response.req.method === 'HEAD' ? undefined : data);
}

function sendJson(response, status, value) {
  send(response, status, 'application/json; charset=utf-8', JSON.stringify(value) + '\n');
}

function notFound(response) {
  send(response, 404, 'text/plain; charset=utf-8', '404 page not found\n');
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function sizeText(bytes) {
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(bytes < 10240 ? 1 : 0)} KB`;
}

function tokenMatches(sent) {
  if (!token || typeof sent !== 'string') return false;
  const a = Buffer.from(sent, 'utf8');
  const b = Buffer.from(token, 'utf8');
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// The names this server answers under: 127.0.0.1 and localhost with its port (a browser leaves
// the port out of both headers when it is 80). A page that rebinds a name of its own to
// 127.0.0.1 reaches this port with that name in the Host header, and a page of another origin
// sends its own origin; neither is answered.
function ownNames() {
  const names = [`127.0.0.1:${port}`, `localhost:${port}`];
  return port === 80 ? names.concat(['127.0.0.1', 'localhost']) : names;
}

// The rule for every route, checked before anything else: the Host header names this server
// and an Origin header, where the browser sends one, is this server's own. Gives the reason for
// a refusal, or null.
function foreignRefusal(request) {
  const own = ownNames();
  const host = request.headers.host;
  if (typeof host !== 'string' || !own.includes(host.toLowerCase())) {
    return 'the Host header does not name this server';
  }
  const origin = request.headers.origin;
  if (origin !== undefined && !own.some((name) => origin.toLowerCase() === `http://${name}`)) {
    return 'the request comes from another origin';
  }
  return null;
}

// The further rule for every POST route (each of them changes something): a page of another
// origin cannot send the X-Kestrelbay-Request header without a preflight, which this server
// never approves. Gives the reason for a refusal, or null.
function crossSiteRefusal(request) {
  if (request.headers['x-kestrelbay-request'] !== '1') return 'missing X-Kestrelbay-Request header';
  return null;
}

function page() {
  const cards = pictures.map((picture) => {
    const src = `/pictures/${encodeURIComponent(picture.name)}`;
    return `
      <li class="card">
        <a href="${src}" title="Open ${escapeHtml(picture.title)}">
          <img src="${src}" alt="${escapeHtml(picture.title)}" loading="lazy" width="480" height="320">
        </a>
        <div class="caption">
          <span class="name">${escapeHtml(picture.title)}</span>
          <span class="meta">${escapeHtml(picture.name)} · ${sizeText(picture.bytes)}</span>
        </div>
      </li>`;
  }).join('');
  const empty = pictures.length ? '' :
    '<p class="empty">No pictures yet: put JPEG or PNG files in the library folder.</p>';
  return `<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Kestrelbay</title>
  <link rel="stylesheet" href="/static/style.css">
  <script src="/static/app.js" defer></script>
</head>
<body>
  <header class="top">
    <div class="brand"><span class="logo" aria-hidden="true"></span>Kestrelbay</div>
    <div class="count">${pictures.length} picture${pictures.length === 1 ? '' : 's'}</div>
  </header>
  <main>
    <section class="panels">
      <div class="panel" id="job">
        <div class="panel-title">Library</div>
        <div class="panel-text" id="job-text">Checking background work...</div>
        <div class="bar"><div class="bar-fill" id="job-bar"></div></div>
      </div>
      <div class="panel" id="update" hidden>
        <div class="panel-title">Desktop updates</div>
        <div class="panel-text" id="update-text">Asking the desktop program...</div>
        <div class="versions" id="update-versions"></div>
        <div class="note" id="update-message" hidden></div>
        <div class="notice" id="update-notice" role="status" hidden></div>
        <div class="actions">
          <button type="button" id="install" hidden>Install</button>
          <button type="button" id="check" class="secondary">Check for updates</button>
        </div>
      </div>
    </section>
    <h1>All pictures</h1>
    ${empty}
    <ul class="grid">${cards}
    </ul>
  </main>
  <footer>Kestrelbay demo library · served from 127.0.0.1:${port}</footer>
</body>
</html>
`;
}

const STYLE = `
:root { --bg:#f5f6f8; --fg:#18212b; --muted:#5f6b78; --card:#fff; --line:#e1e5ea;
  --accent:#1f7a8c; --accent-fg:#fff; --warn:#9a5b00;
  --shadow:0 1px 2px rgba(16,24,40,.06),0 4px 12px rgba(16,24,40,.06); }
@media (prefers-color-scheme: dark) {
  :root { --bg:#12161b; --fg:#e8edf2; --muted:#9aa6b2; --card:#1b2128; --line:#2a323c;
    --accent:#4fb3c6; --accent-fg:#0b1216; --warn:#f0b35a; --shadow:0 1px 2px rgba(0,0,0,.4); }
}
* { box-sizing:border-box; }
body { margin:0; background:var(--bg); color:var(--fg);
  font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,Ubuntu,sans-serif; }
.top { position:sticky; top:0; z-index:1; display:flex; align-items:center; justify-content:space-between;
  padding:14px clamp(16px,4vw,40px); background:var(--bg);
  background:color-mix(in srgb,var(--bg) 88%,transparent);
  backdrop-filter:blur(8px); border-bottom:1px solid var(--line); }
.brand { display:flex; align-items:center; gap:10px; font-weight:650; font-size:18px; letter-spacing:.2px; }
.logo { width:26px; height:26px; border-radius:8px;
  background:linear-gradient(135deg,#ffb347,#c2456b 55%,#1f7a8c); box-shadow:var(--shadow); }
.count { color:var(--muted); font-size:14px; }
main { padding:24px clamp(16px,4vw,40px) 40px; max-width:1400px; margin:0 auto; }
h1 { font-size:20px; font-weight:620; margin:28px 0 14px; }
.panels { display:grid; gap:14px; grid-template-columns:repeat(auto-fit,minmax(260px,1fr)); }
.panel { background:var(--card); border:1px solid var(--line); border-radius:12px; padding:14px 16px;
  box-shadow:var(--shadow); display:flex; flex-direction:column; gap:8px; }
[hidden] { display:none !important; }
.panel-title { font-size:12px; text-transform:uppercase; letter-spacing:.08em; color:var(--muted); font-weight:600; }
.panel-text { min-height:1.45em; }
.bar { height:6px; border-radius:3px; background:var(--line); overflow:hidden; }
.bar-fill { height:100%; width:0; background:var(--accent); transition:width .6s ease; }
.versions { color:var(--muted); font-size:13px; }
.note { font-size:14px; color:var(--warn); }
.notice { font-size:14px; border-left:3px solid var(--accent); padding:2px 0 2px 10px; }
.actions { display:flex; flex-wrap:wrap; gap:8px; margin-top:2px; }
button { font:inherit; font-weight:600; color:var(--accent-fg); background:var(--accent);
  border:1px solid var(--accent); border-radius:8px; padding:7px 14px; cursor:pointer; }
button.secondary { color:var(--accent); background:transparent; }
button:disabled { opacity:.55; cursor:default; }
.grid { list-style:none; margin:0; padding:0; display:grid; gap:18px;
  grid-template-columns:repeat(auto-fill,minmax(220px,1fr)); }
.card { background:var(--card); border:1px solid var(--line); border-radius:12px; overflow:hidden;
  box-shadow:var(--shadow); transition:transform .15s ease, box-shadow .15s ease; }
.card:hover { transform:translateY(-2px); box-shadow:0 6px 20px rgba(16,24,40,.14); }
.card a { display:block; }
.card img { display:block; width:100%; height:auto; aspect-ratio:3/2; object-fit:cover; background:var(--line); }
.caption { padding:10px 12px 12px; display:flex; flex-direction:column; gap:2px; }
.name { font-weight:600; }
.meta { color:var(--muted); font-size:13px; }
.empty { color:var(--muted); }
footer { color:var(--muted); font-size:13px; text-align:center; padding:0 16px 28px; }
`;

const APP = `'use strict';
const jobPanel = document.getElementById('job');
const jobText = document.getElementById('job-text');
const jobBar = document.getElementById('job-bar');
const updatePanel = document.getElementById('update');
const updateText = document.getElementById('update-text');
const updateVersions = document.getElementById('update-versions');
const updateMessage = document.getElementById('update-message');
const updateNotice = document.getElementById('update-notice');
const installButton = document.getElementById('install');
const checkButton = document.getElementById('check');

let busy = false;        // a check or install request is on its way
let handedOver = false;  // the desktop program took the installation over: this server ends
let lastUpdate = null;

function describeUpdate(u) {
  if (u.error) return u.error;
  const current = 'Kestrelbay ' + u.currentVersion;
  switch (u.state) {
    case 'idle': return current + ': no check yet.';
    case 'checking': return current + ': checking for updates...';
    case 'current': return current + ' is up to date.';
    case 'downloading': return 'Downloading Kestrelbay ' + (u.availableVersion || '') + '...';
    case 'ready': return 'Kestrelbay ' + u.availableVersion + ' is ready to install.';
    case 'error': return current + ': ' + (u.message || 'the last check failed.');
    default: return current + ': ' + u.state;
  }
}

function showUpdate(u) {
  lastUpdate = u;
  updatePanel.hidden = false;
  updatePanel.dataset.state = u.error ? 'unreachable' : u.state;
  updateText.textContent = describeUpdate(u);
  updateVersions.textContent = u.error ? '' : 'Installed ' + u.currentVersion +
      (u.availableVersion ? ' \u00b7 available ' + u.availableVersion : '');
  // The error state already says its message; once the installation was handed over, what
  // it waited for is over.
  const message = !handedOver && !u.error && u.state !== 'error' && u.message ? u.message : '';
  updateMessage.textContent = message;
  updateMessage.hidden = !message;
  installButton.hidden = u.state !== 'ready';
  installButton.disabled = busy || handedOver;
  checkButton.disabled = busy || handedOver || u.state === 'checking' || u.state === 'downloading';
}

function notice(text, outcome) {
  updateNotice.textContent = text;
  updateNotice.dataset.outcome = outcome || '';
  updateNotice.hidden = !text;
}

function showJob(job) {
  jobPanel.dataset.state = job.running ? 'running' : 'done';
  jobText.textContent = job.running
    ? 'Generating thumbnails: ' + job.done + ' of ' + job.total + '...'
    : 'All ' + job.total + ' thumbnails are ready.';
  jobBar.style.width = (job.total ? Math.round((100 * job.done) / job.total) : 100) + '%';
}

async function refresh() {
  try {
    const reply = await fetch('/api/status', {cache: 'no-store'});
    if (!reply.ok) return;
    const status = await reply.json();
    showJob(status.job);
    if (status.update.available) showUpdate(status.update);
  } catch (error) {
    jobPanel.dataset.state = 'gone';
    jobText.textContent = handedOver
      ? 'The library server has stopped for the update.'
      : 'The library server is not answering.';
  }
}

async function post(route) {
  const reply = await fetch(route, {method: 'POST', headers: {'X-Kestrelbay-Request': '1'}});
  return reply.json();
}

checkButton.addEventListener('click', async () => {
  busy = true;
  if (lastUpdate) showUpdate(lastUpdate);
  notice('Asking the desktop program to check...', 'checking');
  try {
    const update = await post('/api/update/check');
    if (update.error) {
      notice(update.error, 'error');
    } else {
      notice('', '');
      showUpdate(update);
    }
  } catch (error) {
    notice('The check could not be started.', 'error');
  }
  busy = false;
  setTimeout(refresh, 1500);
});

installButton.addEventListener('click', async () => {
  busy = true;
  if (lastUpdate) showUpdate(lastUpdate);
  notice('Asking the desktop program to install the update...', 'asking');
  try {
    const reply = await post('/api/update/install');
    if (reply.outcome === 'installing') {
      handedOver = true;
      notice('The desktop program is installing Kestrelbay ' + reply.update.availableVersion +
          ': it closes the library now and installs the update.', 'installing');
    } else if (reply.outcome === 'waiting') {
      notice('Not installed yet: the library has background work to finish first.', 'waiting');
    } else if (reply.outcome === 'not-ready') {
      notice('The update is not ready to install yet.', 'not-ready');
    } else {
      notice(reply.error || 'The installation could not be started.', 'error');
    }
    if (reply.update && reply.update.available) showUpdate(reply.update);
  } catch (error) {
    // The desktop program ends this server once it has accepted; the answer may be lost.
    handedOver = true;
    notice('The library server stopped before it answered: the desktop program is probably ' +
        'installing the update.', 'connection-lost');
  }
  busy = false;
  if (lastUpdate) showUpdate(lastUpdate);
});

refresh();
setInterval(refresh, 2000);
`;

function servePicture(request, response, encodedName) {
  let name;
  try {
    name = decodeURIComponent(encodedName);
  } catch (error) {
    return notFound(response);
  }
  // Only names from the folder's own listing are served: no path can leave it.
  const picture = byName.get(name);
  if (!picture || name.includes('/') || name.includes('\\')) return notFound(response);
  fs.readFile(path.join(libraryDir, picture.name), (error, data) => {
    if (error) return notFound(response);
    send(response, 200, CONTENT_TYPES[path.extname(name).toLowerCase()], data,
      {'Cache-Control': 'public, max-age=3600'});
  });
}

async function handle(request, response) {
  const url = new URL(request.url, 'http://127.0.0.1');
  const route = url.pathname;
  const method = request.method;
  const get = method === 'GET' || method === 'HEAD';

  const foreign = foreignRefusal(request);
  if (foreign) return sendJson(response, 403, {error: foreign});
  if (route === '/api/internal/update-readiness') {
    // Only for the desktop program: without its token the route does not exist.
    if (!tokenMatches(request.headers[TOKEN_HEADER]) || method !== 'GET') return notFound(response);
    return sendJson(response, 200, readiness());
  }
  if (method === 'POST') {
    const refusal = crossSiteRefusal(request);
    if (refusal) return sendJson(response, 403, {error: refusal});
  }
  if (route === '/' && get) return send(response, 200, 'text/html; charset=utf-8', page());
  if (route === '/static/style.css' && get) return send(response, 200, 'text/css; charset=utf-8', STYLE);
  if (route === '/static/app.js' && get) {
    return send(response, 200, 'text/javascript; charset=utf-8', APP);
  }
  if (route.startsWith('/pictures/') && get) {
    return servePicture(request, response, route.slice('/pictures/'.length));
  }
  if (route === '/api/status' && get) {
    return sendJson(response, 200, {job: thumbnailJob(), update: await updateStatus()});
  }
  if (route === '/api/update/check' && method === 'POST') {
    const update = await updateStatus('/check', 'POST');
    if (!update.available) {
      return sendJson(response, 409, {available: false, error: 'no desktop program to ask'});
    }
    return sendJson(response, update.error ? 502 : 202, update);
  }
  if (route === '/api/update/install' && method === 'POST') {
    const {status, body} = await installUpdate();
    return sendJson(response, status, body);
  }
  return notFound(response);
}

// A request without a Host header reaches the handler, which refuses it like any foreign name.
const server = http.createServer({requireHostHeader: false}, (request, response) => {
  handle(request, response).catch((error) => {
    process.stderr.write(`request ${request.method} ${request.url} failed: ${error.stack}\n`);
    if (!response.headersSent) send(response, 500, 'text/plain; charset=utf-8', 'internal error\n');
    else response.destroy();
  });
});
server.headersTimeout = 10000;
server.requestTimeout = 30000;

server.on('error', (error) => {
  const reason = error.code === 'EADDRINUSE' ? 'the port is in use' : error.message;
  fatal(`cannot listen on 127.0.0.1:${port}: ${reason}`);
});

// Starts the conversion, detached: its own session and process group, no stream of this
// server's, and this server does not wait for it. Gives the child, or null when it could not
// be started (the server works without it).
function startConversion() {
  let child;
  try {
    child = spawn(process.execPath, [__filename, '--conversion', String(conversionSeconds)],
      {detached: true, stdio: 'ignore'});
  } catch (error) {
    console.log(`Conversion could not start: ${error.message}`);
    return null;
  }
  child.on('error', (error) => console.log(`Conversion could not start: ${error.message}`));
  child.unref();
  if (child.pid === undefined) return null;  // the error event says why
  console.log(`Conversion started (pid ${child.pid}, ${conversionSeconds} s)`);
  return child;
}

let conversion = null;

server.listen(port, '127.0.0.1', () => {
  port = server.address().port;
  console.log(`Kestrelbay demo library: ${pictures.length} pictures in ${libraryDir}`);
  console.log(`Thumbnail job started (${jobSeconds} s)`);
  conversion = startConversion();
  console.log(`Server listening on port ${port}`);
  setTimeout(() => console.log('Thumbnail job finished'), jobSeconds * 1000).unref();
});

function shutDown(signal) {
  console.log(`Stopping (${signal})`);
  if (conversion && conversion.exitCode === null && conversion.signalCode === null) {
    try {
      process.kill(conversion.pid, 'SIGTERM');
    } catch (error) {
      // It has ended meanwhile.
    }
  }
  server.close();
  process.exit(0);
}
process.on('SIGTERM', () => shutDown('SIGTERM'));
process.on('SIGINT', () => shutDown('SIGINT'));
