'use strict';
// Walks the update road (update_road.js) against the demo library server with the stand-in
// desktop program (stub_control.js), and checks both ends: the driver passed, the stand-in
// accepted the installation and ended the library server, and the three screenshots exist.
//
//   node run_with_stub.js --artifacts DIR [--chromium PATH] [--job-seconds N]
//
// Exit status 0 on success; 1 with one line "update road with stub failed: ..." otherwise.
// Everything it starts is ended before it exits; the whole run is bounded (5 minutes).

const {spawn} = require('child_process');
const fs = require('fs');
const path = require('path');

const RUN_LIMIT_MS = 5 * 60 * 1000;
const SCREENSHOTS = ['library-update-ready.png', 'install-waits.png', 'install-handed-over.png'];

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const artifacts = option('--artifacts');
const chromium = option('--chromium', '/usr/bin/chromium');
const jobSeconds = option('--job-seconds', '20');
if (!artifacts) {
  process.stderr.write(
    'usage: node run_with_stub.js --artifacts DIR [--chromium PATH] [--job-seconds N]\n');
  process.exit(2);
}

// Starts a Node script; its standard output is echoed and kept, its end is a promise.
function start(script, args) {
  const child = spawn(process.execPath, [path.join(__dirname, script), ...args],
    {stdio: ['ignore', 'pipe', 'inherit']});
  const run = {child, output: ''};
  child.stdout.on('data', (chunk) => {
    run.output += chunk;
    process.stdout.write(chunk);
  });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal || code)));
  return run;
}

function stopped(run) {
  return run.child.exitCode !== null || run.child.signalCode !== null;
}

async function main() {
  for (const name of SCREENSHOTS) fs.rmSync(path.join(artifacts, name), {force: true});
  const stub = start('stub_control.js', ['--job-seconds', jobSeconds, '--max-seconds', '280']);
  let driver = null;
  const limit = setTimeout(() => {
    process.stderr.write(`update road with stub failed: not done within ${RUN_LIMIT_MS / 1000} s\n`);
    for (const run of [stub, driver]) if (run && !stopped(run)) run.child.kill('SIGTERM');
  }, RUN_LIMIT_MS);
  try {
    const url = await new Promise((resolve, reject) => {
      stub.child.stdout.on('data', () => {
        const match = /^library (http:\/\/127\.0\.0\.1:\d+)$/m.exec(stub.output);
        if (match) resolve(match[1]);
      });
      stub.exited.then((code) => {
        reject(new Error(`the stand-in ended (${code}) before the library listened`));
      });
    });
    driver = start('update_road.js', ['--url', url, '--artifacts', artifacts, '--chromium', chromium]);
    const driverCode = await driver.exited;
    if (driverCode !== 0) throw new Error(`the driver ended with ${driverCode}`);
    const stubCode = await stub.exited;
    if (stubCode !== 0 || !/^installed$/m.test(stub.output)) {
      throw new Error(`the stand-in did not report an accepted installation (status ${stubCode})`);
    }
    const missing = SCREENSHOTS.filter((name) => !fs.existsSync(path.join(artifacts, name)));
    if (missing.length) throw new Error(`screenshots missing: ${missing.join(', ')}`);
    console.log('update road with stub passed');
    return 0;
  } catch (error) {
    process.stderr.write(`update road with stub failed: ${error.message}\n`);
    return 1;
  } finally {
    for (const run of [driver, stub]) {
      if (run && !stopped(run)) {
        run.child.kill('SIGTERM');
        await run.exited;
      }
    }
    clearTimeout(limit);
  }
}

main().then((code) => { process.exitCode = code; });
