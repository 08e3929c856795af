// Who may drive the server from a browser, in Chromium against the real server (the test build
// on a free port, without a desktop): a page served by Python's http.server from another
// loopback address (127.0.0.2) and one opened from a file (origin "null") try the server at
// 127.0.0.1 over ws:// and wss://. The server refuses each upgrade with 403 and names the origin
// in its log, the page's socket closes and it never says "connected", no upgrade is answered,
// and nothing the page sends is acknowledged. The page served from web/ on another port of
// 127.0.0.1 connects and is acknowledged. With pairing on, the server's own page opened from an
// address with the key after '#' connects by itself, and keeps the key for a visit without it
// (the home-screen icon's); a fresh browser without the key is refused, and a page from a file
// with the key gets in.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, openPhone, serveWeb, fileUrl, statusText, ackCount, check, waitFor, startChild, stopChild,
  freePort, runTest
} from './web_common.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'q-origin-'));
let browser = null;

async function startServer(port, pairingOn = false) {
  const config = path.join(work, pairingOn ? 'pairing' : 'plain');
  fs.mkdirSync(path.join(config, 'dornhelm', 'framewick'), { recursive: true });
  if (pairingOn) fs.writeFileSync(path.join(config, 'dornhelm', 'framewick', 'pen.reg'), '"pairing"=dword:00000001\n');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore', timeout: 60000 });
  fs.writeFileSync(path.join(work, 'localhost.pem'),
    fs.readFileSync(path.join(work, 'cert.pem')) + fs.readFileSync(path.join(work, 'key.pem')));
  const server = startChild(process.env.Q_TEST_BIN, [], {
    cwd: work, stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, DISPLAY: '', Q_TEST_PORT: String(port), Q_TEST_CONNECTIONS: '4', XDG_CONFIG_HOME: config }
  });
  const ready = await waitFor(() => server.exitCode !== null || /waiting for client connection/.test(server.output), 30000);
  if (!ready || server.exitCode !== null || !/WS WSS/.test(server.output)) {
    throw new Error('the server did not start with TLS: ' + server.output);
  }
  server.config = config;
  return server;
}

const count = (text, what) => text.split(what).length - 1;

// Opens `url`, has it connect to 127.0.0.1:port with the scheme, and drags on its pad.
async function tryPage(server, url, port, secure) {
  const phone = await openPhone(browser, url, { width: 390, height: 844 });
  const { page, touch } = phone;
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws));
  if (await page.locator('#settings').isHidden()) await page.click('#settings-button');
  await page.fill('#address', `127.0.0.1:${port}`);
  await page.check(secure ? '#scheme-wss' : '#scheme-ws', { force: true });
  await page.click('#connect');
  return { phone, page, touch, sockets };
}

