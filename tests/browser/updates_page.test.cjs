'use strict';
// The updates page of the built-in site, driven in headless Chromium against the application build
// (window mode, headless window) and the stand-in HTTPS update server on the port that the build's
// update base URL names, serving a package made by the project's packer.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  SOURCE_DIR, sleep, tempFolder, startApp, startStandIn, httpRequest, launchBrowser, newContext, newPage, text,
} = require('./harness.cjs');

const PACKER = process.env.DZ_PACK; // dazuvurar-pack
const UPDATE_PORT = Number(process.env.DZ_UPDATE_PORT || 46271);
const BUILT_IN = process.env.DZ_BUILD_VERSION || '20261118225453';
const NEW_VERSION = '20991231235959';
const OLD_VERSION = '20990101000000'; // the sample site as an installed release the new one builds on
const OLD_TITLE = '<h1>Tavrin documentation</h1>';
const NEW_TEXT = 'Tavrin documentation, build of the last second of 2099';
const DOWNLOAD_SECONDS = 2.5; // how long the throttled package download takes

// What the page says, by the failure kind it reads from the endpoint's replies and stream (the
// drop-in script's English texts).
const SAYS = {
  latest: 'You have the latest documentation.',
  network: 'The update server could not be reached. Check your connection and try again.',
  server: 'The update server did not provide the update. Try again later.',
  rejected: 'The update failed its signature or integrity checks, so nothing was changed. Try again later; if it keeps failing, tell the publisher.',
  stalled: 'The download stalled: nothing arrived from the update server for a while. Install again to go on from where it stopped.',
  busy: 'Another update is already running, perhaps in another window. Wait until it has finished, then check again.',
};

// ------------------------------------------------------------ fixtures

// manifest: what the update server offers, the patch from the built-in site left out (so that an
// app serving the built-in site fetches the package); fullManifest: the packer's, with it.
let tmp, manifest, fullManifest, oldArchive, standIn, control, browser;

before(async () => {
  assert.ok(PACKER && fs.existsSync(PACKER), `DZ_PACK must name dazuvurar-pack, not ${PACKER}`);
  tmp = tempFolder('dz-browser-');

  // The newer content: the sample site with a new start-page title, packed as NEW_VERSION.
  const site = path.join(tmp, 'new-site');
  fs.cpSync(path.join(SOURCE_DIR, 'examples', 'site'), site, { recursive: true });
  const index = path.join(site, 'index.html');
  const html = fs.readFileSync(index, 'utf8');
  assert.ok(html.includes(OLD_TITLE), 'the sample start page has the title this test replaces');
  fs.writeFileSync(index, html.replace(OLD_TITLE, `<h1>${NEW_TEXT}</h1>`));
  // The sample site packed first as OLD_VERSION, so the new release is also published in its
  // incremental form for applications that serve OLD_VERSION.
  const served = path.join(tmp, 'served');
  const packOld = spawnSync(PACKER, ['-allow-future', '-version', OLD_VERSION, path.join(SOURCE_DIR, 'examples', 'site'), served], { encoding: 'utf8' });
  assert.equal(packOld.status, 0, 'packing failed: ' + packOld.stderr);
  // With a patch from the app's built-in site too, which the packer makes from its folder.
  const builtinSite = path.join(process.env.DZ_APP_DIR, 'Contents', 'Resources', 'site');
  const pack = spawnSync(PACKER, ['-allow-future', '-version', NEW_VERSION, '-previous', OLD_VERSION,
    '-builtin', builtinSite, '-builtin-version', BUILT_IN, site, served], { encoding: 'utf8' });
  assert.equal(pack.status, 0, 'packing failed: ' + pack.stderr);
  fullManifest = JSON.parse(fs.readFileSync(path.join(served, 'latest.json'), 'utf8'));
  assert.ok(fullManifest.patches.some((p) => p.from === BUILT_IN), 'the manifest offers a patch from the built-in site');
  manifest = { ...fullManifest, patches: fullManifest.patches.filter((p) => p.from !== BUILT_IN) };
  assert.equal(manifest.version, NEW_VERSION);
  assert.ok(manifest.incremental, 'the manifest offers the incremental form');
  oldArchive = spawnSync('xz', ['-dc', path.join(served, `${OLD_VERSION}.zip.xz`)], { maxBuffer: 1 << 28 }).stdout;

  standIn = await startStandIn(UPDATE_PORT, served, tmp);
  control = standIn.control;

  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (standIn) await standIn.stop();
});

