// Shared parts of the touchpad page's browser tests: Chromium with touch emulation, a static file
// server for web/, multi-touch through CDP, and small assertion and wait helpers.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.Q_SOURCE_DIR || path.resolve(here, '..', '..');
export const webDir = path.join(sourceDir, 'web');
const nodeModules = path.join(sourceDir, 'tests', 'node', 'node_modules');
const require = createRequire(path.join(nodeModules, 'index.js'));
export const { chromium } = require('playwright-core');
export const WebSocketModule = require('ws');

export const PYTHON = '/usr/bin/python3';

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

let failures = 0;
export function check(ok, what, detail) {
  if (ok) {
    console.log('ok   ' + what);
  } else {
    failures++;
    console.log('FAIL ' + what + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
  }
  return ok;
}
export function failureCount() { return failures; }

// Polls fn until it returns a truthy value or the time runs out; returns the last value.
export async function waitFor(fn, timeoutMs = 10000, stepMs = 25) {
  const end = Date.now() + timeoutMs;
  let v;
  for (;;) {
    v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(stepMs);
  }
}

// The port range of the Python harness's free_port: below the kernel's ephemeral range, so that a
// client connection of a test running beside this one cannot take the port between this pick and
// the server's bind. Picked at random so that tests starting together rarely pick the same one.
const TEST_PORTS = [20000, 32767];

function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.unref();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = TEST_PORTS[0] + crypto.randomInt(TEST_PORTS[1] - TEST_PORTS[0] + 1);
    if (await portIsFree(port)) return port;
  }
  throw new Error('no free port in ' + TEST_PORTS.join('-'));
}

// Children started here, stopped by pid at the end (or when the test is interrupted).
const children = [];
export function startChild(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  children.push(child);
  return child;
}
export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  try { process.kill(child.pid, 'SIGTERM'); } catch { return; }
  const t = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
  await gone;
  clearTimeout(t);
}
export async function stopChildren() {
  for (const c of children.reverse()) await stopChild(c);
}

// Serves web/ over HTTP on a loopback address (127.0.0.1 unless `host` names another);
// resolves with the page's URL once the server answers.
export async function serveWeb(host = '127.0.0.1') {
  const port = await freePort();
  const child = startChild(PYTHON, ['-m', 'http.server', String(port), '--bind', host, '--directory', webDir]);
  const url = `http://${host}:${port}/index.html`;
  const up = await waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, host, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }), 15000, 100);
  if (!up) throw new Error('http.server did not start: ' + child.output);
  return { url, child };
}

export const fileUrl = pathToFileURL(path.join(webDir, 'index.html')).href;

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The desktop's certificate is self-signed in the tests; a phone's user accepts it once.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--ignore-certificate-errors'],
    timeout: 60000
  });
}

// What the tests watch inside the page, installed before its scripts run: every message handed to a
// WebSocket (the empty ones an idle page sends to hear from the desktop are counted apart, in
// __beats), every vibration, and the screen wake lock's requests and releases.
export function instrument() {
  window.__sent = [];
  window.__sentCount = 0;
  window.__beats = 0;
  window.__vibrations = [];
  window.__wake = [];
  window.__opens = [];       // [time on the page's clock, URL] of every socket the page opens
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(url, protocols) {
      window.__opens.push([performance.now(), String(url)]);
      super(url, protocols);
      this.__sent = 0;
      this.__received = 0;
      this.__sentAt = 0;      // the order of the last send and of the last answer, on one counter
      this.__answeredAt = 0;
      window.__lastSocket = this;
      this.addEventListener('message', () => { this.__received++; this.__answeredAt = ++window.__order; });
    }
  };
  window.__order = 0;
  // Every message on the open socket has had its answer (or there is no open socket). The server
  // answers a read's messages with one "OK", so messages that met in one read have one answer
  // between them: an answer since the last send counts as well.
  window.__caughtUp = () => {
    const s = window.__lastSocket;
    return !s || s.readyState !== 1 || s.__received >= s.__sent || s.__answeredAt > s.__sentAt;
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (String(data) === '') window.__beats++;
    else window.__sent.push(String(data));
    window.__sentCount++;
    this.__sent++;
    this.__sentAt = ++window.__order;
    return send.call(this, data);
  };
  Object.defineProperty(Navigator.prototype, 'vibrate', {
    configurable: true,
    value: function (pattern) { window.__vibrations.push(pattern); return true; }
  });
  const wakeLock = {
    request(type) {
      window.__wake.push('request ' + type);
      const sentinel = new EventTarget();
      sentinel.released = false;
      sentinel.release = () => {
        if (!sentinel.released) { sentinel.released = true; window.__wake.push('release'); sentinel.dispatchEvent(new Event('release')); }
        return Promise.resolve();
      };
      return Promise.resolve(sentinel);
    }
  };
  Object.defineProperty(Navigator.prototype, 'wakeLock', { configurable: true, get: () => wakeLock });
}

