// The touchpad page as the server hands it out, against the real server on a port of its own, with
// the page's clock driven by hand: another address, which the page's own security policy refuses,
// ends in the failure said on the pad and the next try; an idle page hears from the desktop every
// few seconds, and a desktop that stops (SIGSTOP) is said to have stopped answering within 5 s.
import {
  launchBrowser, openPhone, connectTo, statusText, ackCount, check, waitFor, freePort, startChild, stopChild, runTest
} from './web_common.mjs';

const qTestBin = process.env.Q_TEST_BIN;
let browser = null;
let server = null;

async function startServer(port) {
  // No display: the server only acknowledges, which is all the page needs here.
  const env = { ...process.env, Q_TEST_PORT: String(port) };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = startChild(qTestBin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const ready = await waitFor(() => child.exitCode !== null || /waiting for client connection/.test(child.output), 30000);
  if (!ready || child.exitCode !== null) throw new Error('the server did not start: ' + child.output);
  return child;
}

function signal(child, name) {
  try { process.kill(child.pid, name); } catch { /* gone */ }
}

async function main() {
  if (!qTestBin) throw new Error('Q_TEST_BIN must name the test server binary');
  const port = await freePort();
  server = await startServer(port);
  browser = await launchBrowser();
  const home = `127.0.0.1:${port}`;
  const phone = await openPhone(browser, `http://${home}/`);
  const { page } = phone;
  const opens = () => page.evaluate(() => window.__opens.length);
  const notice = () => page.textContent('#notice');
  // On a port other than 81 the page would take the server for a plain file server: the address is typed.
  check(await connectTo(page, home), 'the page from the server connects to it', await statusText(page));

  // Another address: the page's policy lets it reach only the server it came from. The browser
  // reports that with an error and no close; the pad says so all the same, and the page tries again.
  {
    const other = `127.0.0.1:${await freePort()}`;
    const before = await opens();
    await page.click('#settings-button');
    await page.fill('#address', other);
    await page.click('#connect');
    const said = await waitFor(async () => (await statusText(page)) === 'disconnected' &&
      /may connect only to the desktop it came from/.test(await notice()), 10000);
    check(said && new RegExp(`open http://${other.replace(/\./g, '\\.')}/`).test(await notice()),
      'another address, refused by the page\'s policy: the pad says why, and where to go instead', await notice());
    check(/Retrying in \d+ s/.test(await page.textContent('#countdown')), 'with the countdown to the next try',
      await page.textContent('#countdown'));
    const tried = await opens();
    await page.clock.runFor(2000);
    check(await waitFor(async () => (await opens()) > tried, 5000) && tried > before,
      'and the next try comes when the countdown is over', [before, tried, await opens()]);
    await page.clock.runFor(100);
    check(await waitFor(async () => /may connect only/.test(await notice()), 5000), 'failing the same way, said the same way', await notice());
    check(await connectTo(page, home), 'Connect to the page\'s own desktop connects again', await statusText(page));
  }

  // Idle: the page sends an empty message every 2 s and the server acknowledges each.
  {
    const acks = await ackCount(page);
    const beats0 = await page.evaluate(() => window.__beats);
    for (let i = 0; i < 10; i++) {
      await page.clock.runFor(1000);
      await waitFor(() => page.evaluate(() => window.__caughtUp()), 5000, 10);
    }
    const beats = (await page.evaluate(() => window.__beats)) - beats0;
    check(beats >= 4 && (await ackCount(page)) - acks === beats && (await statusText(page)) === 'connected',
      `idle for 10 s: ${beats} empty messages, each acknowledged by the server, still connected`, [beats, (await ackCount(page)) - acks]);
  }

  // The server stopped, the page idle: "stopped answering" within 5 s of the page's clock.
  {
    signal(server, 'SIGSTOP');
    let noticed = null;
    for (let ms = 0; ms < 5000 && noticed === null; ms += 500) {
      await page.clock.runFor(500);
      if (await waitFor(async () => (await statusText(page)) !== 'connected', 200, 20)) noticed = ms + 500;
    }
    check(noticed !== null && noticed <= 5000 && /stopped answering/.test(await notice()),
      `the server stopped, the page idle: the pad says the desktop stopped answering (after ${noticed} ms)`, await notice());
    // The next tries reach a process that does not run: they time out, and the reason stays in view.
    await page.clock.runFor(2000);
    await waitFor(async () => (await statusText(page)) === 'connecting', 5000);
    check(/stopped answering/.test(await notice()), 'while the page tries again, the reason stays on the pad', await notice());
    signal(server, 'SIGCONT');
    let back = false;
    for (let i = 0; i < 30 && !back; i++) {
      back = await waitFor(async () => (await statusText(page)) === 'connected', 1000);
      if (!back) await page.clock.runFor(1000);
    }
    check(back, 'the server going on, the page connects again', await statusText(page));
  }
  await phone.context.close();
}

runTest(main, 200000, async () => {
  if (server) signal(server, 'SIGCONT');
  if (browser) await browser.close();
  browser = null;
  if (server) await stopChild(server);
});
