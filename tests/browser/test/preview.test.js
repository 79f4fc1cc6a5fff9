// A preview of the whole glass at the lowest resolution, and a rectangle dragged on it (with the
// mouse, or a finger on a phone) as the area of the next scan. The preview is not a page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  openPage, screenshot, waitForState, startServiceAndBrowser, stopServiceAndBrowser,
} = require('../support/browser');

let service;
let browser;
let params;
let bed;

before(async () => {
  ({ service, browser, params } = await startServiceAndBrowser());
  bed = { w: Number(params.width.replace(',', '.')), h: Number(params.height.replace(',', '.')) };
});

after(() => stopServiceAndBrowser({ service, browser }));

const OUTCOMES = ['done', 'preview-done', 'failed', 'lost', 'busy', 'unexpected', 'unreachable',
  'too-long', 'image-missing'];
// The page scrolls smoothly to the preview; without motion the glass is measured where it stays.
const STILL = { reducedMotion: 'reduce' };
const lastScan = (page) => page.commands.findLast((c) => c.startsWith('STARTSCAN'));
// left|top|right|bottom of a STARTSCAN, in inches.
const scanArea = (c) => c.split(';')[2].split('|').map((v) => Number(v.replace(',', '.')));

async function preview(page) {
  await page.click('#preview-button');
  assert.equal(await waitForState(page, OUTCOMES, 120000), 'preview-done');
  const lowest = Math.min(...params.resolutions.map((r) => Math.round(Number(r.replace(',', '.')))));
  const [, res, area, mode] = lastScan(page).split(';');
  assert.equal(Number(res), lowest);
  assert.deepEqual(area.split('|').map((v) => Number(v.replace(',', '.'))),
    [0, 0, Math.round(bed.w * 100) / 100, Math.round(bed.h * 100) / 100]);
  assert.equal(mode, 'COLOR');
  await page.waitForFunction(() => document.getElementById('preview-image').complete &&
    document.getElementById('preview-image').naturalWidth > 0);
  // Not a page of the document, and not the scanned image either.
  assert.equal(await page.isVisible('#doc-card'), false);
  assert.equal(await page.isVisible('#image-area'), false);
  const box = await page.locator('#glass').boundingBox();
  // Drawn to the glass's proportions.
  assert.ok(Math.abs(box.width / box.height - bed.w / bed.h) < 0.02);
  return box;
}

// The custom fields, read back as inches.
async function fieldsInInches(page) {
  const unit = await page.$eval('#unit-mm', (r) => (r.checked ? 'mm' : 'in'));
  const values = await Promise.all(['left', 'top', 'width', 'height'].map((k) =>
    page.inputValue(`#custom-${k}`)));
  return { unit, values, inches: values.map((v) => Number(v.replace(',', '.')) /
    (unit === 'mm' ? 25.4 : 1)) };
}

// The area must be the dragged rectangle, to within the rounding of the figures shown.
function assertArea(got, want, slack) {
  for (let i = 0; i < 4; i++) {
    assert.ok(Math.abs(got[i] - want[i]) <= slack, `${got} is not ${want}`);
  }
}

test('a preview, and a rectangle dragged on it with the mouse, give the next scan its area',
  async () => {
    const page = await openPage(browser, 'desktop', STILL);
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    const box = await preview(page);
    const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
    await page.mouse.move(...at(0.7, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.4, 0.3), { steps: 4 });
    await page.mouse.move(...at(0.2, 0.1), { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.inputValue('#paper'), 'custom');
    const { unit, inches } = await fieldsInInches(page);
    assert.equal(unit, 'in');
    // The border of the glass box is a pixel or two of slack.
    const slack = 0.03 * Math.max(bed.w, bed.h);
    assertArea(inches, [0.2 * bed.w, 0.1 * bed.h, 0.5 * bed.w, 0.4 * bed.h], slack);
    assert.match(await page.textContent('#preview-note'), /Area to scan: [\d.]+ \u00d7 [\d.]+ in/);
    await page.locator('#preview-card').scrollIntoViewIfNeeded();
    await screenshot(page, 'desktop-preview', { screen: true });

    // The status's own button scans that area.
    await page.click('#retry');
    assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
    const [l, t, r, b] = scanArea(lastScan(page));
    assertArea([l, t, r - l, b - t], inches, 0.006);
    assert.equal(await page.isVisible('#preview-card'), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test('on a phone a finger drags the area, shown in millimetres in a German browser', async () => {
  const page = await openPage(browser, 'phone', { ...STILL, locale: 'de-DE' });
  await page.goto(service.url);
  assert.equal(await waitForState(page, ['ready']), 'ready');
  const box = await preview(page);
  const cdp = await page.context().newCDPSession(page);
  const touch = (type, fx, fy) => cdp.send('Input.dispatchTouchEvent', {
    type,
    touchPoints: type === 'touchEnd' ? [] :
      [{ x: box.x + box.width * fx, y: box.y + box.height * fy }],
  });
  await touch('touchStart', 0.1, 0.2);
  for (const f of [0.2, 0.4, 0.6]) await touch('touchMove', 0.1 + f, 0.2 + f / 2);
  await touch('touchEnd');
  assert.equal(await page.inputValue('#paper'), 'custom');
  const { unit, values, inches } = await fieldsInInches(page);
  assert.equal(unit, 'mm');
  // Figures in the German way.
  assert.ok(values.every((v) => /^\d+(,\d)?$/.test(v)), values.join(' '));
  const slack = 0.03 * Math.max(bed.w, bed.h);
  assertArea(inches, [0.1 * bed.w, 0.2 * bed.h, 0.6 * bed.w, 0.3 * bed.h], slack);
  await page.locator('#preview-card').scrollIntoViewIfNeeded();
  await screenshot(page, 'phone-preview', { screen: true });
  await page.click('#scan-button');
  assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
  const [l, t, r, b] = scanArea(lastScan(page));
  assertArea([l, t, r - l, b - t], inches, 0.006);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