// The page's clock stands still from here on: time moves only by runFor, which also runs the page's
// timers and animation frames, and every event's time stamp is the clock's time when it is handled.
export const CLOCK_START = new Date('2026-01-01T08:00:00Z');

// A phone-like page: touch, mobile viewport. The socket address is typed as a user would.
// clock: true installs the hand-driven clock before the page loads.
export async function openPhone(browser, url, { width = 390, height = 844, storage = {}, clock = true, colorScheme = 'dark' } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, deviceScaleFactor: 2, hasTouch: true, isMobile: true, ignoreHTTPSErrors: true, colorScheme
  });
  await context.addInitScript(instrument);
  if (Object.keys(storage).length) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(new Date(CLOCK_START.getTime() + 1000));
  }
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  if (url) await page.goto(url);
  const cdp = await context.newCDPSession(page);
  return { context, page, cdp, clock, touch: new Touch(page, cdp, clock) };
}

// The messages the page handed to its socket since the last look, exactly.
export function sentMessages(page) { return page.evaluate(() => window.__sent.splice(0)); }

export async function connectTo(page, address, { secure = false } = {}) {
  if (await page.locator('#settings').isHidden()) await page.click('#settings-button');
  await page.fill('#address', address);
  await page.check(secure ? '#scheme-wss' : '#scheme-ws', { force: true });
  await page.click('#connect');
  return waitFor(async () => (await statusText(page)) === 'connected', 15000);
}

export function statusText(page) { return page.textContent('#status'); }
export async function ackCount(page) { return parseInt(await page.textContent('#acks'), 10); }

export async function setSensitivity(page, value) { await setRange(page, 'sensitivity', value); }

