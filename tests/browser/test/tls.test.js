// The scan page over TLS: Chromium is told to trust the machine's self-signed certificate alone
// (by the hash of its public key, as a pinned certificate), opens the page on the TLS port and
// scans through it; a browser that was not told refuses the certificate.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { QuilletService } = require('../support/service');
const { launch, openPage, screenshot, waitForState } = require('../support/browser');

let service;
let browser;

// The base64 SHA-256 of the certificate's public key, as Chromium's pin list takes it.
function spkiHash(certificate) {
  const key = execFileSync('openssl', ['x509', '-in', certificate, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: key });
  return require('node:crypto').createHash('sha256').update(der).digest('base64');
}

before(async () => {
  service = await new QuilletService({ tls: true }).start();
  await service.waitForLog(/ Secure web server started on port \d+\r?$/m);
  browser = await launch([`--ignore-certificate-errors-spki-list=${spkiHash(service.certificate)}`]);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.dispose();
});

test('the page over TLS scans like the plain one', async () => {
  const page = await openPage(browser, 'desktop');
  const response = await page.goto(service.secureUrl);
  assert.equal(response.status(), 200);
  assert.equal(await waitForState(page, ['ready', 'not-running', 'unreachable', 'unexpected']),
    'ready');
  await page.selectOption('#paper', 'bed');
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  assert.equal(await waitForState(page, ['done', 'failed', 'lost', 'busy', 'unexpected',
    'unreachable', 'too-long', 'image-missing'], 120000), 'done');
  await page.waitForFunction(() => document.getElementById('scan-image').complete);
  const image = await page.$eval('#scan-image', (img) =>
    ({ w: img.naturalWidth, src: img.src }));
  assert.ok(image.w > 0);
  assert.ok(image.src.startsWith(service.secureUrl), image.src);
  await screenshot(page, 'desktop-over-tls');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a browser not told of the certificate refuses it', async () => {
  const plain = await launch();
  try {
    const page = await openPage(plain, 'desktop');
    await assert.rejects(page.goto(service.secureUrl), /ERR_CERT_AUTHORITY_INVALID/);
  } finally {
    await plain.close();
  }
});