// A new stand-in on the update port, after a test stopped it.
async function restartStandIn() {
  standIn = await startStandIn(UPDATE_PORT, path.join(tmp, 'served'), tmp);
  control = standIn.control;
}

// Sets the stand-in's whole fault table; the manifest is `manifest` unless the table names another.
async function setFaults(table) {
  const whole = { 'latest.json': { body: JSON.stringify(manifest) }, ...table };
  const res = await httpRequest('PUT', control + '/faults', JSON.stringify(whole));
  assert.equal(res.status, 200, 'setting faults: ' + res.body);
}

// The application in window mode, trusting the stand-in's certificate. `installed`: content
// archives ({version: bytes}) already in its cache when it starts.
async function startUpdatingApp(t, installed = {}) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'));
  const cache = path.join(home, 'cache', 'Tavrin', 'OfflineDocs', 'content-v1');
  for (const [version, bytes] of Object.entries(installed)) {
    fs.mkdirSync(cache, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(cache, `${version}.zip`), bytes);
  }
  return startApp(t, tmp, { home, env: { SSL_CERT_FILE: standIn.ca } });
}

// A page of a fresh browser profile: nothing cached from another test's pages.
async function freshPage(t) {
  return newPage(await newContext(t, browser));
}

const panelState = (page) => page.locator('#update-panel').getAttribute('data-state');

// Waits until the panel shows one of the given states; resolves to its state, reason and status.
async function settled(page, states, timeout) {
  await page.waitForFunction((want) => want.includes(document.getElementById('update-panel').dataset.state), states,
    timeout ? { timeout } : undefined);
  return page.evaluate(() => {
    const panel = document.getElementById('update-panel');
    return { state: panel.dataset.state, reason: panel.dataset.reason || '', status: document.getElementById('status').textContent };
  });
}

// Clicks #check on the updates page and waits for the offer of NEW_VERSION, whose download the
// page must show as `bytes` (the package's unless a smaller form applies).
async function checkForUpdate(page, current = BUILT_IN, bytes = manifest.size) {
  await page.click('#check');
  await page.waitForFunction((v) => document.getElementById('latest').textContent === v, NEW_VERSION);
  assert.equal(await text(page, '#current'), current);
  assert.equal(await page.locator('#size').getAttribute('data-bytes'), String(bytes));
  assert.match(await text(page, '#status'), new RegExp(`Version ${NEW_VERSION} is available`));
  assert.ok(await page.locator('#install').isVisible(), 'the install button is offered');
}

// Samples the progress bar every 100 ms until the panel reports done or error.
async function sampleInstall(page) {
  const samples = [];
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const s = await page.evaluate(() => {
      const p = document.getElementById('progress');
      return { value: p.value, max: p.max, hidden: p.hidden, at: Date.now(),
        status: document.getElementById('status').textContent,
        state: document.getElementById('update-panel').dataset.state,
        reason: document.getElementById('update-panel').dataset.reason || '' };
    });
    samples.push(s);
    if (s.state === 'done' || s.state === 'error') return samples;
    await sleep(100);
  }
  throw new Error('the install did not end; last samples: ' + JSON.stringify(samples.slice(-3)));
}

// Clicks #install and waits until the install is done and the page has reloaded; the progress
// samples and the last of them.
async function installAndReload(page) {
  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.click('#install');
  const samples = await sampleInstall(page);
  const last = samples[samples.length - 1];
  assert.equal(last.state, 'done', JSON.stringify(samples));
  await reloaded;
  return { samples, last };
}

