// The page's gesture, batching and connection rules under node, with a hand-driven clock, frames and
// socket: the timing limits, fractions, back-pressure and lost connections that a browser run cannot
// pin down.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.Q_SOURCE_DIR || path.resolve(here, '..', '..');
const require = createRequire(import.meta.url);
const { CommandSender, Gestures, pointerGain, moveSteps, constants: C } = require(path.join(sourceDir, 'web', 'gestures.js'));
const Link = require(path.join(sourceDir, 'web', 'link.js'));

let failures = 0;
function check(ok, what, detail) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what + (ok ? '' : ': ' + JSON.stringify(detail)));
  if (!ok) failures++;
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// Checks that the rig sent exactly `expected` since the last look.
function sends(r, expected, what) {
  const got = r.take();
  check(same(got, expected), what, got);
}

// A pad with a fake clock, animation frames and socket. sent: the messages handed to the socket.
// Timers fire when the rig's time reaches them; `lateTimers` holds them back until run by hand.
function rig({ sensitivity = 1, acceleration = false, scrollSpeed = 1, natural = true } = {}) {
  const r = { t: 0, now: null, timers: [], frames: [], sent: [], open: true, buffered: 0, haptics: 0, armed: [] };
  const io = {
    send: (text) => { if (!r.open) return false; r.sent.push(text); return true; },
    isOpen: () => r.open,
    buffered: () => r.buffered,
    requestFrame: (fn) => r.frames.push(fn)
  };
  r.sender = new CommandSender(io);
  r.pad = new Gestures(r.sender, {
    now: () => (r.now !== null ? r.now : r.t),
    setTimer: (fn, ms) => { const id = { at: r.t + ms, fn }; r.timers.push(id); r.armed.push(ms); return id; },
    clearTimer: (id) => { r.timers = r.timers.filter((x) => x !== id); },
    requestFrame: (fn) => r.frames.push(fn),
    sensitivity: () => sensitivity,
    acceleration: () => acceleration,
    scrollSpeed: () => scrollSpeed,
    natural: () => natural,
    haptic: () => { r.haptics++; }
  });
  r.frame = () => { const f = r.frames; r.frames = []; f.forEach((fn) => fn(r.t)); };
  // Frames every 16 ms for `n` frames.
  r.frames16 = (n) => { for (let i = 0; i < n; i++) { r.t += 16; r.frame(); } };
  r.wait = (ms) => {
    const end = r.t + ms;
    for (;;) {
      const due = r.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      r.timers = r.timers.filter((x) => x !== due);
      r.t = due.at;
      due.fn();
    }
    r.t = end;
    r.frame();
  };
  r.take = () => { const s = r.sent; r.sent = []; return s; };
  // Finger helpers: positions in CSS pixels, times advance by `ms`; `frame` false leaves the frame out.
  r.down = (pts, ms = 0) => { r.t += ms; r.pad.start(pts, r.t); };
  r.move = (pts, ms = 16, frame = true) => { r.t += ms; r.pad.move(pts, r.t); if (frame) r.frame(); };
  r.up = (ids, ms = 16, frame = true) => { r.t += ms; r.pad.end(ids, r.t); if (frame) r.frame(); };
  return r;
}
const P = (id, x, y) => ({ id, x, y });
function total(msgs, word) {
  let x = 0, y = 0, n = 0;
  for (const m of msgs) {
    for (const rec of m.split(', ')) {
      const a = new RegExp('^' + word + ' (-?\\d+)(?:,(-?\\d+))?$').exec(rec);
      if (a) { x += Number(a[1]); y += Number(a[2] || 0); n++; }
    }
  }
  return { x, y, n };
}

