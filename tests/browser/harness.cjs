'use strict';
// What the browser tests share: child processes that are always stopped, the application with a
// home of its own, plain HTTP requests, headless Chromium. Run through run.sh, which installs
// playwright-core and finds Chromium.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = process.env.DZ_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const APP_BINARY = path.join(process.env.DZ_APP_DIR || '', 'Contents', 'MacOS', 'dazuvurar');
// Playwright adds --headless and a fresh --user-data-dir of its own.
const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-proxy-server'];
if (process.getuid?.() === 0) CHROMIUM_ARGS.push('--no-sandbox');

// ------------------------------------------------------------ processes

// Every child still running is killed, and the temporary folders removed, on every way out.
const children = new Set();
const folders = new Set();
function killAll() {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { killAll(); process.exit(128 + os.constants.signals[sig]); });
}

// A temporary folder, removed when the process ends (or earlier by the caller).
function tempFolder(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.add(dir);
  return dir;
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

// A port that the system has just chosen as free.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// ------------------------------------------------------------ the application

// The application with a home of its own (a folder under `parent`, or `options.home` to start
// again over the same cache and configuration); `options.binary` and `options.folder` name another
// product's program and its data folder (default the build's app and Tavrin/OfflineDocs). The system language comes from `options.lang`
// (a locale such as "zh_CN.UTF-8"; default C.UTF-8, which names no language). `options.browser`
// starts the browser mode (-open=false) instead of window mode with the headless window. Stopped
// when the test ends; resolves with its home URL, home folder, cache and configuration folders.
async function startApp(t, parent, options = {}) {
  const home = options.home || fs.mkdtempSync(path.join(parent, 'home-'));
  const env = cleanEnv({
    HOME: home, XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config'),
    LANG: options.lang || 'C.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '', ...options.env,
  });
  const binary = options.binary || APP_BINARY;
  let app;
  if (options.browser) {
    // The browser mode logs its configured address, so it gets a port chosen beforehand.
    const port = await freePort();
    app = new Child(binary, ['-open=false', '-port', String(port)], env);
    t.after(() => app.stop());
    await app.waitLine(/ serving .* at http:\/\/127\.0\.0\.1:\d+$/, 15000);
    app.home = `http://127.0.0.1:${port}/`;
  } else {
    app = new Child(binary, ['-port', '0'], env);
    t.after(() => app.stop());
    const line = await app.waitLine(/headless window showing http:\/\/127\.0\.0\.1:\d+\/$/, 15000);
    app.home = line.match(/(http:\/\/\S+\/)$/)[1];
  }
  app.dir = home;
  const folder = (options.folder || 'Tavrin/OfflineDocs').split('/');
  app.cache = path.join(home, 'cache', ...folder, 'content-v1');
  app.config = path.join(home, 'config', ...folder);
  return app;
}

// The stand-in HTTPS update server on `port` (the build's update port) serving the files of
// `root`, its certificates under `tmp`. Resolves to the child with `control` (the URL of its
// control port) and `ca` (the certificate an app trusts it by).
async function startStandIn(port, root, tmp) {
  const standIn = new Child('python3', [path.join(__dirname, 'stand_in.py'), String(port), '--root', root],
    cleanEnv({ PYTHONDONTWRITEBYTECODE: '1', TMPDIR: tmp }));
  const info = JSON.parse(await standIn.waitLine(/^\{/, 30000));
  if (info.port !== port) throw new Error(`the stand-in listens on ${info.port}, not ${port}`);
  standIn.control = `http://127.0.0.1:${info.control_port}`;
  standIn.ca = info.ca;
  return standIn;
}

// ------------------------------------------------------------ HTTP and the browser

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

function launchBrowser() {
  return chromium.launch({ executablePath: process.env.DZ_CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
}

// A fresh browser profile (nothing cached, nothing stored), closed when the test ends.
async function newContext(t, browser, options = {}) {
  const context = await browser.newContext(options);
  t.after(() => context.close().catch(() => {}));
  return context;
}

async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  return page;
}

const text = (page, sel) => page.locator(sel).textContent();

module.exports = {
  SOURCE_DIR, Child, cleanEnv, sleep, within, tempFolder, startApp, startStandIn, httpRequest,
  launchBrowser, newContext, newPage, text,
};
