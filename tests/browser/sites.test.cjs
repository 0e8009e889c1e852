'use strict';
// Sites made by three docs generators from Debian's packages (MkDocs with the Material theme and
// its client-side navigation, Sphinx, Hugo), each from a small source in tests/sites with the
// drop-in script that the packer prints, packed, laid out as the built-in site of an app folder,
// and updated through the drop-in panel in headless Chromium against the stand-in update server.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  SOURCE_DIR, cleanEnv, tempFolder, startApp, startStandIn, httpRequest, launchBrowser, newContext, newPage, text,
} = require('./harness.cjs');

const PACKER = process.env.DZ_PACK;
const SITES_BINARY = process.env.DZ_SITES_BINARY; // the product whose content builds need only index.html
const FOLDER = 'Sites/SiteDocs'; // its data folder
const UPDATE_PORT = Number(process.env.DZ_UPDATE_PORT || 46271);
const BUILT_IN = process.env.DZ_BUILD_VERSION || '20261118225453';
const FIRST = 'The first build.';
const SECOND = 'The second build.';

// Where each generator takes the script, the file whose build mark the new build changes, the
// command that builds the source folder into the output folder, and the site's own link to its
// updates page.
const GENERATORS = {
  mkdocs: {
    tool: 'mkdocs', script: 'docs/javascripts/dazuvurar-docs.js', mark: 'docs/index.md',
    build: (src, out) => ['mkdocs', ['build', '-q', '-f', path.join(src, 'mkdocs.yml'), '-d', out]],
    link: (page) => page.locator('.md-sidebar--primary a.md-nav__link', { hasText: 'Updates' }).first(),
    router: true, // mkdocs-material's navigation.instant swaps the page in
  },
  sphinx: {
    tool: 'sphinx-build', script: '_static/dazuvurar-docs.js', mark: 'index.rst',
    build: (src, out) => ['sphinx-build', ['-q', '-b', 'html', '-d', out + '.doctrees', src, out]],
    link: (page) => page.locator('a.reference.internal', { hasText: 'Updates' }).first(),
  },
  hugo: {
    tool: 'hugo', script: 'static/dazuvurar-docs.js', mark: 'content/_index.md',
    build: (src, out) => ['hugo', ['--quiet', '-s', src, '-d', out]],
    link: (page) => page.locator('nav.site-nav a', { hasText: 'Updates' }),
  },
};

const EN = {
  server: 'The update server did not provide the update. Try again later.',
  rejected: 'The update failed its signature or integrity checks, so nothing was changed. Try again later; if it keeps failing, tell the publisher.',
  network: 'The update server could not be reached. Check your connection and try again.',
  busy: 'Another update is already running, perhaps in another window. Wait until it has finished, then check again.',
  upToDate: 'You have the latest documentation.',
};
const ZH_SERVER = '更新服务器没有提供这个更新。请稍后重试。';

function run(cmd, args, options = {}) {
  const p = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...options });
  assert.equal(p.status, 0, `${cmd} ${args.join(' ')} failed: ${p.error || ''}${p.stdout}${p.stderr}`);
  return p.stdout;
}

// Whether the generator is there; without it the test is skipped, unless DZ_REQUIRE_BROWSER=1.
function generatorPresent(t, tool) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0) return true;
  assert.notEqual(process.env.DZ_REQUIRE_BROWSER, '1', `${tool} is not installed`);
  t.skip(`${tool} is not installed (scripts/setup.sh browser)`);
  return false;
}

// ------------------------------------------------------------ fixtures

let tmp, served, standIn, control, browser, script;
const builds = {};