// What the user types as the address, and the host part of the socket URL it gives.
for (const [typed, expected] of [
  ['192.168.1.20', '192.168.1.20:81'],
  ['  192.168.1.20 ', '192.168.1.20:81'],
  ['192.168.1.20:8081', '192.168.1.20:8081'],
  ['desk.local', 'desk.local:81'],
  ['ws://192.168.1.20:81/', '192.168.1.20:81'],
  ['https://desk/touchpad?x=1', 'desk:81'],
  ['::1', '[::1]:81'],
  ['[fe80::1]', '[fe80::1]:81'],
  ['[::1]:9000', '[::1]:9000'],
  ['desk:', 'desk:81'],
  ['desk:http', ''],
  ['two words', ''],
  ['', '']
]) {
  const got = Link.socketHost(typed, 81);
  check(got === expected, `address ${JSON.stringify(typed)} gives ${JSON.stringify(expected)}`, got);
}

// Where a page connects with nothing typed, by where it came from.
for (const [loc, expected, what] of [
  [{ protocol: 'http:', hostname: '192.168.1.20', port: '81' }, 'ws://192.168.1.20:81/', 'served over http by the desktop: its own host and port'],
  [{ protocol: 'https:', hostname: '192.168.1.20', port: '81' }, 'wss://192.168.1.20:81/', 'served over https: wss:// to its own host and port'],
  [{ protocol: 'http:', hostname: '192.168.1.20', port: '8000' }, 'ws://192.168.1.20:81/', 'from a file server on another port: the host\'s port 81'],
  [{ protocol: 'http:', hostname: '[::1]', port: '8000' }, 'ws://[::1]:81/', 'an IPv6 host keeps its brackets'],
  [{ protocol: 'https:', hostname: 'desk', port: '' }, 'wss://desk:443/', 'https on its default port'],
  [{ protocol: 'file:', hostname: '', port: '' }, '', 'from a file: nothing until an address is typed']
]) {
  const t = Link.pageTarget(loc);
  const got = Link.socketUrl(t.address, t.scheme);
  check(got === expected, what + ` (${got})`, got);
}

// Batching.
{
  const r = rig();
  r.sender.move(0.4, -0.4); r.frame();
  r.sender.move(0.4, -0.4); r.frame();
  r.sender.move(0.4, -0.4); r.frame();
  sends(r, ['touchmove 1,-1'], 'fractions add up across frames and are sent once whole');
  r.sender.move(-0.2, 0.2); r.frame();   // back to whole pixels
  r.sender.move(-1.5, 2.5); r.frame();
  r.sender.move(-0.5, 0.5); r.frame();
  sends(r, ['touchmove -1,2', 'touchmove -1,1'], 'whole pixels are cut toward zero, the rest carried with its sign');
  r.sender.move(2, 0); r.sender.move(3, 1); r.frame();
  sends(r, ['touchmove 5,1'], 'moves within one frame go out as one record');
  r.sender.move(3, 4); r.sender.press('L');
  sends(r, ['touchmove 3,4, down L'], 'a button goes out at once, after the motion still pending, in one message');
  r.sender.release('L');
  r.sender.scroll(1.5, -2.5); r.sender.move(1, 1); r.frame();
  sends(r, ['up L', 'touchmove 1,1, scroll 1,-2'], 'motion and scrolling of one frame share a message');

  r.buffered = C.MAX_BUFFERED + 1;
  r.sender.move(5, 0); r.frame(); r.sender.move(5, 0); r.frame();
  check(r.sent.length === 0 && r.frames.length === 1, 'while the socket is backed up motion waits', r.sent);
  r.buffered = 0; r.frame();
  sends(r, ['touchmove 10,0'], 'and then goes out as one move');

  r.sender.endWheel(); r.frame(); r.take();
  r.sender.zoom(100); r.frame();
  check(r.sent.length === 0, 'zoom waits for a whole notch');
  r.sender.zoom(30); r.frame();
  r.sender.endWheel(); r.sender.zoom(-55); r.frame();
  sends(r, ['zoom 120'], 'a whole notch is sent; less than half a notch left when the pinch ends is dropped');

  r.open = false;
  r.sender.move(50, 50); r.frame();
  r.open = true; r.sender.move(1, 0); r.frame();
  sends(r, ['touchmove 1,0'], 'motion made without a connection is dropped, not sent later');
}

