'use strict';
// The sample site's language picker in headless Chromium against the application build: in window
// mode (headless window) it reads the system language and keeps the reader's choice through the
// language endpoint; in the browser mode, which has no endpoint, it keeps the choice in the
// browser and follows the browser's language.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempFolder, startApp, launchBrowser, newContext, newPage } = require('./harness.cjs');

let tmp, browser;

before(async () => {
  tmp = tempFolder('dz-language-');
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
});

const languageFile = (app) => path.join(app.config, 'language');

// Opens `address` of the app in a page and waits until the page has followed (or not) the
// preferred language; resolves to the path and language of the page it came to rest on.
async function visit(page, app, address) {
  await page.goto(app.home + address);
  await page.locator('html[data-language-ready]').waitFor({ state: 'attached' });
  return { path: new URL(page.url()).pathname, lang: await page.evaluate(() => document.documentElement.lang) };
}

// Clicks the picker's entry for `lang` and waits for the endpoint to store it (window mode).
async function choose(page, lang) {
  const stored = page.waitForResponse((r) => r.url().endsWith('/__tavrin_docs_locale') && r.request().method() === 'POST');
  await page.click(`.languages a[data-lang="${lang}"]`);
  assert.equal((await stored).status(), 204, 'the endpoint stored the choice');
}

test('the window follows the system language until the reader chooses, and the choice wins on the next start', { timeout: 60000 }, async (t) => {
  const app = await startApp(t, tmp, { lang: 'zh_CN.UTF-8' });
  let page = await newPage(await newContext(t, browser));
  // The first page of a window moves to its translation; later pages of that window do not.
  assert.deepEqual(await visit(page, app, 'guide/install'), { path: '/zh/guide/install', lang: 'zh' });
  assert.deepEqual(await visit(page, app, 'guide/install'), { path: '/guide/install', lang: 'en' });
  // A page without a translation stays, and so does the start page standing in for an unknown address.
  for (const address of ['docs/handbook', 'no/such/page']) {
    page = await newPage(page.context());
    assert.deepEqual(await visit(page, app, address), { path: '/' + address, lang: 'en' }, address);
  }
  assert.ok(await page.locator('#not-found').isVisible());
  assert.ok(!fs.existsSync(languageFile(app)), 'following the system language stores nothing');

  // The reader picks English on a Chinese page: the link leads to the translation, the choice is stored.
  assert.deepEqual(await visit(page, app, 'zh/guide'), { path: '/zh/guide', lang: 'zh' });
  await choose(page, 'en');
  await page.waitForURL(app.home + 'guide');
  assert.equal(await page.locator('h1').textContent(), 'Guide');
  assert.equal(fs.readFileSync(languageFile(app), 'utf8'), 'en');
  await app.stop();

  // Next start over the same configuration, in a browser profile that has stored nothing.
  const again = await startApp(t, tmp, { lang: 'zh_CN.UTF-8', home: app.dir });
  page = await newPage(await newContext(t, browser));
  assert.deepEqual(await visit(page, again, ''), { path: '/', lang: 'en' });
});

test('a reader on an English system who picks Chinese gets the Chinese pages on the next start', { timeout: 60000 }, async (t) => {
  const app = await startApp(t, tmp, { lang: 'en_US.UTF-8' });
  let page = await newPage(await newContext(t, browser));
  assert.deepEqual(await visit(page, app, ''), { path: '/', lang: 'en' });
  await choose(page, 'zh');
  await page.waitForURL(app.home + 'zh');
  assert.equal(fs.readFileSync(languageFile(app), 'utf8'), 'zh');
  // A page without a translation offers the Chinese start page instead, and picking it is a choice too.
  page = await newPage(page.context());
  assert.deepEqual(await visit(page, app, 'updates'), { path: '/updates', lang: 'en' });
  assert.equal(await page.locator('.languages a[data-lang="zh"]').getAttribute('href'), '/zh');
  // The drop-in script that the updates panel loads leaves the language to the site's own script:
  // once its read of the endpoint is done, its hook would have moved to the Chinese start page.
  await page.waitForFunction(() => window.dazuvurar && window.dazuvurar.updates);
  assert.deepEqual(await page.evaluate(() => window.dazuvurar.language()), { selected: 'zh', system: 'en-US' });
  assert.equal(new URL(page.url()).pathname, '/updates');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-dazuvurar-language')), false);
  await app.stop();

  const again = await startApp(t, tmp, { lang: 'en_US.UTF-8', home: app.dir });
  page = await newPage(await newContext(t, browser));
  assert.deepEqual(await visit(page, again, ''), { path: '/zh', lang: 'zh' });
  assert.deepEqual(await visit(await newPage(page.context()), again, 'guide/configure'), { path: '/zh/guide/configure', lang: 'zh' });
});

test('without the endpoint (browser mode) the picker works from its links and the browser keeps the choice', { timeout: 60000 }, async (t) => {
  const app = await startApp(t, tmp, { browser: true, lang: 'en_US.UTF-8' });
  // The browser's language stands in for the system's.
  const context = await newContext(t, browser, { locale: 'zh-CN' });
  let page = await newPage(context);
  assert.deepEqual(await visit(page, app, ''), { path: '/zh', lang: 'zh' });

  const posted = [];
  page.on('request', (r) => { if (r.method() === 'POST') posted.push(r.url()); });
  await page.click('.languages a[data-lang="en"]');
  await page.waitForURL(app.home);
  assert.equal(await page.locator('h1').textContent(), 'Tavrin documentation');
  assert.deepEqual(posted, [], 'nothing is sent where the endpoint is missing');

  // A new tab of the same browser: the stored choice wins over the browser's language.
  page = await newPage(context);
  assert.deepEqual(await visit(page, app, 'guide'), { path: '/guide', lang: 'en' });
  // Another browser profile has no choice stored, and follows its language again.
  page = await newPage(await newContext(t, browser, { locale: 'zh-CN' }));
  assert.deepEqual(await visit(page, app, 'guide'), { path: '/zh/guide', lang: 'zh' });
  assert.ok(!fs.existsSync(languageFile(app)));
});
