// A document put together over a service restart, which also clears every scanned image from
// the server: its pages are kept by the service, come back after a reload, and download from the
// service's own address as one searchable PDF whose words poppler finds. The same document goes
// to a folder (whole files only) and to a stand-in of a paperless-style archive's API on
// loopback, which gets the token; an archive that refuses is an error the page shows, and the
// document stays. The token never reaches the page or the activity log.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { QuilletService, get } = require('../support/service');
const { launch, openPage, screenshot, waitForState } = require('../support/browser');

const TOKEN = 'tok-7f3a9c-secret';
const OUTCOMES = ['done', 'failed', 'lost', 'busy', 'unexpected', 'unreachable', 'too-long',
  'image-missing'];
const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'latin1' });

let temp;
let service;
let browser;
let archive;
const posted = [];
let archiveStatus = 200;

// A Letter page with known words, as a picture for the virtual scanner to scan.
function textPicture(dir) {
  const content = 'BT /F1 30 Tf 72 680 Td (Quillet invoice 4711) Tj ET ' +
    'BT /F1 24 Tf 72 630 Td (Total amount due: 123.45 EUR) Tj ET';
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> ' +
    '/Contents 5 0 R >>', '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`];
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 6\n0000000000 65535 f \n${offsets.map((o) =>
    `${String(o).padStart(10, '0')} 00000 n \n`).join('')}trailer\n<< /Size 6 /Root 1 0 R >>\n` +
    `startxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(path.join(dir, 'text.pdf'), pdf, 'latin1');
  run('pdftoppm', ['-r', '150', '-gray', '-singlefile', path.join(dir, 'text.pdf'),
    path.join(dir, 'text')]);
  return path.join(dir, 'text.pgm');
}

before(async () => {
  temp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-docs-'));
  fs.mkdirSync(path.join(temp, 'consume'));
  archive = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      posted.push({ method: req.method, url: req.url, headers: req.headers,
                    body: Buffer.concat(chunks) });
      res.writeHead(archiveStatus, { 'Content-Type': 'application/json' });
      res.end(archiveStatus === 200 ? '"b1e4"' : '{"detail":"Invalid token."}');
    });
  });
  await new Promise((resolve) => archive.listen(0, '127.0.0.1', resolve));
  service = await new QuilletService({
    settings: {
      DeliverFolder: path.join(temp, 'consume'), DeliverFolderName: 'Consume folder',
      ArchiveUrl: `http://127.0.0.1:${archive.address().port}/`, ArchiveName: 'Paperless',
      ArchiveToken: TOKEN,
    },
    scanner: [`picture=${textPicture(temp)}`, 'physical_width=8.5', 'physical_height=11'],
  }).start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.dispose();
  if (archive) archive.close();
  if (temp) fs.rmSync(temp, { recursive: true, force: true });
});

async function scanAndAdd(page) {
  await page.selectOption('#paper', 'letter');
  await page.selectOption('#resolution', '300');
  await page.click('#scan-button');
  assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
  await page.click('#add-page');
  assert.equal(await waitForState(page, ['added', 'add-failed']), 'added');
}

const strip = (page) => page.$$eval('#doc-list li', (items) => items.map((li) => ({
  src: li.dataset.src, rot: Number(li.dataset.rot),
  shown: !!li.querySelector('img') && li.querySelector('img').naturalWidth > 0,
  text: li.querySelector('.page-text').dataset.text })));

