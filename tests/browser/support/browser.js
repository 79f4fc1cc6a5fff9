// Headless Debian Chromium through Playwright. Each launch gets a fresh temporary profile of its
// own, and nothing is ever downloaded: the browser is the system's.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.QUILLET_CHROMIUM || '/usr/bin/chromium';
// In the build folder (run.sh names it), never in the source tree.
const SCREENSHOTS = process.env.QUILLET_SCREENSHOTS ||
  path.join(process.env.QUILLET_BUILD_DIR || require('node:os').tmpdir(), 'tests', 'browser',
    'screenshots');

const VIEWPORTS = {
  // The sizes the page is judged at: a common laptop screen and a phone.
  desktop: { viewport: { width: 1366, height: 768 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true,
           hasTouch: true },
};

// extraArgs: further Chromium switches (for example a certificate to accept by its key).
function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// A page in a context of its own (so no settings are remembered from another test), with every
// command it sends recorded in `page.commands` and script errors in `page.errors`.
async function openPage(browser, size = 'desktop', options = {}) {
  const context = await browser.newContext({ ...VIEWPORTS[size], locale: 'en-US', ...options });
  const page = await context.newPage();
  page.commands = [];
  page.errors = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.search) page.commands.push(r.url().slice(r.url().indexOf('?') + 1));
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

// A full-page picture from the top, or with { screen: true } just what the screen shows now.
async function screenshot(page, name, { screen = false } = {}) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  if (!screen) await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: !screen });
}

// Waits until the status panel shows one of the given states and returns it.
async function waitForState(page, states, timeout = 60000) {
  const selector = states.map((s) => `#status[data-state="${s}"]`).join(', ');
  await page.waitForSelector(selector, { timeout });
  return page.getAttribute('#status', 'data-state');
}

// Holds the page's first GETIMAGE until the returned function is called; later ones pass. A
// question the server can no longer answer (it was stopped) is dropped quietly.
async function holdFirstImageQuestion(page) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let first = true;
  await page.route(/\?GETIMAGE/, async (route) => {
    if (first) {
      first = false;
      await held;
    }
    await route.continue().catch(() => {});
  });
  return release;
}

// One service and one browser for a test file, with the scanner's GETPAR reply as `params`.
async function startServiceAndBrowser() {
  const { QuilletService } = require('./service');
  const service = await new QuilletService().start();
  const browser = await launch();
  const params = JSON.parse((await service.command('GETPAR')).body);
  return { service, browser, params };
}

// How many GETIMAGE questions the page has asked once every timer it holds has had its time:
// its clock (page.clock.install() before it loaded) is run on by `span`, and a request of the
// test's own, made afterwards, marks the point by which any question those timers asked has been
// seen. A page that has stopped asking gives the same count before and after.
async function imageQuestionsOnceTimersRanOut(page, span = '10:00') {
  await page.clock.runFor(span);
  const marker = page.waitForRequest((r) => r.url().endsWith('/timers-ran-out'));
  await page.evaluate(() => fetch('/timers-ran-out', { cache: 'no-store' }).catch(() => {}));
  await marker;
  return page.commands.filter((c) => c.startsWith('GETIMAGE')).length;
}

async function stopServiceAndBrowser({ service, browser }) {
  if (browser) await browser.close();
  if (service) await service.dispose();
}

module.exports = {
  launch, openPage, screenshot, waitForState, holdFirstImageQuestion, startServiceAndBrowser,
  stopServiceAndBrowser, imageQuestionsOnceTimersRanOut,
};
