'use strict';
// A stand-in for the desktop program, for running the browser test without it: it serves a
// control endpoint (GET /status, POST /check, POST /install, each with the token), starts the
// demo library server with the token and the control URL in its environment, and holds a ready
// update. "/install" asks the library server's readiness route first, as the desktop program
// does: busy -> 409 and the message "Update waits for: ..."; ready -> 202, then "installed" on
// standard output and the library server is ended, and so is this program (status 0).
//
//   node stub_control.js [--port N] [--job-seconds N] [--runtime DIR] [--max-seconds N]
//
// Standard output: "library http://127.0.0.1:PORT" once the library server listens, then
// "installed" when an installation was accepted. Exit status 0 after an accepted installation;
// 1 when the library server ended by itself, on SIGINT/SIGTERM, or after --max-seconds (default
// 600) without an installation; 2 for bad arguments. The library server never outlives it, nor
// does the conversion that the library server starts detached ("Conversion started (pid N").

const crypto = require('crypto');
const {spawn} = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

const TOKEN_HEADER = 'x-kestrelbay-desktop-token';
const READINESS_LIMIT_MS = 3000;
const STOP_LIMIT_MS = 5000;
const USAGE =
  'usage: node stub_control.js [--port N] [--job-seconds N] [--runtime DIR] [--max-seconds N]';

function fail(message, code = 2) {
  process.stderr.write(`stub control: ${message}\n`);
  process.exit(code);
}

function parseArguments(argv) {
  const options = {port: '0', jobSeconds: '20', maxSeconds: '600',
    runtime: path.join(__dirname, '..', '..', 'runtime')};
  const names = {'--port': 'port', '--job-seconds': 'jobSeconds', '--runtime': 'runtime',
    '--max-seconds': 'maxSeconds'};
  for (let i = 0; i < argv.length; i += 2) {
    const name = names[argv[i]];
    if (!name || i + 1 >= argv.length) fail(`bad argument '${argv[i]}'\n${USAGE}`);
    options[name] = argv[i + 1];
  }
  for (const [name, max] of [['port', 65535], ['jobSeconds', 86400], ['maxSeconds', 86400]]) {
    if (!/^[0-9]+$/.test(options[name]) || Number(options[name]) > max) {
      fail(`${name} must be a whole number from 0 to ${max}, got '${options[name]}'`);
    }
  }
  options.script = path.join(path.resolve(options.runtime), 'dist', 'server.js');
  if (!fs.existsSync(options.script)) fail(`no library server at ${options.script}`);
  return options;
}

const options = parseArguments(process.argv.slice(2));
const token = crypto.randomBytes(32).toString('base64url');
const status = {state: 'ready', currentVersion: '1.0.2', availableVersion: '1.0.3', message: null};
let library = null;     // the library server's child process
let libraryPort = 0;
let conversionPid = 0;  // the library server's detached conversion, once it has said so
let finishing = false;

function statusJson(response, code) {
  const body = JSON.stringify(status) + '\n';
  response.writeHead(code,
    {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  response.end(body);
}

function plainText(response, code, text) {
  const body = text + '\n';
  response.writeHead(code, {'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff', 'Content-Length': Buffer.byteLength(body)});
  response.end(body);
}

// The library server's readiness: {ready, reasons}; any failure is not ready.
function askReadiness() {
  return new Promise((resolve) => {
    const unusable = {ready: false, reasons: ['could not verify background work']};
    const request = http.get({host: '127.0.0.1', port: libraryPort,
      path: '/api/internal/update-readiness', headers: {[TOKEN_HEADER]: token},
      timeout: READINESS_LIMIT_MS}, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        try {
          const reply = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          if (response.statusCode !== 200 || typeof reply.ready !== 'boolean') return resolve(unusable);
          resolve({ready: reply.ready, reasons: Array.isArray(reply.reasons) ? reply.reasons : []});
        } catch (error) {
          resolve(unusable);
        }
      });
      response.on('error', () => resolve(unusable));
    });
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.on('error', () => resolve(unusable));
  });
}

