// A scanner whose transfer fails: the service answers the page's question with the error reply,
// and the page must say that the scan did not work, stop asking and let the person try again.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { QuilletService } = require('../support/service');
const {
  launch, openPage, screenshot, waitForState, imageQuestionsOnceTimersRanOut,
} = require('../support/browser');

let service;
let browser;

before(async () => {
  service = await new QuilletService({ scanner: ['transfer=fail', 'fail_image=0'] }).start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.dispose();
});

test('a scan the scanner fails is shown as failed, and the next one can be started', async () => {
  for (const size of ['desktop', 'phone']) {
    const page = await openPage(browser, size);
    await page.clock.install();
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    assert.equal(await waitForState(page, ['failed', 'done', 'lost', 'busy', 'unexpected',
      'unreachable', 'too-long'], 120000), 'failed');
    assert.match(await page.textContent('#status-title'), /did not work/);
    assert.match(await page.textContent('#status-text'), /try again/);
    assert.equal(await page.isEnabled('#scan-button'), true);
    assert.equal(await page.isVisible('#image-area'), false);
    // A failed scan is over: the page stops asking, and the server is free again.
    const polls = page.commands.filter((c) => c.startsWith('GETIMAGE')).length;
    assert.equal(await imageQuestionsOnceTimersRanOut(page), polls);
    assert.match(service.log(), / Error\.\.\.scanning is not complete\.\.\. 127\.0\.0\.1\r?$/m);
    // The error reply has ended the scan on the server: nothing to give back.
    assert.equal(page.commands.some((c) => c.startsWith('STARTTRANS')), false);
    await screenshot(page, `${size}-failed`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
