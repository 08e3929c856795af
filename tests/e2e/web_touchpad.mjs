// The touchpad page in Chromium (touch emulation) driving the real q_velloro server on a throw-away
// Xvfb: the pointer moves by what the finger moved, taps click, two fingers right-click, scroll and
// zoom, all read back from the X server (xdotool, xev); a button held across a reload is let go.
// Loaded from the server itself, over http and https, the page connects with nothing typed. The
// page's clock is driven by hand, so that taps and drags mean the same on a loaded machine.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import {
  launchBrowser, openPhone, serveWeb, fileUrl, connectTo, statusText, ackCount, setSensitivity, check,
  waitFor, startChild, stopChild, runTest, Skip
} from './web_common.mjs';

const SERVER_PORT = 81;           // the shipped program has no other
const SCREEN = { w: 1280, h: 1024 };
const XEV_GEOMETRY = { x: 40, y: 40, w: 900, h: 760 };
const TAP_WAIT_MS = 5000;

const qBin = process.env.Q_BIN;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'q-web-'));

let browser = null;
let display = null;

function x11(cmd, args) {
  return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, timeout: 10000 }).toString();
}
function pointer() {
  const out = x11('xdotool', ['getmouselocation', '--shell']);
  return { x: Number(/X=(-?\d+)/.exec(out)[1]), y: Number(/Y=(-?\d+)/.exec(out)[1]) };
}
function placePointer(x, y) { x11('xdotool', ['mousemove', String(x), String(y)]); }

// Xvfb on the first free display number from a random start; -noreset keeps the pointer and
// screen when its last client leaves.
async function startXvfb() {
  const base = 200 + Math.floor(Math.random() * 300);
  for (let n = base; n < base + 40; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = startChild('Xvfb', [`:${n}`, '-screen', '0', `${SCREEN.w}x${SCREEN.h}x24`, '-noreset', '-nolisten', 'tcp']);
    display = `:${n}`;
    const up = await waitFor(() => {
      if (child.exitCode !== null) return 'gone';
      try { x11('xdotool', ['getmouselocation']); return 'up'; } catch { return false; }
    }, 15000, 100);
    if (up === 'up') return child;
    await stopChild(child);
  }
  throw new Error('no free X display');
}

// xev's report, split into events: { type, button, keysym }.
function xevEvents(child) {
  return child.output.split(/\n\s*\n/).map((block) => {
    const type = /^\s*(\w+) event/.exec(block);
    if (!type) return null;
    const button = /button (\d+)/.exec(block);
    const keysym = /keysym 0x[0-9a-f]+, (\w+)\)/.exec(block);
    return { type: type[1], button: button ? Number(button[1]) : null, keysym: keysym ? keysym[1] : null };
  }).filter(Boolean);
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// The server in a folder of its own (its certificate file is looked for in the working directory),
// with its own registry folder, on our display; standard input stays an open pipe.
async function startServer(name, { mickeys = null, certificate = false } = {}) {
  const dir = path.join(work, name);
  const config = path.join(dir, 'config');
  fs.mkdirSync(path.join(config, 'dornhelm', 'framewick'), { recursive: true });
  if (mickeys !== null) {
    fs.writeFileSync(path.join(config, 'dornhelm', 'framewick', 'pen.reg'),
      `"use_mickeys"=dword:0000000${mickeys}\n`);
  }
  if (certificate) {
    const pem = path.join(dir, 'localhost.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore', timeout: 60000 });
    fs.writeFileSync(pem, fs.readFileSync(path.join(dir, 'cert.pem')) + fs.readFileSync(path.join(dir, 'key.pem')));
  }
  // Other tests may hold the port for a while: wait for it, and try again if another program took it
  // between the look and the bind.
  const end = Date.now() + 90000;
  for (;;) {
    const free = await waitFor(async () => !(await portAnswers(SERVER_PORT)), Math.max(0, end - Date.now()), 250);
    if (!free) throw new Skip(`the shipped program's port ${SERVER_PORT} stays taken by another program`);
    const server = startChild(qBin, [], {
      cwd: dir,
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: config }
    });
    const ready = await waitFor(() => server.exitCode !== null || /waiting for client connection/.test(server.output), 30000);
    if (ready && server.exitCode === null) return server;
    await stopChild(server);
    // A failed bind is reported with the call's text on a line of its own.
    if (!/^bind\(so/m.test(server.output) || Date.now() > end) {
      throw new Error('the server did not start: exit ' + server.exitCode + '\n' + server.output);
    }
    console.log('port taken at bind, trying again');
  }
}


