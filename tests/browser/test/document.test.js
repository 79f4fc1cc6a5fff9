// Pages collected into one document on a phone: scanned, added, turned, reordered, kept over a
// reload, and downloaded as one PDF that real PDF tools read: the right number of pages, each
// of its physical size, the turned one turned, every page rendered, the JPEGs embedded as they are.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { get } = require('../support/service');
const {
  openPage, screenshot, waitForState, startServiceAndBrowser, stopServiceAndBrowser,
} = require('../support/browser');

let service;
let browser;
let params;
let temp;

before(async () => {
  ({ service, browser, params } = await startServiceAndBrowser());
  temp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-pdf-'));
});

after(async () => {
  await stopServiceAndBrowser({ service, browser });
  if (temp) fs.rmSync(temp, { recursive: true, force: true });
});

const OUTCOMES = ['done', 'failed', 'lost', 'busy', 'unexpected', 'unreachable', 'too-long',
  'image-missing'];
const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'latin1' });

// The pages of the strip as the page shows them: image address and quarter turns.
const strip = (page) => page.$$eval('#doc-list li', (items) =>
  items.map((li) => ({ src: li.dataset.src, rot: Number(li.dataset.rot) })));

async function scanPage(page, paper, resolution) {
  await page.selectOption('#paper', paper);
  await page.selectOption('#resolution', String(resolution));
  await page.click('#scan-button');
  assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
  const src = await page.getAttribute('#scan-image', 'src');
  await page.click('#add-page');
  assert.equal(await waitForState(page, ['added']), 'added');
  // The focus goes on to the next step.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'retry');
  return src;
}

