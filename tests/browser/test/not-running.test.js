// A service that started without a server description keeps its scan commands closed: the page
// must say so in plain words and offer no scan.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { QuilletService } = require('../support/service');
const { launch, openPage, screenshot, waitForState } = require('../support/browser');

let service;
let browser;

before(async () => {
  service = await new QuilletService({ settings: { Description: null } }).start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.dispose();
});

test('a server that is not running is shown as switched off, with no scan offered', async () => {
  assert.match(service.log(), / Please enter the Server description!!\r?$/m);
  for (const size of ['desktop', 'phone']) {
    const page = await openPage(browser, size);
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['not-running', 'ready', 'unreachable', 'unexpected']),
      'not-running');
    assert.match(await page.textContent('#status-title'), /switched off/);
    assert.match(await page.textContent('#status-text'), /start the Quillet service/);
    assert.equal(await page.isDisabled('#scan-button'), true);
    assert.equal(await page.isVisible('#retry'), true);
    // Trying again asks the server afresh.
    const asked = page.commands.filter((c) => c === 'GETPAR').length;
    await page.click('#retry');
    await waitForState(page, ['not-running']);
    assert.equal(page.commands.filter((c) => c === 'GETPAR').length, asked + 1);
    await screenshot(page, `${size}-not-running`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