// The files the stand-in served since its log was last cleared, the manifest left out.
async function fetchedFiles() {
  return JSON.parse((await httpRequest('GET', control + '/requests')).body)
    .map((r) => r.path.replace(/^.*\/v1\//, '')).filter((n) => n !== 'latest.json');
}

// Names in the content cache folder (none when it does not exist).
function cacheEntries(app) {
  return fs.existsSync(app.cache) ? fs.readdirSync(app.cache).sort() : [];
}

async function assertServes(page, app, version, title) {
  await page.goto(app.home);
  assert.equal(await text(page, 'h1'), title);
  const res = await httpRequest('GET', app.home);
  assert.equal(res.status, 200);
  assert.equal(res.headers.etag, `"docs-${version}"`);
  assert.ok(res.body.includes(`<h1>${title}</h1>`), 'the plain request gets the same start page');
}

// After a failed install: both buttons come back, so the install can be tried again.
async function assertRetryOffered(page) {
  await page.waitForFunction(() => !document.getElementById('install').disabled && !document.getElementById('check').disabled);
  assert.ok(await page.locator('#install').isVisible());
}

// ------------------------------------------------------------ tests

test('check, then install with a moving progress bar, then the reloaded page confirms the new build', { timeout: 60000 }, async (t) => {
  // Delivered in about DOWNLOAD_SECONDS, so the page gets many progress lines.
  await setFaults({ [`${NEW_VERSION}.zip.xz`]: { throttle: Math.ceil(manifest.size / DOWNLOAD_SECONDS) } });
  const app = await startUpdatingApp(t);
  const page = await freshPage(t);
  await assertServes(page, app, BUILT_IN, 'Tavrin documentation');

  await page.goto(app.home + 'updates/');
  await checkForUpdate(page);

  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.click('#install');
  const samples = await sampleInstall(page);
  const last = samples[samples.length - 1];
  const report = JSON.stringify(samples);

  assert.equal(last.state, 'done', report);
  assert.equal(last.status, `Installed version ${NEW_VERSION}. Reloading…`);
  assert.deepEqual([last.value, last.max], [manifest.size, manifest.size], report);
  for (let i = 1; i < samples.length; i++) {
    assert.ok(samples[i].value >= samples[i - 1].value, 'the progress never goes back: ' + report);
  }
  // The bar moved through several "downloading" lines, each with the package size as its total.
  const downloading = samples.filter((s) => s.status.startsWith('Downloading'));
  assert.ok(downloading.every((s) => s.max === manifest.size && !s.hidden), report);
  const between = new Set(downloading.map((s) => s.value).filter((v) => v > 0 && v < manifest.size));
  assert.ok(between.size >= 3, `at least three partial progress values, got ${[...between]}: ${report}`);
  assert.ok(last.at - samples[0].at >= (DOWNLOAD_SECONDS - 1) * 1000, 'the throttled download took its time');

  // The page reloads by itself and confirms, from its own reply, the build it now comes from.
  await reloaded;
  const confirmed = await settled(page, ['ok', 'error']);
  assert.deepEqual(confirmed, { state: 'ok', reason: 'installed',
    status: `Version ${NEW_VERSION} is installed: you are reading it now.` });
  assert.equal(await text(page, '#current'), NEW_VERSION);
  // Only once: the next load of the page confirms nothing.
  await page.reload();
  assert.equal(await text(page, '#status'), '');

  // A new check finds the installed build current.
  await page.click('#check');
  assert.equal((await settled(page, ['ok', 'error'])).status, SAYS.latest);
  assert.equal(await text(page, '#current'), NEW_VERSION);
  assert.equal(await text(page, '#latest'), NEW_VERSION);
  assert.ok(await page.locator('#install').isHidden());

  await assertServes(page, app, NEW_VERSION, NEW_TEXT);
  assert.deepEqual(cacheEntries(app), [`${NEW_VERSION}.zip`]);
  assert.ok(!app.lines.some((l) => l.includes('文档更新失败')), app.lines.join('\n'));
});

test('a package that fails its checks is told apart from a connection problem, and the old content stays', { timeout: 60000 }, async (t) => {
  const digest = manifest.sha256;
  const wrong = (digest[0] === '0' ? '1' : '0') + digest.slice(1);
  await setFaults({ 'latest.json': { body: JSON.stringify({ ...manifest, sha256: wrong }) } });
  const app = await startUpdatingApp(t);
  const page = await freshPage(t);

  await page.goto(app.home + 'updates/');
  await checkForUpdate(page);
  await page.click('#install');
  const samples = await sampleInstall(page);
  const last = samples[samples.length - 1];

  assert.equal(last.state, 'error', JSON.stringify(samples));
  assert.equal(last.reason, 'rejected');
  assert.equal(last.status, SAYS.rejected);
  assert.doesNotMatch(last.status, /connection/i);
  await assertRetryOffered(page);
  await app.waitLine(/文档更新失败: 资源包校验失败$/, 5000);

  await assertServes(page, app, BUILT_IN, 'Tavrin documentation');
  assert.deepEqual(cacheEntries(app).filter((n) => n.endsWith('.zip') || n.startsWith('.update-')), []);
});

test('an app that serves the previous release installs the new one incrementally', { timeout: 60000 }, async (t) => {
  // The manifest without its patches, which would come first.
  const { patches, archiveSha256, ...withoutPatches } = manifest;
  assert.ok(patches && archiveSha256);
  await setFaults({ 'latest.json': { body: JSON.stringify(withoutPatches) } });
  await httpRequest('DELETE', control + '/requests');
  const app = await startUpdatingApp(t, { [OLD_VERSION]: oldArchive });
  const page = await freshPage(t);
  await assertServes(page, app, OLD_VERSION, 'Tavrin documentation');

  await page.goto(app.home + 'updates/');
  // The check fetches the index, to show what the index and the one changed page weigh.
  const blobs = fs.readdirSync(path.join(tmp, 'served', 'entries'));
  assert.equal(blobs.length, 1, blobs.join(' '));
  const weight = manifest.incremental.indexSize + fs.statSync(path.join(tmp, 'served', 'entries', blobs[0])).size;
  await checkForUpdate(page, OLD_VERSION, weight);
  assert.ok((await fetchedFiles()).includes(manifest.incremental.index));
  await httpRequest('DELETE', control + '/requests');
  const { samples, last } = await installAndReload(page);
  assert.equal(last.status, `Installed version ${NEW_VERSION}. Reloading…`);

  // Only the one changed page was fetched (the index stayed from the check), and the bar ran to
  // what the check said.
  assert.deepEqual(await fetchedFiles(), [`entries/${blobs[0]}`]);
  assert.deepEqual([last.value, last.max], [weight, weight], JSON.stringify(samples));

  await assertServes(page, app, NEW_VERSION, NEW_TEXT);
  assert.deepEqual(cacheEntries(app), [`${NEW_VERSION}.zip`]);
  assert.ok(!app.lines.some((l) => l.includes('文档更新失败') || l.includes('增量更新未完成')), app.lines.join('\n'));
});

test('an app installs the new release from its patch alone, from the previous release and from its built-in site', { timeout: 60000 }, async (t) => {
  const starts = [
    { label: 'the previous release in the cache', from: OLD_VERSION, installed: { [OLD_VERSION]: oldArchive }, offer: manifest },
    { label: 'the built-in site', from: BUILT_IN, installed: {}, offer: fullManifest },
  ];
  for (const start of starts) {
    await t.test(start.label, async (t) => {
      await setFaults({ 'latest.json': { body: JSON.stringify(start.offer) } });
      const app = await startUpdatingApp(t, start.installed);
      const page = await freshPage(t);
      await assertServes(page, app, start.from, 'Tavrin documentation');

      const patch = start.offer.patches.find((p) => p.from === start.from);
      assert.ok(patch.size * 10 < start.offer.size, 'the patch is far smaller than the package');
      await page.goto(app.home + 'updates/');
      await checkForUpdate(page, start.from, patch.size);
      await httpRequest('DELETE', control + '/requests');
      const { samples, last } = await installAndReload(page);
      assert.deepEqual([last.value, last.max], [patch.size, patch.size], JSON.stringify(samples));

      // The reloaded page confirms the new build, which the start page now shows; the patch
      // alone was fetched, not the package.
      assert.deepEqual(await settled(page, ['ok', 'error']), { state: 'ok', reason: 'installed',
        status: `Version ${NEW_VERSION} is installed: you are reading it now.` });
      assert.deepEqual(await fetchedFiles(), [`${NEW_VERSION}.from-${start.from}.zst`]);
      await assertServes(page, app, NEW_VERSION, NEW_TEXT);
      assert.deepEqual(cacheEntries(app), [`${NEW_VERSION}.zip`]);
      assert.ok(!app.lines.some((l) => l.includes('文档更新失败') || l.includes('更新未完成')), app.lines.join('\n'));
    });
  }
});

test('an offline check, a failed check, nothing newer and a broken download each say what happened', { timeout: 90000 }, async (t) => {
  const cases = [
    { label: 'offline: nothing answers at the update server', offline: true, faults: {},
      reason: 'network', status: SAYS.network },
    { label: 'the update server has no manifest to give', faults: { 'latest.json': { status: 503 } },
      reason: 'server', status: SAYS.server },
    // What a manifest that fails its signature gets: this build asks for none, so a manifest cut
    // short stands in for it.
    { label: 'a manifest that fails its checks', faults: { 'latest.json': { body: JSON.stringify(manifest).slice(0, 40) } },
      reason: 'rejected', status: SAYS.rejected },
    { label: 'the offered build is the one served', faults: { 'latest.json': { body: JSON.stringify({ ...manifest, version: BUILT_IN }) } },
      state: 'ok', reason: '', status: SAYS.latest },
    { label: 'the download breaks off', faults: { [`${NEW_VERSION}.zip.xz`]: { short: 1000 } },
      install: true, reason: 'network', status: SAYS.network },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      await setFaults(c.faults);
      const app = await startUpdatingApp(t);
      const page = await freshPage(t);
      await page.goto(app.home + 'updates/');
      if (c.offline) {
        // The app runs and trusts the stand-in, which then goes away; it comes back afterwards.
        await standIn.stop();
        t.after(restartStandIn);
      }
      if (c.install) {
        await checkForUpdate(page);
        await page.click('#install');
      } else {
        await page.click('#check');
      }
      const got = await settled(page, ['ok', 'error']);
      assert.deepEqual(got, { state: c.state || 'error', reason: c.reason, status: c.status });
      if (c.install) {
        await assertRetryOffered(page);
      } else {
        assert.ok(await page.locator('#install').isHidden(), 'nothing to install is offered');
      }
      assert.equal(app.lines.some((l) => l.includes('文档更新失败')), c.reason !== '', app.lines.join('\n'));
    });
  }
});

