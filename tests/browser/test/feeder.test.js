// A scanner with a duplex document feeder: the page offers the sources, a batch's pages join the
// document strip one by one while the feeder goes on, Cancel stops after the page under way,
// and a jam keeps the pages before it and says so.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { QuilletService } = require('../support/service');
const { launch, openPage, screenshot, waitForState } = require('../support/browser');

const OUTCOMES = ['done', 'failed', 'lost', 'busy', 'unexpected', 'unreachable', 'too-long',
  'image-missing'];
let browser;

before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

async function withService(scanner, body) {
  const service = await new QuilletService({ scanner }).start();
  try {
    await body(service);
  } finally {
    await service.dispose();
  }
}

const strip = (page) => page.$$eval('#doc-list li', (items) => items.map((li) => li.dataset.src));

test('a duplex batch fills the document strip page by page, in order', async () => {
  // Each image takes a little while, so that the pages are seen arriving one by one.
  await withService(['feeder=duplex', 'sheets=3', 'slow_at=3', 'slow_ms=1500'], async (service) => {
    const page = await openPage(browser, 'desktop');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    assert.equal(await page.isVisible('#source-field'), true);
    assert.equal(await page.isVisible('#source-duplex'), true);
    await page.check('#source-duplex');
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    // Mid-batch: the progress line tells the pages done, and they are in the strip already.
    await page.waitForFunction(() => /Page \d scanned/.test(
      document.querySelector('#status-title').textContent), null, { timeout: 60000 });
    assert.ok((await strip(page)).length >= 1);
    await screenshot(page, 'feeder-batch-under-way');
    assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
    assert.match(await page.textContent('#status-title'), /6 pages scanned/);
    const pages = await strip(page);
    assert.equal(pages.length, 6);
    assert.equal(new Set(pages).size, 6);
    const query = page.commands.find((c) => c.startsWith('STARTSCAN'));
    assert.match(query, /;DUPLEX$/);
    await screenshot(page, 'feeder-batch-done');
    await page.close();
  });
});

test('Cancel stops the feeder after the page under way and keeps the pages', async () => {
  await withService(['feeder=simplex', 'sheets=10', 'slow_at=2', 'slow_ms=4000'],
    async (service) => {
      const page = await openPage(browser, 'phone');
      await page.goto(service.url);
      assert.equal(await waitForState(page, ['ready']), 'ready');
      await page.check('#source-feeder');
      await page.getByRole('button', { name: 'Scan', exact: true }).click();
      await page.waitForFunction(() => /Page 1 scanned/.test(
        document.querySelector('#status-title').textContent), null, { timeout: 60000 });
      await page.click('#cancel');
      assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
      assert.match(await page.textContent('#status-title'), /Stopped after page 2/);
      assert.equal((await strip(page)).length, 2);
      assert.ok(page.commands.some((c) => /^STARTTRANS;/.test(c)));
      await page.close();
    });
});

test('a jam keeps the pages before it, and an empty feeder says so', async () => {
  await withService(['feeder=simplex', 'sheets=10', 'fault=jam', 'fault_at=4'], async (service) => {
    const page = await openPage(browser, 'desktop');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    assert.equal(await page.isVisible('#source-duplex'), false, 'a simplex feeder has one side');
    await page.check('#source-feeder');
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    assert.equal(await waitForState(page, OUTCOMES, 120000), 'failed');
    assert.match(await page.textContent('#status-title'), /Paper jam after page 3/);
    assert.equal((await strip(page)).length, 3);
    await screenshot(page, 'feeder-jam');
    await page.close();
  });
  await withService(['feeder=simplex', 'sheets=0'], async (service) => {
    const page = await openPage(browser, 'desktop');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    await page.check('#source-feeder');
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    assert.equal(await waitForState(page, OUTCOMES, 120000), 'failed');
    assert.match(await page.textContent('#status-title'), /The feeder is empty/);
    await page.close();
  });
});