before(async () => {
  assert.ok(PACKER && fs.existsSync(PACKER), `DZ_PACK must name dazuvurar-pack, not ${PACKER}`);
  assert.ok(SITES_BINARY && fs.existsSync(SITES_BINARY), `DZ_SITES_BINARY must name the sites product, not ${SITES_BINARY}`);
  tmp = tempFolder('dz-sites-');
  script = run(PACKER, ['-script']);
  served = path.join(tmp, 'served');
  fs.mkdirSync(served);
  standIn = await startStandIn(UPDATE_PORT, served, tmp);
  control = standIn.control;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (standIn) await standIn.stop();
});

// The generator's site built twice from its source with the drop-in script (the second build with
// a new build mark), the second packed as a publisher does, under the version of the time it is
// packed: { old, packed, manifest, version }. Built once.
function built(name) {
  if (builds[name]) return builds[name];
  const gen = GENERATORS[name];
  const outputs = {};
  for (const [which, mark] of [['old', FIRST], ['new', SECOND]]) {
    const src = path.join(tmp, `${name}-src-${which}`);
    fs.cpSync(path.join(SOURCE_DIR, 'tests', 'sites', name), src, { recursive: true });
    fs.mkdirSync(path.dirname(path.join(src, gen.script)), { recursive: true });
    fs.writeFileSync(path.join(src, gen.script), script);
    const markFile = path.join(src, gen.mark);
    fs.writeFileSync(markFile, fs.readFileSync(markFile, 'utf8').replace(FIRST, mark));
    outputs[which] = path.join(tmp, `${name}-${which}`);
    const [cmd, args] = gen.build(src, outputs[which]);
    run(cmd, args, { cwd: src, env: cleanEnv({ SOURCE_DATE_EPOCH: '1700000000' }) });
  }
  // The packer's own checks pass for the generated site: the drop-in script names the endpoint.
  const out = path.join(tmp, `${name}-packed`);
  run(PACKER, ['-require', 'index.html', outputs.new, out]);
  const manifest = JSON.parse(fs.readFileSync(path.join(out, 'latest.json'), 'utf8'));
  assert.ok(manifest.version > BUILT_IN, `the new build's version ${manifest.version} is newer than the built-in one`);
  builds[name] = { old: outputs.old, packed: out, manifest, version: manifest.version };
  return builds[name];
}

// Offers the site's new build at the stand-in, with the given faults.
async function offer(site, faults = {}) {
  for (const n of fs.readdirSync(served)) fs.rmSync(path.join(served, n), { recursive: true, force: true });
  fs.cpSync(site.packed, served, { recursive: true });
  const res = await httpRequest('PUT', control + '/faults', JSON.stringify(faults));
  assert.equal(res.status, 200, 'setting faults: ' + res.body);
}

// An app folder with the generated site as its built-in site, started in window mode.
async function startSiteApp(t, site, options = {}) {
  const dir = fs.mkdtempSync(path.join(tmp, 'app-'));
  fs.mkdirSync(path.join(dir, 'Contents', 'MacOS'), { recursive: true });
  fs.copyFileSync(SITES_BINARY, path.join(dir, 'Contents', 'MacOS', 'dazuvurar'));
  fs.chmodSync(path.join(dir, 'Contents', 'MacOS', 'dazuvurar'), 0o755);
  fs.cpSync(site.old, path.join(dir, 'Contents', 'Resources', 'site'), { recursive: true });
  // Without trust the app knows only the system's authorities, which never vouched for the stand-in.
  const env = { SSL_CERT_FILE: options.trust === false ? '' : standIn.ca, SSL_CERT_DIR: '' };
  return startApp(t, tmp, { binary: path.join(dir, 'Contents', 'MacOS', 'dazuvurar'), folder: FOLDER,
    lang: options.lang, env });
}

async function freshPage(t) {
  return newPage(await newContext(t, browser));
}

const part = (name) => `dazuvurar-updates [data-part="${name}"]`;

