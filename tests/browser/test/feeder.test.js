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