test('a scanner without a feeder shows no source choice', async () => {
  await withService([], async (service) => {
    const page = await openPage(browser, 'desktop');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    assert.equal(await page.isVisible('#source-field'), false);
    await page.close();
  });
});

test('manual duplex: fronts, the stack turned, backs; one document, each front with its back',
  async () => {
    await withService(['feeder=simplex', 'sheets=3'], async (service) => {
      const page = await openPage(browser, 'desktop');
      const listed = [];
      page.on('response', async (r) => {
        if (!r.url().includes('GETIMAGE')) return;
        try {
          const json = await r.json();
          if (Array.isArray(json.images)) listed.push(json.images);
        } catch (e) { /* not JSON */ }
      });
      await page.goto(service.url);
      assert.equal(await waitForState(page, ['ready']), 'ready');
      assert.equal(await page.isVisible('#manual-duplex'), true);
      await page.check('#source-feeder');
      await page.check('#manual-duplex');
      // Real pages are never taken for blank ones.
      await page.check('#skip-blank');
      await page.getByRole('button', { name: 'Scan', exact: true }).click();
      assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
      assert.match(await page.textContent('#status-title'), /Fronts done: 3 pages/);
      const fronts = await strip(page);
      assert.equal(fronts.length, 3);
      await screenshot(page, 'feeder-turn-the-stack');
      await page.getByRole('button', { name: 'Scan the backs' }).click();
      await page.waitForFunction(() => /6 pages scanned/.test(
        document.querySelector('#status-title').textContent), null, { timeout: 120000 });
      // The replies are read here as they come, after the page may have used them: the backs
      // are the longest list of pages that are not fronts, once its reply has been read.
      const backsListed = () => listed.filter((l) => l.every((src) => !fronts.includes(src)))
        .reduce((a, b) => (b.length > a.length ? b : a), []);
      for (let i = 0; i < 100 && backsListed().length < 3; i++) await page.waitForTimeout(50);
      const backs = backsListed();
      assert.equal(backs.length, 3);
      assert.deepEqual(await strip(page),
        [fronts[0], backs[2], fronts[1], backs[1], fronts[2], backs[0]]);
      assert.equal(await page.isVisible('#skipped-note'), false);
      await page.close();
    });
  });

test('a blank page is one with next to nothing off the paper shade; faint text is not blank',
  async () => {
    await withService([], async (service) => {
      const page = await openPage(browser, 'desktop');
      await page.goto(service.url);
      const results = await page.evaluate(() => {
        const w = 400;
        const h = 500;
        const make = (paper, draw) => {
          const data = new Uint8ClampedArray(w * h * 4);
          for (let i = 0; i < w * h; i++) {
            // Scanner noise of a few levels either way.
            const v = paper + ((i * 7919) % 9) - 4;
            data.set([v, v, v, 255], 4 * i);
          }
          if (draw) draw((x, y, v) => data.set([v, v, v, 255], 4 * (y * w + x)));
          return window.Quillet.isBlank(data, w, h);
        };
        const lines = (shade) => (put) => {
          // Five lines of "text": short strokes two pixels wide.
          for (let line = 0; line < 5; line++) {
            for (let x = 40; x < 360; x += 6) {
              for (let y = 60 + 40 * line; y < 70 + 40 * line; y++) { put(x, y, shade); put(x + 1, y, shade); }
            }
          }
        };
        const specks = (put) => { for (let k = 0; k < 20; k++) put(13 * k + 7, 11 * k + 5, 20); };
        return {
          white: make(250),
          greyPaper: make(215),
          specks: make(250, specks),
          faintText: make(250, lines(200)),
          darkText: make(250, lines(30)),
        };
      });
      assert.deepEqual(results,
        { white: true, greyPaper: true, specks: true, faintText: false, darkText: false });
      assert.deepEqual(await page.evaluate(() => window.Quillet.duplexOrder(['f1', 'f2'], ['b2', 'b1'])),
        ['f1', 'b1', 'f2', 'b2']);
      await page.close();
    });
  });
