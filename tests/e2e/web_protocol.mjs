// The touchpad page against a recording stand-in server: each gesture must give exactly the command
// texts the desktop server understands, batched one message per frame, with acknowledgements counted,
// settings kept, failures said in words and the connection restored after it drops. The page's clock
// is driven by hand: time moves only when the test says so, whatever the machine's load.
import {
  launchBrowser, openPhone, serveWeb, fileUrl, connectTo, statusText, ackCount, setSensitivity, setRange,
  setCheck, sentMessages, records, sumPairs, check, waitFor, sleep, freePort, runTest, instrument, webDir, CLOCK_START
} from './web_common.mjs';
import path from 'node:path';
import net from 'node:net';
import { startStandin } from './web_standin.mjs';

let standin;
let browser;
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function main() {
  const port = await freePort();
  standin = await startStandin(port);
  const web = await serveWeb();
  browser = await launchBrowser();

  const phone = await openPhone(browser, web.url);
  const { page, touch } = phone;
  const address = '127.0.0.1:' + port;
  const sent = () => sentMessages(page);
  const frame = () => page.clock.runFor(16);
  check(await connectTo(page, address), 'the page connects and says "connected"', await statusText(page));
  await setSensitivity(page, 1);
  await setCheck(page, 'acceleration', false);
  const pad = await touch.origin();
  const mid = { x: pad.x + pad.w / 2, y: pad.y + pad.h / 2 };
  const two = (dx = 30) => [{ x: mid.x - dx, y: mid.y }, { x: mid.x + dx, y: mid.y }];
  await frame();
  await sent();
  const padConnected = await touch.origin();
  const hintAtFirst = await page.locator('#hint').isVisible();

  // One finger: pointer motion only, summed exactly, moves of one frame in one message.
  await touch.drag([{ x: mid.x - 60, y: mid.y }], 100, 40, { steps: 20, gapMs: 8 });
  await touch.pass(400);
  let msgs = await sent();
  check(hintAtFirst && await page.locator('#hint').isHidden(), 'the gestures\' hint shows on a fresh page and goes once the pad is used');
  let recs = records(msgs);
  let sum = sumPairs(recs, 'touchmove');
  check(recs.every((r) => r.startsWith('touchmove ')) && sum.x === 100 && sum.y === 40,
    'a one-finger drag of (100, 40) sends touchmove records that add up to it', msgs);
  check(msgs.length <= 11 && msgs.every((m) => !m.includes(', ')), 'twenty moves over 168 ms: at most one message, of one record, per frame', msgs);

  // Fractions are carried, not lost: 0.75 per step at sensitivity 0.75.
  await setSensitivity(page, 0.75);
  await touch.drag([{ x: mid.x - 60, y: mid.y }], 100, -20, { steps: 25, gapMs: 20 });
  await touch.pass(400);
  sum = sumPairs(records(await sent()), 'touchmove');
  check(sum.x === 75 && sum.y === -15, 'sensitivity 0.75 scales (100, -20) to (75, -15), remainders carried', sum);
  await setSensitivity(page, 1);

  // During a fast drag, one message per frame: 10 frames, 3 moves of 20 px in each.
  {
    const at = { x: mid.x - 150, y: mid.y };
    await touch.start({ 1: at });
    const perFrame = [];
    for (let f = 1; f <= 10; f++) {
      for (let k = 1; k <= 3; k++) await touch.move({ 1: { x: at.x + (f - 1) * 60 + k * 20, y: at.y } });
      await frame();
      perFrame.push(await sent());
    }
    await touch.end();
    await touch.pass(400);
    await sent();
    check(perFrame.every((m) => same(m, ['touchmove 60,0'])), 'a fast drag sends exactly one message per frame, with all of that frame\'s motion', perFrame);
  }

  // Mend: a fast swipe goes out in records of at most 90 px, in one message per frame.
  await setSensitivity(page, 1.5);
  for (const [what, gap, expected] of [
    ['a 300 px flick in 60 ms at sensitivity 1.5: each frame\'s 150 px as two records of 75 in one message',
      20, Array(3).fill('touchmove 75,0, touchmove 75,0')],
    ['the same 300 px within one frame: five records of 90 px in one message, no jump', 4, [Array(5).fill('touchmove 90,0').join(', ')]]
  ]) {
    const at = { x: mid.x - 150, y: mid.y };
    await alignToFrame(page);
    await touch.start({ 1: at });
    for (const x of [100, 200, 300]) { await touch.pass(gap); await touch.move({ 1: { x: at.x + x, y: at.y } }); }
    await touch.pass(16);
    await touch.end();
    await touch.pass(400);
    msgs = await sent();
    check(same(msgs, expected), what, msgs);
  }
  await setSensitivity(page, 1);

  // Mend: a tap's click goes out as soon as no double tap can follow, and not before.
  for (const [what, act, expected] of [
    ['a tap: nothing for 299 ms after the lift', async () => { await touch.tap([mid]); await touch.pass(299); }, []],
    ['and its click 300 ms after the lift', async () => { await touch.pass(1); }, ['down L, up L']],
    ['a second tap starting 299 ms after the first lifts: a double click', async () => {
      await touch.tap([mid]); await touch.pass(299); await touch.tap([mid]); await touch.pass(400);
    }, ['down L, up L, down L, up L']],
    ['a second tap starting 300 ms after: two single clicks', async () => {
      await touch.tap([mid]); await touch.pass(300); await touch.tap([mid]); await touch.pass(400);
    }, ['down L, up L', 'down L, up L']],
    ['a double tap whose touches reach the page 600 ms apart in real time, 100 ms apart by their time stamps: a double click', async () => {
      await touch.tap([mid]); await sleep(600); await touch.pass(100); await touch.tap([mid]); await touch.pass(400);
    }, ['down L, up L, down L, up L']],
    ['a 3 px move goes out in the next frame, not held back as a possible tap', async () => {
      await touch.start({ 1: mid }); await touch.move({ 1: { x: mid.x + 3, y: mid.y } }); await frame();
    }, ['touchmove 3,0']]
  ]) {
    await act();
    msgs = await sent();
    check(same(msgs, expected), what, msgs);
  }
  await touch.end();
  await touch.pass(400);
  await sent();

  // A tap, then a drag: the left button is held through the drag.
  await touch.tap([mid]);
  await touch.pass(80);
  await touch.drag([mid], -50, 30, { steps: 10 });
  await touch.pass(400);
  recs = records(await sent());
  sum = sumPairs(recs, 'touchmove');
  check(recs[0] === 'down L' && recs[recs.length - 1] === 'up L' && sum.x === -50 && sum.y === 30 && recs.length === sum.n + 2,
    'a tap and a drag send "down L", the motion, then "up L"', recs);

  // Two- and three-finger taps, each with a short vibration.
  await page.evaluate(() => window.__vibrations.splice(0));
  await touch.tap(two());
  await touch.pass(16);
  check(same(await sent(), ['down R, up R']), 'a two-finger tap sends "down R, up R"');
  await touch.tap([{ x: mid.x - 40, y: mid.y }, { x: mid.x, y: mid.y }, { x: mid.x + 40, y: mid.y }]);
  await touch.pass(16);
  check(same(await sent(), ['down M, up M']), 'a three-finger tap sends "down M, up M"');
  await touch.tap([mid]);
  await touch.pass(300);
  await sent();
  const vibrations = await page.evaluate(() => window.__vibrations.splice(0));
  check(vibrations.length === 3 && vibrations.every((v) => v > 0 && v <= 20), 'each click vibrates briefly', vibrations);

  // Mend: scroll and zoom left in the accumulators at the lift are sent. Scroll speed 1.5: 3 units a pixel.
  await setRange(page, 'scroll-speed', 1.5);
  for (const [what, act, expected] of [
    ['two fingers down by 100 px scroll by exactly (0, 300), frame by frame', async () => {
      await touch.drag(two().map((p) => ({ x: p.x, y: p.y - 80 })), 0, 100, { steps: 20, lift: false });
      await touch.pass(100); await touch.end(); await frame();
    }, ['scroll 0,30'].concat(Array(18).fill('scroll 0,15'))],
    ['moves and lift between two frames: one message of 300 units in the next frame', async () => {
      const pts = two().map((p) => ({ x: p.x, y: p.y - 80 }));
      await touch.start({ 1: pts[0], 2: pts[1] });
      for (let s = 1; s <= 20; s++) await touch.move({ 1: { x: pts[0].x, y: pts[0].y + 5 * s }, 2: { x: pts[1].x, y: pts[1].y + 5 * s } });
      await touch.end(); await frame();
    }, ['scroll 0,300']],
    ['a pinch from 100 to 200 px zooms in by 3 notches', async () => {
      await touch.pinch(mid, 100, 200, { steps: 10 }); await frame();
    }, 'zoom 360'],
    ['and from 200 to 100 px out by as many', async () => {
      await touch.pinch(mid, 200, 100, { steps: 10 }); await frame();
    }, 'zoom -360']
  ]) {
    await act();
    msgs = await sent();
    if (typeof expected === 'string') {
      const want = Number(expected.split(' ')[1]);
      const z = records(msgs).reduce((a, r) => a + Number((/^zoom (-?\d+)$/.exec(r) || [0, NaN])[1]), 0);
      check(z === want, what, msgs);
    } else {
      check(same(msgs, expected), what, msgs);
    }
  }

  // Scrolling: sideways, the other way without natural scrolling, and its own speed.
  await touch.drag([{ x: mid.x + 60, y: mid.y - 30 }, { x: mid.x + 60, y: mid.y + 30 }], -80, 0, { steps: 20 });
  await touch.pass(16);
  sum = sumPairs(records(await sent()), 'scroll');
  check(sum.x === 240 && sum.y === 0, 'two fingers left by 80 px scroll right by 240 wheel units', sum);
  await setCheck(page, 'natural', false);
  await setSensitivity(page, 5);
  await setRange(page, 'scroll-speed', 1);
  await touch.drag(two().map((p) => ({ x: p.x, y: p.y - 80 })), 0, 100, { steps: 20 });
  await touch.pass(16);
  sum = sumPairs(records(await sent()), 'scroll');
  check(sum.y === -200, 'without natural scrolling, at scroll speed 1 and pointer speed 5, the same drag scrolls by -200', sum);
  await setCheck(page, 'natural', true);
  await setSensitivity(page, 1);
  await setRange(page, 'scroll-speed', 1.5);

  // Inertial scrolling: a flick keeps scrolling after the lift, slowing down; a touch stops it.
  {
    const pts = two().map((p) => ({ x: p.x, y: p.y + 100 }));
    const fling = async () => {
      await touch.start({ 1: pts[0], 2: pts[1] });
      for (let s = 1; s <= 6; s++) {
        await touch.pass(16);
        await touch.move({ 1: { x: pts[0].x, y: pts[0].y - 24 * s }, 2: { x: pts[1].x, y: pts[1].y - 24 * s } });
      }
      await touch.pass(8);
      await touch.end();
      await sent();
    };
    await fling();
    const steps = [];
    for (let f = 0; f < 40; f++) { await frame(); steps.push(sumPairs(records(await sent()), 'scroll').y); }
    const moving = steps.filter((y) => y !== 0);
    check(moving.length > 20 && moving.every((y) => y < 0) && Math.abs(moving[moving.length - 1]) < Math.abs(moving[0]),
      'a two-finger flick upwards keeps scrolling down the page, slower and slower', steps);
    await touch.pass(5000);
    await sent();
    await fling();
    await touch.pass(100);
    await sent();
    await touch.start({ 1: mid });
    await frame();
    await sent();
    await touch.pass(500);
    msgs = await sent();
    check(msgs.length === 0, 'a touch stops the inertial scroll', msgs);
    await touch.end();
    await touch.pass(400);
    msgs = await sent();
    check(msgs.length === 0, 'and that touch, lifted, clicks nothing', msgs);

    // Mend: a tap 250 ms into a flick only stops it; the next tap clicks.
    await touch.pass(5000);
    await sent();
    await fling();
    await touch.pass(250);
    await touch.tap([mid]);
    await touch.pass(400);
    recs = records(await sent()).filter((r) => !r.startsWith('scroll '));
    check(recs.length === 0, 'a tap 250 ms after a flick stops the scrolling and sends no click', recs);
    await touch.tap([mid]);
    await touch.pass(400);
    msgs = await sent();
    check(same(msgs, ['down L, up L']), 'and the tap after it clicks', msgs);
  }

  // Pointer acceleration: slow moves keep the sensitivity, fast ones go further.
  await setCheck(page, 'acceleration', true);
  await setSensitivity(page, 1.5);
  for (const [what, ms, expected] of [
    ['with acceleration a slow 30 px move (0.1 px/ms) goes 45 px', 300, ['touchmove 45,0']],
    ['and a fast one (3 px/ms) 2.5 times as far', 10, ['touchmove 56,0, touchmove 56,0']]
  ]) {
    await touch.start({ 1: mid });
    await touch.pass(ms);
    await touch.move({ 1: { x: mid.x + 30, y: mid.y } });
    await frame();
    msgs = await sent();
    await touch.end();
    await touch.pass(400);
    await sent();
    check(same(msgs, expected), what, msgs);
  }
  await setCheck(page, 'acceleration', false);
  await setSensitivity(page, 1);

  // Mend: a rotation during a gesture does not jump the pointer.
  {
    await touch.start({ 1: { x: mid.x, y: mid.y } });
    await touch.move({ 1: { x: mid.x + 10, y: mid.y } });
    await frame();
    const before = await sent();
    await page.setViewportSize({ width: 844, height: 390 });
    const wide = await touch.origin();
    const c = { x: wide.x + wide.w / 2, y: wide.y + wide.h / 2 };
    await touch.move({ 1: c });
    await frame();
    await touch.move({ 1: { x: c.x + 10, y: c.y } });
    await frame();
    const after = await sent();
    await touch.end();
    await touch.pass(400);
    await sent();
    check(same(before, ['touchmove 10,0']) && same(after, ['touchmove 10,0']),
      'turned to landscape mid-drag, the finger\'s new place is no motion; the next 10 px are', [before, after]);
    await page.setViewportSize({ width: 390, height: 844 });
  }

  // The buttons under the pad press while touched.
  for (const b of ['L', 'M', 'R']) {
    const box = await touch.origin(`.mb[data-button="${b}"]`);
    const at = { x: box.x + box.w / 2, y: box.y + box.h / 2 };
    await touch.start({ 9: at });
    const first = await sent();
    await touch.end();
    msgs = first.concat(await sent());
    check(same(msgs, [`down ${b}`, `up ${b}`]), `the ${b} button sends "down ${b}" when touched and "up ${b}" when let go`, msgs);
  }

  // A finger on the left button while another moves on the pad: a drag with the button held.
  {
    const box = await touch.origin('.mb[data-button="L"]');
    await touch.start({ 5: { x: box.x + 20, y: box.y + 20 } });
    await touch.start({ 6: { x: mid.x, y: mid.y } });
    for (let s = 1; s <= 10; s++) { await touch.pass(16); await touch.move({ 6: { x: mid.x + 3 * s, y: mid.y } }); }
    await touch.end([6]);
    await touch.pass(16);
    await touch.end([5]);
    recs = records(await sent());
    sum = sumPairs(recs, 'touchmove');
    check(recs[0] === 'down L' && recs[recs.length - 1] === 'up L' && sum.x === 30,
      'holding the L button while dragging on the pad moves with the button held', recs);
  }

  // Mend: held buttons are released when their touch is cancelled or the page is hidden.
  for (const [what, hold, lose, expected] of [
    ['the L button\'s touch cancelled: "up L"', 'L', () => touch.cancel(), ['down L', 'up L']],
    ['a tap and drag whose touch is cancelled: "up L", no click', 'drag', () => touch.cancel(), ['down L', 'up L']],
    ['the page hidden while R is held: "up R"', 'R', () => page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
      delete document.hidden; delete document.visibilityState;
    }), ['down R', 'up R']]
  ]) {
    if (hold === 'drag') {
      await touch.tap([mid]); await touch.pass(80);
      await touch.start({ 1: mid }); await touch.pass(16); await touch.move({ 1: { x: mid.x + 30, y: mid.y } });
    } else {
      const box = await touch.origin(`.mb[data-button="${hold}"]`);
      await touch.start({ 9: { x: box.x + box.w / 2, y: box.y + box.h / 2 } });
    }
    await lose();
    await touch.pass(400);
    recs = records(await sent()).filter((r) => !r.startsWith('touchmove'));
    check(same(recs, expected), what, recs);
  }

  // Acknowledgements: one "OK\r\n" per message, all counted.
  const handed = await page.evaluate(() => window.__sentCount);
  const arrived = () => standin.connections.reduce((a, c) => a + c.messages.length, 0);
  check(await waitFor(async () => arrived() === handed && (await ackCount(page)) === handed, 15000),
    `the page counts every acknowledgement (${handed})`, [await ackCount(page), arrived(), handed, standin.connections.length]);

  // The connection drops: the page says so, reconnects by itself, and a button held during the drop
  // is released on the new connection.
  await touch.tap([mid]);
  await touch.pass(80);
  await touch.start({ 1: mid });
  for (let s = 1; s <= 6; s++) { await touch.pass(16); await touch.move({ 1: { x: mid.x + 5 * s, y: mid.y } }); }
  const held = await waitFor(() => standin.messages.includes('down L'), 3000);
  let before = standin.connections.length;
  standin.dropClients();
  const saw = await waitFor(async () => (await statusText(page)) !== 'connected', 5000);
  check(held && saw && /was lost/.test(await page.textContent('#notice')), 'the page notices a dropped connection and says so',
    await page.textContent('#notice'));
  await touch.end();
  await touch.pass(1000);
  check(await waitFor(async () => standin.connections.length > before && (await statusText(page)) === 'connected', 15000),
    'it reconnects on its own and says "connected" again', await statusText(page));
  let fresh = standin.connections[standin.connections.length - 1];
  await waitFor(() => fresh.messages.length > 0, 3000);
  check(fresh.messages[0] === 'up L', 'the first message on the new connection releases the held button', fresh.messages);
  await sent();
  standin.take();

  // Mend: liveness. A desktop that accepts and never answers is noticed after 3 s and left.
  standin.acknowledge = false;
  before = standin.connections.length;
  await alignToFrame(page);
  await touch.start({ 1: mid });
  await touch.move({ 1: { x: mid.x + 20, y: mid.y } });
  await touch.end();
  await page.clock.runFor(15);    // the frame that sends the move
  await waitFor(() => standin.messages.length > 0, 5000);
  await page.clock.runFor(2999);
  const quiet = await statusText(page);
  await page.clock.runFor(1);
  const noticed = await waitFor(async () => (await statusText(page)) !== 'connected', 3000);
  check(quiet === 'connected' && noticed && /stopped answering/.test(await page.textContent('#notice')),
    'commands without an OK: still connected 2999 ms after, at 3 s the bar says the desktop stopped answering', [quiet, await page.textContent('#notice')]);
  standin.acknowledge = true;
  await page.clock.runFor(1000);
  check(await waitFor(async () => standin.connections.length > before && (await statusText(page)) === 'connected', 15000),
    'and the page connects again', await statusText(page));
  await sent();

  // Mend: liveness while idle. An idle page sends an empty message every 2 s, which the desktop
  // acknowledges; a desktop gone quiet is seen within 5 s with nobody touching the pad.
  {
    const conn = standin.connections[standin.connections.length - 1];
    const beats0 = await page.evaluate(() => window.__beats);
    const acks0 = await ackCount(page);
    await touch.pass(10000);
    const beats = (await page.evaluate(() => window.__beats)) - beats0;
    const empties = conn.messages.filter((m) => m === '').length;
    await waitFor(async () => (await ackCount(page)) >= acks0 + beats, 5000);
    check(beats >= 4 && beats <= 5 && empties >= beats && (await ackCount(page)) === acks0 + beats &&
          (await statusText(page)) === 'connected' && (await sent()).length === 0,
      'idle for 10 s: an empty message every 2 s, each acknowledged, still connected', [beats, empties, await ackCount(page) - acks0]);
    standin.acknowledge = false;
    before = standin.connections.length;
    await page.clock.runFor(4999);
    const idleQuiet = await statusText(page);
    await page.clock.runFor(1);
    const idleNoticed = await waitFor(async () => (await statusText(page)) !== 'connected', 3000);
    check(idleNoticed && /stopped answering/.test(await page.textContent('#notice')),
      'idle, a desktop that stops answering is noticed within 5 s', [idleQuiet, await page.textContent('#notice')]);
    standin.acknowledge = true;
    await page.clock.runFor(1000);
    check(await waitFor(async () => standin.connections.length > before && (await statusText(page)) === 'connected', 15000),
      'and the page connects again', await statusText(page));
    await sent();
  }

  // Mend: the bar shows what is connected; an edited address is used only after Connect.
  {
    const shown = await page.textContent('#target');
    await page.click('#settings-button');
    await page.fill('#address', '127.0.0.2:1');
    await page.check('#scheme-wss', { force: true });
    const whileEditing = await page.textContent('#target');
    await page.click('#close-settings');
    before = standin.connections.length;
    standin.dropClients();
    await waitFor(async () => (await statusText(page)) !== 'connected', 5000);
    await touch.pass(1000);
    const back = await waitFor(async () => standin.connections.length > before && (await statusText(page)) === 'connected', 15000);
    check(shown === address && whileEditing === shown && back && (await page.textContent('#target')) === shown,
      'an edited address and protocol change neither the bar nor the reconnect until Connect', [shown, whileEditing, await page.textContent('#target')]);
    await page.click('#settings-button');
    check((await page.inputValue('#address')) === address, 'reopened, the settings show the address in use again', await page.inputValue('#address'));
    await page.click('#close-settings');
  }

  // Mend: failures are said in words on the bar, with a live countdown to the next try.
  {
    const silent = await freePort();
    await page.click('#settings-button');
    await page.fill('#address', 'two words');
    await page.click('#connect');
    const bad = await page.textContent('#notice');
    check(/not an address/.test(bad) && await page.locator('#settings').isVisible(), 'an invalid address is said in words, the sheet stays open', bad);
    await page.fill('#address', '127.0.0.1:' + silent);
    await page.check('#scheme-ws', { force: true });
    await page.click('#connect');
    await waitFor(async () => /Nothing answers/.test(await page.textContent('#notice')), 5000);
    check(/Nothing answers at 127\.0\.0\.1:\d+: is q_velloro running there\?/.test(await page.textContent('#notice')) &&
          (await page.textContent('#target')) === `127.0.0.1:${silent}`,
      'a refused connection is said in words, and the bar shows the address tried', await page.textContent('#notice'));
    // Let the retries grow to a wait of a few seconds, then watch the countdown.
    const attempts = async () => (await page.evaluate(() => window.__opens.length));
    let n = await attempts();
    for (let i = 0; i < 3; i++) {
      await waitFor(async () => (await statusText(page)) === 'disconnected', 5000);
      await page.clock.runFor(Math.ceil(await page.evaluate(() => {
        const m = /(\d+) s/.exec(document.getElementById('countdown').textContent); return m ? Number(m[1]) * 1000 : 0;
      })));
      await waitFor(async () => (await attempts()) > n && (await statusText(page)) === 'disconnected', 5000);
      n = await attempts();
    }
    const countdownA = await page.textContent('#countdown');
    await page.clock.runFor(1000);
    const countdownB = await page.textContent('#countdown');
    const a = Number((/(\d+) s/.exec(countdownA) || [])[1]);
    const b = Number((/(\d+) s/.exec(countdownB) || [])[1]);
    check(a >= 3 && b === a - 1, `the countdown on the bar goes on live ("${countdownA}", a second later "${countdownB}")`, [countdownA, countdownB]);
    const opens = await page.evaluate(() => window.__opens.slice(-4).map((o) => o[0]));
    const gaps = opens.slice(1).map((t, i) => t - opens[i]);
    check(gaps.length === 3 && gaps.every((g, i) => i === 0 || g > gaps[i - 1]), 'while nothing answers the page retries with a growing delay', gaps);

    await page.click('#settings-button');
    await page.fill('#address', address);
    await page.check('#scheme-wss', { force: true });
    await page.click('#connect');
    await waitFor(async () => /certificate/.test(await page.textContent('#notice')), 5000);
    check(/does not trust its certificate.*open https:\/\/127\.0\.0\.1:\d+\/ once/.test(await page.textContent('#notice')),
      'a failed wss:// connection names the certificate as a likely cause', await page.textContent('#notice'));
    check(await connectTo(page, address), 'Connect with the right address and ws:// connects again', await statusText(page));
    check(await page.locator('#notice').isHidden(), 'and the bar has nothing more to say');

    // Mend: a desktop that takes the connection and never answers its upgrade. While connecting,
    // the pad says so; after the time-out the reason stays on the pad through the next try, and the
    // pad keeps its size (the notice lies over it).
    const mute = net.createServer(() => { /* holds the socket, answers nothing */ });
    await new Promise((r) => mute.listen(0, '127.0.0.1', r));
    const muteAddress = '127.0.0.1:' + mute.address().port;
    await page.click('#settings-button');
    await page.fill('#address', muteAddress);
    await page.click('#connect');
    await waitFor(async () => (await statusText(page)) === 'connecting', 5000);
    const first = [await page.locator('#notice').isVisible(), await page.textContent('#notice')];
    await page.clock.runFor(6000);
    await waitFor(async () => /No answer/.test(await page.textContent('#notice')), 5000);
    const padFailed = await touch.origin();
    await page.clock.runFor(Math.ceil(await page.evaluate(() => {
      const m = /(\d+) s/.exec(document.getElementById('countdown').textContent); return m ? Number(m[1]) * 1000 : 0;
    })));
    await waitFor(async () => (await statusText(page)) === 'connecting', 5000);
    const retrying = [await statusText(page), await page.locator('#notice').isVisible(), await page.textContent('#notice')];
    check(first[0] && /Connecting to 127\.0\.0\.1:\d+/.test(first[1]), 'while a first try connects, the pad says so', first);
    check(retrying[0] === 'connecting' && retrying[1] && /No answer from 127\.0\.0\.1:\d+ within 6 s/.test(retrying[2]),
      'while the next try connects, the reason of the last failure stays on the pad', retrying);
    check(same(padFailed, padConnected), 'the failure notice lies over the pad: the pad keeps its size', [padConnected, padFailed]);
    const disabled = await page.evaluate(() => [...document.querySelectorAll('.mb')].map((b) => b.getAttribute('aria-disabled')));
    check(disabled.every((d) => d === 'true'), 'not connected, the mouse buttons are marked unavailable', disabled);
    check(await connectTo(page, address), 'and Connect to the desktop connects again', await statusText(page));
    mute.close();
  }

  // The gestures' hint comes back from the settings.
  await setCheck(page, 'show-hint', true);
  check(await page.locator('#hint').isVisible(), 'the settings bring the gestures\' hint back');

  // Mend: the pad does nothing under the open sheet.
  {
    await sent();
    await page.click('#settings-button');
    const inert = await page.evaluate(() => [document.getElementById('pad').inert, document.getElementById('buttons').inert]);
    const top = { x: mid.x, y: pad.y + 20 };
    await touch.start({ 1: top });
    await touch.move({ 1: { x: top.x + 40, y: top.y } });
    await frame();
    await touch.end();
    await touch.pass(400);
    msgs = await sent();
    check(same(inert, [true, true]) && msgs.length === 0, 'under the open sheet the pad and buttons are inert and a touch sends nothing', [inert, msgs]);
    await page.click('#close-settings');
  }

  // The wake lock is held while connected.
  check((await page.evaluate(() => window.__wake.slice(-1)[0])) === 'request screen', 'connected, the page keeps the screen on',
    await page.evaluate(() => window.__wake));

  // Mend: a button held across a reload is released by the page going away.
  {
    const box = await touch.origin('.mb[data-button="L"]');
    await touch.start({ 9: { x: box.x + box.w / 2, y: box.y + box.h / 2 } });
    const conn = standin.connections[standin.connections.length - 1];
    await waitFor(() => conn.messages.includes('down L'), 3000);
    await page.reload();
    await touch.cancel();   // the finger the old page had is gone with it
    check(await waitFor(() => conn.messages[conn.messages.length - 1] === 'up L', 5000),
      'Left held during a reload: the old connection\'s last message is "up L"', conn.messages.slice(-3));
  }

  // Settings are kept: a reload connects to the same address with the same settings.
  await setSensitivity(page, 2.5);
  await setCheck(page, 'left-handed', true);
  await page.reload();
  check(await waitFor(async () => (await statusText(page)) === 'connected', 15000) &&
        (await page.inputValue('#address')) === address && (await page.inputValue('#sensitivity')) === '2.5',
    'after a reload the address and sensitivity are kept and the page connects by itself',
    [await page.inputValue('#address'), await page.inputValue('#sensitivity')]);
  check(await ackCount(page) === 0, 'a fresh page starts counting acknowledgements at 0');
  const l = await touch.origin('.mb[data-button="L"]');
  const r = await touch.origin('.mb[data-button="R"]');
  check(r.x < l.x, 'left-handed, the Right button comes first and Left last', [l.x, r.x]);
  await setCheck(page, 'left-handed', false);

  // Disconnect stays disconnected, and lets the screen sleep again.
  await page.click('#settings-button');
  await page.click('#disconnect');
  await touch.pass(20000);
  check((await statusText(page)) === 'disconnected' && standin.open() === 0,
    'Disconnect closes the socket and does not reconnect', await statusText(page));
  check((await page.evaluate(() => window.__wake.slice(-1)[0])) === 'release', 'and releases the wake lock');
  await phone.context.close();

  // Opened from a file, the page asks for the address and connects.
  const local = await openPhone(browser, fileUrl);
  check(await local.page.locator('#settings').isVisible(), 'opened from a file, the page asks for the address');
  check(await connectTo(local.page, address), 'and connects once it is typed in', await statusText(local.page));
  await local.context.close();

  // Served over http or https by the desktop itself, the page connects to where it came from with
  // nothing typed; from a file server on another port, to that host's port 81. (The requests are
  // answered inside the browser: nothing leaves it.)
  for (const [origin, expected, bar] of [
    ['http://192.0.2.7:81', 'ws://192.0.2.7:81/', '192.0.2.7:81'],
    ['https://192.0.2.7:81', 'wss://192.0.2.7:81/', '192.0.2.7:81 (TLS)'],
    ['http://192.0.2.7:8000', 'ws://192.0.2.7:81/', '192.0.2.7:81']
  ]) {
    const p = await openPhone(browser, null);
    const opened = [];
    await p.context.route(origin + '/**', (route) => route.fulfill({ status: 200, path: webDirFile(route.request().url()) }));
    await p.page.routeWebSocket(/.*/, (ws) => {
      opened.push(ws.url());
      ws.onMessage(() => ws.send('OK\r\n'));
    });
    await p.page.goto(origin + '/index.html');
    const ok = await waitFor(async () => (await statusText(p.page)) === 'connected', 10000);
    check(ok && same(opened, [expected]) && (await p.page.textContent('#target')) === bar,
      `a page from ${origin} connects to ${expected} by itself`, [opened, await statusText(p.page)]);
    if (origin.startsWith('https:')) {
      // Its certificate was accepted with the page: one hint, that only wss:// is allowed.
      await p.page.click('#settings-button');
      const hints = [await p.page.locator('#mixed-hint').isVisible(), await p.page.locator('#wss-hint').isVisible()];
      await p.page.fill('#address', '192.0.2.8');
      const other = await p.page.locator('#wss-hint').isVisible();
      check(same(hints, [true, false]) && other,
        'over https the settings say once that only wss:// is allowed; the certificate hint comes for another desktop only', [hints, other]);
    }
    await p.context.close();
  }

  // A desktop browser: the mouse drags, clicks and scrolls.
  const desk = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  await desk.addInitScript(instrument);
  const dp = await desk.newPage();
  await dp.clock.install({ time: CLOCK_START });
  await dp.clock.pauseAt(new Date(CLOCK_START.getTime() + 1000));
  await dp.goto(web.url);
  await connectTo(dp, address);
  await setSensitivity(dp, 1);
  await setCheck(dp, 'acceleration', false);
  await dp.clock.runFor(100);
  await sentMessages(dp);
  const box = await dp.locator('#pad').boundingBox();
  const c = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const deskSent = async () => { await dp.clock.runFor(400); return sentMessages(dp); };
  await dp.mouse.move(c.x, c.y);
  await dp.mouse.down();
  await dp.mouse.move(c.x + 90, c.y - 45, { steps: 15 });
  await dp.mouse.up();
  sum = sumPairs(records(await deskSent()), 'touchmove');
  check(sum.x === 90 && sum.y === -45, 'a mouse drag on the pad moves the pointer', sum);
  await dp.mouse.click(c.x, c.y);
  msgs = await deskSent();
  check(same(msgs, ['down L, up L']), 'a mouse click on the pad clicks', msgs);
  await dp.mouse.click(c.x, c.y, { button: 'right' });
  msgs = await deskSent();
  check(same(records(msgs), ['down R', 'up R']), 'a right click on the pad right-clicks', msgs);
  await dp.mouse.wheel(0, 100);
  recs = records(await deskSent());
  sum = sumPairs(recs, 'scroll');
  check(sum.x === 0 && sum.y === -120, 'one wheel notch down scrolls by -120', recs);
  await desk.close();
}

// Moves the page's clock to 1 ms after an animation frame (the clock's frames fall every 16 ms).
async function alignToFrame(page) {
  const now = await page.evaluate(() => performance.now());
  await page.clock.runFor(((16 - (Math.floor(now) % 16)) % 16) + 1);
}

function webDirFile(url) {
  const name = new URL(url).pathname.replace(/^\/+/, '') || 'index.html';
  return path.join(webDir, path.basename(name));
}

runTest(main, 240000, async () => {
  if (browser) await browser.close();
  browser = null;
  if (standin) await standin.close();
  standin = null;
});
