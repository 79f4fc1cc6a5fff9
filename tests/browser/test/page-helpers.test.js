// The page's decisions that need no server: how it writes an area for the server, which
// resolution and papers it offers, and how it reads the server's texts. Table-driven, run in the
// page itself (loaded from disk; its own GETPAR then finds no server, which does not matter here).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launch, openPage } = require('../support/browser');

const PAGE = pathToFileURL(path.join(__dirname, '..', '..', '..', 'docroot', 'index.html')).href;

let browser;
let page;

before(async () => {
  browser = await launch();
  page = await openPage(browser);
  await page.goto(PAGE);
  await page.waitForFunction(() => window.Quillet);
});

after(async () => {
  if (browser) await browser.close();
});

const call = (name, ...args) =>
  page.evaluate(([n, a]) => window.Quillet[n](...a), [name, args]);

test('an area is written as left|top|right|bottom in the server\'s decimal separator', async () => {
  const cases = [
    [{ left: 0, top: 0, width: 8.5, height: 11 }, '.', '0|0|8.5|11'],
    [{ left: 0, top: 0, width: 8.5, height: 11 }, ',', '0|0|8,5|11'],
    [{ left: 0, top: 0, width: 8.27, height: 11.69 }, ',', '0|0|8,27|11,69'],
    // Sums are rounded to the hundredth, so floating-point noise never reaches the server.
    [{ left: 0.1, top: 0.2, width: 0.2, height: 0.1 }, '.', '0.1|0.2|0.3|0.3'],
    [{ left: 1.006, top: 0, width: 2, height: 3.999 }, '.', '1.01|0|3.01|4'],
  ];
  for (const [area, sep, want] of cases) {
    assert.equal(await call('areaText', area, sep), want, JSON.stringify([area, sep]));
  }
});

test('the decimal separator is told by the first server text that has one', async () => {
  const cases = [
    [['8.5', '11.69'], '.'],
    [['8,5', '11,69'], ','],
    [['8', '14', '300,0'], ','],
    [['8', '14', '300'], null],
    [['45901,5'], ','],
    [[undefined, '0'], null],
  ];
  for (const [texts, want] of cases) {
    assert.equal(await call('detectSeparator', texts), want, JSON.stringify(texts));
  }
});

test('resolutions are offered once each, lowest first, with 300 or the nearest as default',
  async () => {
    const cases = [
      [['150.0', '300.0', '600.0'], [150, 300, 600], 300],
      [['300,0', '150,0', '300,0'], [150, 300], 300],
      [['75', '100', '150', '200', '600', '1200'], [75, 100, 150, 200, 600, 1200], 200],
      [['200', '400'], [200, 400], 400],
      [['1200'], [1200], 1200],
      [['junk', '0', '150'], [150], 150],
      [[], [], null],
    ];
    for (const [texts, list, chosen] of cases) {
      const got = await call('resolutionList', texts);
      assert.deepEqual(got, list, JSON.stringify(texts));
      assert.equal(await call('defaultResolution', got, 300), chosen, JSON.stringify(texts));
    }
  });

test('the papers offered are those that fit the glass, then the glass and a custom area',
  async () => {
    const ids = async (bed) => (await call('paperChoices', bed)).map((c) => c.id);
    assert.deepEqual(await ids({ w: 8.5, h: 14 }),
      ['letter', 'a4', 'legal', 'a5', 'photo', 'bed', 'custom']);
    assert.deepEqual(await ids({ w: 8.5, h: 11.69 }), ['letter', 'a4', 'a5', 'photo', 'bed', 'custom']);
    // A bed given a hair small still takes the paper it is made for, cut to the glass.
    const a4 = (await call('paperChoices', { w: 8.26, h: 11.69 })).find((c) => c.id === 'a4');
    assert.deepEqual([a4.w, a4.h], [8.26, 11.69]);
    assert.deepEqual(await ids({ w: 6, h: 8.5 }), ['a5', 'photo', 'bed', 'custom']);
    assert.deepEqual(await ids({ w: 3, h: 3 }), ['bed', 'custom']);
    // Without a known size every paper is offered, but no "whole glass".
    assert.deepEqual(await ids(null), ['letter', 'a4', 'legal', 'a5', 'photo', 'custom']);
  });

test('the server\'s texts are read as it wrote them', async () => {
  const names = [
    ['Office (Desk 200)', { description: 'Office', scanner: 'Desk 200' }],
    ['Room (2) (Quillet Virtual Scanner)', { description: 'Room (2)', scanner: 'Quillet Virtual Scanner' }],
    ['No scanner name', { description: 'No scanner name', scanner: '' }],
  ];
  for (const [text, want] of names) assert.deepEqual(await call('splitScanner', text), want);

  assert.equal(await call('parseServerNumber', '8,5'), 8.5);
  assert.equal(await call('parseServerNumber', '11.69'), 11.69);
  assert.ok(Number.isNaN(await call('parseServerNumber', '8.5in')));
  // Replies are ISO-8859-1 bytes: a byte above 0x7F is that character, not broken UTF-8.
  assert.equal(await page.evaluate(() => window.Quillet.latin1(new Uint8Array([0x43, 0xe9, 0x21]))),
    'C\u00e9!');
  assert.equal(await call('parseReply', '<HTML><BODY><B>200 OK</B></BODY></HTML>'), null);
  assert.deepEqual(await call('parseReply', '{ "res":"1","scanner":"Caf\\u00e9 (X)"}'),
    { res: '1', scanner: 'Caf\u00e9 (X)' });
});

