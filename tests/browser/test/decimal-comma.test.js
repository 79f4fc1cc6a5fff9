// A service running under a decimal-comma locale writes its numbers and scan ids with ",", and
// reads the scan area the same way: the page must send the area with "," and the id untouched.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { QuilletService } = require('../support/service');
const { launch, openPage, screenshot, waitForState } = require('../support/browser');

const LOCALE = 'de_DE.UTF-8';
const available = (() => {
  try {
    return /^de_DE\.utf-?8$/im.test(execFileSync('locale', ['-a'], { encoding: 'utf8' }));
  } catch {
    return false;
  }
})();

let service;
let browser;

before(async () => {
  if (!available) return;
  service = await new QuilletService({
    settings: { Description: 'Komma' },
    environment: { LANG: LOCALE, LC_ALL: LOCALE },
  }).start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.dispose();
});

test('a scan under a decimal-comma locale', { skip: !available && `${LOCALE} is not generated` },
  async () => {
    const params = JSON.parse((await service.command('GETPAR')).body);
    const page = await openPage(browser, 'desktop', { locale: 'de-DE' });
    const ids = [];
    page.on('response', async (r) => {
      if (r.url().includes('?STARTSCAN')) ids.push(JSON.parse(await r.text()).id);
    });
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready', 'not-running', 'unreachable']), 'ready');
    await page.selectOption('#paper', 'a5');
    await page.click('#scan-button');
    assert.equal(await waitForState(page, ['done', 'failed', 'lost', 'busy', 'unexpected',
      'unreachable', 'too-long', 'image-missing'], 120000), 'done');

    const scan = page.commands.findLast((c) => c.startsWith('STARTSCAN'));
    if (/,/.test(params.width + params.height + params.resolutions.join(''))) {
      // The separator was known from GETPAR: the first request already had it right.
      assert.equal(page.commands.filter((c) => c.startsWith('STARTSCAN')).length, 1);
    }
    assert.match(scan, /^STARTSCAN;\d+;0\|0\|5,83\|8,27;COLOR;QUEUE$/);
    const id = ids.at(-1);
    assert.match(id, /,/);
    assert.ok(page.commands.includes(`GETIMAGE;${id}`));
    assert.equal(page.commands.some((c) => c.startsWith('STARTTRANS')), false);
    await screenshot(page, 'desktop-decimal-comma');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test('a separator the server did not show is learnt from the scan id, and the area sent again',
  { skip: !available && `${LOCALE} is not generated` }, async () => {
    const page = await openPage(browser, 'phone', { locale: 'de-DE' });
    // Whole numbers only: GETPAR then tells nothing about the separator.
    await page.route(/\?GETPAR/, async (route) => {
      const real = await route.fetch();
      const params = JSON.parse(await real.text());
      params.width = String(Math.floor(Number(params.width.replace(',', '.'))));
      params.height = String(Math.floor(Number(params.height.replace(',', '.'))));
      params.resolutions = params.resolutions.map((r) => String(Math.round(Number(r.replace(',', '.')))));
      await route.fulfill({ response: real, body: JSON.stringify(params) });
    });
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready', 'not-running', 'unreachable']), 'ready');
    await page.selectOption('#paper', 'custom');
    // A German browser starts in millimetres; these figures are inches.
    await page.check('#unit-in', { force: true });
    await page.fill('#custom-left', '0');
    await page.fill('#custom-top', '0');
    await page.fill('#custom-width', '3.5');
    await page.fill('#custom-height', '5');
    await page.click('#scan-button');
    assert.equal(await waitForState(page, ['done', 'failed', 'lost', 'busy', 'unexpected',
      'unreachable', 'too-long', 'image-missing'], 120000), 'done');
    const scans = page.commands.filter((c) => /^(STARTSCAN|STARTTRANS)/.test(c));
    assert.deepEqual(scans.slice(0, 3).map((c) => c.replace(/^STARTSCAN;\d+;/, '')
      .replace(/^STARTTRANS;\d+,\d+$/, 'STARTTRANS;<its id>')),
      ['0|0|3.5|5;COLOR;QUEUE', 'STARTTRANS;<its id>', '0|0|3,5|5;COLOR;QUEUE']);
    await page.context().close();
  });
