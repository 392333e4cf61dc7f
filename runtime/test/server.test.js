'use strict';
// Tests of the demo library server (runtime/dist/server.js): node --test runtime/test
// Each test starts its own server on a free port and ends it.

const assert = require('assert');
const {spawn} = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const {test} = require('node:test');

const SERVER = path.join(__dirname, '..', 'dist', 'server.js');
const LIBRARY = path.join(__dirname, '..', 'library');
const TOKEN = 'test-token-0123456789';
const TOKEN_HEADER = 'x-kestrelbay-desktop-token';
const READINESS = '/api/internal/update-readiness';
const BACKGROUND_WORK = '{"error":"Background work must finish before installing"}';
const NOT_READY = '{"error":"Update is not ready"}';
// What the page sends with every POST.
const PAGE_HEADERS = {'X-Kestrelbay-Request': '1'};

// Waits until cond() gives a truthy value and gives it; fails with `what` after timeoutMs.
async function waitFor(cond, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = cond();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The fields of /proc/PID/stat after the command name (state, parent, group, session, ...) and
// the command line, or null once the process has ended (a zombie has).
function processInfo(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
    if (fields[0] === 'Z') return null;
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    return {state: fields[0], parent: Number(fields[1]), group: Number(fields[2]),
      session: Number(fields[3]), args};
  } catch (error) {
    return null;
  }
}

// The server's conversion, while it runs: its process id is not taken by another process.
function conversionRunning(pid) {
  const info = processInfo(pid);
  return info !== null && info.args[1] === SERVER && info.args[2] === '--conversion' ? info : null;
}

// Starts the server and resolves once it has written its readiness line. Its detached
// conversion works for 120 seconds at most, and stop() ends it.
function startServer(env = {}) {
  const child = spawn(process.execPath, [SERVER], {
    env: Object.assign({}, process.env, {KESTRELBAY_PORT: '0', KESTRELBAY_DESKTOP_TOKEN: TOKEN,
      KESTRELBAY_DESKTOP_CONTROL_URL: '', KESTRELBAY_DEMO_CONVERSION_SECONDS: '120'}, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /Server listening on port (\d+)\n/.exec(output);
      if (match) resolve(Number(match[1]));
    });
    exited.then(({code}) => reject(new Error(`server exited with ${code}: ${errors}`)));
  });
  return ready.then((port) => {
    const started = /^Conversion started \(pid (\d+), /m.exec(output);
    return {child, port, exited, output: () => output, conversion: started && Number(started[1])};
  });
}

// Ends the server and its conversion.
async function stop(server) {
  if (server.child.exitCode === null && server.child.signalCode === null) server.child.kill('SIGKILL');
  const exit = await server.exited;
  if (server.conversion && conversionRunning(server.conversion)) {
    process.kill(server.conversion, 'SIGKILL');
    await waitFor(() => !conversionRunning(server.conversion), 'the conversion to end');
  }
  return exit;
}