async function main() {
  const port = await freePort();
  const server = await startServer(port);
  browser = await launchBrowser();
  const other = await serveWeb('127.0.0.2');
  const own = await serveWeb();
  const otherOrigin = `http://127.0.0.2:${new URL(other.url).port}`;

  for (const secure of [false, true]) {
    const scheme = secure ? 'wss' : 'ws';
    for (const [url, origin, name] of [[other.url, otherOrigin, otherOrigin], [fileUrl, 'null', 'a file']]) {
      const label = `${scheme}, a page from ${name}`;
      const before = server.output;
      const { phone, page, touch, sockets } = await tryPage(server, url, port, secure);
      const line = `!! upgrade refused (403 Forbidden): origin "${origin}" is not a page of this host`;
      check(await waitFor(() => count(server.output, line) > count(before, line), 30000),
        `${label}: the server refuses its upgrade, "${line}"`, server.output.slice(-600));
      check(await waitFor(() => sockets.length > 0 && sockets.every((ws) => ws.isClosed()), 15000),
        `${label}: the page's socket is closed`, sockets.map((ws) => ws.url()));
      if (await page.locator('#settings').isVisible()) await page.click('#close-settings');
      const pad = await touch.origin();
      await touch.drag([{ x: pad.x + pad.w / 2, y: pad.y + pad.h / 2 }], 80, 40, { steps: 10, gapMs: 12 });
      check((await statusText(page)) !== 'connected' && (await ackCount(page)) === 0,
        `${label}: the page is not connected and nothing it sent is acknowledged`, [await statusText(page), await ackCount(page)]);
      const since = server.output.slice(before.length);
      check(count(since, ' 101 ') === 0 && count(since, '!! upgrade refused') === count(since, ':: SYN from '),
        `${label}: no upgrade is answered, every connection it made is refused`, since.slice(-800));
      await phone.context.close();
    }

    // The page from web/ on another port of the server's own host is let in.
    const label = `${scheme}, the page from ${own.url}`;
    const before = server.output.length;
    const { phone, page, touch, sockets } = await tryPage(server, own.url, port, secure);
    const mine = () => sockets.filter((ws) => ws.url() === `${scheme}://127.0.0.1:${port}/`);
    check(await waitFor(async () => (await statusText(page)) === 'connected' && mine().length > 0
      && server.output.indexOf(' 101 ', before) >= 0, 30000),
      `${label}: connects, and the server answers its upgrade`, [await statusText(page), sockets.map((ws) => ws.url())]);
    const pad = await touch.origin();
    await touch.drag([{ x: pad.x + pad.w / 2, y: pad.y + pad.h / 2 }], 80, 40, { steps: 10, gapMs: 12 });
    check(await waitFor(async () => (await ackCount(page)) > 0, 15000), `${label}: its commands are acknowledged`,
      await ackCount(page));
    await phone.context.close();
  }

  await stopChild(server);

  // Pairing on.
  const paired = await startServer(port, true);
  const pen = fs.readFileSync(path.join(paired.config, 'dornhelm', 'framewick', 'pen.reg'), 'utf8');
  const key = (/"pairing_key"="([0-9a-f]{32})"/.exec(pen) || [])[1];
  check(!!key, 'pairing: the server keeps a key', pen);
  const served = `https://127.0.0.1:${port}/`;
  {
    const phone = await openPhone(browser, null, { width: 390, height: 844 });
    const sockets = [];
    phone.page.on('websocket', (ws) => sockets.push(ws.url()));
    await phone.page.goto(`${served}#key=${key}`);
    check(await waitFor(async () => (await statusText(phone.page)) === 'connected', 30000),
      'pairing: the page opened from its address with the key connects by itself, nothing typed',
      [await statusText(phone.page), paired.output.slice(-400)]);
    check(sockets.length > 0 && sockets.every((u) => u === `wss://127.0.0.1:${port}/?key=${key}`),
      'pairing: its socket carries the key', sockets);
    const pad = await phone.touch.origin();
    await phone.touch.drag([{ x: pad.x + pad.w / 2, y: pad.y + pad.h / 2 }], 80, 40, { steps: 10, gapMs: 12 });
    check(await waitFor(async () => (await ackCount(phone.page)) > 0, 15000), 'pairing: its commands are acknowledged');
    // Opened again without the key, as from the home screen: the kept key still lets it in.
    const before = paired.output.length;
    await phone.page.goto(served);
    check(await waitFor(async () => (await statusText(phone.page)) === 'connected'
      && paired.output.indexOf(' 101 ', before) >= 0, 30000),
      'pairing: opened again without the key, the page connects with the key it kept', await statusText(phone.page));
    await phone.context.close();
  }
  {
    const before = paired.output;
    const phone = await openPhone(browser, served, { width: 390, height: 844 });
    const line = '!! upgrade refused (403 Forbidden): no pairing key from 127.0.0.1';
    check(await waitFor(() => count(paired.output, line) > count(before, line), 30000),
      `pairing: a browser without the key is refused, "${line}"`, paired.output.slice(-400));
    check((await statusText(phone.page)) !== 'connected', 'pairing: and it is not connected', await statusText(phone.page));
    await phone.context.close();
  }
  {
    const { phone, page } = await tryPage(paired, `${fileUrl}#key=${key}`, port, true);
    check(await waitFor(async () => (await statusText(page)) === 'connected', 30000),
      'pairing: a page from a file with the key connects', await statusText(page));
    await phone.context.close();
  }
  check(!paired.output.includes(key), 'pairing: the key appears in no log line');
  await stopChild(paired);

  await browser.close();
  browser = null;
  await stopChild(other.child);
  await stopChild(own.child);
  fs.rmSync(work, { recursive: true, force: true });
}

runTest(main, 270000, async () => { if (browser) await browser.close(); });
