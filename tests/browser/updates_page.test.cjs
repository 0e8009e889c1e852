'use strict';
// The updates page of the built-in site, driven in headless Chromium against the application build
// (window mode, headless window) and the stand-in HTTPS update server on the port that the build's
// update base URL names, serving a package made by the project's packer. Run through run.sh, which installs playwright-core and finds Chromium.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = process.env.DZ_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const APP_BINARY = path.join(process.env.DZ_APP_DIR || '', 'Contents', 'MacOS', 'dazuvurar');
const CHROMIUM = process.env.DZ_CHROMIUM;
const PACKER = process.env.DZ_PACK; // dazuvurar-pack
const UPDATE_PORT = Number(process.env.DZ_UPDATE_PORT || 46271);
const BUILT_IN = process.env.DZ_BUILD_VERSION || '20261118225453';
const NEW_VERSION = '20991231235959';
const OLD_VERSION = '20990101000000'; // the sample site as an installed release the new one builds on
const OLD_TITLE = '<h1>Tavrin documentation</h1>';
const NEW_TEXT = 'Tavrin documentation, build of the last second of 2099';
const DOWNLOAD_SECONDS = 2.5; // how long the throttled package download takes
// Playwright adds --headless and a fresh --user-data-dir of its own.
const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-proxy-server'];
if (process.getuid?.() === 0) CHROMIUM_ARGS.push('--no-sandbox');

// ------------------------------------------------------------ processes

// Every child still running is killed, and the temporary folder removed, on every way out.
const children = new Set();
let tmp;
function killAll() {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 3 });
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { killAll(); process.exit(128 + os.constants.signals[sig]); });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves to the promise's value, or to null after ms; the timer never outlives the wait.
function within(promise, ms) {
  let timer;
  const expiry = new Promise((resolve) => { timer = setTimeout(resolve, ms, null); });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// A child process whose standard output and error are collected line by line.
class Child {
  constructor(cmd, args, env) {
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    children.add(this.proc);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      children.delete(this.proc);
      resolve({ code, signal });
      this.poke();
    }));
    this.proc.on('error', (err) => { this.lines.push('spawn failed: ' + err.message); this.poke(); });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (rest + chunk).split('\n');
        rest = parts.pop();
        this.lines.push(...parts);
        this.poke();
      });
    }
  }

  poke() {
    for (const w of this.waiters.splice(0)) w();
  }

  // The first line matching the regular expression, waiting up to ms for it.
  async waitLine(rx, ms) {
    const deadline = Date.now() + ms;
    for (;;) {
      const line = this.lines.find((l) => rx.test(l));
      if (line !== undefined) return line;
      if (this.proc.exitCode !== null || this.proc.signalCode !== null || Date.now() >= deadline) {
        throw new Error(`no line matching ${rx} from ${this.proc.spawnfile}; got:\n${this.lines.join('\n')}`);
      }
      await within(new Promise((resolve) => this.waiters.push(resolve)), deadline - Date.now());
    }
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const ended = await within(this.exited, 5000);
      if (!ended) this.proc.kill('SIGKILL');
    }
    await this.exited;
  }
}

// An environment without proxies, so that every request stays on loopback.
function cleanEnv(extra) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(k)) delete env[k];
  }
  return { ...env, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost', ...extra };
}

// ------------------------------------------------------------ HTTP

function httpRequest(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false, timeout: 10000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timed out: ' + url)));
    req.on('error', reject);
    req.end(body);
  });
}

// ------------------------------------------------------------ fixtures

let manifest, oldArchive, standIn, control, browser;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dz-browser-'));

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
  const packOld = spawnSync(PACKER, ['-version', OLD_VERSION, path.join(SOURCE_DIR, 'examples', 'site'), served], { encoding: 'utf8' });
  assert.equal(packOld.status, 0, 'packing failed: ' + packOld.stderr);
  const pack = spawnSync(PACKER, ['-version', NEW_VERSION, '-previous', OLD_VERSION, site, served], { encoding: 'utf8' });
  assert.equal(pack.status, 0, 'packing failed: ' + pack.stderr);
  manifest = JSON.parse(fs.readFileSync(path.join(served, 'latest.json'), 'utf8'));
  assert.equal(manifest.version, NEW_VERSION);
  assert.ok(manifest.incremental, 'the manifest offers the incremental form');
  oldArchive = spawnSync('xz', ['-dc', path.join(served, `${OLD_VERSION}.zip.xz`)], { maxBuffer: 1 << 28 }).stdout;

  standIn = new Child('python3', [path.join(__dirname, 'stand_in.py'), String(UPDATE_PORT), '--root', served],
    cleanEnv({ PYTHONDONTWRITEBYTECODE: '1', TMPDIR: tmp })); // its certificates go under tmp
  const info = JSON.parse(await standIn.waitLine(/^\{/, 30000));
  assert.equal(info.port, UPDATE_PORT);
  control = `http://127.0.0.1:${info.control_port}`;
  standIn.ca = info.ca;

  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (standIn) await standIn.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// Sets the stand-in's whole fault table.
async function setFaults(table) {
  const res = await httpRequest('PUT', control + '/faults', JSON.stringify(table));
  assert.equal(res.status, 200, 'setting faults: ' + res.body);
}

// The application in window mode with a home of its own; resolves to its home URL and cache folder.
// `installed`: content archives ({version: bytes}) already in the cache when the app starts.
async function startApp(t, installed = {}) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'));
  const cache = path.join(home, 'cache', 'Tavrin', 'OfflineDocs', 'content-v1');
  for (const [version, bytes] of Object.entries(installed)) {
    fs.mkdirSync(cache, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(cache, `${version}.zip`), bytes);
  }
  const app = new Child(APP_BINARY, ['-port', '0'], cleanEnv({
    HOME: home, XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config'),
    SSL_CERT_FILE: standIn.ca, LANG: 'C.UTF-8', LANGUAGE: '', LC_ALL: '',
  }));
  t.after(() => app.stop());
  const line = await app.waitLine(/headless window showing http:\/\/127\.0\.0\.1:\d+\/$/, 15000);
  app.home = line.match(/(http:\/\/\S+\/)$/)[1];
  app.cache = cache;
  return app;
}

