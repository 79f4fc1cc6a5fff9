// The scan page against a running service with the virtual scanner: what it shows, a scan from
// start to finish, and how it tells a person about a lost scan, a scan that never ends and a
// server that goes away.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  openPage, screenshot, waitForState, holdFirstImageQuestion, startServiceAndBrowser,
  stopServiceAndBrowser, imageQuestionsOnceTimersRanOut,
} = require('../support/browser');

let service;
let browser;
let params;

before(async () => ({ service, browser, params } = await startServiceAndBrowser()));
after(() => stopServiceAndBrowser({ service, browser }));

// What the page sends back as STARTSCAN's reply, so a test can follow the id it got.
function captureStartScan(page) {
  const replies = [];
  page.on('response', async (r) => {
    if (r.url().includes('?STARTSCAN')) replies.push(JSON.parse(await r.text()));
  });
  return replies;
}

// Ends whatever scan a test left behind, so the next one finds the server free.
async function releaseServer() {
  await service.command('STARTTRANS');
}

// `clock`: the page's timers under the test's control (page.clock), time still flowing.
async function readyPage(size, { clock = false } = {}) {
  const page = await openPage(browser, size);
  if (clock) await page.clock.install();
  await page.goto(service.url);
  assert.equal(await waitForState(page, ['ready', 'not-running', 'unreachable', 'unexpected']),
    'ready');
  return page;
}

test('the page names the server and its scanner and offers what the scanner can do', async () => {
  const page = await readyPage('desktop');
  assert.equal(await page.textContent('h1'), 'Browser test');
  assert.equal(await page.textContent('#scanner-name'), 'Quillet Virtual Scanner');

  const offered = await page.$$eval('#resolution option', (os) => os.map((o) => Number(o.value)));
  const listed = [...new Set(params.resolutions.map((t) => Math.round(Number(t.replace(',', '.')))))]
    .sort((a, b) => a - b);
  assert.deepEqual(offered, listed);
  const wanted = listed.includes(300) ? 300
    : listed.reduce((best, r) => (Math.abs(r - 300) <= Math.abs(best - 300) ? r : best));
  assert.equal(Number(await page.inputValue('#resolution')), wanted);

  // Every preset offered fits the glass, and the glass itself and a custom area are offered.
  const bed = { w: Number(params.width.replace(',', '.')), h: Number(params.height.replace(',', '.')) };
  const papers = await page.$$eval('#paper option', (os) => os.map((o) => o.value));
  const sizes = { letter: [8.5, 11], a4: [8.27, 11.69], legal: [8.5, 14], a5: [5.83, 8.27],
                  photo: [4, 6] };
  for (const [id, [w, h]] of Object.entries(sizes)) {
    assert.equal(papers.includes(id), w <= bed.w + 0.05 && h <= bed.h + 0.05, id);
  }
  assert.deepEqual(papers.slice(-2), ['bed', 'custom']);
  assert.equal(await page.isEnabled('#scan-button'), true);
  // Without a presets.json there are no preset buttons.
  assert.equal(await page.isVisible('#presets'), false);

  await screenshot(page, 'desktop-ready');
  const phone = await readyPage('phone');
  await screenshot(phone, 'phone-ready');
  // The page asks for nothing the server would read as a bad command (no favicon, no assets).
  assert.doesNotMatch(service.log(), /Bad params/);
  assert.match(service.log(), / Getting scanner parameters 127\.0\.0\.1\r?$/m);
  assert.deepEqual([...page.errors, ...phone.errors], []);
  await page.context().close();
  await phone.context().close();
});

// Whether an element lies wholly inside the first screen, as the page is scrolled now.
function onScreen(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight &&
      r.right <= innerWidth;
  });
}
const pageWidth = (page) => page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);

