// The touchpad page against a recording stand-in server: each gesture must give exactly the command
// texts the desktop server understands, batched one message per frame, with acknowledgements counted,
// settings kept and the connection restored after it drops.
import {
  launchBrowser, openPhone, serveWeb, fileUrl, connectTo, statusText, ackCount, setSensitivity,
  records, sumPairs, check, waitFor, sleep, freePort, runTest
} from './web_common.mjs';
import { startStandin } from './web_standin.mjs';

const DOUBLE_TAP_WAIT = 600;   // longer than the page's wait for a drag after a tap

let standin;
let browser;

// Waits until the stand-in has had no message for quietMs, then takes what came.
async function settle(quietMs = 400, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let seen = -1;
  let since = Date.now();
  while (Date.now() < end) {
    if (standin.messages.length !== seen) { seen = standin.messages.length; since = Date.now(); }
    if (Date.now() - since >= quietMs) break;
    await sleep(25);
  }
  return standin.take();
}

function onlyWords(recs, word) {
  return recs.every((r) => r.startsWith(word + ' '));
}

async function main() {
  const port = await freePort();
  standin = await startStandin(port);
  const web = await serveWeb();
  browser = await launchBrowser();

  const phone = await openPhone(browser, web.url);
  const { page, touch } = phone;
  const address = '127.0.0.1:' + port;
  check(await connectTo(page, address), 'the page connects and says "connected"', await statusText(page));
  await setSensitivity(page, 1);
  const pad = await touch.origin();
  const mid = { x: pad.x + pad.w / 2, y: pad.y + pad.h / 2 };
  standin.take();

  // One finger: pointer motion only, summed exactly, at most one record per message.
  await touch.drag([{ x: mid.x - 60, y: mid.y }], 100, 40, { steps: 20, gapMs: 8 });
  let msgs = await settle();
  let recs = records(msgs);
  let sum = sumPairs(recs, 'touchmove');
  check(onlyWords(recs, 'touchmove') && sum.x === 100 && sum.y === 40,
    'a one-finger drag of (100, 40) sends touchmove records that add up to it', msgs);
  check(msgs.every((m) => !m.includes(', ')), 'each frame sends one touchmove record', msgs);
  check(msgs.length < 20, 'moves within one frame are coalesced', msgs.length);

  // Fractions are carried, not lost: 0.75 per step at sensitivity 0.75.
  await setSensitivity(page, 0.75);
  await touch.drag([{ x: mid.x - 60, y: mid.y }], 100, -20, { steps: 25, gapMs: 20 });
  sum = sumPairs(records(await settle()), 'touchmove');
  check(sum.x === 75 && sum.y === -15, 'sensitivity 0.75 scales (100, -20) to (75, -15), remainders carried', sum);
  await setSensitivity(page, 1);

  // A tap: one left click, sent once no drag follows.
  await touch.tap([mid]);
  msgs = await settle(DOUBLE_TAP_WAIT);
  check(JSON.stringify(msgs) === JSON.stringify(['down L, up L']), 'a tap sends "down L, up L"', msgs);

  // A tap, then a drag: the left button is held through the drag.
  await touch.tap([mid]);
  await sleep(80);
  await touch.drag([mid], -50, 30, { steps: 10 });
  msgs = await settle(DOUBLE_TAP_WAIT);
  recs = records(msgs);
  sum = sumPairs(recs, 'touchmove');
  check(recs[0] === 'down L' && recs[recs.length - 1] === 'up L' && sum.x === -50 && sum.y === 30 &&
        recs.length === sum.n + 2,
    'a tap and a drag send "down L", the motion, then "up L"', msgs);

  // Two taps: a double click.
  await touch.tap([mid]);
  await sleep(80);
  await touch.tap([mid]);
  msgs = await settle(DOUBLE_TAP_WAIT);
  check(JSON.stringify(records(msgs)) === JSON.stringify(['down L', 'up L', 'down L', 'up L']),
    'two quick taps send a double click', msgs);

  // Two- and three-finger taps.
  await touch.tap([{ x: mid.x - 30, y: mid.y }, { x: mid.x + 30, y: mid.y }]);
  msgs = await settle();
  check(JSON.stringify(msgs) === JSON.stringify(['down R, up R']), 'a two-finger tap sends "down R, up R"', msgs);
  await touch.tap([{ x: mid.x - 40, y: mid.y }, { x: mid.x, y: mid.y }, { x: mid.x + 40, y: mid.y }]);
  msgs = await settle();
  check(JSON.stringify(msgs) === JSON.stringify(['down M, up M']), 'a three-finger tap sends "down M, up M"', msgs);

  // Two-finger drag: scroll in wheel units (2 per pixel), content following the fingers.
  await touch.drag([{ x: mid.x - 30, y: mid.y - 80 }, { x: mid.x + 30, y: mid.y - 80 }], 0, 100, { steps: 20 });
  recs = records(await settle());
  sum = sumPairs(recs, 'scroll');
  check(onlyWords(recs, 'scroll') && sum.x === 0 && sum.y === 200,
    'two fingers down by 100 px scroll by (0, 200): the wheel turns up, the content follows', recs);
  await touch.drag([{ x: mid.x + 60, y: mid.y - 30 }, { x: mid.x + 60, y: mid.y + 30 }], -80, 0, { steps: 20 });
  recs = records(await settle());
  sum = sumPairs(recs, 'scroll');
  check(onlyWords(recs, 'scroll') && sum.x === 160 && sum.y === 0,
    'two fingers left by 80 px scroll right by 160 wheel units', recs);

  // Traditional scrolling turns the other way.
  await page.click('#settings-button');
  await page.uncheck('#natural');
  await page.click('#close-settings');
  await touch.drag([{ x: mid.x - 30, y: mid.y - 80 }, { x: mid.x + 30, y: mid.y - 80 }], 0, 100, { steps: 20 });
  sum = sumPairs(records(await settle()), 'scroll');
  check(sum.y === -200, 'without natural scrolling the same drag scrolls by -200', sum);
  await page.click('#settings-button');
  await page.check('#natural');
  await page.click('#close-settings');

  // Pinch: whole notches of zoom, spreading zooms in.
  await touch.pinch(mid, 80, 200);
  recs = records(await settle());
  let zoom = recs.map((r) => /^zoom (-?\d+)$/.exec(r));
  let total = zoom.reduce((a, m) => a + (m ? Number(m[1]) : 0), 0);
  let notches = Math.trunc(Math.log(200 / 80) / Math.log(1.25));
  check(zoom.every((m) => m && Number(m[1]) % 120 === 0) && total === notches * 120,
    `spreading two fingers from 80 to 200 px zooms in by ${notches} notches`, recs);
  await touch.pinch(mid, 200, 80);
  recs = records(await settle());
  total = recs.reduce((a, r) => a + Number((/^zoom (-?\d+)$/.exec(r) || [0, 0])[1]), 0);
  check(total === -notches * 120, 'closing them zooms out as far', recs);

  // The buttons under the pad press while touched.
  for (const b of ['L', 'M', 'R']) {
    const box = await touch.origin(`.mb[data-button="${b}"]`);
    const at = { x: box.x + box.w / 2, y: box.y + box.h / 2 };
    await touch.start({ 9: at });
    const pressed = await waitFor(() => standin.messages.length > 0, 3000);
    const first = standin.take();
    await sleep(50);
    await touch.end();
    msgs = first.concat(await settle());
    check(pressed && JSON.stringify(msgs) === JSON.stringify([`down ${b}`, `up ${b}`]),
      `the ${b} button sends "down ${b}" when touched and "up ${b}" when let go`, msgs);
  }

  // A finger on the left button while another moves on the pad: a drag with the button held.
  {
    const box = await touch.origin('.mb[data-button="L"]');
    await touch.start({ 5: { x: box.x + 20, y: box.y + 20 } });
    await touch.start({ 6: { x: mid.x, y: mid.y } });
    for (let s = 1; s <= 10; s++) { await sleep(16); await touch.move({ 6: { x: mid.x + 3 * s, y: mid.y } }); }
    await touch.end([6]);
    await sleep(50);
    await touch.end([5]);
    recs = records(await settle());
    sum = sumPairs(recs, 'touchmove');
    check(recs[0] === 'down L' && recs[recs.length - 1] === 'up L' && sum.x === 30,
      'holding the L button while dragging on the pad moves with the button held', recs);
  }

  // Acknowledgements: one "OK\r\n" per message, all counted.
  const sentTotal = standin.connections.reduce((a, c) => a + c.messages.length, 0);
  check(await waitFor(async () => (await ackCount(page)) === sentTotal, 5000),
    `the page counts every acknowledgement (${sentTotal})`, await ackCount(page));

  // The connection drops: the page reconnects by itself, and a button held during the drop is released.
  await touch.tap([mid]);
  await sleep(80);
  await touch.start({ 1: mid });
  for (let s = 1; s <= 6; s++) { await sleep(16); await touch.move({ 1: { x: mid.x + 5 * s, y: mid.y } }); }
  const held = await waitFor(() => standin.messages.includes('down L'), 3000);
  const before = standin.connections.length;
  standin.dropClients();
  const saw = await waitFor(async () => (await statusText(page)) !== 'connected', 5000);
  check(held && saw, 'the page notices a dropped connection', await statusText(page));
  await touch.end();
  check(await waitFor(async () => standin.connections.length > before && (await statusText(page)) === 'connected', 15000),
    'it reconnects on its own and says "connected" again', await statusText(page));
  const fresh = standin.connections[standin.connections.length - 1];
  await waitFor(() => fresh.messages.length > 0, 3000);
  check(fresh.messages[0] === 'up L', 'the first message on the new connection releases the held button', fresh.messages);
  standin.take();

  // Backoff: with nothing listening, retries slow down rather than hammer the port.
  await standin.close();
  const attempts = [];
  page.on('websocket', () => attempts.push(Date.now()));
  await sleep(5000);
  const gaps = attempts.slice(1).map((t, i) => t - attempts[i]);
  check(attempts.length >= 2 && attempts.length <= 6 && gaps.every((g, i) => i === 0 || g >= gaps[i - 1] * 1.1),
    'while the server is away the page retries with a growing delay', gaps);
  check((await statusText(page)) !== 'connected', 'and does not claim to be connected', await statusText(page));
  standin = await startStandin(port);
  check(await waitFor(async () => (await statusText(page)) === 'connected', 20000),
    'when the server is back the page connects again', await statusText(page));

  // Settings are kept: a reload connects to the same address with the same sensitivity.
  await setSensitivity(page, 2.5);
  await page.reload();
  check(await waitFor(async () => (await statusText(page)) === 'connected', 15000) &&
        (await page.inputValue('#address')) === address && (await page.inputValue('#sensitivity')) === '2.5',
    'after a reload the address and sensitivity are kept and the page connects by itself',
    [await page.inputValue('#address'), await page.inputValue('#sensitivity')]);
  check(await ackCount(page) === 0, 'a fresh page starts counting acknowledgements at 0');

  // Disconnect stays disconnected.
  await page.click('#settings-button');
  await page.click('#disconnect');
  await sleep(1500);
  check((await statusText(page)) === 'disconnected' && standin.open() === 0,
    'Disconnect closes the socket and does not reconnect', await statusText(page));
  await phone.context.close();

  // Opened from a file, the page asks for the address and connects.
  const local = await openPhone(browser, fileUrl);
  check(await local.page.locator('#settings').isVisible(), 'opened from a file, the page asks for the address');
  check(await connectTo(local.page, address), 'and connects once it is typed in', await statusText(local.page));
  await local.context.close();

  // A desktop browser: the mouse drags, clicks and scrolls.
  const desk = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const dp = await desk.newPage();
  await dp.goto(web.url);
  await connectTo(dp, address);
  await setSensitivity(dp, 1);
  standin.take();
  const box = await dp.locator('#pad').boundingBox();
  const c = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await dp.mouse.move(c.x, c.y);
  await dp.mouse.down();
  await dp.mouse.move(c.x + 90, c.y - 45, { steps: 15 });
  await dp.mouse.up();
  sum = sumPairs(records(await settle()), 'touchmove');
  check(sum.x === 90 && sum.y === -45, 'a mouse drag on the pad moves the pointer', sum);
  await dp.mouse.click(c.x, c.y);
  msgs = await settle(DOUBLE_TAP_WAIT);
  check(JSON.stringify(msgs) === JSON.stringify(['down L, up L']), 'a mouse click on the pad clicks', msgs);
  await dp.mouse.click(c.x, c.y, { button: 'right' });
  msgs = await settle();
  check(JSON.stringify(records(msgs)) === JSON.stringify(['down R', 'up R']), 'a right click on the pad right-clicks', msgs);
  await dp.mouse.wheel(0, 100);
  recs = records(await settle());
  sum = sumPairs(recs, 'scroll');
  check(sum.x === 0 && sum.y === -120, 'one wheel notch down scrolls by -120', recs);
  await desk.close();

}

runTest(main, 240000, async () => {
  if (browser) await browser.close();
  browser = null;
  if (standin) await standin.close();
  standin = null;
});