// One request; the path is sent exactly as given. No reply within 15 seconds is an error.
function request(port, method, route, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, method, path: route, headers,
      timeout: 15000}, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks)}));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${route}: no reply within 15 s`)));
    req.on('error', reject);
    req.end();
  });
}

// A stand-in for the desktop program's control endpoint. It records every request as
// "METHOD PATH TOKEN", answers 404 without the token, GET /status with `control.status`, POST
// /check with 202 and the state "checking", and any route named in `routes` ("POST /install")
// with that handler, given (response, control).
function startControlEndpoint(routes = {}) {
  const control = {
    seen: [],
    status: {state: 'ready', currentVersion: '1.0.2', availableVersion: '1.0.3', message: null},
    libraryPort: 0,  // the demo server's port, once it runs
  };
  const server = http.createServer((req, res) => {
    control.seen.push(`${req.method} ${req.url} ${req.headers[TOKEN_HEADER]}`);
    if (req.headers[TOKEN_HEADER] !== TOKEN) return plainText(res, 404, '404 page not found');
    const handler = routes[`${req.method} ${req.url}`];
    if (handler) return handler(res, control);
    if (req.method === 'GET' && req.url === '/status') return statusJson(res, 200, control.status);
    if (req.method === 'POST' && req.url === '/check') {
      return statusJson(res, 202, Object.assign({}, control.status, {state: 'checking'}));
    }
    plainText(res, 404, '404 page not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(Object.assign(control, {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => {
      server.close(done);
      server.closeAllConnections();
    }),
  }))));
}

function statusJson(res, code, status) {
  res.writeHead(code, {'Content-Type': 'application/json'});
  res.end(JSON.stringify(status) + '\n');
}

function plainText(res, code, text) {
  res.writeHead(code,
    {'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff'});
  res.end(text + '\n');
}

// "/install" as the desktop program answers it: it asks the library server's readiness route
// (while the library server's own request waits) and accepts, or refuses with the reasons.
async function installLikeTheDesktop(res, control) {
  const reply = await request(control.libraryPort, 'GET', READINESS, {[TOKEN_HEADER]: TOKEN});
  control.readiness = JSON.parse(reply.body);
  if (control.readiness.ready) return statusJson(res, 202, control.status);
  control.status.message = `Update waits for: ${control.readiness.reasons.join(', ')}`;
  plainText(res, 409, BACKGROUND_WORK);
}

test('serves the library page with every picture, and the pictures with their types', async () => {
  const server = await startServer();
  try {
    const files = fs.readdirSync(LIBRARY).filter((name) => /\.(jpe?g|png)$/i.test(name));
    assert.ok(files.length >= 6, 'the demo library has pictures');
    const page = await request(server.port, 'GET', '/');
    assert.strictEqual(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    const html = page.body.toString();
    assert.strictEqual((html.match(/<li class="card">/g) || []).length, files.length);
    for (const name of files) assert.ok(html.includes(`/pictures/${name}`), name);
    // The elements that the browser test drives.
    for (const id of ['job-text', 'update', 'update-text', 'update-message', 'update-notice',
      'install', 'check']) {
      assert.ok(html.includes(` id="${id}"`), id);
    }

    const picture = await request(server.port, 'GET', `/pictures/${files[0]}`);
    assert.strictEqual(picture.status, 200);
    assert.strictEqual(picture.headers['content-type'], 'image/jpeg');
    assert.ok(picture.body.equals(fs.readFileSync(path.join(LIBRARY, files[0]))));
  } finally {
    await stop(server);
  }
});

test('no path leaves the picture folder', async () => {
  const server = await startServer();
  try {
    for (const route of ['/pictures/../dist/server.js', '/pictures/..%2fdist%2fserver.js',
      '/pictures/%2e%2e%2fdist%2fserver.js', '/pictures/..%5cdist%5cserver.js',
      '/pictures/%2e%2e/%2e%2e/etc/passwd', '/pictures/', '/pictures/%', '/dist/server.js',
      '/../library/alpine-lake.jpg']) {
      const reply = await request(server.port, 'GET', route);
      assert.strictEqual(reply.status, 404, route);
      assert.ok(!reply.body.toString().includes('use strict'), route);
    }
  } finally {
    await stop(server);
  }
});

test('the readiness route answers only with the desktop token', async () => {
  const busy = await startServer({KESTRELBAY_DEMO_JOB_SECONDS: '600'});
  const idle = await startServer({KESTRELBAY_DEMO_JOB_SECONDS: '0'});
  try {
    const route = '/api/internal/update-readiness';
    for (const headers of [{}, {'x-kestrelbay-desktop-token': 'wrong'},
      {'x-kestrelbay-desktop-token': TOKEN + 'x'}]) {
      const reply = await request(busy.port, 'GET', route, headers);
      assert.strictEqual(reply.status, 404);
      assert.strictEqual(reply.body.toString(), '404 page not found\n');
    }
    const notReady = await request(busy.port, 'GET', route, {'X-Kestrelbay-Desktop-Token': TOKEN});
    assert.strictEqual(notReady.status, 200);
    assert.deepStrictEqual(JSON.parse(notReady.body),
      {ready: false, reasons: ['thumbnails are being generated']});
    const ready = await request(idle.port, 'GET', route, {'x-kestrelbay-desktop-token': TOKEN});
    assert.deepStrictEqual(JSON.parse(ready.body), {ready: true, reasons: []});
  } finally {
    await stop(busy);
    await stop(idle);
  }
});

test('update status, checks and installs go through the server; the token never reaches the browser',
  async () => {
    const control = await startControlEndpoint({
      'POST /install': (res, c) => statusJson(res, 202, c.status),
    });
    const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: control.url});
    try {
      const bodies = [];
      const status = await request(server.port, 'GET', '/api/status');
      bodies.push(status.body);
      assert.deepStrictEqual(JSON.parse(status.body).update, {available: true, state: 'ready',
        currentVersion: '1.0.2', availableVersion: '1.0.3', message: null});

      const check = await request(server.port, 'POST', '/api/update/check', PAGE_HEADERS);
      bodies.push(check.body);
      assert.strictEqual(check.status, 202);
      assert.strictEqual(JSON.parse(check.body).state, 'checking');

      const install = await request(server.port, 'POST', '/api/update/install', PAGE_HEADERS);
      bodies.push(install.body);
      assert.strictEqual(install.status, 202);
      assert.deepStrictEqual(JSON.parse(install.body), {outcome: 'installing', update: {
        available: true, state: 'ready', currentVersion: '1.0.2', availableVersion: '1.0.3',
        message: null}});

      assert.deepStrictEqual(control.seen,
        [`GET /status ${TOKEN}`, `POST /check ${TOKEN}`, `POST /install ${TOKEN}`]);
      for (const route of ['/', '/static/app.js', '/static/style.css']) {
        bodies.push((await request(server.port, 'GET', route)).body);
      }
      for (const body of bodies) assert.ok(!body.toString().includes(TOKEN), body.toString());
    } finally {
      await stop(server);
      await control.close();
    }
  });

test('an install asked for while the thumbnail job runs waits for it; once it ended, it is accepted',
  async () => {
    // The stand-in asks the server's readiness route while the server's own "/install" request
    // waits for its answer, as the desktop program does: a server that stopped answering
    // meanwhile would leave both requests hanging.
    for (const [jobSeconds, expected] of [
      ['600', {status: 409, outcome: 'waiting', readiness: {ready: false,
        reasons: ['thumbnails are being generated']},
      message: 'Update waits for: thumbnails are being generated',
      seen: ['POST /install', 'GET /status']}],
      ['0', {status: 202, outcome: 'installing', readiness: {ready: true, reasons: []},
        message: null, seen: ['POST /install']}],
    ]) {
      const control = await startControlEndpoint({'POST /install': installLikeTheDesktop});
      const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: control.url,
        KESTRELBAY_DEMO_JOB_SECONDS: jobSeconds});
      control.libraryPort = server.port;
      try {
        const reply = await request(server.port, 'POST', '/api/update/install', PAGE_HEADERS);
        const body = JSON.parse(reply.body);
        assert.strictEqual(reply.status, expected.status, jobSeconds);
        assert.strictEqual(body.outcome, expected.outcome, jobSeconds);
        assert.deepStrictEqual(control.readiness, expected.readiness, jobSeconds);
        assert.strictEqual(body.update.state, 'ready', jobSeconds);
        assert.strictEqual(body.update.message, expected.message, jobSeconds);
        assert.deepStrictEqual(control.seen, expected.seen.map((r) => `${r} ${TOKEN}`), jobSeconds);
      } finally {
        await stop(server);
        await control.close();
      }
    }
  });

test('every refusal and failure of an install reaches the page as a clear outcome', async () => {
  const cases = [
    {name: 'update not ready', install: (res) => plainText(res, 409, NOT_READY),
      status: 409, outcome: 'not-ready', seen: ['POST /install', 'GET /status']},
    {name: 'another refusal', install: (res) => plainText(res, 409, '{"error":"Something else"}'),
      status: 502, outcome: 'error',
      error: 'desktop program answered 409: {"error":"Something else"}', seen: ['POST /install']},
    {name: 'server error', install: (res) => plainText(res, 500, 'internal error'),
      status: 502, outcome: 'error', error: 'desktop program answered 500: internal error',
      seen: ['POST /install']},
    {name: '202 without a status', install: (res) => plainText(res, 202, 'accepted'),
      status: 502, outcome: 'error', error: 'desktop program answered 202: accepted',
      seen: ['POST /install']},
    {name: 'connection cut', install: (res) => res.socket.destroy(),
      status: 502, outcome: 'error', error: /^desktop program unreachable: /,
      seen: ['POST /install']},
  ];
  for (const c of cases) {
    const control = await startControlEndpoint({'POST /install': c.install});
    const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: control.url});
    try {
      const reply = await request(server.port, 'POST', '/api/update/install', PAGE_HEADERS);
      const body = JSON.parse(reply.body);
      assert.strictEqual(reply.status, c.status, c.name);
      assert.strictEqual(body.outcome, c.outcome, c.name);
      if (c.error) assert.match(body.error, c.error instanceof RegExp ? c.error : new RegExp(
        '^' + c.error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'), c.name);
      assert.deepStrictEqual(control.seen, c.seen.map((r) => `${r} ${TOKEN}`), c.name);
    } finally {
      await stop(server);
      await control.close();
    }
  }

  // A control endpoint that is not there: a clear error, not a hang.
  const gone = await startControlEndpoint();
  await gone.close();
  const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: gone.url});
  try {
    const reply = await request(server.port, 'POST', '/api/update/install', PAGE_HEADERS);
    assert.strictEqual(reply.status, 502);
    assert.match(JSON.parse(reply.body).error, /^desktop program unreachable: .*ECONNREFUSED/);
  } finally {
    await stop(server);
  }
});

test('POST routes refuse requests that a page of another site could make', async () => {
  const control = await startControlEndpoint({
    'POST /install': (res, c) => statusJson(res, 202, c.status),
  });
  const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: control.url});
  try {
    const own = `127.0.0.1:${server.port}`;
    const refused = [
      [{}, 'missing X-Kestrelbay-Request header'],
      [{'X-Kestrelbay-Request': '0'}, 'missing X-Kestrelbay-Request header'],
      [{...PAGE_HEADERS, Host: `evil.example:${server.port}`},
        'the Host header does not name this server'],
      [{...PAGE_HEADERS, Host: '127.0.0.1:1'}, 'the Host header does not name this server'],
      [{...PAGE_HEADERS, Origin: 'http://evil.example'}, 'the request comes from another origin'],
      [{...PAGE_HEADERS, Origin: 'null'}, 'the request comes from another origin'],
      [{...PAGE_HEADERS, Origin: `https://${own}`}, 'the request comes from another origin'],
    ];
    for (const route of ['/api/update/check', '/api/update/install']) {
      for (const [headers, reason] of refused) {
        const reply = await request(server.port, 'POST', route, headers);
        assert.strictEqual(reply.status, 403, `${route} ${JSON.stringify(headers)}`);
        assert.deepStrictEqual(JSON.parse(reply.body), {error: reason});
      }
    }
    assert.deepStrictEqual(control.seen, [], 'nothing refused reached the desktop program');

    // The page's own requests, under either name of the loopback address, pass.
    for (const host of [own, `localhost:${server.port}`]) {
      const reply = await request(server.port, 'POST', '/api/update/install',
        {...PAGE_HEADERS, Host: host, Origin: `http://${host}`});
      assert.strictEqual(reply.status, 202, host);
    }
  } finally {
    await stop(server);
    await control.close();
  }
});