// Sets a slider or a checkbox of the settings as a user would, without opening the sheet.
export async function setRange(page, id, value) {
  await page.evaluate(([id, v]) => {
    const el = document.getElementById(id);
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, value]);
}
export async function setCheck(page, id, on) {
  await page.evaluate(([id, v]) => {
    const el = document.getElementById(id);
    if (el.checked === v) return;
    el.checked = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [id, on]);
}

// Touches on the pad through CDP, so that several fingers can be down at once. Coordinates are
// relative to the pad's top-left corner, in CSS pixels.
export class Touch {
  constructor(page, cdp, clock) {
    this.page = page;
    this.cdp = cdp;
    this.clock = clock;
    this.down = new Map();   // id -> {x, y}
  }
  // Lets `ms` pass: on the page's clock (its timers and frames run) or, without one, for real. The
  // page's clock moves on only once the desktop has answered what was sent: hand-driven time runs far
  // ahead of the network's, and the page would take the wait for an unanswered desktop.
  async pass(ms) {
    if (!this.clock) { await sleep(ms); return; }
    // In slices, so that what the page sends while the clock runs is answered before it runs on.
    for (let left = ms; left > 0; left -= 1000) {
      await waitFor(() => this.page.evaluate(() => window.__caughtUp()), 5000, 5);
      await this.page.clock.runFor(Math.min(1000, left));
    }
  }
  async origin(selector = '#pad') {
    const box = await this.page.locator(selector).boundingBox();
    return { x: box.x, y: box.y, w: box.width, h: box.height };
  }
  async send(type) {
    const touchPoints = [...this.down.entries()].map(([id, p]) => ({ x: p.x, y: p.y, id }));
    await this.cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
  }
  async start(points) {
    for (const [id, p] of Object.entries(points)) this.down.set(Number(id), p);
    await this.send('touchStart');
  }
  async move(points) {
    for (const [id, p] of Object.entries(points)) this.down.set(Number(id), p);
    await this.send('touchMove');
  }
  async end(ids) {
    for (const id of ids ?? [...this.down.keys()]) this.down.delete(Number(id));
    await this.send('touchEnd');
  }
  // On the page's clock, one frame, so that motion still summed at a lift goes out.
  async flush() {
    if (this.clock) await this.pass(16);
  }
  async cancel() {
    this.down.clear();
    await this.send('touchCancel');
  }
  // Fingers from their start points along the same offset (dx, dy) in `steps` moves, `gapMs` apart.
  async drag(starts, dx, dy, { steps = 10, gapMs = 16, lift = true } = {}) {
    const pts = {};
    starts.forEach((p, i) => { pts[i + 1] = { x: p.x, y: p.y }; });
    await this.start(pts);
    for (let s = 1; s <= steps; s++) {
      const m = {};
      starts.forEach((p, i) => { m[i + 1] = { x: p.x + (dx * s) / steps, y: p.y + (dy * s) / steps }; });
      await this.pass(gapMs);
      await this.move(m);
    }
    if (lift) { await this.pass(gapMs); await this.end(); await this.flush(); }
  }
  // Two fingers around a centre, from one distance apart to another.
  async pinch(c, from, to, { steps = 12, gapMs = 16 } = {}) {
    const at = (d) => ({ 1: { x: c.x - d / 2, y: c.y }, 2: { x: c.x + d / 2, y: c.y } });
    await this.start(at(from));
    for (let s = 1; s <= steps; s++) {
      await this.pass(gapMs);
      await this.move(at(from + ((to - from) * s) / steps));
    }
    await this.pass(gapMs);
    await this.end();
    await this.flush();
  }
  async tap(points, holdMs = 40) {
    const pts = {};
    points.forEach((p, i) => { pts[i + 1] = p; });
    await this.start(pts);
    await this.pass(holdMs);
    await this.end();
  }
}

// Splits messages into their records (the page joins records with ", ").
export function records(messages) {
  return messages.flatMap((m) => m.split(', '));
}

// Sums the "word dx,dy" records of one word.
export function sumPairs(recs, word) {
  let x = 0, y = 0, n = 0;
  for (const r of recs) {
    const m = new RegExp('^' + word + ' (-?\\d+),(-?\\d+)$').exec(r);
    if (m) { x += Number(m[1]); y += Number(m[2]); n++; }
  }
  return { x, y, n };
}

// Runs a browser test: `main` within limitMs. On a signal, a time-out or an exception the
// test's own `release` (its browser, its servers) runs and every child is stopped; the exit
// status is the result.
// Thrown by a test that cannot run here (a port another program holds): the run ends as skipped,
// with the status CTest counts as a skip (SKIP_RETURN_CODE), never as passed.
export class Skip extends Error {}
const SKIP_CODE = 77;

export function runTest(main, limitMs, release) {
  const releaseAll = async () => {
    try { if (release) await release(); } catch { /* going anyway */ }
    await stopChildren();
  };
  const stop = async () => { await releaseAll(); process.exit(2); };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  const fail = async (text) => {
    console.log('FAIL ' + text);
    await releaseAll();
    process.exit(1);
  };
  setTimeout(() => fail('the test ran out of time'), limitMs).unref();
  main().then(async () => {
    await releaseAll();
    const failed = failureCount();
    console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
    process.exit(failed ? 1 : 0);
  }, async (e) => {
    if (!(e instanceof Skip)) return fail(e && e.stack || e);
    console.log('skip ' + e.message);
    await releaseAll();
    process.exit(failureCount() ? 1 : SKIP_CODE);
  });
}
