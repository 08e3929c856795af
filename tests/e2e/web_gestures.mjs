// The page's gesture and batching code under node, with a hand-driven clock, frames and socket: the
// timing limits, fractions, back-pressure and lost connections that a browser run cannot pin down.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.Q_SOURCE_DIR || path.resolve(here, '..', '..');
const require = createRequire(import.meta.url);
const { CommandSender, Gestures, socketHost, constants: C } = require(path.join(sourceDir, 'web', 'gestures.js'));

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
function rig({ sensitivity = 1, natural = true } = {}) {
  const r = { t: 0, timers: [], frames: [], sent: [], open: true, buffered: 0 };
  const io = {
    send: (text) => { if (!r.open) return false; r.sent.push(text); return true; },
    isOpen: () => r.open,
    buffered: () => r.buffered,
    requestFrame: (fn) => r.frames.push(fn)
  };
  r.sender = new CommandSender(io);
  r.pad = new Gestures(r.sender, {
    setTimer: (fn, ms) => { const id = { at: r.t + ms, fn }; r.timers.push(id); return id; },
    clearTimer: (id) => { r.timers = r.timers.filter((x) => x !== id); },
    sensitivity: () => sensitivity,
    natural: () => natural
  });
  r.frame = () => { const f = r.frames; r.frames = []; f.forEach((fn) => fn()); };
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
  // Finger helpers: positions in CSS pixels, times advance by `ms`.
  r.down = (pts, ms = 0) => { r.t += ms; r.pad.start(pts, r.t); };
  r.move = (pts, ms = 16) => { r.t += ms; r.pad.move(pts, r.t); r.frame(); };
  r.up = (ids, ms = 16) => { r.t += ms; r.pad.end(ids, r.t); r.frame(); };
  return r;
}
const P = (id, x, y) => ({ id, x, y });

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
  check(socketHost(typed, 81) === expected, `address ${JSON.stringify(typed)} gives ${JSON.stringify(expected)}`, socketHost(typed, 81));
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

  r.sender.zoom(100); r.frame();
  check(r.sent.length === 0, 'zoom waits for a whole notch');
  r.sender.zoom(30); r.frame();
  r.sender.endWheel(); r.sender.zoom(-115); r.frame();
  sends(r, ['zoom 120'], 'a whole notch is sent; what is left is dropped when the pinch ends');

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

// Tap timing.
for (const [holdMs, jitter, clicks, what] of [
  [C.TAP_MS - 1, 0, 1, 'a touch just shorter than the tap limit clicks'],
  [C.TAP_MS, 0, 0, 'a touch as long as the limit does not'],
  [50, C.TAP_SLOP - 1, 1, 'a tap may wobble by less than the slop'],
  [50, C.TAP_SLOP, 0, 'a touch that moves as far as the slop is no tap']
]) {
  const r = rig();
  r.down([P(1, 100, 100)]);
  if (jitter) r.move([P(1, 100 + jitter, 100)], 10);
  r.up([1], holdMs - (jitter ? 10 : 0));
  r.wait(C.DOUBLE_TAP_MS - 1);
  const early = r.take();
  r.wait(1);
  const sent = r.take();
  const moves = sent.filter((m) => m.startsWith('touchmove'));
  const got = sent.filter((m) => m === 'down L, up L').length;
  check(early.every((m) => !m.includes('down')) && got === clicks && (clicks ? moves.length === 0 && early.length === 0 : true),
    what, { early, sent });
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
  r.down([P(1, 100, 100)], 100); r.move([P(1, 130, 100)]);
  r.pad.cancel();
  sends(r, ['down L', 'touchmove 30,0', 'up L'], 'losing the touches in a drag releases the button');
}

// Two fingers.
{
  let r = rig();
  r.down([P(1, 100, 100), P(2, 160, 100)]);
  r.move([P(1, 100, 130), P(2, 160, 130)]);
  r.up([2]);
  r.move([P(1, 100, 200)]);
  r.up([1]);
  const sent = r.take();
  check(same(sent, ['scroll 0,60']) , 'after one of two scrolling fingers lifts, the other does nothing', sent);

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

  r = rig({ sensitivity: 2, natural: false });
  r.down([P(1, 100, 100), P(2, 160, 100)]);
  r.move([P(1, 80, 100), P(2, 140, 100)]);
  r.up([1, 2]);
  sends(r, ['scroll -80,0'], 'sensitivity scales scrolling; without natural scrolling left is left');
}

// The mouse wheel.
{
  const r = rig();
  r.pad.wheel(0, 3, 1, false); r.frame();
  r.pad.wheel(0, -100, 0, true); r.frame();
  r.pad.wheel(50, 0, 0, false); r.frame();
  sends(r, ['scroll 0,-144', 'zoom 120', 'scroll 60,0'], 'wheel lines and pixels become wheel units; Ctrl with the wheel zooms');
}

console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