async function install(response) {
  if (status.state !== 'ready') return plainText(response, 409, '{"error":"Update is not ready"}');
  const readiness = await askReadiness();
  if (!readiness.ready) {
    status.message = `Update waits for: ${readiness.reasons.join(', ')}`;
    return plainText(response, 409, '{"error":"Background work must finish before installing"}');
  }
  statusJson(response, 202);
  // As the desktop program does after accepting: ask the readiness once more, end the library
  // server at once (its whole process, no time to tidy up), start the installer (here: say so)
  // and end itself.
  response.on('finish', () => askReadiness().then(() => finish(0, 'installed', 'SIGKILL')));
}

const control = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  const route = url.pathname;
  if (!['/status', '/check', '/install'].includes(route)) {
    return plainText(response, 404, '404 page not found');
  }
  const sent = request.headers[TOKEN_HEADER];
  const a = Buffer.from(typeof sent === 'string' ? sent : '');
  const b = Buffer.from(token);
  if (a.length !== b.length || !crypto.timingSafeEqual(a, b)) {
    return plainText(response, 404, '404 page not found');
  }
  const wanted = {'/status': 'GET', '/check': 'POST', '/install': 'POST'}[route];
  if (request.method !== wanted) {
    response.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': 0});
    return response.end();
  }
  if (route === '/status') return statusJson(response, 200);
  if (route === '/check') return statusJson(response, 202);  // the update stays ready
  install(response).catch((error) => {
    process.stderr.write(`stub control: /install failed: ${error.stack}\n`);
    if (!response.headersSent) plainText(response, 500, 'internal error');
  });
});

// Ends the conversion: it left the library server's process group, so no signal to the server
// reaches it.
function endConversion() {
  if (!conversionPid) return;
  try {
    process.kill(conversionPid, 'SIGKILL');
  } catch (error) {
    // It has ended already.
  }
}

// Ends the library server (with `signal`, then SIGKILL after STOP_LIMIT_MS) and its conversion,
// then this program.
function finish(code, line, signal = 'SIGTERM') {
  if (finishing) return;
  finishing = true;
  if (line) console.log(line);
  control.close();
  control.closeAllConnections();
  if (!library || library.exitCode !== null || library.signalCode !== null) {
    endConversion();
    process.exit(code);
  }
  const kill = setTimeout(() => library.kill('SIGKILL'), STOP_LIMIT_MS);
  library.on('exit', () => {
    clearTimeout(kill);
    endConversion();
    process.exit(code);
  });
  library.kill(signal);
}

control.on('error', (error) => fail(`control endpoint: ${error.message}`, 1));
control.listen(0, '127.0.0.1', () => {
  const controlUrl = `http://127.0.0.1:${control.address().port}`;
  library = spawn(process.execPath, [options.script], {
    cwd: path.dirname(path.dirname(options.script)),
    env: Object.assign({}, process.env, {KESTRELBAY_PORT: options.port,
      KESTRELBAY_DESKTOP_TOKEN: token, KESTRELBAY_DESKTOP_CONTROL_URL: controlUrl,
      KESTRELBAY_DEMO_JOB_SECONDS: options.jobSeconds, KESTRELBAY_NO_OPEN: '1'}),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  library.stdout.on('data', (chunk) => {
    output += chunk;
    const started = conversionPid === 0 && /^Conversion started \(pid (\d+)/m.exec(output);
    if (started) conversionPid = Number(started[1]);
    const match = libraryPort === 0 && /Server listening on port (\d+)\n/.exec(output);
    if (match) {
      libraryPort = Number(match[1]);
      console.log(`library http://127.0.0.1:${libraryPort}`);
    }
  });
  library.on('exit', (code, signal) => {
    if (finishing) return;
    process.stderr.write(`stub control: the library server ended by itself (${signal || code})\n`);
    finish(1);
  });
  setTimeout(() => {
    process.stderr.write(`stub control: no installation within ${options.maxSeconds} s\n`);
    finish(1);
  }, Number(options.maxSeconds) * 1000).unref();
});

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => finish(1));