test('a colour scan shows the image and offers it for download, and the page sends no STARTTRANS ' +
  'after the complete reply', async () => {
  const page = await readyPage('desktop');
  const started = captureStartScan(page);
  await page.selectOption('#paper', 'bed');
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await waitForState(page, ['scanning']);
  assert.match(await page.textContent('#status-tick'), /^Elapsed \d+:\d\d$/);
  // The counter is outside the part a screen reader announces; the phase is inside it.
  assert.equal(await page.$eval('#status-tick', (e) => !!e.closest('[aria-live]')), false);
  assert.equal(await page.$eval('#status-title', (e) => !!e.closest('[aria-live]')), true);
  await screenshot(page, 'desktop-scanning');
  assert.equal(await waitForState(page, ['done', 'failed', 'lost', 'busy', 'unexpected',
    'unreachable', 'too-long', 'image-missing'], 120000), 'done');

  const sep = /,/.test(params.width + params.height) ? ',' : '.';
  const inches = (t) => String(Math.round(Number(t.replace(',', '.')) * 100) / 100).replace('.', sep);
  assert.equal(page.commands[1], `STARTSCAN;${await page.inputValue('#resolution')};` +
    `0|0|${inches(params.width)}|${inches(params.height)};COLOR;QUEUE`);
  const id = started[0].id;
  const polls = page.commands.filter((c) => c.startsWith('GETIMAGE'));
  assert.ok(polls.length >= 1);
  for (const c of polls) assert.equal(c, `GETIMAGE;${id}`);
  // The complete reply has ended the scan: a STARTTRANS now could end someone else's.
  await page.waitForFunction(() => document.getElementById('scan-image').complete);
  assert.equal(page.commands.some((c) => c.startsWith('STARTTRANS')), false);
  assert.match(service.log(), / Image retrieved by client\.\.\. 127\.0\.0\.1\r?$/m);
  assert.doesNotMatch(service.log(), /Begin an image transfer/);

  // At 1366 x 768 the actions sit beside the status, on the first screen, and the focus that
  // the disabled Scan button gave up is on the first of them.
  assert.equal(await onScreen(page, '#download'), true);
  assert.equal(await onScreen(page, '#add-page'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'add-page');

  const image = await page.$eval('#scan-image', (img) =>
    ({ w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src') }));
  assert.ok(image.w > 0 && image.h > 0);
  assert.match(image.src, new RegExp(`^(tmp|temp)/${id.replace('.', '\\.')}-[0-9a-f]{32}\\.jpg$`));

  // The download carries a dated name, not the scan id.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.match(download.suggestedFilename(), /^scan-\d{8}-\d{6}\.jpg$/);
  const file = await download.path();
  const bytes = require('node:fs').readFileSync(file);
  assert.equal(bytes.subarray(0, 2).toString('hex'), 'ffd8');

  // Fit to the view at first; a click zooms to full size inside the viewer, which scrolls,
  // while the page keeps its width; another click fits again.
  const fitted = await page.$eval('#scan-image', (img) => img.getBoundingClientRect().width);
  assert.ok(fitted <= 1366);
  await page.click('#viewer');
  assert.equal(await page.getAttribute('#viewer', 'aria-pressed'), 'true');
  const zoomed = await page.$eval('#scan-image', (img) => img.getBoundingClientRect().width);
  assert.equal(zoomed, image.w);
  const [width, screenWidth] = await pageWidth(page);
  assert.ok(width <= screenWidth, `the page grew to ${width} px`);
  assert.ok(await page.$eval('#viewer', (v) => v.scrollWidth > v.clientWidth));
  await page.click('#viewer');
  assert.equal(await page.getAttribute('#viewer', 'aria-pressed'), 'false');
  // By keyboard too.
  await page.focus('#viewer');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#viewer', 'aria-pressed'), 'true');
  await page.keyboard.press(' ');
  assert.equal(await page.getAttribute('#viewer', 'aria-pressed'), 'false');

  await screenshot(page, 'desktop-done');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a grey scan of a custom area, from a phone and by keyboard', async () => {
  const page = await readyPage('phone');
  await page.focus('#mode-color');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.isChecked('#mode-gray'), true);
  await page.selectOption('#paper', 'custom');
  await page.fill('#custom-left', '0.5');
  await page.fill('#custom-top', '1');
  await page.fill('#custom-width', '3');
  await page.fill('#custom-height', '2.25');
  // An area off the glass cannot be sent.
  await page.fill('#custom-top', '99');
  assert.equal(await page.isDisabled('#scan-button'), true);
  assert.match(await page.textContent('#area-error'), /does not fit/);
  await page.fill('#custom-top', '1');
  assert.equal(await page.isEnabled('#scan-button'), true);

  await page.focus('#scan-button');
  await page.keyboard.press('Enter');
  assert.equal(await waitForState(page, ['done', 'failed', 'lost', 'busy', 'unexpected',
    'unreachable', 'too-long', 'image-missing'], 120000), 'done');
  const sep = /,/.test(params.width + params.height) ? ',' : '.';
  assert.equal(page.commands[1],
    `STARTSCAN;${await page.inputValue('#resolution')};0${sep}5|1|3${sep}5|3${sep}25;ff;QUEUE`);
  assert.equal(page.commands.some((c) => c.startsWith('STARTTRANS')), false);
  // A zoomed image on a phone stays inside its box too.
  await page.click('#viewer');
  assert.equal(await page.getAttribute('#viewer', 'aria-pressed'), 'true');
  const [width, screenWidth] = await pageWidth(page);
  assert.ok(width <= screenWidth, `the page grew to ${width} px`);
  assert.equal(await page.$eval('#download', (e) => e.getBoundingClientRect().right <= innerWidth),
    true);
  await page.click('#viewer');
  await screenshot(page, 'phone-done');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a failure after a success says that the image shown is the previous scan', async () => {
  const page = await readyPage('phone');
  await page.click('#scan-button');
  assert.equal(await waitForState(page, ['done', 'failed', 'lost', 'busy', 'unexpected',
    'unreachable', 'too-long', 'image-missing'], 120000), 'done');
  assert.equal(await page.isVisible('#stale-note'), false);
  // The next scan fails: the server's error reply.
  await page.route(/\?GETIMAGE/, (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: '{"res":"100","error":"Error...scanning is not complete..."}',
  }));
  try {
    await page.click('#scan-button');
    assert.equal(await waitForState(page, ['failed', 'done', 'lost']), 'failed');
    assert.equal(await page.isVisible('#image-area'), true);
    assert.match(await page.textContent('#stale-note'), /previous scan/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'retry');
    assert.equal(await page.isVisible('#add-page'), false);
    await screenshot(page, 'phone-failed-after-success', { screen: true });
  } finally {
    await releaseServer();
  }
  await page.context().close();
});

test('a scan that another scan took over is reported as lost', async () => {
  const page = await readyPage('desktop');
  // Hold the page's first question until the scan has been taken over, then let the server
  // answer it: the id is no longer the current one, so the reply is empty.
  const release = await holdFirstImageQuestion(page);
  try {
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    await waitForState(page, ['scanning']);
    await service.command('STARTTRANS');
    const other = JSON.parse((await service.command('STARTSCAN;100;0|0|1|1;COLOR')).body);
    assert.equal(other.res, '1');
    release();
    assert.equal(await waitForState(page, ['lost', 'done', 'failed']), 'lost');
    assert.match(await page.textContent('#status-title'), /taken over/);
    await service.waitForLog(/ Scan ID is not valid\.\.\. 127\.0\.0\.1 /);
  } finally {
    release();
    await releaseServer();
  }
  await page.context().close();
});

test('a scan that never ends is given up after the time limit, and the server released',
  async () => {
    const page = await openPage(browser, 'desktop');
    await page.clock.install();
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    // The scan never completes: every question gets "wait".
    await page.route(/\?GETIMAGE/, (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: '{"res":"0","error":"Wait...scanning is not complete..."}',
    }));
    try {
      await page.getByRole('button', { name: 'Scan', exact: true }).click();
      await waitForState(page, ['scanning']);
      // Time flows on after the jump: the page's next question meets the time limit.
      await page.clock.fastForward('03:00');
      assert.equal(await waitForState(page, ['too-long']), 'too-long');
      assert.match(await page.textContent('#status-title'), /too long/);
      await service.waitForLog(/ Image transfer is complete\.\.\. 127\.0\.0\.1\r?$/m);
      // Given back by its own id, so that it can end no one else's scan.
      assert.match(page.commands.at(-1), /^STARTTRANS;\d+([.,]\d+)?$/);
    } finally {
      await releaseServer();
    }
    await page.context().close();
  });

// Last in this file: it stops the service.
test('a server that stops during a scan is reported, and the page stops asking', async () => {
  const page = await readyPage('phone', { clock: true });
  const release = await holdFirstImageQuestion(page);
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await waitForState(page, ['scanning']);
  await service.stop();
  release();
  assert.equal(await waitForState(page, ['unreachable', 'done', 'failed', 'lost'], 60000),
    'unreachable');
  assert.match(await page.textContent('#status-title'), /Cannot reach/);
  await screenshot(page, 'phone-unreachable');
  const polls = page.commands.filter((c) => c.startsWith('GETIMAGE')).length;
  assert.equal(await imageQuestionsOnceTimersRanOut(page), polls);
  await page.context().close();
});
