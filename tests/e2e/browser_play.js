// Drives the player page in headless Chromium (Debian's /usr/bin/chromium) through
// playwright-core and reports, per scenario, what the page showed: whether the video's
// currentTime advanced, how many frames were decoded, and every error hls.js or the page
// reported. Input: a JSON file named by the first argument:
//   { webDir, chromium, pageUrl, scenarios: [ { name, [pageUrl,] query, timeoutMs,
//       expect: { advance: seconds, frames: n, [ended: true] } | { fails: { shows: text, code: httpStatus } } } ] }
// Output: one JSON line per scenario on standard output; exit status 0 when every scenario
// met its expectation, 1 otherwise, 2 when the browser could not be used at all.
// The browser is closed on every path, including SIGTERM from the test.
'use strict';
const fs = require('fs');
const path = require('path');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const { chromium } = require(path.join(input.webDir, 'node_modules', 'playwright-core'));

let browser = null;
let closing = false;
async function closeBrowser() {
  if (closing) return;
  closing = true;
  if (browser) {
    try {
      await browser.close();
    } catch (e) {
      // Already gone.
    }
  }
}
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    closeBrowser().finally(() => process.exit(3));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runScenario(sc) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e && e.message ? e.message : e)));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  const result = { name: sc.name, ok: false, why: '' };
  const deadline = Date.now() + (sc.timeoutMs || 40000);
  try {
    await page.goto((sc.pageUrl || input.pageUrl) + sc.query, { timeout: 15000 });
    let first = null; // currentTime and frame count when frames were first seen
    let snap = null;
    for (;;) {
      snap = await page.evaluate(() => window.mvPlayer.snapshot());
      const f = snap.figures;
      if (sc.expect.fails) {
        // The page must stop in its error state, show the expected text to the operator and
        // list the fatal error with its HTTP status, if one is expected.
        if (snap.fatal.length) {
          const want = sc.expect.fails;
          const shown = await page.textContent('#message');
          const listed = await page.textContent('#errors');
          result.ok = snap.state === 'error' && shown.includes(want.shows) &&
            (want.code === undefined || (snap.fatal.some((e) => e.code === want.code) && listed.includes('HTTP ' + want.code)));
          result.why = result.ok ? '' : 'the page did not show the expected failure';
          result.shown = shown;
          break;
        }
      } else {
        if (snap.fatal.length) {
          result.why = 'fatal error reported';
          break;
        }
        if (first === null && f.totalVideoFrames > 0) first = { t: f.currentTime, frames: f.totalVideoFrames, at: Date.now() };
        // A closed span or a title may be required to play to its end ("ended" on the page).
        const ended = !sc.expect.ended || (snap.state === 'ended' && f.ended);
        if (first !== null && f.currentTime - first.t >= sc.expect.advance && f.totalVideoFrames >= sc.expect.frames && ended) {
          result.ok = true;
          break;
        }
      }
      if (Date.now() > deadline) {
        result.why = 'timed out';
        break;
      }
      await sleep(250);
    }
    result.state = snap.state;
    result.message = snap.message;
    result.url = snap.url;
    result.figures = snap.figures;
    result.levels = snap.levels;
    result.playlist = snap.playlist;
    result.startupMs = snap.startupMs;
    result.fatal = snap.fatal;
    result.errors = snap.errors.slice(-10);
    result.first = first;
  } catch (e) {
    result.why = 'driver: ' + String(e && e.message ? e.message : e);
  }
  result.pageErrors = pageErrors;
  result.consoleErrors = consoleErrors;
  // An exception the page did not catch is a fault whatever the video did.
  if (pageErrors.length && result.ok) {
    result.ok = false;
    result.why = 'uncaught exception in the page';
  }
  await context.close().catch(() => {});
  return result;
}

(async () => {
  let failed = 0;
  try {
    browser = await chromium.launch({
      executablePath: input.chromium,
      headless: true,
      timeout: 30000,
      args: [
        '--no-sandbox',
        '--autoplay-policy=no-user-gesture-required',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    for (const sc of input.scenarios) {
      const r = await runScenario(sc);
      if (!r.ok) failed++;
      process.stdout.write(JSON.stringify(r) + '\n');
    }
  } catch (e) {
    process.stdout.write(JSON.stringify({ name: 'browser', ok: false, why: String(e && e.message ? e.message : e) }) + '\n');
    await closeBrowser();
    process.exit(2);
  }
  await closeBrowser();
  process.exit(failed ? 1 : 0);
})();