// One request written as it is given (no Host header unless the text has one); resolves with
// the status and the body.
function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(text));
    const chunks = [];
    socket.setTimeout(15000, () => socket.destroy(new Error('no reply within 15 s')));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('end', () => {
      const reply = Buffer.concat(chunks).toString('latin1');
      const match = /^HTTP\/1\.[01] (\d{3}) /.exec(reply);
      resolve({status: match ? Number(match[1]) : 0, body: reply.split('\r\n\r\n').slice(1).join('\r\n\r\n')});
    });
  });
}

test('every route answers only under its own names: a rebound name gets 403 and nothing else',
  async () => {
    const control = await startControlEndpoint({
      'POST /install': (res, c) => statusJson(res, 202, c.status),
    });
    const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: control.url,
      KESTRELBAY_DEMO_JOB_SECONDS: '0'});
    try {
      const port = server.port;
      const picture = fs.readdirSync(LIBRARY).filter((name) => /\.jpe?g$/i.test(name))[0];
      // Every route the server has, with what the page (or the desktop program) sends.
      const routes = [
        ['GET', '/', {}], ['HEAD', '/', {}], ['GET', '/static/app.js', {}],
        ['GET', '/static/style.css', {}], ['GET', `/pictures/${picture}`, {}],
        ['GET', '/api/status', {}], ['GET', READINESS, {[TOKEN_HEADER]: TOKEN}],
        ['POST', '/api/update/check', PAGE_HEADERS], ['POST', '/api/update/install', PAGE_HEADERS],
        ['GET', '/no-such-page', {}],
      ];
      const badHost = 'the Host header does not name this server';
      const badOrigin = 'the request comes from another origin';
      const refused = [
        [{Host: `evil.example:${port}`}, badHost],
        [{Host: `127.0.0.1.evil.example:${port}`}, badHost],
        [{Host: `localhost.evil.example:${port}`}, badHost],
        [{Host: `localhost.:${port}`}, badHost],
        [{Host: `127.0.0.1:${port + 1}`}, badHost],
        [{Host: `localhost:1${port}`}, badHost],
        [{Host: `127.0.0.1:0${port}`}, badHost],
        [{Host: '127.0.0.1'}, badHost],
        [{Host: 'localhost'}, badHost],
        [{Host: `[::1]:${port}`}, badHost],
        [{Host: `0.0.0.0:${port}`}, badHost],
        [{Host: `127.1:${port}`}, badHost],
        [{Origin: 'null'}, badOrigin],
        [{Origin: ''}, badOrigin],
        [{Origin: 'http://evil.example'}, badOrigin],
        [{Origin: `http://evil.example:${port}`}, badOrigin],
        [{Origin: `http://127.0.0.1:${port + 1}`}, badOrigin],
        [{Origin: `https://127.0.0.1:${port}`}, badOrigin],
        [{Origin: `http://127.0.0.1:${port}/`}, badOrigin],
        [{Origin: `http://localhost.evil.example:${port}`}, badOrigin],
      ];
      for (const [method, route, headers] of routes) {
        for (const [bad, reason] of refused) {
          const what = `${method} ${route} ${JSON.stringify(bad)}`;
          const reply = await request(port, method, route, {...headers, ...bad});
          assert.strictEqual(reply.status, 403, what);
          assert.match(reply.headers['content-type'], /^application\/json/, what);
          if (method !== 'HEAD') assert.deepStrictEqual(JSON.parse(reply.body), {error: reason}, what);
        }
        // No Host header at all, in either protocol version, or an empty one.
        const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
        for (const [version, host] of [['1.0', ''], ['1.1', ''], ['1.1', 'Host: \r\n']]) {
          const what = `${method} ${route} HTTP/${version} ${JSON.stringify(host)}`;
          const reply = await rawRequest(port,
            `${method} ${route} HTTP/${version}\r\n${host}${extra}Connection: close\r\n\r\n`);
          assert.strictEqual(reply.status, 403, what);
          if (method !== 'HEAD') assert.deepStrictEqual(JSON.parse(reply.body), {error: badHost}, what);
        }
      }
      assert.deepStrictEqual(control.seen, [], 'nothing refused reached the desktop program');

      // The page's own requests, under either name of the loopback address and in any letter
      // case, with or without an Origin header.
      const accepted = [
        {Host: `127.0.0.1:${port}`}, {Host: `localhost:${port}`}, {Host: `LocalHost:${port}`},
        {Host: `127.0.0.1:${port}`, Origin: `http://127.0.0.1:${port}`},
        {Host: `localhost:${port}`, Origin: `http://localhost:${port}`},
        {Host: `127.0.0.1:${port}`, Origin: `http://LOCALHOST:${port}`},
      ];
      for (const [method, route, headers] of routes) {
        for (const good of accepted) {
          const reply = await request(port, method, route, {...headers, ...good});
          const expected = route === '/no-such-page' ? 404 : method === 'POST' ? 202 : 200;
          assert.strictEqual(reply.status, expected, `${method} ${route} ${JSON.stringify(good)}`);
        }
      }
    } finally {
      await stop(server);
      await control.close();
    }
  });

