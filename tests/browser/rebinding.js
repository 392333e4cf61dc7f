'use strict';
// A page that rebinds a name of its own to 127.0.0.1, in a real browser: headless Chromium maps
// the name rebound.test to 127.0.0.1 (as a rebinding DNS server would), opens the demo library
// under that name and, from that page, reads the update status and a picture, which count as
// the page's own origin. Every one of them must be refused (403); under 127.0.0.1 the same
// requests are answered.
//
//   node rebinding.js [--chromium PATH]
//
// Starts the demo library server (runtime/dist/server.js) on a free port and ends it, and the
// conversion it starts, before it exits. Exit status 0 when every check held; 1 with one line
// "rebinding failed: ..." otherwise; 77 when puppeteer-core (npm ci --prefix tests/browser) or
// the browser is missing, so that the test is reported as skipped.

const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const SERVER = path.join(__dirname, '..', '..', 'runtime', 'dist', 'server.js');
const PICTURE = fs.readdirSync(path.join(__dirname, '..', '..', 'runtime', 'library'))
  .filter((name) => /\.jpe?g$/i.test(name))[0];
const LIMIT_MS = 30000;

class Failure extends Error {}

function check(cond, message) {
  if (!cond) throw new Failure(message);
}

// Starts the demo server; resolves with {child, port, conversion} once it listens.
function startServer() {
  const child = spawn(process.execPath, [SERVER], {
    env: Object.assign({}, process.env, {KESTRELBAY_PORT: '0', KESTRELBAY_DESKTOP_CONTROL_URL: '',
      KESTRELBAY_DEMO_CONVERSION_SECONDS: '120'}),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const server = {child, port: 0, conversion: 0};
  return new Promise((resolve, reject) => {
    let output = '';
    const timer = setTimeout(() => reject(new Failure('the demo server did not listen')), LIMIT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const started = /^Conversion started \(pid (\d+)/m.exec(output);
      if (started) server.conversion = Number(started[1]);
      const listening = /Server listening on port (\d+)\n/.exec(output);
      if (listening) {
        clearTimeout(timer);
        server.port = Number(listening[1]);
        resolve(server);
      }
    });
    child.on('exit', (code) => reject(new Failure(`the demo server ended with ${code}`)));
  });
}

async function stopServer(server) {
  if (server.child.exitCode === null && server.child.signalCode === null) {
    const exited = new Promise((resolve) => server.child.on('exit', resolve));
    server.child.kill('SIGKILL');
    await exited;
  }
  if (server.conversion) {
    try {
      process.kill(server.conversion, 'SIGKILL');
    } catch (error) {
      // It has ended already.
    }
  }
}

// What the page at its current address gets for each route: [status, first 200 characters].
function readFromPage(page, routes) {
  return page.evaluate(async (list) => Promise.all(list.map(async (route) => {
    try {
      const reply = await fetch(route, {cache: 'no-store'});
      return [reply.status, (await reply.text()).slice(0, 200)];
    } catch (error) {
      return [0, String(error)];
    }
  })), routes);
}

async function walk(page, port) {
  const routes = ['/api/status', `/pictures/${PICTURE}`, '/static/app.js'];
  const refused = JSON.stringify({error: 'the Host header does not name this server'}) + '\n';

  const rebound = await page.goto(`http://rebound.test:${port}/`, {timeout: LIMIT_MS});
  check(rebound.status() === 403, `the page under rebound.test: ${rebound.status()}`);
  check(await rebound.text() === refused, `the page under rebound.test: ${await rebound.text()}`);
  for (const [i, [status, body]] of (await readFromPage(page, routes)).entries()) {
    check(status === 403 && body === refused, `${routes[i]} from rebound.test: ${status} ${body}`);
  }

  const own = await page.goto(`http://127.0.0.1:${port}/`, {timeout: LIMIT_MS});
  check(own.status() === 200, `the page under 127.0.0.1: ${own.status()}`);
  const answers = await readFromPage(page, routes);
  for (const [i, [status]] of answers.entries()) {
    check(status === 200, `${routes[i]} from 127.0.0.1: ${status}`);
  }
  check(JSON.parse(answers[0][1]).job.total > 0, `the status from 127.0.0.1: ${answers[0][1]}`);
}

async function main() {
  const chromiumAt = process.argv.indexOf('--chromium');
  const chromium = chromiumAt > 0 ? process.argv[chromiumAt + 1] : '/usr/bin/chromium';
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    process.stderr.write('rebinding skipped: puppeteer-core is not installed (npm ci --prefix ' +
      `${path.relative(process.cwd(), __dirname) || '.'})\n`);
    return 77;
  }
  if (!chromium || !fs.existsSync(chromium)) {
    process.stderr.write(`rebinding skipped: no browser at ${chromium}\n`);
    return 77;
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-rebinding-'));
  const args = ['--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
    '--host-resolver-rules=MAP rebound.test 127.0.0.1'];
  // Chromium's sandbox refuses to run as root (CI containers).
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  let server;
  let browser;
  try {
    server = await startServer();
    browser = await puppeteer.launch({executablePath: chromium, headless: true, args,
      userDataDir: profile, timeout: LIMIT_MS});
    const page = await browser.newPage();
    page.setDefaultTimeout(LIMIT_MS);
    await walk(page, server.port);
    console.log('rebinding passed: nothing was answered under rebound.test');
    return 0;
  } catch (error) {
    const reason = error instanceof Failure ? error.message : `unexpected error: ${error.stack}`;
    process.stderr.write(`rebinding failed: ${reason.split('\n')[0]}\n`);
    return 1;
  } finally {
    if (browser) {
      const child = browser.process();
      const limit = new Promise((resolve) => setTimeout(resolve, 10000).unref());
      await Promise.race([browser.close().catch(() => {}), limit]);
      if (child && child.exitCode === null) child.kill('SIGKILL');
    }
    if (server) await stopServer(server);
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().then((code) => { process.exitCode = code; });