function newEvents(xev, from) { return xevEvents(xev).slice(from); }
function has(events, type, key) {
  return events.some((e) => e.type === type && (typeof key === 'number' ? e.button === key : e.keysym === key));
}

// One run of the gestures against a started server; `secure` connects with wss://.
async function gestures(server, { secure, exact, label }) {
  const xev = startChild('xev', ['-geometry', `${XEV_GEOMETRY.w}x${XEV_GEOMETRY.h}+${XEV_GEOMETRY.x}+${XEV_GEOMETRY.y}`,
    '-event', 'button', '-event', 'keyboard', '-name', 'q-web-target'], { env: { ...process.env, DISPLAY: display } });
  await waitFor(() => /MapNotify|Expose|KeymapNotify|FocusIn/.test(xev.output) || xevEvents(xev).length > 0, 5000);
  await waitFor(() => {
    try { return x11('xdotool', ['search', '--onlyvisible', '--name', 'q-web-target']).trim() !== ''; } catch { return false; }
  }, 5000, 50);

  // web/ served on another port of the same host: a page of this host, let in over ws and wss.
  const web = await serveWeb();
  const url = web.url;
  // Without acceleration, so that the pointer moves exactly as far as the finger.
  const phone = await openPhone(browser, url, { width: 390, height: 844, storage: { 'q_velloro.acceleration': '0' } });
  const { page, touch } = phone;
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  const outputBefore = server.output.length;
  check(await connectTo(page, '127.0.0.1', { secure }), `${label}: the page connects to 127.0.0.1 and says "connected"`,
    await statusText(page));
  // The page served over http has connected to ws:// on its own as it loaded; while that
  // connection ends, the server leaves out the line of the one that follows, and the answered
  // upgrade of the page's socket stands for it then: only when another connection did come or go
  // meanwhile (more SYN and fin lines since than the socket's own SYN).
  const socketUrl = `${secure ? 'wss' : 'ws'}://127.0.0.1:${SERVER_PORT}/`;
  const named = () => new RegExp(`^${secure ? 'WSS' : 'WS'}$`, 'm').test(server.output.slice(outputBefore));
  const answered = () => server.output.indexOf('HTTP/1.1 101 Switching Protocols', outputBefore) >= 0;
  const others = () => (server.output.slice(outputBefore).match(/^:: (SYN from|server_\d+\.fin)/gm) || []).length > 1;
  check(await waitFor(() => (named() || (answered() && others())) && sockets.slice(-1)[0] === socketUrl, 60000),
    `${label}: the server logs the connection as ${secure ? 'WSS' : 'WS'} (or answers the upgrade of the page's`
    + ` ${socketUrl} while another connection ends)`, [sockets, server.output.slice(-400)]);
  await setSensitivity(page, 1);

  const pad = await touch.origin();
  const mid = { x: pad.x + pad.w / 2, y: pad.y + pad.h / 2 };
  const home = { x: XEV_GEOMETRY.x + 400, y: XEV_GEOMETRY.y + 400 };
  const tolerance = exact ? 0 : 1;

  // One finger: the pointer moves by the finger's path.
  placePointer(home.x, home.y);
  await touch.drag([{ x: mid.x - 60, y: mid.y + 40 }], 120, -70, { steps: 24, gapMs: 12 });
  const moved = await waitFor(() => {
    const p = pointer();
    return Math.abs(p.x - (home.x + 120)) <= tolerance && Math.abs(p.y - (home.y - 70)) <= tolerance ? p : null;
  }, 5000);
  check(!!moved, `${label}: a one-finger drag of (120, -70) moves the X pointer by as much` +
    (exact ? '' : ' (within a pixel of rounding)'), pointer());

  // A tap: left click in the window under the pointer.
  let mark = xevEvents(xev).length;
  await touch.tap([mid]);
  await touch.pass(400);
  let got = await waitFor(() => {
    const ev = newEvents(xev, mark);
    return has(ev, 'ButtonPress', 1) && has(ev, 'ButtonRelease', 1) ? ev : null;
  }, TAP_WAIT_MS);
  check(!!got, `${label}: a tap gives xev a ButtonPress and ButtonRelease of button 1`, newEvents(xev, mark));

  // Two fingers tapping: right click.
  mark = xevEvents(xev).length;
  await touch.tap([{ x: mid.x - 35, y: mid.y }, { x: mid.x + 35, y: mid.y }]);
  await touch.pass(20);
  got = await waitFor(() => has(newEvents(xev, mark), 'ButtonPress', 3), TAP_WAIT_MS);
  check(got && !has(newEvents(xev, mark), 'ButtonPress', 1), `${label}: a two-finger tap gives button 3 only`, newEvents(xev, mark));

  // Two fingers dragging: wheel turns, down for fingers going up (natural scrolling), up for down.
  mark = xevEvents(xev).length;
  let before = pointer();
  await touch.drag([{ x: mid.x - 35, y: mid.y + 120 }, { x: mid.x + 35, y: mid.y + 120 }], 0, -200, { steps: 25 });
  await touch.pass(20);
  got = await waitFor(() => newEvents(xev, mark).filter((e) => e.type === 'ButtonPress' && e.button === 5).length >= 2, 5000);
  check(got && !has(newEvents(xev, mark), 'ButtonPress', 4), `${label}: two fingers up by 200 px turn the wheel down (button 5)`,
    newEvents(xev, mark));
  const after = pointer();
  check(after.x === before.x && after.y === before.y, `${label}: scrolling leaves the pointer where it was`, [before, after]);
  mark = xevEvents(xev).length;
  await touch.drag([{ x: mid.x - 35, y: mid.y - 120 }, { x: mid.x + 35, y: mid.y - 120 }], 0, 200, { steps: 25 });
  await touch.pass(20);
  got = await waitFor(() => has(newEvents(xev, mark), 'ButtonPress', 4), 5000);
  check(got && !has(newEvents(xev, mark), 'ButtonPress', 5), `${label}: two fingers down turn it up (button 4)`, newEvents(xev, mark));

  // A pinch: the wheel turns with Control held.
  mark = xevEvents(xev).length;
  await touch.pinch(mid, 80, 220);
  await touch.pass(20);
  got = await waitFor(() => {
    const ev = newEvents(xev, mark);
    return has(ev, 'KeyPress', 'Control_L') && has(ev, 'ButtonPress', 4) && has(ev, 'KeyRelease', 'Control_L');
  }, 5000);
  check(!!got, `${label}: spreading two fingers zooms: Control_L held around wheel button 4`, newEvents(xev, mark));

  // A tap, then a drag: button 1 held while the pointer moves, released at the end.
  await touch.pass(400);
  placePointer(home.x, home.y);
  mark = xevEvents(xev).length;
  await touch.tap([mid]);
  await touch.pass(60);
  await touch.drag([mid], -90, 50, { steps: 15 });
  await touch.pass(20);
  got = await waitFor(() => has(newEvents(xev, mark), 'ButtonRelease', 1), 5000);
  const drag = newEvents(xev, mark).filter((e) => e.button === 1).map((e) => e.type);
  const end = pointer();
  check(got && JSON.stringify(drag) === JSON.stringify(['ButtonPress', 'ButtonRelease']) &&
        Math.abs(end.x - (home.x - 90)) <= tolerance && Math.abs(end.y - (home.y + 50)) <= tolerance,
    `${label}: a tap and a drag hold button 1 across the motion`, { drag, end });

  // The on-screen buttons.
  for (const [b, n] of [['L', 1], ['M', 2], ['R', 3]]) {
    mark = xevEvents(xev).length;
    await page.locator(`.mb[data-button="${b}"]`).tap();
    got = await waitFor(() => has(newEvents(xev, mark), 'ButtonRelease', n), 5000);
    check(got && has(newEvents(xev, mark), 'ButtonPress', n), `${label}: the ${b} button clicks button ${n}`, newEvents(xev, mark));
  }

  // Acknowledgements: shown, never more than the messages sent (a batch of several gets one).
  await touch.pass(500);
  const shown = await ackCount(page);
  const handed = await page.evaluate(() => window.__sentCount);
  check(shown > 0 && shown <= handed, `${label}: the page shows the acknowledgements it received (${shown} for ${handed} messages)`, { shown, handed });

  // The Left button held while the page reloads: the desktop's button 1 is let go.
  {
    mark = xevEvents(xev).length;
    const box = await touch.origin('.mb[data-button="L"]');
    await touch.start({ 9: { x: box.x + box.w / 2, y: box.y + box.h / 2 } });
    const pressed = await waitFor(() => has(newEvents(xev, mark), 'ButtonPress', 1), 5000);
    await page.reload();
    await touch.cancel();   // the finger the old page had is gone with it
    const released = await waitFor(() => has(newEvents(xev, mark), 'ButtonRelease', 1), 5000);
    check(pressed && released, `${label}: Left held during a reload: button 1 is released on the desktop`, newEvents(xev, mark));
    check(await waitFor(async () => (await statusText(page)) === 'connected', 15000), `${label}: and the reloaded page connects again`);
    await setSensitivity(page, 1);
  }

  if (label === 'ws') {
    await page.setViewportSize({ width: 844, height: 390 });
    await touch.pass(100);
    const wide = await touch.origin();
    check(wide.w > wide.h && wide.h > 150, 'turned to landscape, the pad fills the width and keeps its height', wide);
    placePointer(home.x, home.y);
    await touch.drag([{ x: wide.x + wide.w / 2 - 100, y: wide.y + wide.h / 2 }], 200, 30, { steps: 20 });
    await touch.pass(20);
    check(await waitFor(() => {
      const p = pointer();
      return Math.abs(p.x - (home.x + 200)) <= tolerance && Math.abs(p.y - (home.y + 30)) <= tolerance;
    }, 5000), 'in landscape a drag moves the pointer as well', [pointer(), await page.evaluate(() => [window.__sent.slice(-5), window.__sentCount, document.getElementById('status').textContent])]);
  }

  // Closing the page ends the connection on the server.
  const fins = (server.output.match(/:: server_\d+\.fin/g) || []).length;
  await phone.context.close();
  check(await waitFor(() => (server.output.match(/:: server_\d+\.fin/g) || []).length > fins, 5000),
    `${label}: closing the page gives a fin line`, server.output.slice(-300));
  await stopChild(xev);
  await stopChild(web.child);
}

