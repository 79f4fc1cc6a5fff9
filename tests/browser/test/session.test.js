// The page and the one scan the server runs at a time: it gives back only a scan it started and
// has not received (cancelled, or the page closed mid-scan), by its id; a busy server keeps it a
// place in line, and one whose line is full is asked again by itself, with a countdown and a way
// to stop.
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

test('a busy server keeps the page a place in line, shows it, and scans it when its turn comes',
  async () => {
    const page = await readyPage('desktop');
    await otherScan();
    let behind;
    try {
      await page.getByRole('button', { name: 'Scan', exact: true }).click();
      assert.equal(await waitForState(page, ['queued', ...OUTCOMES]), 'queued');
      assert.match(await page.textContent('#status-text'), /^1 person before you\./);
      assert.equal(await page.isVisible('#cancel'), true);
      // Someone who asks after the page is behind it.
      behind = JSON.parse((await service.command('STARTSCAN;100;0|0|1|1;COLOR;QUEUE')).body);
      assert.equal(behind.place, '2');
      await screenshot(page, 'desktop-queued', { screen: true });
      // The other scan ends: the page's turn, without asking again.
      await releaseServer();
      assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
      assert.equal(scans(page), 1);
      assert.equal(page.commands.some((c) => c.startsWith('STARTTRANS')), false);
    } finally {
      if (behind) await service.command(`STARTTRANS;${behind.id}`);
      await releaseServer();
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test('a server whose line is full is asked again by itself, and waiting can be stopped',
  async () => {
  const page = await readyPage('phone', { clock: true });
  await otherScan();
  // Every place in line taken: the page gets the busy reply.
  const waiting = [];
  for (let i = 0; i < 32; i++) {
    waiting.push(JSON.parse((await service.command('STARTSCAN;100;0|0|1|1;COLOR;QUEUE')).body).id);
  }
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
    assert.equal(page.commands.some((c) => c.startsWith('STARTTRANS')), false);
  } finally {
    for (const id of waiting) await service.command(`STARTTRANS;${id}`);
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
    assert.equal(page.commands.filter((c) => c.startsWith('STARTTRANS;')).length, 1);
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