test('a download is named after the moment of the scan', async () => {
  const name = await page.evaluate(() =>
    window.Quillet.downloadName(new Date(2025, 8, 1, 7, 5, 9)));
  assert.equal(name, 'scan-20250901-070509.jpg');
  assert.equal(await call('elapsedText', 65400), '1:05');
});

test('a number a person types takes a comma or a point', async () => {
  const cases = [['4,5', 4.5], ['4.5', 4.5], [' 12 ', 12], [',5', 0.5], ['7,', 7], ['1 000', 1000],
    ['1,5,2', NaN], ['1.000,5', NaN], ['4,5cm', NaN], ['', NaN], ['-2', -2]];
  for (const [text, want] of cases) {
    const got = await call('parseUserNumber', text);
    if (Number.isNaN(want)) assert.ok(got === null || Number.isNaN(got), text);
    else assert.equal(got, want, text);
  }
  assert.equal(await call('formatNumber', 114.3, 1, ','), '114,3');
  assert.equal(await call('formatNumber', 4.499, 2, '.'), '4.5');
  assert.equal(await call('formatNumber', 0.001, 1, ','), '0');
});

test('file names carry the date, the time and the name given, without what file systems refuse',
  async () => {
    const at = [2025, 8, 1, 7, 5, 9];
    const cases = [
      ['', 'pdf', 'scan-20250901-070509.pdf'],
      ['Tax return', 'pdf', 'Tax return-20250901-070509.pdf'],
      ['a/b\\c:d*e?"f<g>h|i', 'jpg', 'a b c d e f g h i-20250901-070509.jpg'],
      ['  ..hidden  ', 'pdf', 'hidden-20250901-070509.pdf'],
      ['Stra\u00dfe', 'pdf', 'Stra\u00dfe-20250901-070509.pdf'],
    ];
    for (const [name, ext, want] of cases) {
      const got = await page.evaluate(([a, n, e]) =>
        window.Quillet.fileName(new Date(...a), n, e), [at, name, ext]);
      assert.equal(got, want, name);
    }
  });

test('presets are read as written, and entries that cannot be read are left out', async () => {
  const got = await call('parsePresets', [
    { name: 'A', resolution: '150', mode: 'Gray', area: 'A4' },
    { name: 'B', area: { width: 100, height: 50, unit: 'mm' } },
    { name: 'C', mode: 'sepia' },
    { name: '', resolution: 300 },
    { name: 'D', resolution: -1 },
    { name: 'E', area: 'tabloid' },
    { name: 'F', area: { left: 0, top: 0, width: 0, height: 2 } },
    { name: 'G', area: { width: 2, height: 3, unit: 'cm' } },
    'nonsense',
  ]);
  assert.deepEqual(got.map((p) => p.name), ['A', 'B']);
  assert.deepEqual(got[0], { name: 'A', resolution: 150, mode: 'ff', area: { paper: 'a4' } });
  assert.ok(Math.abs(got[1].area.width - 100 / 25.4) < 1e-9);
  assert.equal(got[1].area.left, 0);
  assert.deepEqual(await call('parsePresets', { presets: [{ name: 'X' }] }),
    [{ name: 'X', resolution: null, mode: null, area: null }]);
  assert.deepEqual(await call('parsePresets', null), []);
});

test('every text is in every language, and the language follows the browser', async () => {
  const texts = await page.evaluate(() => window.Quillet.texts);
  assert.deepEqual(Object.keys(texts), ['en', 'de', 'fr', 'es', 'it', 'pt', 'nl', 'pl']);
  // The same places to fill.
  const places = (v) => [...String(v).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const [code, table] of Object.entries(texts)) {
    assert.deepEqual(Object.keys(table).sort(), Object.keys(texts.en).sort(), code);
    for (const [key, value] of Object.entries(texts.en)) {
      assert.equal(Array.isArray(table[key]), Array.isArray(value), `${code} ${key}`);
      assert.deepEqual(places(table[key]), places(value), `${code} ${key}`);
    }
  }
  const cases = [[['de-DE', 'en'], 'de'], [['fr-FR', 'de'], 'fr'], [['en-GB'], 'en'],
    [['pt-BR'], 'pt'], [['ja', 'nl-BE'], 'nl'], [['pl'], 'pl'], [['es-MX'], 'es'],
    [['it-CH'], 'it'], [['ja'], 'en'], [[], 'en']];
  for (const [wanted, want] of cases) assert.equal(await call('pickLanguage', wanted), want);
});
