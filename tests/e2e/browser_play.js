// Drives the player page in headless Chromium (Debian's /usr/bin/chromium) through
// playwright-core and reports, per scenario, what the page showed: whether the video's
// currentTime advanced, how many frames were decoded, the longest stall, the latency to live,
// and every error hls.js or the page reported. Input: a JSON file named by the first argument:
//   { webDir, chromium, pageUrl, scenarios: [ { name, [pageUrl,] query, timeoutMs,
//       expect: { advance: seconds, frames: n, [ended, live, type, url, waits, latencyBelow] }
//               | { fails: { shows: text, code: httpStatus } },
//       [steps: [ { click: selector, [at: fraction of its width], timeoutMs, expect: {...} } ]] } ] }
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

// Polls the page until the expectation is met, a fatal error shows or the deadline passes.
// Expectations: advance (seconds of currentTime since the first frame seen in this phase),
// frames (frames decoded in this phase), ended, live (the media playlist is live), type
// (its #EXT-X-PLAYLIST-TYPE), url (a pattern the playlist URL matches), waits (at least so many
// quiet waits for a young channel), latencyBelow (the median latency of the last 8 samples).
// Measured on the way: the longest stall (currentTime not moving while playing, after the first
// frame), the latency samples, and the DVR bar the page showed.
async function playPhase(page, exp, deadline) {
  const ph = { ok: false, why: '', maxStallMs: 0, latencies: [], method: null, first: null };
  let baseFrames = null;
  let lastTime = null;
  let lastMove = null;
  let snap = null;
  for (;;) {
    snap = await page.evaluate(() => window.mvPlayer.snapshot());
    const f = snap.figures;
    const now = Date.now();
    if (snap.fatal.length) {
      ph.why = 'fatal error reported';
      break;
    }
    if (baseFrames === null) baseFrames = exp.fromZero ? 0 : f.totalVideoFrames;
    const frames = f.totalVideoFrames - baseFrames;
    if (ph.first === null && frames > 0 && !f.paused) ph.first = { t: f.currentTime, frames: f.totalVideoFrames, at: now };
    if (ph.first !== null) {
      if (lastTime === null || f.currentTime !== lastTime || f.paused || f.ended) {
        lastTime = f.currentTime;
        lastMove = now;
      } else {
        ph.maxStallMs = Math.max(ph.maxStallMs, now - lastMove);
      }
      if (snap.latency) {
        ph.latencies.push(snap.latency.seconds);
        ph.method = snap.latency.method;
      }
    }
    const pl = snap.playlist || {};
    const recent = ph.latencies.slice(-8).sort((a, b) => a - b);
    const median = recent.length ? recent[recent.length >> 1] : null;
    const met = ph.first !== null && f.currentTime - ph.first.t >= (exp.advance || 0) && frames >= (exp.frames || 0) &&
      (!exp.ended || (snap.state === 'ended' && f.ended)) &&
      (exp.live === undefined || pl.live === exp.live) &&
      (exp.type === undefined || pl.type === exp.type) &&
      (exp.url === undefined || new RegExp(exp.url).test(snap.url || '')) &&
      (exp.waits === undefined || snap.waits >= exp.waits) &&
      (exp.latencyBelow === undefined || (median !== null && median < exp.latencyBelow));
    if (met) {
      ph.ok = true;
      break;
    }
    if (now > deadline) {
      ph.why = 'timed out';
      break;
    }
    await sleep(250);
  }
  ph.snap = snap;
  const sorted = ph.latencies.slice().sort((a, b) => a - b);
  ph.latency = sorted.length ? {
    method: ph.method, samples: sorted.length, min: sorted[0], median: sorted[sorted.length >> 1], max: sorted[sorted.length - 1],
  } : null;
  delete ph.latencies;
  return ph;
}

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
    let snap = null;
    if (sc.expect.fails) {
      for (;;) {
        snap = await page.evaluate(() => window.mvPlayer.snapshot());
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
        if (Date.now() > deadline) {
          result.why = 'timed out';
          break;
        }
        await sleep(250);
      }
    } else {
      const ph = await playPhase(page, Object.assign({ fromZero: true }, sc.expect), deadline);
      snap = ph.snap;
      // The quiet waits are those before the first phase played (a step starts anew).
      Object.assign(result, {
        ok: ph.ok, why: ph.why, first: ph.first, maxStallMs: ph.maxStallMs, latency: ph.latency, dvr: snap.dvr, waits: snap.waits,
      });
      // Later steps: a click on the page (at a fraction of the element's width, for the DVR
      // bar), then another phase of playing with its own expectation.
      result.steps = [];
      for (const step of sc.steps || []) {
        if (!result.ok) break;
        const before = await page.evaluate(() => window.mvPlayer.snapshot());
        const box = await page.locator(step.click).boundingBox();
        if (!box) throw new Error(step.click + ' is not shown');
        const pos = step.at === undefined ? undefined : { x: Math.max(1, box.width * step.at), y: box.height / 2 };
        await page.click(step.click, { position: pos, timeout: 5000 });
        const stepDeadline = Math.min(deadline, Date.now() + (step.timeoutMs || 30000));
        const sp = await playPhase(page, step.expect, stepDeadline);
        snap = sp.snap;
        result.steps.push({
          click: step.click, at: step.at, ok: sp.ok, why: sp.why, url: snap.url, playlist: snap.playlist,
          maxStallMs: sp.maxStallMs, latency: sp.latency, dvrBefore: before.dvr, dvr: snap.dvr, first: sp.first,
        });
        if (!sp.ok) {
          result.ok = false;
          result.why = 'step ' + step.click + ': ' + sp.why;
        }
      }
    }
    if (result.waits === undefined) result.waits = snap.waits;
    Object.assign(result, {
      state: snap.state, message: snap.message, url: snap.url, figures: snap.figures, levels: snap.levels,
      playlist: snap.playlist, startupMs: snap.startupMs, recoveries: snap.recoveries, fatal: snap.fatal,
      errors: snap.errors.slice(-10),
    });
  } catch (e) {
    result.ok = false;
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