test('a document survives a restart and a reload, and is searchable, filed and archived',
  async () => {
    const page = await openPage(browser, 'desktop');
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    await scanAndAdd(page);
    await page.check('#doc-ocr');
    await scanAndAdd(page);
    await page.click('#doc-list [data-action="turn"][data-index="1"]');
    const kept = await strip(page);
    assert.equal(kept.length, 2);
    for (const p of kept) assert.match(p.src, /^documents\/[0-9a-f]{32}\/pages\/\d+\.jpg$/);
    // The text is read in the background, page by page.
    await page.waitForFunction(() => document.querySelectorAll(
      '#doc-list .page-text[data-text="done"]').length === 2, null, { timeout: 120000 });
    assert.match(await page.textContent('#ocr-progress'), /every page is ready/);

    // The pages are private files of the service, outside docroot.
    const id = kept[0].src.split('/')[1];
    const folder = path.join(service.programDir, 'documents', id);
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    for (const f of fs.readdirSync(folder)) {
      assert.equal(fs.statSync(path.join(folder, f)).mode & 0o777, 0o600, f);
    }

    await service.restart();
    // The earlier run's scans are removed in the background while the service already answers.
    const scans = () => fs.readdirSync(path.join(service.programDir, 'docroot', 'tmp'))
      .concat(fs.readdirSync(path.join(service.programDir, 'docroot', 'temp')))
      .filter((f) => f.endsWith('.jpg'));
    await service.waitFor(() => scans().length === 0, 'the restart to remove the scans', 10000);
    await page.reload();
    assert.equal(await waitForState(page, ['ready']), 'ready');
    await page.waitForFunction(() => [...document.querySelectorAll('#doc-list img')]
      .every((i) => i.complete && i.naturalWidth > 0) &&
      document.querySelectorAll('#doc-list .page-text[data-text="done"]').length === 2);
    const back = await strip(page);
    assert.deepEqual(back.map((p) => [p.src, p.rot, p.shown]),
      kept.map((p) => [p.src, p.rot, true]));
    await page.locator('#doc-card').scrollIntoViewIfNeeded();
    await screenshot(page, 'desktop-document-searchable', { screen: true });

    // Downloaded from the service, under the document's name.
    await page.fill('#doc-name', 'Invoice 4711');
    await page.check('#doc-pdfa');
    const [download] = await Promise.all([page.waitForEvent('download'),
      page.click('#download-pdf')]);
    assert.match(download.url(), new RegExp(`/documents/${id}/pdf/[0-9a-f]{16}/`));
    assert.match(download.suggestedFilename(), /^Invoice 4711-\d{8}-\d{6}\.pdf$/);
    const file = path.join(temp, 'document.pdf');
    await download.saveAs(file);
    assert.equal(await waitForState(page, ['pdf-done', 'pdf-failed']), 'pdf-done');
    run('qpdf', ['--check', file]);
    const info = run('pdfinfo', ['-f', '1', '-l', '2', file]);
    assert.match(info, /^Title:\s+Invoice 4711$/m);
    assert.match(info, /^Page\s+2 rot:\s+90$/m);
    assert.match(info, /^PDF version:\s+1\.7$/m);
    assert.match(run('pdfinfo', ['-meta', file]), /<pdfaid:part>2<\/pdfaid:part>/);
    const text = run('pdftotext', [file, '-']);
    assert.match(text, /Quillet invoice 4711/);
    assert.match(text, /Total amount due/);
    assert.match(run('pdffonts', [file]), /GlyphLessFont\s+CID TrueType\s+Identity-H\s+yes/);
    const images = run('pdfimages', ['-list', file]).split('\n').slice(2).filter((l) => l.trim());
    assert.equal(images.length, 2);
    for (const l of images) assert.equal(l.trim().split(/\s+/)[8], 'jpeg');
    run('pdfimages', ['-j', file, path.join(temp, 'img')]);
    const original = Buffer.from((await get(service.url + kept[0].src)).body, 'latin1');
    assert.ok(original.equals(fs.readFileSync(path.join(temp, 'img-000.jpg'))));

    // The destinations are offered by name; the token never reaches the page.
    const names = await page.$$eval('#send-list button', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(names, ['Send to Consume folder', 'Send to Paperless']);
    assert.doesNotMatch((await get(`${service.url}documents/destinations`)).body, /tok-/);

    await page.click('#send-list [data-send="0"]');
    assert.equal(await waitForState(page, ['sent', 'send-failed', 'pdf-failed']), 'sent');
    const filed = fs.readdirSync(path.join(temp, 'consume'));
    assert.equal(filed.length, 1);
    assert.match(filed[0], /^Invoice 4711-\d{8}-\d{6}\.pdf$/);
    run('qpdf', ['--check', path.join(temp, 'consume', filed[0])]);

    await page.click('#send-list [data-send="1"]');
    assert.equal(await waitForState(page, ['sent', 'send-failed', 'pdf-failed']), 'sent');
    assert.equal(posted.length, 1);
    assert.equal(posted[0].method, 'POST');
    assert.equal(posted[0].url, '/api/documents/post_document/');
    assert.equal(posted[0].headers.authorization, `Token ${TOKEN}`);
    assert.ok(posted[0].body.includes(Buffer.from('Content-Type: application/pdf\r\n\r\n%PDF-')));

    archiveStatus = 403;
    await page.click('#send-list [data-send="1"]');
    assert.equal(await waitForState(page, ['sent', 'send-failed', 'pdf-failed']), 'send-failed');
    assert.match(await page.textContent('#status-text'), /Paperless did not take the document/);
    await screenshot(page, 'desktop-document-send-failed', { screen: true });
    assert.equal((await strip(page)).length, 2, 'the document stays');

    const log = service.log();
    assert.match(log, /Document sent to Consume folder: 2 pages, done 127\.0\.0\.1/);
    assert.match(log, /Document sent to Paperless: 2 pages, done 127\.0\.0\.1/);
    assert.match(log, /Document sent to Paperless: 2 pages, failed: .*HTTP 403.* 127\.0\.0\.1/);
    assert.doesNotMatch(log, /tok-/);

    // Removing the document removes it from the service.
    await page.click('#doc-clear');
    await page.waitForFunction(() => !localStorage.getItem('quillet.docid'));
    await service.waitFor(() => !fs.existsSync(folder), 'the document folder to go');
    assert.equal((await get(`${service.url}${kept[0].src}`)).status, 404);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

test('storage that runs out is an error the page shows before a page is lost', async () => {
  const page = await openPage(browser, 'desktop');
  await page.goto(service.url);
  assert.equal(await waitForState(page, ['ready']), 'ready');
  // The service's disk is full when the page asks it to keep the scan.
  await page.route('**/documents/*/pages?src=*', (route) => route.fulfill({
    status: 503, contentType: 'application/json', body: '{"error":"storage-full"}' }));
  await page.selectOption('#paper', 'letter');
  await page.click('#scan-button');
  assert.equal(await waitForState(page, OUTCOMES, 120000), 'done');
  await page.click('#add-page');
  assert.equal(await waitForState(page, ['added', 'add-failed']), 'add-failed');
  assert.match(await page.textContent('#status-title'), /The scan server is full/);
  // Nothing was added, and the scan is still there to download or to add again.
  assert.equal(await page.isVisible('#doc-card'), false);
  assert.equal(await page.isVisible('#download'), true);
  assert.equal(await page.isVisible('#add-page'), true);
  await screenshot(page, 'desktop-storage-full', { screen: true });

  // A document at the service's bound of pages: the page says how many it takes.
  await page.unroute('**/documents/*/pages?src=*');
  await page.route('**/documents/*/pages?src=*', (route) => route.fulfill({
    status: 409, contentType: 'application/json', body: '{"error":"document-full","max":200}' }));
  // The first try left the state at add-failed: clear it, so that only this try's outcome counts.
  await page.evaluate(() => document.getElementById('status').removeAttribute('data-state'));
  await page.click('#add-page');
  assert.equal(await waitForState(page, ['added', 'add-failed']), 'add-failed');
  assert.match(await page.textContent('#status-title'), /The document is full/);
  assert.match(await page.textContent('#status-text'), /at most 200 pages/);
  await screenshot(page, 'desktop-document-full', { screen: true });
  assert.equal(await page.isVisible('#doc-card'), false);

  // With room again the same scan goes in; then the browser's own storage is full.
  await page.unroute('**/documents/*/pages?src=*');
  await page.evaluate(() => {
    Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
  });
  // The last try left the state at add-failed: clear it, so that only this try's outcome counts.
  await page.evaluate(() => document.getElementById('status').removeAttribute('data-state'));
  await page.click('#add-page');
  assert.equal(await waitForState(page, ['added', 'doc-not-saved', 'add-failed']), 'doc-not-saved');
  assert.match(await page.textContent('#status-text'), /download the PDF now/);
  assert.equal((await strip(page)).length, 1, 'the page is in the strip and on the service');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