// A connection lost with a button held: released on the next one, and only then.
{
  const r = rig();
  r.sender.press('L');
  r.open = false; r.sender.disconnected();
  r.sender.release('L');
  r.open = true; r.take(); r.sender.connected();
  sends(r, ['up L'], 'a press whose release was lost is released when the page reconnects');
  r.sender.click('R');
  r.open = false; r.sender.disconnected(); r.open = true; r.take(); r.sender.connected();
  sends(r, [], 'a completed click leaves nothing to release');
}

// Mend: scroll and zoom still in the accumulators at the lift are sent. Two fingers 60 px apart,
// moved in `steps` equal steps, a frame after each move unless `frames` is false; then a pause that
// rules out a fling, and the lift.
{
  const scroll = (dy, steps, frames) => (r) => {
    r.down([P(1, 100, 100), P(2, 160, 100)]);
    for (let s = 1; s <= steps; s++) r.move([P(1, 100, 100 + dy * s / steps), P(2, 160, 100 + dy * s / steps)], 16, frames);
    r.up([1, 2], 100, false);
  };
  const pinch = (from, to, steps, frames) => (r) => {
    r.down([P(1, 200 - from / 2, 100), P(2, 200 + from / 2, 100)]);
    for (let s = 1; s <= steps; s++) {
      const d = from + (to - from) * s / steps;
      r.move([P(1, 200 - d / 2, 100), P(2, 200 + d / 2, 100)], 16, frames);
    }
    r.up([1, 2], 100, false);
  };
  const notches = (n) => 100 * Math.pow(1.25, n);
  for (const [what, gesture, expected] of [
    ['a 100 px two-finger scroll at speed 1.5 gives all 300 units, frame by frame', scroll(100, 20, true),
      ['scroll 0,30'].concat(Array(18).fill('scroll 0,15'))],
    ['moves and lift between two frames: one message of 300 units in the next frame', scroll(100, 20, false), ['scroll 0,300']],
    ['the half unit left at the lift of a 10.5 px scroll is rounded and sent', scroll(10.5, 1, true), ['scroll 0,31', 'scroll 0,1']],
    ['a pinch from 100 to 200 px: 3 notches', pinch(100, 200, 10, true), null],
    ['a pinch of 2.6 notches rounds to 3 at the lift', pinch(100, notches(2.6), 8, true), null],
    ['a pinch of 2.4 notches gives 2', pinch(100, notches(2.4), 8, true), null]
  ]) {
    const r = rig({ scrollSpeed: 1.5 });
    gesture(r);
    r.frame();
    const got = r.take();
    if (expected) {
      check(same(got, expected), what, got);
    } else {
      const want = /from 100 to 200/.test(what) ? 360 : /2\.6/.test(what) ? 360 : 240;
      const z = total(got, 'zoom');
      check(z.x === want && got.every((m) => /^zoom -?\d+$/.test(m)), what + ` (${z.x / 120} notches)`, got);
    }
  }
}

// Mend: a frame's motion goes out as records of at most MAX_STEP pixels, in one message.
for (const [mx, my, expected] of [
  [450, 0, [[90, 0], [90, 0], [90, 0], [90, 0], [90, 0]]],
  [90, -90, [[90, -90]]],
  [91, -5, [[45, -2], [46, -3]]],
  [-181, 30, [[-60, 10], [-60, 10], [-61, 10]]],
  [3, 1, [[3, 1]]]
]) {
  const got = moveSteps(mx, my);
  check(same(got, expected), `a move of (${mx}, ${my}) goes out as ${expected.length} step(s) of at most ${C.MAX_STEP}`, got);
}
{
  // A 300 px flick in 60 ms at sensitivity 1.5, one frame at its end.
  const r = rig({ sensitivity: 1.5 });
  r.down([P(1, 100, 300)]);
  for (const x of [200, 300, 400]) r.move([P(1, x, 300)], 20, false);
  r.frame();
  sends(r, [Array(5).fill('touchmove 90,0').join(', ')], 'a 300 px flick in 60 ms: five records of 90 px in one message, no jump');
  r.up([1]);
  r.sender.move(4000, 0); r.frame();
  const first = r.take();
  r.frame();
  const second = r.take();
  check(first.length === 1 && total(first, 'touchmove').n === C.MAX_MOVE_RECORDS && total(second, 'touchmove').x === 4000 - total(first, 'touchmove').x,
    `a frame never carries more than ${C.MAX_MOVE_RECORDS} move records; the rest goes in the next`, [first, second]);
}