async function newPage(t) {
  // A fresh profile per test: nothing cached from the other test's pages.
  const context = await browser.newContext();
  t.after(() => context.close().catch(() => {}));
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  return page;
}

const text = (page, sel) => page.locator(sel).textContent();

// Clicks #check on the updates page and waits for the offer of NEW_VERSION.
async function checkForUpdate(page, current = BUILT_IN) {
  await page.click('#check');
  await page.waitForFunction((v) => document.getElementById('latest').textContent === v, NEW_VERSION);
  assert.equal(await text(page, '#current'), current);
  assert.equal(await page.locator('#size').getAttribute('data-bytes'), String(manifest.size));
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
        state: document.getElementById('update-panel').dataset.state };
    });
    samples.push(s);
    if (s.state === 'done' || s.state === 'error') return samples;
    await sleep(100);
  }
  throw new Error('the install did not end; last samples: ' + JSON.stringify(samples.slice(-3)));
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

// ------------------------------------------------------------ tests

test('check, then install with a moving progress bar, then the new content is served', { timeout: 60000 }, async (t) => {
  // Delivered in about DOWNLOAD_SECONDS, so the page gets many progress lines.
  await setFaults({ [`${NEW_VERSION}.zip.xz`]: { throttle: Math.ceil(manifest.size / DOWNLOAD_SECONDS) } });
  const app = await startApp(t);
  const page = await newPage(t);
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

  // The page reloads by itself; a new check then finds the installed build current.
  await reloaded;
  await page.click('#check');
  await page.waitForFunction(() => document.getElementById('update-panel').dataset.state === 'ok');
  assert.equal(await text(page, '#current'), NEW_VERSION);
  assert.equal(await text(page, '#latest'), NEW_VERSION);
  assert.equal(await text(page, '#status'), 'You have the latest documentation.');
  assert.ok(await page.locator('#install').isHidden());

  await assertServes(page, app, NEW_VERSION, NEW_TEXT);
  assert.deepEqual(cacheEntries(app), [`${NEW_VERSION}.zip`]);
  assert.ok(!app.lines.some((l) => l.includes('文档更新失败')), app.lines.join('\n'));
});

test('a package that does not match its digest is refused and the old content stays', { timeout: 60000 }, async (t) => {
  const digest = manifest.sha256;
  const wrong = (digest[0] === '0' ? '1' : '0') + digest.slice(1);
  await setFaults({ 'latest.json': { body: JSON.stringify({ ...manifest, sha256: wrong }) } });
  const app = await startApp(t);
  const page = await newPage(t);

  await page.goto(app.home + 'updates/');
  await checkForUpdate(page);
  await page.click('#install');
  const samples = await sampleInstall(page);
  const last = samples[samples.length - 1];

  assert.equal(last.state, 'error', JSON.stringify(samples));
  assert.equal(last.status, 'The update could not be installed. Check your connection and try again.');
  // Both buttons come back once the reply has ended: the install can be tried again.
  await page.waitForFunction(() => !document.getElementById('install').disabled && !document.getElementById('check').disabled);
  assert.ok(await page.locator('#install').isVisible());
  await app.waitLine(/文档更新失败: 资源包校验失败$/, 5000);

  await assertServes(page, app, BUILT_IN, 'Tavrin documentation');
  assert.deepEqual(cacheEntries(app).filter((n) => n.endsWith('.zip') || n.startsWith('.update-')), []);
});

test('an app that serves the previous release installs the new one incrementally', { timeout: 60000 }, async (t) => {
  await setFaults({});
  await httpRequest('DELETE', control + '/requests');
  const app = await startApp(t, { [OLD_VERSION]: oldArchive });
  const page = await newPage(t);
  await assertServes(page, app, OLD_VERSION, 'Tavrin documentation');

  await page.goto(app.home + 'updates/');
  await checkForUpdate(page, OLD_VERSION);
  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.click('#install');
  const samples = await sampleInstall(page);
  const last = samples[samples.length - 1];
  assert.equal(last.state, 'done', JSON.stringify(samples));
  assert.equal(last.status, `Installed version ${NEW_VERSION}. Reloading…`);
  await reloaded;

  // Only the index and the one changed page were fetched, and the bar ran to what they weigh.
  const fetched = JSON.parse((await httpRequest('GET', control + '/requests')).body)
    .map((r) => r.path.replace(/^.*\/v1\//, ''));
  assert.ok(fetched.includes(manifest.incremental.index), fetched.join(' '));
  const entries = fetched.filter((n) => n.startsWith('entries/'));
  assert.equal(entries.length, 1, fetched.join(' '));
  assert.ok(!fetched.includes(`${NEW_VERSION}.zip.xz`), 'the full package is not fetched: ' + fetched.join(' '));
  const weight = manifest.incremental.indexSize + fs.statSync(path.join(tmp, 'served', entries[0])).size;
  assert.deepEqual([last.value, last.max], [weight, weight], JSON.stringify(samples));

  await assertServes(page, app, NEW_VERSION, NEW_TEXT);
  assert.deepEqual(cacheEntries(app), [`${NEW_VERSION}.zip`]);
  assert.ok(!app.lines.some((l) => l.includes('文档更新失败') || l.includes('增量更新未完成')), app.lines.join('\n'));
});