test('while one window installs, another is told that an update is already running', { timeout: 60000 }, async (t) => {
  // The package stalls after its first bytes, so the first install is still running when the
  // second window asks.
  await setFaults({ [`${NEW_VERSION}.zip.xz`]: { stall: true, stall_after: 1000 } });
  const app = await startUpdatingApp(t);
  const [first, second] = [await freshPage(t), await freshPage(t)];
  for (const page of [first, second]) {
    await page.goto(app.home + 'updates/');
    await checkForUpdate(page);
  }
  await first.click('#install');
  await first.waitForFunction(() => document.getElementById('status').textContent.startsWith('Downloading'));

  for (const button of ['#install', '#check']) {
    await second.click(button); // either click first shows a "…ing" status of its own
    assert.deepEqual(await settled(second, ['error']), { state: 'error', reason: 'busy', status: SAYS.busy }, button);
  }
  assert.equal(await panelState(first), 'info', 'the first window is still installing');
  assert.ok(!app.lines.some((l) => l.includes('文档更新失败')), 'a refusal is not a failure: ' + app.lines.join('\n'));
});

test('a download that stalls says so, and the next install goes on from where it stopped', { timeout: 180000 }, async (t) => {
  // After its first bytes the package sends nothing more: the app gives up after its stall limit
  // (a minute) and keeps what arrived.
  const kept = 1000;
  await setFaults({ [`${NEW_VERSION}.zip.xz`]: { stall: true, stall_after: kept } });
  const app = await startUpdatingApp(t);
  const page = await freshPage(t);
  await page.goto(app.home + 'updates/');
  await checkForUpdate(page);
  await page.click('#install');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Downloading'));
  const stalled = await settled(page, ['error', 'done'], 120000);
  assert.deepEqual(stalled, { state: 'error', reason: 'stalled', status: SAYS.stalled });
  await assertRetryOffered(page);
  await app.waitLine(/文档更新失败: .*: stalled: /, 5000);

  // Installed again without a new check, the download asks only for the bytes it lacks.
  await setFaults({});
  await httpRequest('DELETE', control + '/requests');
  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.click('#install');
  const samples = await sampleInstall(page);
  assert.equal(samples[samples.length - 1].state, 'done', JSON.stringify(samples));
  await reloaded;
  const ranges = JSON.parse((await httpRequest('GET', control + '/requests')).body)
    .filter((r) => r.path.endsWith(`/${NEW_VERSION}.zip.xz`))
    .map((r) => (r.headers.find(([k]) => k.toLowerCase() === 'range') || [])[1]);
  assert.deepEqual(ranges, [`bytes=${kept}-`]);
  await assertServes(page, app, NEW_VERSION, NEW_TEXT);
});