// Mend: held buttons are released when the page goes away or its touches are cancelled.
for (const [what, act, expected] of [
  ['the Left button held: released', (r) => { r.sender.press('L'); r.take(); r.sender.releaseHeld(); }, ['up L']],
  ['two buttons held: both released in one message', (r) => { r.sender.press('L'); r.sender.press('R'); r.take(); r.sender.releaseHeld(); }, ['up L, up R']],
  ['a finished click leaves nothing to release', (r) => { r.sender.click('L'); r.take(); r.sender.releaseHeld(); }, []],
  ['a cancelled tap and drag releases the button', (r) => {
    r.down([P(1, 100, 100)]); r.up([1], 40); r.down([P(1, 100, 100)], 100); r.move([P(1, 130, 100)]); r.take();
    r.pad.cancel(); r.frame();
  }, ['up L']],
  ['a cancelled touch is no tap', (r) => { r.down([P(1, 100, 100)]); r.pad.cancel(); r.wait(1000); }, []],
  ['a tap waiting for its click is dropped with the page', (r) => { r.down([P(1, 100, 100)]); r.up([1], 40); r.pad.cancel(); r.wait(1000); }, []]
]) {
  const r = rig();
  act(r);
  sends(r, expected, what);
}

// Mend: a rotation or resize during a gesture moves nothing.
for (const [what, act, expected] of [
  ['one finger: the jump of the layout is no motion', (r) => {
    r.down([P(1, 100, 100)]); r.move([P(1, 110, 100)]);
    r.pad.rebase(); r.move([P(1, 386, -266)]); r.move([P(1, 396, -266)]); r.up([1]);
  }, ['touchmove 10,0', 'touchmove 10,0']],
  ['two fingers scrolling: no scroll from the jump', (r) => {
    r.down([P(1, 100, 100), P(2, 160, 100)]); r.move([P(1, 100, 120), P(2, 160, 120)]);
    r.pad.rebase(); r.move([P(1, 400, -200), P(2, 460, -200)]); r.move([P(1, 400, -190), P(2, 460, -190)]);
    r.up([1, 2], 200);
  }, ['scroll 0,40', 'scroll 0,20']],
  ['a tap across a rotation is still a tap', (r) => {
    r.down([P(1, 100, 100)]); r.pad.rebase(); r.move([P(1, 300, 500)], 10); r.up([1], 20); r.wait(C.DOUBLE_TAP_MS);
  }, ['down L, up L']]
]) {
  const r = rig();
  act(r);
  sends(r, expected, what);
}