test('without a control endpoint the page has no update panel to fill', async () => {
  const server = await startServer();
  try {
    const status = JSON.parse((await request(server.port, 'GET', '/api/status')).body);
    assert.deepStrictEqual(status.update, {available: false});
    for (const route of ['/api/update/check', '/api/update/install']) {
      const reply = await request(server.port, 'POST', route, PAGE_HEADERS);
      assert.strictEqual(reply.status, 409, route);
      assert.strictEqual(JSON.parse(reply.body).error, 'no desktop program to ask', route);
    }
  } finally {
    await stop(server);
  }
});

test('the server starts one detached conversion and reports it; killed outright, it leaves the ' +
  'conversion running', async () => {
  const server = await startServer();
  try {
    const lines = server.output().split('\n').filter((line) => line.startsWith('Conversion'));
    assert.deepStrictEqual(lines, [`Conversion started (pid ${server.conversion}, 120 s)`]);
    const conversion = conversionRunning(server.conversion);
    assert.ok(conversion, 'the conversion runs');
    assert.deepStrictEqual(conversion.args.slice(1), [SERVER, '--conversion', '120']);
    assert.strictEqual(conversion.parent, server.child.pid);
    // Detached: it leads a session and a process group of its own, apart from the server's.
    const own = processInfo(server.child.pid);
    assert.strictEqual(conversion.session, server.conversion);
    assert.strictEqual(conversion.group, server.conversion);
    assert.notStrictEqual(own.session, server.conversion);
    assert.notStrictEqual(own.group, server.conversion);

    server.child.kill('SIGKILL');
    await server.exited;
    assert.ok(conversionRunning(server.conversion), 'the conversion ended with its server');
  } finally {
    await stop(server);
  }
});

