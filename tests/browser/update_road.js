'use strict';
// The update road in a real browser, as a user walks it: headless Chromium opens the library
// page, sees a ready update, asks for the installation while the library's thumbnail job still
// runs (and is told to wait), then asks again once the job has ended and sees the installation
// handed to the desktop program. A screenshot is taken at each of the three points.
//
//   node update_road.js --url http://127.0.0.1:PORT --artifacts DIR
//                       [--chromium PATH] [--timeout-ms N]
//
// Exit status 0 when the road was walked to its end; 1 with one line "update road failed: ..."
// on standard error otherwise (a screenshot failure.png is kept when the page could be taken);
// 2 for bad arguments. Every wait is bounded by --timeout-ms (default 60000); the browser is
// always closed.

const fs = require('fs');
const os = require('os');
const path = require('path');

const USAGE = 'usage: node update_road.js --url http://127.0.0.1:PORT --artifacts DIR ' +
  '[--chromium PATH] [--timeout-ms N]';
const CLOSE_LIMIT_MS = 10000;

class Failure extends Error {}

function parseArguments(argv) {
  const options = {chromium: '/usr/bin/chromium', timeoutMs: 60000};
  const names = {'--url': 'url', '--artifacts': 'artifacts', '--chromium': 'chromium',
    '--timeout-ms': 'timeoutMs'};
  for (let i = 0; i < argv.length; i += 2) {
    const name = names[argv[i]];
    if (!name) throw new Failure(`unknown argument '${argv[i]}'\n${USAGE}`);
    if (i + 1 >= argv.length) throw new Failure(`${argv[i]} needs a value\n${USAGE}`);
    options[name] = argv[i + 1];
  }
  if (!options.url || !options.artifacts) {
    throw new Failure(`--url and --artifacts are needed\n${USAGE}`);
  }
  let url;
  try {
    url = new URL(options.url);
  } catch (error) {
    throw new Failure(`--url: not an address: '${options.url}'`);
  }
  if (url.protocol !== 'http:' || !['127.0.0.1', 'localhost'].includes(url.hostname)) {
    throw new Failure(`--url must be http://127.0.0.1:PORT (a loopback address), got '${options.url}'`);
  }
  const timeout = String(options.timeoutMs);
  if (!/^[0-9]+$/.test(timeout) || Number(timeout) < 1000 || Number(timeout) > 3600000) {
    throw new Failure(`--timeout-ms must be a whole number from 1000 to 3600000, got '${timeout}'`);
  }
  options.timeoutMs = Number(timeout);
  if (!fs.existsSync(options.chromium)) {
    throw new Failure(
      `no browser at ${options.chromium} (install Debian's chromium, or give --chromium)`);
  }
  return options;
}

// Waits for `predicate` (run in the page) to give a truthy value and returns it; on time-out,
// fails with `what`.
async function waitInPage(page, what, timeoutMs, predicate, ...args) {
  try {
    const handle = await page.waitForFunction(predicate, {timeout: timeoutMs, polling: 100}, ...args);
    return await handle.jsonValue();
  } catch (error) {
    if (error && error.name === 'TimeoutError') {
      throw new Failure(`${what}: not seen within ${timeoutMs / 1000} s (${await pageSummary(page)})`);
    }
    throw error;
  }
}

// What the page shows, in one line, for failure messages.
async function pageSummary(page) {
  try {
    return await page.evaluate(() => {
      const text = (id) => {
        const element = document.getElementById(id);
        return element && !element.hidden ? element.textContent.trim() : '-';
      };
      const update = document.getElementById('update');
      if (update && update.hidden) return `job: ${text('job-text')} | no update panel`;
      return `job: ${text('job-text')} | update: ${text('update-text')} | message: ` +
        `${text('update-message')} | notice: ${text('update-notice')}`;
    });
  } catch (error) {
    return `page not readable: ${error.message}`;
  }
}

async function screenshot(page, artifacts, name) {
  const file = path.join(artifacts, name);
  await page.screenshot({path: file});
  console.log(`  screenshot ${file}`);
}