// Mend: small moves go out at once; a tap's click as soon as no double tap can follow it.
for (const [what, act, expected] of [
  ['a 3 px move goes out in the next frame, not after the tap time', (r) => { r.down([P(1, 100, 100)]); r.move([P(1, 103, 100)]); }, ['touchmove 3,0']],
  ['a tap clicks no earlier than the double-tap window', (r) => { r.down([P(1, 100, 100)]); r.up([1], 40); r.wait(C.DOUBLE_TAP_MS - 1); }, []],
  ['and exactly when it closes', (r) => { r.down([P(1, 100, 100)]); r.up([1], 40); r.wait(C.DOUBLE_TAP_MS); }, ['down L, up L']],
  ['a second tap starting just inside the window: a double click', (r) => {
    r.down([P(1, 100, 100)]); r.up([1], 40); r.down([P(1, 100, 100)], C.DOUBLE_TAP_MS - 1); r.up([1], 40); r.wait(1000);
  }, ['down L, up L, down L, up L']],
  ['a touch starting after the window by its time stamp, with the timer late: the click goes first', (r) => {
    r.down([P(1, 100, 100)]); r.up([1], 40); r.timers = []; r.down([P(1, 100, 100)], C.DOUBLE_TAP_MS + 50);
  }, ['down L, up L']],
  ['a timer early on the events\' clock waits for the rest', (r) => {
    r.down([P(1, 100, 100)]); r.up([1], 40);
    r.t += 160; const t = r.timers.shift(); t.fn();
    const early = r.sent.length; r.wait(C.DOUBLE_TAP_MS - 160);
    if (early) r.sent.unshift('early');
  }, ['down L, up L']],
  ['a tap that wobbles within the slop clicks, its wobble sent at once', (r) => {
    r.down([P(1, 100, 100)]); r.move([P(1, 100 + C.TAP_SLOP - 1, 100)], 10); r.up([1], 30); r.wait(C.DOUBLE_TAP_MS);
  }, [`touchmove ${C.TAP_SLOP - 1},0`, 'down L, up L']]
]) {
  const r = rig();
  act(r);
  sends(r, expected, what);
}
check(C.DOUBLE_TAP_MS >= 280 && C.DOUBLE_TAP_MS <= 350, `the double-tap window is about 300 ms (${C.DOUBLE_TAP_MS})`);

// Mend: one clock. A lift handled late (its time stamp 40, the clock already at 140) arms the
// double-tap timer for what is left of the window on the events' clock.
for (const [liftAt, handledAt, armed] of [[40, 40, C.DOUBLE_TAP_MS], [40, 140, C.DOUBLE_TAP_MS - 100], [40, 500, 0]]) {
  const r = rig();
  r.down([P(1, 100, 100)]);
  r.t = liftAt; r.now = handledAt; r.pad.end([1], liftAt); r.now = null;
  check(r.armed[r.armed.length - 1] === armed, `a lift at ${liftAt} ms handled at ${handledAt} ms arms the timer for ${armed} ms`, r.armed);
}

// Tap timing.
for (const [holdMs, jitter, clicks, what] of [
  [C.TAP_MS - 1, 0, 1, 'a touch just shorter than the tap limit clicks'],
  [C.TAP_MS, 0, 0, 'a touch as long as the limit does not'],
  [50, C.TAP_SLOP, 0, 'a touch that moves as far as the slop is no tap']
]) {
  const r = rig();
  r.down([P(1, 100, 100)]);
  if (jitter) r.move([P(1, 100 + jitter, 100)], 10);
  r.up([1], holdMs - (jitter ? 10 : 0));
  r.wait(C.DOUBLE_TAP_MS);
  const got = r.take().filter((m) => m === 'down L, up L').length;
  check(got === clicks, what, got);
}

// Tap, then a second touch.
{
  let r = rig();
  r.down([P(1, 100, 100)]); r.up([1], 40);
  r.down([P(1, 100, 100)], 100); r.up([1], 400);
  sends(r, ['down L, up L'], 'a tap, then a long still touch: one click');

  r = rig();
  r.down([P(1, 100, 100)]); r.up([1], 40);
  r.down([P(1, 100, 100)], 100);
  r.down([P(2, 160, 100)], 10);
  sends(r, ['down L, up L'], 'a tap, then two fingers: the tap clicks at once');
  r.up([1, 2], 40);
  sends(r, ['down R, up R'], 'and the two fingers make their right click');

  r = rig();
  r.down([P(1, 100, 100)]); r.up([1], 40);
  r.down([P(1, 100, 100)], 100);
  r.move([P(1, 120, 100)]);
  r.down([P(2, 200, 200)], 10);
  r.move([P(1, 130, 100), P(2, 260, 200)]);
  r.up([2]); r.move([P(1, 135, 100)]); r.up([1]);
  sends(r, ['down L', 'touchmove 20,0', 'touchmove 10,0', 'touchmove 5,0', 'up L'], 'during a tap and drag another finger is ignored and the drag goes on');

  r = rig();
  r.down([P(1, 100, 100)]); r.up([1], 40);
  r.down([P(1, 100, 100)], 100); r.move([P(1, 104, 100)]); r.up([1], 40);
  sends(r, ['down L, up L, down L, up L'], 'a second tap with a wobble inside the slop is still a double click');
}

