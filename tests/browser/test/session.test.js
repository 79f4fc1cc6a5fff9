// The page and the one scan the server runs at a time: it gives back only a scan it started and
// has not received (cancelled, or the page closed mid-scan), and a busy server is asked again by
// itself, with a countdown and a way to stop.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  openPage, screenshot, waitForState, holdFirstImageQuestion, startServiceAndBrowser,
  stopServiceAndBrowser,
} = require('../support/browser');
const { QuilletService } = require('../support/service');

let service;
let browser;

before(async () => ({ service, browser } = await startServiceAndBrowser()));
after(() => stopServiceAndBrowser({ service, browser }));

const OUTCOMES = ['done', 'failed', 'lost', 'busy', 'unexpected', 'unreachable', 'too-long',
  'image-missing', 'cancelled', 'stopped'];
const scans = (page) => page.commands.filter((c) => c.startsWith('STARTSCAN')).length;
const transfers = (on = service) =>
  (on.log().match(/ Begin an image transfer\.\.\. 127\.0\.0\.1\r?$/gm) || []).length;

async function readyPage(size, { clock = false, on = service } = {}) {
  const page = await openPage(browser, size);
  if (clock) await page.clock.install();
  await page.goto(on.url);
  assert.equal(await waitForState(page, ['ready', 'not-running', 'unreachable', 'unexpected']),
    'ready');
  return page;
}

// Someone else's scan, which holds the server until it is given back.
async function otherScan(on = service) {
  const other = JSON.parse((await on.command('STARTSCAN;100;0|0|1|1;COLOR')).body);
  assert.equal(other.res, '1');
}
async function releaseServer(on = service) { await on.command('STARTTRANS'); }

test('a busy server is asked again by itself, with a countdown, until it is free', async () => {
  const page = await readyPage('desktop');
  await otherScan();
  try {
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    assert.equal(await waitForState(page, ['busy', ...OUTCOMES]), 'busy');
    assert.match(await page.textContent('#status-title'), /busy/);
    assert.match(await page.textContent('#status-tick'), /^Trying again in [1-5] s$/);
    assert.equal(await page.$eval('#status-tick', (e) => !!e.closest('[aria-live]')), false);
    assert.equal(await page.isVisible('#stop-wait'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stop-wait');
    assert.equal(await page.isDisabled('#scan-button'), true);
    assert.equal(page.commands.filter((c) => c.startsWith('GETIMAGE')).length, 0);
    await screenshot(page, 'desktop-busy', { screen: true });
    // A second try while the other scan still runs, then the server is given back.
    await service.waitFor(() => scans(page) >= 2, 'the page to ask again');
    await releaseServer();
    assert.equal(await waitForState(page, OUTCOMES.filter((o) => o !== 'busy'), 120000), 'done');
    assert.equal(page.commands.includes('STARTTRANS'), false);
  } finally {
    await releaseServer();
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('waiting for a busy server can be stopped, and then nothing more is asked', async () => {
  const page = await readyPage('phone', { clock: true });
  await otherScan();
  try {
    // The page has scrolled to the settings' end, where the Scan button is.
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    assert.equal(await waitForState(page, ['busy', ...OUTCOMES]), 'busy');
    assert.match(await page.textContent('#status-tick'), /^Trying again in 5 s$/);
    await page.clock.runFor(2000);
    assert.match(await page.textContent('#status-tick'), /^Trying again in 3 s$/);
    // On a phone the status and its button are on the screen, wherever the page is scrolled.
    for (const y of [0, 400]) {
      await page.evaluate((top) => window.scrollTo(0, top), y);
      assert.ok(await page.$eval('#stop-wait', (e) => {
        const r = e.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight;
      }), `Stop waiting is off screen when scrolled to ${y}`);
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'phone-busy', { screen: true });
    const asked = scans(page);
    await page.click('#stop-wait');
    assert.equal(await waitForState(page, ['stopped']), 'stopped');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scan-button');
    assert.equal(await page.isEnabled('#scan-button'), true);
    await page.clock.runFor(30000);
    assert.equal(scans(page), asked);
    // Not our scan: the page never gives it back.
    assert.equal(page.commands.includes('STARTTRANS'), false);
  } finally {
    await releaseServer();
  }
  await page.context().close();
});

test('a cancelled scan is given back, and the server takes the next one at once', async () => {
  const page = await readyPage('desktop');
  const release = await holdFirstImageQuestion(page);
  try {
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    await waitForState(page, ['scanning']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cancel');
    const before = transfers();
    await page.click('#cancel');
    assert.equal(await waitForState(page, ['cancelled']), 'cancelled');
    await service.waitFor(() => transfers() === before + 1, 'the STARTTRANS of the cancel');
    assert.equal(page.commands.filter((c) => c === 'STARTTRANS').length, 1);
    await otherScan();
  } finally {
    release();
    await releaseServer();
  }
  await page.context().close();
});

test('a page that goes away mid-scan gives its scan back', async () => {
  // A scanner that takes its time: the server itself answers "wait", so the page still owns its
  // scan when it goes away, and no request of the page is held in the test's own interception
  // (which would release it, or catch the page's last request, as the page is torn down).
  const slow = await new QuilletService({ scanner: ['xferready_delay_ms=600000'] }).start();
  const waits = () => (slow.log().match(/ Wait\.\.\.scanning is not complete\.\.\. /g) || []).length;
  try {
    for (const leave of ['navigate', 'close']) {
      const page = await readyPage('phone', { on: slow });
      try {
        const before = transfers(slow);
        const waited = waits();
        await page.getByRole('button', { name: 'Scan', exact: true }).click();
        await slow.waitFor(() => waits() > waited, 'the server to tell the page to wait');
        assert.equal(transfers(slow), before);
        if (leave === 'navigate') await page.goto('about:blank');
        else await page.close();
        await slow.waitFor(() => transfers(slow) === before + 1, `the STARTTRANS of the ${leave}`);
        // The server is free for the next person straight away.
        await otherScan(slow);
      } finally {
        await releaseServer(slow);
      }
      await page.context().close();
    }
  } finally {
    await slow.dispose();
  }
});