// Waits until the panel is in one of `states`; resolves to its state, failure and status text.
async function panelIn(page, states) {
  await page.waitForFunction((want) => {
    const el = document.querySelector('dazuvurar-updates');
    return el && want.includes(el.getAttribute('data-state'));
  }, states);
  return page.evaluate(() => {
    const el = document.querySelector('dazuvurar-updates');
    return { state: el.getAttribute('data-state'), failure: el.getAttribute('data-failure') || '',
      status: el.querySelector('[data-part="status"]').textContent };
  });
}

// ------------------------------------------------------------ tests

for (const [name, gen] of Object.entries(GENERATORS)) {
  test(`${name}: the site's own navigation opens the updates page, whose drop-in panel installs the new build`, { timeout: 180000 }, async (t) => {
    if (!generatorPresent(t, gen.tool)) return;
    const site = built(name);
    const newVersion = site.version;
    await offer(site);
    const app = await startSiteApp(t, site);
    const page = await freshPage(t);
    await page.goto(app.home);
    assert.equal(await text(page, '#build-mark'), FIRST);

    // A click on the site's own link, not a fresh load of the updates page.
    await page.evaluate(() => { window.dzSameDocument = true; });
    await gen.link(page).click();
    await page.waitForURL(/\/updates/);
    // Before any check, the panel shows the build being read.
    await page.waitForFunction(([sel, v]) => document.querySelector(sel)?.textContent === v, [part('current'), BUILT_IN]);
    assert.equal(await page.evaluate(() => window.dzSameDocument === true), Boolean(gen.router),
      gen.router ? 'the client-side router swapped the updates page in' : 'the link loaded the updates page');

    await page.click(part('check'));
    const offered = await panelIn(page, ['available', 'error']);
    assert.equal(offered.state, 'available', JSON.stringify(offered));
    assert.equal(await text(page, part('latest')), newVersion);
    assert.equal(await page.locator(part('size')).getAttribute('data-bytes'), String(site.manifest.size));

    const reloaded = page.waitForEvent('load', { timeout: 60000 });
    await page.click(part('install'));
    const done = await panelIn(page, ['done', 'error']);
    assert.equal(done.state, 'done', JSON.stringify(done));
    await reloaded;
    const confirmed = await panelIn(page, ['installed', 'idle', 'error']);
    assert.deepEqual(confirmed, { state: 'installed', failure: '', status: `Build ${newVersion} is installed: you are reading it now.` });
    assert.equal(await text(page, part('current')), newVersion);

    await page.goto(app.home);
    assert.equal(await text(page, '#build-mark'), SECOND);
    const res = await httpRequest('GET', app.home);
    assert.equal(res.headers.etag, `"docs-${newVersion}"`);
    assert.deepEqual(fs.readdirSync(app.cache), [`${newVersion}.zip`]);
    assert.ok(!app.lines.some((l) => l.includes('文档更新失败')), app.lines.join('\n'));
  });
}