// Two fingers.
{
  let r = rig();
  r.down([P(1, 100, 100), P(2, 160, 100)]);
  r.move([P(1, 100, 130), P(2, 160, 130)], 100);
  r.up([2], 100);
  r.move([P(1, 100, 200)]);
  r.up([1]);
  sends(r, ['scroll 0,60'], 'after one of two scrolling fingers lifts, the other does nothing');

  r = rig();
  r.down([P(1, 100, 100), P(2, 160, 100)]);
  for (let x = 165; x <= 200; x += 5) r.move([P(2, x, 100)]);
  r.up([1, 2]);
  const recs = r.take();
  check(recs.length > 0 && recs.every((m) => /^zoom \d+$/.test(m)),
    'one finger still while the other moves away is a pinch, not a scroll', recs);

  r = rig();
  r.down([P(1, 100, 100), P(2, 160, 100)]);
  r.up([1, 2], C.MULTI_TAP_MS);
  r.wait(1000);
  sends(r, [], 'two fingers resting as long as the limit make no right click');

  r = rig({ sensitivity: 5, scrollSpeed: 2, natural: false });
  r.down([P(1, 100, 100), P(2, 160, 100)]);
  r.move([P(1, 80, 100), P(2, 140, 100)], 100);
  r.up([1, 2], 100);
  sends(r, ['scroll -80,0'], 'the scroll speed, not the pointer\'s, scales scrolling; without natural scrolling left is left');

  r = rig();
  r.down([P(1, 100, 100), P(2, 160, 100)]); r.up([1, 2], 40);
  r.down([P(1, 100, 100), P(2, 140, 100), P(3, 180, 100)], 100); r.up([1, 2, 3], 40);
  check(same(r.take(), ['down R, up R', 'down M, up M']) && r.haptics === 2, 'two- and three-finger taps click R and M, each with a vibration', r.haptics);
}

// Pointer acceleration: the sensitivity below ACCEL_SLOW, up to ACCEL_MAX times it from ACCEL_FAST.
for (const [speed, accel, gain] of [
  [0, true, 1.5], [C.ACCEL_SLOW, true, 1.5], [(C.ACCEL_SLOW + C.ACCEL_FAST) / 2, true, 1.5 * (1 + C.ACCEL_MAX) / 2],
  [C.ACCEL_FAST, true, 1.5 * C.ACCEL_MAX], [10, true, 1.5 * C.ACCEL_MAX], [10, false, 1.5]
]) {
  const got = pointerGain(speed, 1.5, accel);
  check(Math.abs(got - gain) < 1e-9, `at ${speed} px/ms ${accel ? 'with' : 'without'} acceleration the gain is ${gain}`, got);
}
for (const [what, dx, ms, expected] of [
  ['a slow 30 px move (0.1 px/ms) keeps the sensitivity: 45 px', 30, 300, ['touchmove 45,0']],
  ['a fast 30 px move (3 px/ms) goes 2.5 times as far: 112 px in two records', 30, 10, ['touchmove 56,0, touchmove 56,0']]
]) {
  const r = rig({ sensitivity: 1.5, acceleration: true });
  r.down([P(1, 100, 100)]);
  r.move([P(1, 100 + dx, 100)], ms);
  sends(r, expected, what);
}