async function walk(page, options) {
  const {url, artifacts, timeoutMs} = options;

  // 1. The library with its pictures, and a ready update.
  console.log(`1. open ${url}`);
  try {
    await page.goto(url, {waitUntil: 'load', timeout: timeoutMs});
  } catch (error) {
    throw new Failure(`cannot open ${url}: ${error.message.split('\n')[0]}`);
  }
  await waitInPage(page, 'the picture grid with its pictures loaded', timeoutMs, () => {
    const images = [...document.querySelectorAll('.grid .card img')];
    const inView = images.filter((img) => img.getBoundingClientRect().top < window.innerHeight);
    return inView.length > 0 && inView.every((img) => img.complete && img.naturalWidth > 0);
  });
  await waitInPage(page, 'the update panel with an enabled Install button', timeoutMs, () => {
    const panel = document.getElementById('update');
    const install = document.getElementById('install');
    return !panel.hidden && panel.dataset.state === 'ready' && !install.hidden &&
      !install.disabled && install.offsetParent !== null;
  });
  console.log(`  ${(await pageSummary(page))}`);
  await screenshot(page, artifacts, 'library-update-ready.png');

  // 2. Install while the thumbnail job runs: the desktop program answers that it must wait.
  console.log('2. click Install while the thumbnail job runs');
  const jobState = await page.$eval('#job', (job) => job.dataset.state);
  if (jobState !== 'running') {
    throw new Failure('the thumbnail job had already ended before Install could be clicked ' +
      '(start the library with a longer job: KESTRELBAY_DEMO_JOB_SECONDS)');
  }
  await page.click('#install');
  // The notice under the update panel says how the request went: "asking" while it is on its
  // way, then "waiting", "installing", "not-ready", "error" or "connection-lost".
  const first = await waitInPage(page, 'an answer to the first Install', timeoutMs, () => {
    const message = document.getElementById('update-message');
    const notice = document.getElementById('update-notice');
    const outcome = notice.hidden ? '' : notice.dataset.outcome;
    const text = notice.textContent.trim();
    const waits = !message.hidden && message.textContent.startsWith('Update waits for: ');
    if (outcome === 'waiting' && waits) {
      return {outcome, text, message: message.textContent};
    }
    return outcome && outcome !== 'asking' ? {outcome, text} : null;
  });
  if (first.outcome !== 'waiting') {
    throw new Failure(
      `while the thumbnail job ran, Install was answered '${first.outcome}': ${first.text}`);
  }
  console.log(`  ${first.message}`);
  await screenshot(page, artifacts, 'install-waits.png');

  // 3. Once the job has ended, Install again: the desktop program takes the installation over
  // and ends the library server, so the page may lose its connection afterwards.
  console.log('3. wait for the thumbnail job to end, then click Install again');
  await waitInPage(page, 'the end of the thumbnail job', timeoutMs, () => {
    const job = document.getElementById('job');
    const bar = document.getElementById('job-bar');
    // The progress bar has come to the end of its track (it moves with a transition).
    const full = bar.getBoundingClientRect().width >= bar.parentElement.clientWidth - 0.5;
    return job.dataset.state === 'done' && /thumbnails are ready/.test(job.textContent) && full;
  });
  await waitInPage(page, 'an enabled Install button after the job', timeoutMs, () => {
    const install = document.getElementById('install');
    return !install.hidden && !install.disabled;
  });
  await page.click('#install');
  const second = await waitInPage(page, 'an answer to the second Install', timeoutMs, () => {
    const notice = document.getElementById('update-notice');
    const outcome = notice.hidden ? '' : notice.dataset.outcome;
    const text = notice.textContent.trim();
    return outcome && outcome !== 'asking' ? {outcome, text} : null;
  });
  if (second.outcome !== 'installing' && second.outcome !== 'connection-lost') {
    throw new Failure(
      `after the thumbnail job, Install was answered '${second.outcome}': ${second.text}`);
  }
  console.log(`  ${second.text}`);
  await screenshot(page, artifacts, 'install-handed-over.png');
  return second.outcome;
}

// Closes the browser; a browser that does not close within the limit is killed.
async function closeBrowser(browser) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), CLOSE_LIMIT_MS);
  });
  const closed = await Promise.race([browser.close().then(() => 'closed', () => 'failed'), limit]);
  clearTimeout(timer);
  if (closed !== 'closed') {
    const child = browser.process();
    if (child && child.exitCode === null) child.kill('SIGKILL');
  }
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`update road: ${error.message}\n`);
    return 2;
  }
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    process.stderr.write('update road failed: puppeteer-core is not installed ' +
      `(run: npm ci --prefix ${path.relative(process.cwd(), __dirname) || '.'})\n`);
    return 1;
  }
  fs.mkdirSync(options.artifacts, {recursive: true});
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kb-update-road-'));
  const args = ['--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
    '--window-size=1280,960'];
  // Chromium's sandbox refuses to run as root (CI containers).
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');

  let browser;
  let page;
  const pageErrors = [];
  try {
    browser = await puppeteer.launch({executablePath: options.chromium, headless: true, args,
      userDataDir: profile, timeout: options.timeoutMs, defaultViewport: {width: 1280, height: 960}});
    page = await browser.newPage();
    page.setDefaultTimeout(options.timeoutMs);
    page.on('pageerror', (error) => pageErrors.push(error.message.split('\n')[0]));
    const outcome = await walk(page, options);
    if (pageErrors.length) throw new Failure(`the page's script failed: ${pageErrors[0]}`);
    console.log(outcome === 'installing'
      ? 'update road passed: the installation was handed to the desktop program'
      : 'update road passed: the library server ended before its answer reached the page ' +
        '(the desktop program took the installation over)');
    return 0;
  } catch (error) {
    const reason =
      error instanceof Failure ? error.message : `unexpected error: ${error.stack || error}`;
    if (page) {
      try {
        await page.screenshot({path: path.join(options.artifacts, 'failure.png')});
      } catch (ignored) {
        // The page is gone; the reason says enough.
      }
    }
    process.stderr.write(`update road failed: ${reason.split('\n')[0]}\n`);
    return 1;
  } finally {
    if (browser) await closeBrowser(browser);
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().then((code) => { process.exitCode = code; });