test('the conversion ends after its time, on its own signals, and with a server that is stopped',
  async () => {
    const cases = [
      {name: 'its time is over', env: {KESTRELBAY_DEMO_CONVERSION_SECONDS: '1'}, end: () => {}},
      {name: 'SIGTERM to it', end: (server) => process.kill(server.conversion, 'SIGTERM')},
      {name: 'SIGINT to it', end: (server) => process.kill(server.conversion, 'SIGINT')},
      {name: 'SIGTERM to the server', end: (server) => server.child.kill('SIGTERM')},
      {name: 'SIGINT to the server', end: (server) => server.child.kill('SIGINT')},
    ];
    for (const c of cases) {
      const server = await startServer(c.env);
      try {
        assert.ok(conversionRunning(server.conversion), `${c.name}: the conversion runs`);
        c.end(server);
        await waitFor(() => !conversionRunning(server.conversion), `${c.name}: its end`);
      } finally {
        await stop(server);
      }
    }
  });

test('SIGTERM ends the server with status 0', async () => {
  const server = await startServer();
  try {
    server.child.kill('SIGTERM');
    const {code} = await server.exited;
    assert.strictEqual(code, 0);
  } finally {
    await stop(server);
  }
});

test('a bad port is refused with a clear message', async () => {
  const child = spawn(process.execPath, [SERVER], {
    env: Object.assign({}, process.env, {KESTRELBAY_PORT: 'http'}),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.strictEqual(code, 1);
  assert.match(errors, /KESTRELBAY_PORT must be a whole number from 0 to 65535, got 'http'/);
});

test('a bad conversion time is refused with a clear message', async () => {
  for (const value of ['0', '86401', '1.5', 'soon']) {
    const child = spawn(process.execPath, [SERVER], {
      env: Object.assign({}, process.env,
        {KESTRELBAY_PORT: '0', KESTRELBAY_DEMO_CONVERSION_SECONDS: value}),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.strictEqual(code, 1, value);
    assert.strictEqual(output, 'kestrelbay demo server: KESTRELBAY_DEMO_CONVERSION_SECONDS must ' +
      `be a whole number from 1 to 86400, got '${value}'\n`, value);
  }
});