// Inertial scrolling after a two-finger flick.
{
  const flick = (r, pxPerFrame) => {
    r.down([P(1, 100, 300), P(2, 160, 300)]);
    for (let s = 1; s <= 6; s++) r.move([P(1, 100, 300 - pxPerFrame * s), P(2, 160, 300 - pxPerFrame * s)]);
    const during = total(r.take(), 'scroll').y;
    r.up([1, 2], 8);
    return during;
  };
  let r = rig();
  const during = flick(r, 24);   // 1.5 px/ms upwards
  r.frames16(200);
  const after = r.take();
  const steps = after.map((m) => total([m], 'scroll').y);
  const v = 1.5, expectedRest = -2 * v * C.FLING_TAU;   // wheel units: gain 2, the decay's whole distance
  const rest = total(after, 'scroll').y;
  check(during < 0 && steps.length > 10 && steps.every((y) => y <= 0) &&
        Math.abs(steps[steps.length - 1]) < Math.abs(steps[0]) && Math.abs(rest - expectedRest) < 0.1 * -expectedRest,
    `a flick upwards at 1.5 px/ms keeps scrolling the same way, slower and slower (${rest} units, about ${Math.round(expectedRest)})`, steps);
  check(r.frames.length === 0, 'and stops by itself', r.frames.length);

  r = rig();
  flick(r, 24);
  r.frames16(5);
  r.take();
  r.down([P(1, 100, 100)], 1);
  r.frames16(1);
  const lastFrame = r.take();
  r.frames16(20);
  const afterTouch = r.take();
  check(lastFrame.length <= 1 && afterTouch.length === 0, 'a touch stops it: after the frame already summed, nothing more', [lastFrame, afterTouch]);

  // Mend: the touch that stops a flick only stops it; the next tap clicks again.
  for (const [what, fingers, expected] of [
    ['a tap 250 ms into a flick stops it and clicks nothing', [P(1, 100, 100)], []],
    ['a two-finger tap that stops a flick: no right click', [P(1, 100, 100), P(2, 160, 100)], []]
  ]) {
    r = rig();
    flick(r, 24);
    r.frames16(15);
    r.take();
    r.down(fingers, 10);
    r.up(fingers.map((p) => p.id), 40);
    r.wait(1000);
    // What the fling had summed before the touch may still go out; nothing else.
    const got = r.take().filter((m) => !/^scroll -?\d+,-?\d+$/.test(m));
    check(same(got, expected), what, got);
  }
  r.down([P(1, 100, 100)], 10);
  r.up([1], 40);
  r.wait(1000);
  sends(r, ['down L, up L'], 'and the tap after it clicks');

  r = rig();
  flick(r, 4);   // 0.25 px/ms
  r.frames16(50);
  sends(r, [], 'a slow two-finger drag does not keep scrolling');

  r = rig();
  r.down([P(1, 100, 300), P(2, 160, 300)]);
  for (let s = 1; s <= 6; s++) r.move([P(1, 100, 300 - 24 * s), P(2, 160, 300 - 24 * s)]);
  r.take();
  r.up([1, 2], C.FLING_STALE + 20);
  r.frames16(50);
  check(r.take().length <= 1, 'fingers that stopped before lifting do not fling');
}

// The mouse wheel.
{
  const r = rig();
  r.pad.wheel(0, 3, 1, false); r.frame();
  r.pad.wheel(0, -100, 0, true); r.frame();
  r.pad.wheel(50, 0, 0, false); r.frame();
  sends(r, ['scroll 0,-144', 'zoom 120', 'scroll 60,0'], 'wheel lines and pixels become wheel units; Ctrl with the wheel zooms');
}

