// The administrator's presets.json as one-tap buttons, and the page in the browser's language
// (German here), with its switch and its numbers: "4,5" is four and a half.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  openPage, screenshot, waitForState, startServiceAndBrowser, stopServiceAndBrowser,
} = require('../support/browser');

let service;
let browser;
let params;

const PRESETS = [
  { name: 'Invoice', resolution: 200, mode: 'grey', area: 'a5' },
  { name: 'Receipt', resolution: 999, mode: 'colour',
    area: { left: 10, top: 0, width: 80, height: 150, unit: 'mm' } },
  // Left out: a mode the page does not know.
  { name: 'Sepia', mode: 'sepia' },
];

before(async () => ({ service, browser, params } = await startServiceAndBrowser()));
after(() => stopServiceAndBrowser({ service, browser }));

const OUTCOMES = ['done', 'failed', 'lost', 'busy', 'unexpected', 'unreachable', 'too-long',
  'image-missing'];
const lastScan = (page) => page.commands.findLast((c) => c.startsWith('STARTSCAN'));

test('presets.json gives one button per preset, and a tap scans with its settings', async () => {
  const file = path.join(service.programDir, 'docroot', 'presets.json');
  fs.writeFileSync(file, JSON.stringify(PRESETS));
  try {
    const page = await openPage(browser, 'desktop');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    const buttons = await page.$$eval('#preset-list button', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(buttons, ['Invoice', 'Receipt']);
    assert.equal(await page.isVisible('#presets'), true);
    await screenshot(page, 'desktop-presets');

    const offered = params.resolutions.map((r) => Math.round(Number(r.replace(',', '.'))));
    const nearest = (want) => offered.reduce((best, r) =>
      (Math.abs(r - want) < Math.abs(best - want) ||
       (Math.abs(r - want) === Math.abs(best - want) && r > best) ? r : best));
    const sep = /,/.test(params.width + params.height) ? ',' : '.';
    const cases = [
      ['Invoice', `STARTSCAN;${nearest(200)};0|0|5.83|8.27;ff;QUEUE`],
      // 10 mm from the left, 80 x 150 mm.
      ['Receipt', `STARTSCAN;${nearest(999)};0.39|0|3.54|5.91;COLOR;QUEUE`],
    ];
    for (const [name, want] of cases) {
      await page.getByRole('button', { name: `Scan with the settings "${name}"` }).click();
      assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
      assert.equal(lastScan(page), want.replace(/\./g, sep));
    }
    // The last settings stay the person's own.
    await page.reload();
    assert.equal(await waitForState(page, ['ready']), 'ready');
    assert.equal(Number(await page.inputValue('#resolution')), nearest(999));
    assert.equal(await page.inputValue('#paper'), 'custom');
    assert.doesNotMatch(service.log(), /Bad params/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    fs.rmSync(file, { force: true });
  }
});

test('a German browser gets the German page, and the switch changes it', async () => {
  const page = await openPage(browser, 'phone', { locale: 'de-DE' });
  await page.goto(service.url);
  assert.equal(await waitForState(page, ['ready']), 'ready');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.textContent('#settings-title'), 'Scan-Einstellungen');
  assert.equal(await page.textContent('#status-title'), 'Bereit zum Scannen');
  assert.equal(await page.isVisible('#presets'), false);
  assert.match(await page.textContent('#paper option[value="bed"]'), /^Ganzes Glas$/);
  // Millimetres where A4 is the paper.
  assert.equal(await page.isChecked('#unit-mm'), true);
  assert.equal(await page.textContent('#label-width'), 'Breite (mm)');
  await screenshot(page, 'phone-german');

  await page.selectOption('#lang', 'en');
  assert.equal(await page.textContent('#settings-title'), 'Scan settings');
  assert.equal(await page.textContent('#status-title'), 'Ready to scan');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  await page.reload();
  assert.equal(await waitForState(page, ['ready']), 'ready');
  assert.equal(await page.textContent('#settings-title'), 'Scan settings');
  await page.selectOption('#lang', 'de');
  assert.equal((await page.innerText('#scan-button')).trim(), 'Scannen');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('"4,5" typed in a German browser is four and a half, in inches and in millimetres',
  async () => {
    const page = await openPage(browser, 'desktop', { locale: 'de-DE' });
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    await page.selectOption('#paper', 'custom');
    await page.check('#unit-in', { force: true });
    await page.fill('#custom-left', '0');
    await page.fill('#custom-top', '0,5');
    await page.fill('#custom-width', '4,5');
    await page.fill('#custom-height', '6');
    assert.equal(await page.isVisible('#area-error'), false);
    assert.match(await page.textContent('#area-note'), /^4,5 \u00d7 6 in \(114,3 \u00d7 152,4 mm\)/);
    // The figures go over to millimetres with the unit, in the German way.
    await page.check('#unit-mm', { force: true });
    assert.equal(await page.inputValue('#custom-width'), '114,3');
    assert.equal(await page.inputValue('#custom-top'), '12,7');
    // A point is taken too; two separators are no number.
    await page.fill('#custom-height', '152.4');
    assert.equal(await page.isVisible('#area-error'), false);
    await page.fill('#custom-height', '1,5,2');
    assert.equal(await page.isVisible('#area-error'), true);
    assert.equal(await page.isDisabled('#scan-button'), true);
    await page.fill('#custom-height', '152,4');
    await page.click('#scan-button');
    assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
    const sep = /,/.test(params.width + params.height) ? ',' : '.';
    assert.equal(lastScan(page).replace(/^STARTSCAN;\d+;/, ''),
      `0|0${sep}5|4${sep}5|6${sep}5;COLOR;QUEUE`);
    await page.context().close();
  });