test('three pages, one turned and one moved, survive a reload and download as one PDF',
  async () => {
    const offered = params.resolutions.map((r) => Math.round(Number(r.replace(',', '.'))));
    const low = offered.includes(150) ? 150 : Math.min(...offered);
    const high = offered.includes(300) ? 300 : low;
    const page = await openPage(browser, 'phone');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    const papers = await page.$$eval('#paper option', (os) => os.map((o) => o.value));
    const sizes = ['a5', 'photo', 'letter'].filter((p) => papers.includes(p));
    assert.equal(sizes.length, 3, `the virtual scanner's glass takes ${papers}`);
    const scanned = [];
    for (const [i, paper] of sizes.entries()) {
      scanned.push({ src: await scanPage(page, paper, i === 1 ? low : high),
                     dpi: i === 1 ? low : high });
    }
    // Each page is kept by the service under the document's id, apart from the scan's file.
    const kept = (await strip(page)).map((p) => p.src);
    assert.equal(kept.length, 3);
    for (const src of kept) assert.match(src, /^documents\/[0-9a-f]{32}\/pages\/\d+\.jpg$/);
    assert.deepEqual(await strip(page), kept.map((src) => ({ src, rot: 0 })));
    scanned.forEach((s, i) => { s.kept = kept[i]; });

    // Page 2 a quarter turn; page 3 to the front.
    await page.click('#doc-list [data-action="turn"][data-index="1"]');
    await page.click('#doc-list [data-action="earlier"][data-index="2"]');
    await page.click('#doc-list [data-action="earlier"][data-index="1"]');
    // The focus follows the page that moved.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.index), '0');
    const order = [scanned[2], scanned[0], scanned[1]];
    const want = order.map((s, i) => ({ src: s.kept, rot: i === 2 ? 90 : 0 }));
    assert.deepEqual(await strip(page), want);

    await page.reload();
    assert.equal(await waitForState(page, ['ready']), 'ready');
    assert.deepEqual(await strip(page), want);
    assert.match(await page.textContent('#doc-title'), /3 pages/);
    await page.locator('#doc-card').scrollIntoViewIfNeeded();
    await screenshot(page, 'phone-document', { screen: true });
    await screenshot(page, 'phone-document-full');

    await page.fill('#doc-name', 'Tax return: 2025');
    const [download] = await Promise.all([page.waitForEvent('download'),
      page.click('#download-pdf')]);
    assert.match(download.suggestedFilename(), /^Tax return 2025-\d{8}-\d{6}\.pdf$/);
    const file = path.join(temp, 'document.pdf');
    await download.saveAs(file);
    assert.equal(await waitForState(page, ['pdf-done', 'pdf-failed']), 'pdf-done');

    // qpdf finds nothing wrong in its structure.
    run('qpdf', ['--check', file]);
    const info = run('pdfinfo', ['-f', '1', '-l', '3', file]);
    assert.match(info, /^Pages:\s+3$/m);
    assert.match(info, /^Title:\s+Tax return: 2025$/m);

    // Each page is its image's physical size: pixels / density, in points.
    const images = run('pdfimages', ['-list', file]).split('\n').slice(2).filter((l) => l.trim())
      .map((l) => l.trim().split(/\s+/));
    assert.equal(images.length, 3);
    for (const [i, s] of order.entries()) {
      const [pageNo, , , width, height, , , , enc] = images[i];
      assert.equal(Number(pageNo), i + 1);
      assert.equal(enc, 'jpeg');
      const size = new RegExp(`^Page\\s+${i + 1} size:\\s+([\\d.]+) x ([\\d.]+) pts`, 'm').exec(info);
      assert.ok(size, info);
      assert.ok(Math.abs(Number(size[1]) - Number(width) / s.dpi * 72) < 0.01, size[0]);
      assert.ok(Math.abs(Number(size[2]) - Number(height) / s.dpi * 72) < 0.01, size[0]);
      const rot = new RegExp(`^Page\\s+${i + 1} rot:\\s+(\\d+)`, 'm').exec(info);
      assert.equal(Number(rot[1]), want[i].rot);
    }

    // The images are the scans' JPEG files, byte for byte: embedded, not encoded again.
    run('pdfimages', ['-j', file, path.join(temp, 'img')]);
    for (const [i, s] of order.entries()) {
      const original = Buffer.from((await get(service.url + s.src)).body, 'latin1');
      const embedded = fs.readFileSync(path.join(temp, `img-00${i}.jpg`));
      assert.ok(original.equals(embedded), `page ${i + 1} is not the scanned JPEG`);
    }

    // Every page renders; the turned one comes out on its side.
    run('pdftoppm', ['-r', '10', '-png', file, path.join(temp, 'page')]);
    for (const [i, s] of order.entries()) {
      const png = fs.readFileSync(path.join(temp, `page-${i + 1}.png`));
      const w = png.readUInt32BE(16);
      const h = png.readUInt32BE(20);
      assert.ok(w > 0 && h > 0);
      assert.equal(w > h, want[i].rot === 90, `page ${i + 1} of ${s.src} is ${w} x ${h}`);
    }

    // The same document at desktop size.
    const saved = await page.evaluate(() => [localStorage.getItem('quillet.document'),
      localStorage.getItem('quillet.docid')]);
    const desk = await openPage(browser, 'desktop');
    await desk.addInitScript(([doc, id]) => {
      localStorage.setItem('quillet.document', doc);
      localStorage.setItem('quillet.docid', id);
    }, saved);
    await desk.goto(service.url);
    assert.equal(await waitForState(desk, ['ready']), 'ready');
    assert.deepEqual(await strip(desk), want);
    await desk.click('#doc-list [data-action="show"][data-index="2"]');
    await screenshot(desk, 'desktop-document');
    assert.deepEqual([...page.errors, ...desk.errors], []);
    await desk.context().close();
    await page.context().close();
  });

test('removing pages, and a page whose image is gone from the server', async () => {
  const page = await openPage(browser, 'desktop');
  await page.addInitScript(() => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('quillet.document', JSON.stringify([
      { src: 'tmp/none-such.jpg', w: 10, h: 10, dpi: 100, rot: 0, at: 0 },
      // Not an image address of the server: never shown or fetched.
      { src: 'https://example.invalid/x.jpg', w: 10, h: 10, dpi: 100, rot: 0, at: 0 },
    ]));
  });
  await page.goto(service.url);
  assert.equal(await waitForState(page, ['ready']), 'ready');
  assert.deepEqual(await strip(page), [{ src: 'tmp/none-such.jpg', rot: 0 }]);
  await page.click('#download-pdf');
  assert.equal(await waitForState(page, ['pdf-done', 'pdf-failed']), 'pdf-failed');
  assert.match(await page.textContent('#status-text'), /Page 1 is no longer on the scan server/);
  await page.click('#doc-list [data-action="remove"][data-index="0"]');
  assert.equal(await page.isVisible('#doc-card'), false);
  await page.reload();
  assert.equal(await waitForState(page, ['ready']), 'ready');
  assert.deepEqual(await strip(page), []);
  await page.context().close();
});