// The page as the server hands it out itself, over http:// or https:// on its own port: it connects
// to the server it came from with nothing typed (ws:// for http, wss:// for https), the browser
// finds nothing against the page's security policy, and a drag moves the X pointer.
async function servedPage(server, { secure }) {
  const label = secure ? 'served over https' : 'served over http';
  const url = `${secure ? 'https' : 'http'}://127.0.0.1:${SERVER_PORT}/`;
  const wsLines = (server.output.match(new RegExp(`^${secure ? 'WSS' : 'WS'}$`, 'gm')) || []).length;
  const outputBefore = server.output.length;
  const blocked = [];
  const phone = await openPhone(browser, url, { width: 390, height: 844, storage: { 'q_velloro.acceleration': '0' } });
  const { page, touch } = phone;
  const sockets = [];
  page.on('console', (m) => { if (/Content Security Policy|Refused to/.test(m.text())) blocked.push(m.text()); });
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.reload();   // again, with the listener in place from the first byte
  check(await waitFor(async () => (await statusText(page)) === 'connected', 15000),
    `${label}: the page from ${url} connects by itself, nothing typed`, await statusText(page));
  // The server leaves that line out for an upgrade during which another connection began or
  // ended, as the page's own fetches of its files may on a busy machine: an upgrade answered
  // since the page was opened then stands for it (the socket's scheme is checked below).
  const named = () => (server.output.match(new RegExp(`^${secure ? 'WSS' : 'WS'}$`, 'gm')) || []).length > wsLines;
  const answered = () => server.output.indexOf('HTTP/1.1 101 Switching Protocols', outputBefore) >= 0;
  // The stand-in holds only when another connection did come or go meanwhile: more SYN and fin
  // lines since the page opened than its socket's own SYN.
  const others = () => (server.output.slice(outputBefore).match(/^:: (SYN from|server_\d+\.fin)/gm) || []).length > 1;
  check(await waitFor(() => named() || (answered() && others() && sockets.length > 0), 60000),
    `${label}: the server logs the connection as ${secure ? 'WSS' : 'WS'} (or answers its upgrade while`
    + ' another connection comes or goes)', server.output.slice(-400));
  const socketUrl = `${secure ? 'wss' : 'ws'}://127.0.0.1:${SERVER_PORT}/`;
  check(sockets.length > 0 && sockets.every((u) => u === socketUrl),
    `${label}: the page's socket goes to the server it came from, ${socketUrl}`, sockets);
  await setSensitivity(page, 1);
  const pad = await touch.origin();
  const home = { x: XEV_GEOMETRY.x + 400, y: XEV_GEOMETRY.y + 400 };
  placePointer(home.x, home.y);
  await touch.drag([{ x: pad.x + pad.w / 2 - 60, y: pad.y + pad.h / 2 + 40 }], 120, -70, { steps: 24, gapMs: 12 });
  const moved = await waitFor(() => {
    const p = pointer();
    return Math.abs(p.x - (home.x + 120)) <= 1 && Math.abs(p.y - (home.y - 70)) <= 1 ? p : null;
  }, 5000);
  check(!!moved, `${label}: a one-finger drag of (120, -70) moves the X pointer by as much`, pointer());
  check(blocked.length === 0, `${label}: nothing of the page is refused by its security policy`, blocked);
  const fins = (server.output.match(/:: server_\d+\.fin/g) || []).length;
  await phone.context.close();
  check(await waitFor(() => (server.output.match(/:: server_\d+\.fin/g) || []).length > fins, 5000),
    `${label}: closing the page gives a fin line`, server.output.slice(-300));
}

