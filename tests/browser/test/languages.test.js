// The page in each of its eight languages: chosen from the browser's languages, figures in the
// language's decimal separator, and no English left on the page once another language is on.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  openPage, screenshot, waitForState, startServiceAndBrowser, stopServiceAndBrowser,
} = require('../support/browser');

let service;
let browser;

before(async () => { ({ service, browser } = await startServiceAndBrowser()); });
after(async () => { await stopServiceAndBrowser({ service, browser }); });

const LANGUAGES = [['fr-FR', 'fr', ','], ['es-ES', 'es', ','], ['it-IT', 'it', ','],
  ['pt-PT', 'pt', ','], ['nl-NL', 'nl', ','], ['pl-PL', 'pl', ','], ['de-DE', 'de', ','],
  ['en-GB', 'en', '.']];

test('each language is the browser\'s choice, with its figures and none of the English', async () => {
  for (const [locale, code, sep] of LANGUAGES) {
    const page = await openPage(browser, 'desktop', { locale });
    await page.goto(service.url);
    assert.equal(await waitForState(page, ['ready']), 'ready');
    assert.equal(await page.getAttribute('html', 'lang'), code);
    // The glass's size is written with the language's separator.
    await page.click('#unit-mm');
    const note = await page.textContent('#area-note');
    assert.match(note, new RegExp(`\\d\\${sep}\\d`), `${code}: ${note}`);
    if (code !== 'en') {
      const texts = await page.evaluate(() => window.Quillet.texts);
      const shown = await page.evaluate(() => document.body.innerText + ' ' +
        [...document.querySelectorAll('[aria-label],[title],[alt]')].map((n) =>
          [n.getAttribute('aria-label'), n.title, n.alt].join(' ')).join(' ') + document.title);
      for (const [key, english] of Object.entries(texts.en)) {
        for (const [i, words] of [].concat(english).entries()) {
          const own = [].concat(texts[code][key])[i];
          // Texts that read the same in both (names, paper sizes) are not English left over.
          if (own === words || words.length < 8 || words.includes('{')) continue;
          assert.ok(!shown.includes(words), `${code} shows the English "${words}" (${key})`);
        }
      }
    }
    if (code === 'fr' || code === 'pl') await screenshot(page, `desktop-${code}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