test('the drop-in panel tells the failures apart, in the language of the page', { timeout: 180000 }, async (t) => {
  if (!generatorPresent(t, 'hugo')) return;
  const site = built('hugo');
  const { manifest } = site;
  const newVersion = site.version;
  const wrong = (manifest.sha256[0] === '0' ? '1' : '0') + manifest.sha256.slice(1);
  const cases = [
    { label: 'no manifest at the update server', faults: { 'latest.json': { status: 404 } },
      want: { state: 'error', failure: 'server', status: EN.server } },
    { label: 'the same, on the Chinese updates page', faults: { 'latest.json': { status: 404 } }, page: 'zh/updates/',
      want: { state: 'error', failure: 'server', status: ZH_SERVER } },
    { label: 'a package that fails its digest', faults: { 'latest.json': { body: JSON.stringify({ ...manifest, sha256: wrong }) } },
      install: true, want: { state: 'error', failure: 'rejected', status: EN.rejected } },
    { label: 'a download that breaks off', faults: { [`${newVersion}.zip.xz`]: { short: 1000 } },
      install: true, want: { state: 'error', failure: 'network', status: EN.network } },
    { label: 'a server whose certificate the app does not trust', faults: {}, trust: false,
      wantKind: ['error', 'untrusted'] },
    // A release of a higher epoch is newer although its version is lower: the check says so.
    { label: 'a lower version of a higher epoch', faults: { 'latest.json': { body: JSON.stringify({ ...manifest, epoch: 1, version: '20260101000000' }) } },
      until: ['available', 'latest', 'error'], wantKind: ['available', ''] },
    { label: 'nothing newer', faults: { 'latest.json': { body: JSON.stringify({ ...manifest, version: BUILT_IN }) } },
      want: { state: 'latest', failure: '', status: EN.upToDate } },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      await offer(site, c.faults);
      const app = await startSiteApp(t, site, { trust: c.trust });
      const page = await freshPage(t);
      await page.goto(app.home + (c.page || 'updates/'));
      await page.waitForFunction(([sel, v]) => document.querySelector(sel)?.textContent === v, [part('current'), BUILT_IN]);
      await page.click(part('check'));
      if (c.install) {
        assert.equal((await panelIn(page, ['available', 'error'])).state, 'available');
        await page.click(part('install'));
      }
      const got = await panelIn(page, c.until || ['error', 'latest', 'done']);
      if (c.want) assert.deepEqual(got, c.want);
      else assert.deepEqual([got.state, got.failure], c.wantKind, got.status);
      if (got.state === 'error') {
        assert.ok(!(await page.locator(part('check')).isDisabled()), 'the check can be tried again');
      }
    });
  }

  await t.test('an update already running in another window', async (t) => {
    await offer(site, { [`${newVersion}.zip.xz`]: { stall: true, stall_after: 1000 } });
    const app = await startSiteApp(t, site);
    const [first, second] = [await freshPage(t), await freshPage(t)];
    for (const page of [first, second]) {
      await page.goto(app.home + 'updates/');
      await page.click(part('check'));
      assert.equal((await panelIn(page, ['available', 'error'])).state, 'available');
    }
    await first.click(part('install'));
    await first.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('Downloading'), part('status'));
    await second.click(part('install'));
    assert.deepEqual(await panelIn(second, ['error']), { state: 'error', failure: 'busy', status: EN.busy });
    // A page opened meanwhile says that an update runs.
    const third = await freshPage(t);
    await third.goto(app.home + 'updates/');
    await third.waitForFunction((sel) => document.querySelector(sel).textContent !== '', part('status'));
    assert.equal(await text(third, part('status')), 'An update is running, perhaps in another window.');
  });
});

test('language links store the reader\'s choice, and the first page of a window follows it', { timeout: 120000 }, async (t) => {
  if (!generatorPresent(t, 'hugo')) return;
  const site = built('hugo');
  await offer(site);
  // The system language is Chinese: the first page moves to its Chinese translation.
  const app = await startSiteApp(t, site, { lang: 'zh_CN.UTF-8' });
  const page = await freshPage(t);
  await page.goto(app.home);
  await page.waitForURL(/\/zh\/$/);
  assert.equal(await text(page, '#build-mark'), '第一个版本。');
  assert.ok(!fs.existsSync(path.join(app.config, 'language')), 'nothing is stored before the reader picks');

  // The reader picks English: the link leads there and the app keeps the choice.
  await page.click('nav.languages a[hreflang="en"]');
  await page.waitForURL(app.home);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-dazuvurar-language') === 'ready');
  for (let i = 0; i < 50 && !fs.existsSync(path.join(app.config, 'language')); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(fs.readFileSync(path.join(app.config, 'language'), 'utf8'), 'en');

  // A new window stays English, against the system language.
  const later = await freshPage(t);
  await later.goto(app.home);
  await later.waitForFunction(() => document.documentElement.getAttribute('data-dazuvurar-language') === 'ready');
  assert.equal(later.url(), app.home);
});
