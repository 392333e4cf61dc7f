'use strict';
// Tests of the demo library server (runtime/dist/server.js): node --test runtime/test
// Each test starts its own server on a free port and ends it.

const assert = require('assert');
const {spawn} = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const {test} = require('node:test');

const SERVER = path.join(__dirname, '..', 'dist', 'server.js');
const LIBRARY = path.join(__dirname, '..', 'library');
const TOKEN = 'test-token-0123456789';

// Starts the server and resolves once it has written its readiness line.
function startServer(env = {}) {
  const child = spawn(process.execPath, [SERVER], {
    env: Object.assign({}, process.env, {KESTRELBAY_PORT: '0', KESTRELBAY_DESKTOP_TOKEN: TOKEN,
      KESTRELBAY_DESKTOP_CONTROL_URL: ''}, env),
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
  return ready.then((port) => ({child, port, exited, output: () => output}));
}

function stop(server) {
  if (server.child.exitCode === null && server.child.signalCode === null) server.child.kill('SIGKILL');
  return server.exited;
}

// One request; the path is sent exactly as given.
function request(port, method, route, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, method, path: route, headers}, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks)}));
    });
    req.on('error', reject);
    req.end();
  });
}

// A stand-in for the desktop program's control endpoint that records what it was asked.
function startControlEndpoint() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({method: req.method, url: req.url, token: req.headers['x-kestrelbay-desktop-token']});
    if (req.headers['x-kestrelbay-desktop-token'] !== TOKEN) {
      res.writeHead(404);
      return res.end('404 page not found\n');
    }
    const state = req.url === '/check' ? 'checking' : 'current';
    res.writeHead(req.url === '/check' ? 202 : 200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({state, currentVersion: '1.0.2', availableVersion: null, message: null}) + '\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close(),
  })));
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

test('update status and checks go through the server; the token never reaches the browser',
  async () => {
    const control = await startControlEndpoint();
    const server = await startServer({KESTRELBAY_DESKTOP_CONTROL_URL: control.url});
    try {
      const status = JSON.parse((await request(server.port, 'GET', '/api/status')).body);
      assert.strictEqual(status.update.state, 'current');
      assert.strictEqual(status.update.currentVersion, '1.0.2');

      const refused = await request(server.port, 'POST', '/api/update/check');
      assert.strictEqual(refused.status, 403);
      const check = await request(server.port, 'POST', '/api/update/check',
        {'X-Kestrelbay-Request': '1'});
      assert.strictEqual(check.status, 202);
      assert.strictEqual(JSON.parse(check.body).state, 'checking');

      assert.deepStrictEqual(control.seen.map((r) => `${r.method} ${r.url} ${r.token}`),
        [`GET /status ${TOKEN}`, `POST /check ${TOKEN}`]);
      for (const route of ['/', '/static/app.js', '/api/status']) {
        const body = (await request(server.port, 'GET', route)).body.toString();
        assert.ok(!body.includes(TOKEN), route);
      }
    } finally {
      await stop(server);
      control.close();
    }
  });

test('without a control endpoint the page has no update panel to fill', async () => {
  const server = await startServer();
  try {
    const status = JSON.parse((await request(server.port, 'GET', '/api/status')).body);
    assert.deepStrictEqual(status.update, {available: false});
    const check = await request(server.port, 'POST', '/api/update/check',
      {'X-Kestrelbay-Request': '1'});
    assert.strictEqual(check.status, 409);
  } finally {
    await stop(server);
  }
});

test('SIGTERM ends the server with status 0', async () => {
  const server = await startServer();
  server.child.kill('SIGTERM');
  const {code} = await server.exited;
  assert.strictEqual(code, 0);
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