async function main() {
  if (!qBin || !fs.existsSync(qBin)) throw new Error('Q_BIN does not name the server binary: ' + qBin);
  const xvfb = await startXvfb();
  browser = await launchBrowser();

  // The defaults: plain WebSocket, absolute pointer input; the page served over HTTP.
  let server = await startServer('plain');
  check(/:: bind\(0\.0\.0\.0:81\)\s+WS\s+max connections: 32/.test(server.output),
    'plain: the server listens on 0.0.0.0:81 for WS with 32 connections', server.output.slice(0, 600));
  await gestures(server, { secure: false, exact: false, label: 'ws' });
  await servedPage(server, { secure: false });
  await stopChild(server);

  // A certificate in the working directory and use_mickeys off: TLS, the cursor placed directly.
  server = await startServer('secure', { mickeys: 0, certificate: true });
  check(/:: bind\(0\.0\.0\.0:81\)\s+WS WSS\s+max connections: 32/.test(server.output),
    'secure: with localhost.pem the server offers WSS too', server.output.slice(0, 800));
  await gestures(server, { secure: true, exact: true, label: 'wss' });
  await servedPage(server, { secure: true });
  await stopChild(server);

  await browser.close();
  browser = null;
  await stopChild(xvfb);
  fs.rmSync(work, { recursive: true, force: true });
}

runTest(main, 270000, async () => { if (browser) await browser.close(); });