// Mend: liveness. Messages out and no "OK" back for SILENCE_MS: the link is dead. While nothing goes
// out for IDLE_BEAT_MS an empty message does (the app's onIdle sends it), so that a desktop that goes
// quiet is seen while the user does nothing too. The desktop here answers each message 10 ms later
// until 'gone'.
{
  const S = Link.constants.SILENCE_MS;
  const B = Link.constants.IDLE_BEAT_MS;
  for (const [what, script, silentAt, beatsWanted] of [
    ['a message and no answer: silent after exactly the limit', [[0, 'gone'], [0, 'sent']], S],
    ['an answering desktop: never silent, and an empty message every 2 s while idle', [[0, 'opened']], null,
      Array.from({ length: 10 }, (_, i) => (i + 1) * B)],
    ['a second message does not push the limit out', [[0, 'gone'], [0, 'sent'], [2000, 'sent']], S],
    ['after an answer the limit counts from the next message',
      [[0, 'gone'], [0, 'sent'], [1000, 'answered'], [1500, 'sent']], 1500 + S],
    ['idle, the desktop gone quiet at 1 s: silent at the next beat and the limit', [[0, 'opened'], [1000, 'gone']], B + S],
    ['the desktop gone quiet right after an answer: silent within 5 s all the same',
      [[0, 'opened'], [1990, 'sent'], [2000, 'gone']], 1990 + B + S],
    ['messages keep going out: no beat among them, the first one 2 s after the last', [[0, 'opened'], [1500, 'sent'], [3000, 'sent'], [4500, 'gone']],
      3000 + B + S, [3000 + B, 3000 + 2 * B]],
    ['nothing opened, nothing sent: nothing expected', [], null, []]
  ]) {
    let t = 0;
    let silent = null;
    let gone = false;
    const beats = [];
    const timers = [];
    const env = {
      setTimer: (fn, ms) => { const id = { at: t + ms, fn }; timers.push(id); return id; },
      clearTimer: (id) => { const i = timers.indexOf(id); if (i >= 0) timers.splice(i, 1); }
    };
    const sent = () => { live.sent(); if (!gone) env.setTimer(() => live.answered(), 10); };
    const live = new Link.Liveness(env, () => { silent = t; live.stop(); }, () => { beats.push(t); sent(); });
    const runTo = (end) => {
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        if (!timers.length || timers[0].at > end) break;
        const due = timers.shift();
        t = due.at;
        due.fn();
      }
      t = end;
    };
    for (const [at, call] of script) {
      runTo(at - 1);
      t = at;
      if (call === 'gone') gone = true;
      else if (call === 'sent') sent();
      else live[call]();
    }
    runTo(20000);
    check(silent === silentAt && (!beatsWanted || same(beats, beatsWanted)), what, { silent, beats });
  }
}

// What the bar says, and the countdown to the next try.
for (const [delayN, random, expected] of [[0, 0.5, 500], [1, 0.5, 1000], [3, 0, 3200], [10, 0.5, 10000], [10, 0.999, 11996]]) {
  const got = Link.retryDelay(delayN, random);
  check(got === expected, `retry ${delayN + 1} waits ${expected} ms`, got);
}
for (const [left, expected] of [[4200, 'Retrying in 5 s.'], [4000, 'Retrying in 4 s.'], [1, 'Retrying in 1 s.'], [0, 'Retrying in 0 s.']]) {
  check(Link.countdown(left) === expected, `${left} ms left reads "${expected}"`, Link.countdown(left));
}
for (const [kind, scheme, words] of [
  ['address', 'ws', /not an address/],
  ['refused', 'ws', /Nothing answers at 127\.0\.0\.1:81/],
  ['refused', 'wss', /does not trust its certificate.*https:\/\/127\.0\.0\.1:81\//],
  ['timeout', 'ws', /No answer from 127\.0\.0\.1:81 within 6 s/],
  ['lost', 'ws', /connection to 127\.0\.0\.1:81 was lost/],
  ['silent', 'ws', /stopped answering/],
  ['blocked', 'ws', /only wss/],
  ['policy', 'ws', /^This page, from 192\.0\.2\.7:81, may connect only to the desktop it came from: open http:\/\/127\.0\.0\.1:81\/ /]
]) {
  const text = Link.failureText(kind, scheme, '127.0.0.1:81', 'two words', '192.0.2.7:81');
  check(words.test(text), `a ${kind} failure over ${scheme} is said in words: "${text}"`, text);
}

console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
