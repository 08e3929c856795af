// Touchpad gestures and command batching: turns touches into q_velloro's text commands.
// Plain script without the DOM, so that it also runs under node; the page's app.js gives it a socket,
// a clock and animation frames. Every time here is on one clock: the events' own time stamps, the
// frames' time stamps and env.now() (performance.now() in the page) share an origin.
(function (root) {
  'use strict';

  // Gesture thresholds, in CSS pixels and milliseconds.
  var TAP_SLOP = 10;          // a tap's finger moves less than this
  var TAP_MS = 300;           // a one-finger tap is shorter than this
  var MULTI_TAP_MS = 400;     // a two- or three-finger tap is shorter than this
  var DOUBLE_TAP_MS = 300;    // a second touch starting this soon after a tap lifts may make a double tap
  var SCROLL_SLOP = 8;        // two fingers moving together this far start a scroll
  var PINCH_SLOP = 20;        // two fingers parting or closing this far start a pinch

  // Pointer acceleration: below ACCEL_SLOW (finger speed, px/ms) the gain is the sensitivity itself,
  // from ACCEL_FAST on it is ACCEL_MAX times that, and in between it rises in a straight line.
  var ACCEL_SLOW = 0.1;
  var ACCEL_FAST = 1.5;
  var ACCEL_MAX = 2.5;

  // A move record never carries more than this many pixels on either axis: the desktop side treats a
  // large jump as a wrap to the other screen edge. A frame's motion goes out as several records.
  var MAX_STEP = 90;
  // The desktop's receive buffer holds a few kilobytes; motion beyond this many records in one frame
  // waits for the next frame.
  var MAX_MOVE_RECORDS = 40;

  // Wheel units: 120 make one notch of a mouse wheel.
  var NOTCH = 120;
  var SCROLL_GAIN = 2;                    // wheel units per CSS pixel of a two-finger drag, at speed 1
  var ZOOM_STEP = Math.log(1.25);         // fingers spreading by a quarter make one notch of zoom
  var WHEEL_PIXELS_PER_NOTCH = 100;       // what desktop browsers report for one wheel notch
  var WHEEL_LINE_PIXELS = 40;

  // Inertial scrolling: two fingers lifting while they move at least FLING_MIN px/ms (measured over
  // the last FLING_WINDOW ms, and not stopped for FLING_STALE ms before the lift) keep scrolling,
  // slowing down with the time constant FLING_TAU until below FLING_STOP px/ms.
  var FLING_MIN = 0.5;
  var FLING_WINDOW = 100;
  var FLING_STALE = 60;
  var FLING_TAU = 325;
  var FLING_STOP = 0.02;
  var FLING_MAX_FRAME = 50;    // a longer gap between frames (a busy or hidden page) counts as this

  // Motion is held back while the socket has this many bytes queued, so that a slow link gets fewer,
  // larger moves instead of a growing backlog.
  var MAX_BUFFERED = 4096;

  var SEPARATOR = ', ';

  // Whole units of an accumulated amount, rounded toward zero; the rest stays in the accumulator.
  // Sums of fractions drift by tiny amounts (0.4 + 0.4 + 0.4 is not 1.2 in binary), so an amount
  // within a millionth of a whole number counts as that number.
  function takeWhole(acc, key) {
    var whole = Math.trunc(Math.round(acc[key] * 1e6) / 1e6);
    acc[key] -= whole;
    return whole;
  }

  // Rounds half away from zero, the same way for both signs.
  function roundAway(v) {
    return v < 0 ? -Math.round(-v) : Math.round(v);
  }

  // The pointer's gain for a finger moving at `speed` px/ms.
  function pointerGain(speed, sensitivity, accelerate) {
    if (!accelerate || !(speed > ACCEL_SLOW)) return sensitivity;
    var f = Math.min(1, (speed - ACCEL_SLOW) / (ACCEL_FAST - ACCEL_SLOW));
    return sensitivity * (1 + (ACCEL_MAX - 1) * f);
  }

  // Cuts a move of (mx, my) whole pixels into steps of at most MAX_STEP on each axis that add up to it.
  function moveSteps(mx, my) {
    var n = Math.max(1, Math.ceil(Math.max(Math.abs(mx), Math.abs(my)) / MAX_STEP));
    var out = [];
    var px = 0, py = 0;
    for (var i = 1; i <= n; i++) {
      var x = Math.trunc(mx * i / n), y = Math.trunc(my * i / n);
      out.push([x - px, y - py]);
      px = x;
      py = y;
    }
    return out;
  }

  // CommandSender batches commands into WebSocket messages.
  // Pointer motion, scrolling and zooming are summed and sent at most once per animation frame, in one
  // message; button records go out at once, after any motion still pending, in the same message.
  // io: { send(text) -> true when handed to an open socket, isOpen(), buffered() -> bytes queued,
  //       requestFrame(fn) }.
  function CommandSender(io) {
    this.io = io;
    this.motion = { x: 0, y: 0 };
    this.wheel = { x: 0, y: 0 };
    this.zoomAcc = { n: 0 };
    this.frameRequested = false;
    // Buttons whose press reached a socket and whose release has not: released again on reconnect,
    // so that a connection lost in the middle of a drag leaves no button held on the desktop.
    this.held = {};
    this.stuck = {};
    this.messages = 0;
  }

  CommandSender.prototype.move = function (dx, dy) {
    this.motion.x += dx;
    this.motion.y += dy;
    this.schedule();
  };

  CommandSender.prototype.scroll = function (dx, dy) {
    this.wheel.x += dx;
    this.wheel.y += dy;
    this.schedule();
  };

  CommandSender.prototype.zoom = function (n) {
    this.zoomAcc.n += n;
    this.schedule();
  };

  // A scroll or zoom has ended: what is left in the accumulators is rounded to whole wheel units and
  // whole notches and goes out with the next frame, so the next gesture starts afresh and nothing of
  // this one is lost.
  CommandSender.prototype.endWheel = function () {
    this.wheel.x = roundAway(this.wheel.x);
    this.wheel.y = roundAway(this.wheel.y);
    this.zoomAcc.n = roundAway(this.zoomAcc.n / NOTCH) * NOTCH;
    if (this.wheel.x || this.wheel.y || this.zoomAcc.n) this.schedule();
  };

  CommandSender.prototype.schedule = function () {
    if (this.frameRequested) return;
    this.frameRequested = true;
    var self = this;
    this.io.requestFrame(function () {
      self.frameRequested = false;
      self.flush(false);
    });
  };

  // The motion records due now: whole pixels in steps of at most MAX_STEP, whole wheel units,
  // whole notches of zoom.
  CommandSender.prototype.motionRecords = function () {
    var records = [];
    var mx = takeWhole(this.motion, 'x');
    var my = takeWhole(this.motion, 'y');
    if (mx !== 0 || my !== 0) {
      var steps = moveSteps(mx, my);
      if (steps.length > MAX_MOVE_RECORDS) {
        // Keep what does not fit for the next frame.
        var later = steps.slice(MAX_MOVE_RECORDS);
        for (var j = 0; j < later.length; j++) { this.motion.x += later[j][0]; this.motion.y += later[j][1]; }
        steps = steps.slice(0, MAX_MOVE_RECORDS);
        this.schedule();
      }
      for (var i = 0; i < steps.length; i++) records.push('touchmove ' + steps[i][0] + ',' + steps[i][1]);
    }
    var sx = takeWhole(this.wheel, 'x');
    var sy = takeWhole(this.wheel, 'y');
    if (sx !== 0 || sy !== 0) records.push('scroll ' + sx + ',' + sy);
    var notches = Math.trunc(Math.round(this.zoomAcc.n / NOTCH * 1e6) / 1e6);
    if (notches !== 0) {
      this.zoomAcc.n -= notches * NOTCH;
      records.push('zoom ' + notches * NOTCH);
    }
    return records;
  };

  CommandSender.prototype.dropMotion = function () {
    this.motion.x = this.motion.y = 0;
    this.wheel.x = this.wheel.y = 0;
    this.zoomAcc.n = 0;
  };

  // Sends the pending motion. Without a connection it is dropped: a pointer that jumps by everything
  // moved while offline would surprise. While the socket is backed up it keeps adding up.
  CommandSender.prototype.flush = function (force) {
    if (!this.io.isOpen()) {
      this.dropMotion();
      return;
    }
    if (!force && this.io.buffered() > MAX_BUFFERED) {
      this.schedule();
      return;
    }
    var records = this.motionRecords();
    if (records.length) this.transmit(records);
  };

  CommandSender.prototype.transmit = function (records) {
    var sent = this.io.send(records.join(SEPARATOR));
    if (sent) this.messages++;
    for (var i = 0; i < records.length; i++) {
      var m = /^(down|up) ([LMRX])$/.exec(records[i]);
      if (!m) continue;
      if (m[1] === 'down') {
        if (sent) this.held[m[2]] = true;
      } else if (this.held[m[2]]) {
        delete this.held[m[2]];
        if (!sent) this.stuck[m[2]] = true;
      }
    }
    return sent;
  };

  // Sends button records ("down L", "up L", ...) now, in one message after the pending motion.
  CommandSender.prototype.buttons = function (list) {
    if (!this.io.isOpen()) {
      this.dropMotion();
      this.transmit(list);
      return;
    }
    this.transmit(this.motionRecords().concat(list));
  };

  CommandSender.prototype.press = function (b) { this.buttons(['down ' + b]); };
  CommandSender.prototype.release = function (b) { this.buttons(['up ' + b]); };
  CommandSender.prototype.click = function (b, times) {
    var list = [];
    for (var i = 0; i < (times || 1); i++) list.push('down ' + b, 'up ' + b);
    this.buttons(list);
  };

  // Releases every button still held on the desktop, in one message (the page is going away).
  CommandSender.prototype.releaseHeld = function () {
    var list = [];
    for (var b in this.held) list.push('up ' + b);
    if (list.length) this.buttons(list);
  };

  // Called when a connection opens: releases buttons whose release was lost with the last one.
  CommandSender.prototype.connected = function () {
    var list = [];
    for (var b in this.stuck) list.push('up ' + b);
    this.stuck = {};
    if (list.length) this.transmit(list);
  };

  // Called when a connection closes: a button still held now can no longer be released on it.
  CommandSender.prototype.disconnected = function () {
    for (var b in this.held) this.stuck[b] = true;
    this.held = {};
    this.dropMotion();
  };

  function centroid(points) {
    var x = 0, y = 0;
    for (var i = 0; i < points.length; i++) { x += points[i].x; y += points[i].y; }
    return { x: x / points.length, y: y / points.length };
  }

  function distance(a, b) {
    return Math.hypot(a.x - b.x, a.y - b.y);
  }

  // Gestures reads touch points and drives a CommandSender.
  // A session runs from the first finger down to the last finger up.
  //   one finger:   moves the pointer at once; a short touch that stays put is a tap (left click, sent
  //                 as soon as no second touch can follow within DOUBLE_TAP_MS); a second touch within
  //                 that time that then moves holds the left button until it ends (tap and drag); a
  //                 second tap instead makes a double click.
  //   two fingers:  a tap is a right click; moving together scrolls (and a flick keeps scrolling);
  //                 parting or closing zooms.
  //   three:        a tap is a middle click.
  // env: { now() -> ms, setTimer(fn, ms) -> id, clearTimer(id), requestFrame(fn(t)),
  //        sensitivity() -> factor, acceleration() -> bool, scrollSpeed() -> factor,
  //        natural() -> bool, haptic() }.
  // Times are in milliseconds on the events' clock; points are {id, x, y} in CSS pixels.
  function Gestures(sender, env) {
    this.sender = sender;
    this.env = env;
    this.touches = {};      // id -> {x, y, x0, y0, order, stale}
    this.count = 0;
    this.nextOrder = 0;
    this.session = null;
    this.pendingTap = null; // a single tap's click, waiting to see whether a second touch follows
    this.tapTimer = null;
    this.fling = null;      // inertial scrolling: { vx, vy, t }
  }

  Gestures.prototype.active = function () {
    var list = [];
    for (var id in this.touches) list.push(this.touches[id]);
    list.sort(function (a, b) { return a.order - b.order; });
    return list;
  };

  Gestures.prototype.click = function (b, times) {
    this.sender.click(b, times);
    if (this.env.haptic) this.env.haptic();
  };

  // The waiting tap's click goes out now.
  Gestures.prototype.sendPendingTap = function () {
    if (!this.pendingTap) return;
    this.pendingTap = null;
    if (this.tapTimer !== null) this.env.clearTimer(this.tapTimer);
    this.tapTimer = null;
    this.click('L');
  };

  Gestures.prototype.armTapTimer = function () {
    var self = this;
    var left = this.pendingTap.t + DOUBLE_TAP_MS - this.env.now();
    this.tapTimer = this.env.setTimer(function () {
      self.tapTimer = null;
      if (!self.pendingTap) return;
      // A timer may fire a little early on the events' clock: then it waits for the rest.
      if (self.env.now() - self.pendingTap.t < DOUBLE_TAP_MS) self.armTapTimer();
      else self.sendPendingTap();
    }, Math.max(0, left));
  };

  Gestures.prototype.start = function (points, t) {
    // A touch that stops a flick only stops it: no tap of its session clicks.
    var stoppedFling = this.stopFling();
    if (!this.session) {
      var afterTap = false;
      if (this.pendingTap) {
        if (t - this.pendingTap.t < DOUBLE_TAP_MS) {
          afterTap = true;
          this.env.clearTimer(this.tapTimer);
          this.tapTimer = null;
          this.pendingTap = null;
        } else {
          this.sendPendingTap();   // the window had passed when this touch began
        }
      }
      this.session = {
        t0: t,
        lastT: t,          // time of the last pointer motion, for its speed
        speed: 0,
        fingers: 0,        // most fingers down at once
        moved: false,      // some finger left its tap slop
        afterTap: afterTap,
        heldX: 0,          // motion held back while a touch after a tap may still be a second tap
        heldY: 0,
        dragging: false,   // the left button is held for a tap and drag
        mode: 'none',      // two-finger mode: 'none', 'scroll' or 'pinch'
        resting: false,    // a finger of several has lifted: the others do nothing more
        base: null,
        samples: [],       // recent two-finger centres while scrolling: {t, x, y}
        flingV: null,      // the scroll's velocity when the first finger lifted
        stoppedFling: false
      };
    }
    if (stoppedFling) this.session.stoppedFling = true;
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      if (this.touches[p.id]) continue;
      this.touches[p.id] = { x: p.x, y: p.y, x0: p.x, y0: p.y, order: this.nextOrder++, stale: false };
      this.count++;
    }
    var s = this.session;
    if (this.count > s.fingers) {
      s.fingers = this.count;
      if (this.count >= 2) this.beginMulti(t);
    }
  };

  Gestures.prototype.beginMulti = function (t) {
    var s = this.session;
    if (s.dragging) return;  // extra fingers during a drag are ignored
    if (s.afterTap) {
      // The waiting tap was a tap after all.
      s.afterTap = false;
      this.click('L');
    }
    s.heldX = s.heldY = 0;
    var two = this.active().slice(0, 2);
    s.base = { c: centroid(two), d: distance(two[0], two[1]) };
    s.last = { c: s.base.c, d: s.base.d };
    s.mode = 'none';
    s.samples = [{ t: t, x: s.base.c.x, y: s.base.c.y }];
  };

  // The page's layout changed under the fingers (a rotation, a resize): the next position of every
  // touch is its new starting point, not a move.
  Gestures.prototype.rebase = function () {
    for (var id in this.touches) this.touches[id].stale = true;
  };

  Gestures.prototype.move = function (points, t) {
    var s = this.session;
    if (!s) return;
    var first = this.active()[0];
    var dx = 0, dy = 0;
    var rebased = false;
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      var tp = this.touches[p.id];
      if (!tp) continue;
      if (tp.stale) {
        // Shift the start with the touch, so the layout change counts as no motion at all.
        tp.x0 += p.x - tp.x;
        tp.y0 += p.y - tp.y;
        tp.stale = false;
        rebased = true;
      } else if (tp === first) {
        dx = p.x - tp.x;
        dy = p.y - tp.y;
      }
      tp.x = p.x;
      tp.y = p.y;
      if (Math.hypot(tp.x - tp.x0, tp.y - tp.y0) >= TAP_SLOP) s.moved = true;
    }
    if (s.fingers === 1 || s.dragging) {
      if (!rebased || dx !== 0 || dy !== 0) this.moveOne(dx, dy, t);
      else s.lastT = t;
    } else {
      this.moveMulti(t, rebased);
    }
  };

  Gestures.prototype.moveOne = function (dx, dy, t) {
    var s = this.session;
    if (s.afterTap && !s.dragging) {
      // A second touch soon after a tap: a second tap (double click) until it leaves the slop or
      // lasts as long as a tap can; then a drag with the left button held.
      s.heldX += dx;
      s.heldY += dy;
      if (!s.moved && t - s.t0 < TAP_MS) return;
      s.dragging = true;
      this.sender.press('L');
      dx = s.heldX;
      dy = s.heldY;
      s.heldX = s.heldY = 0;
    }
    var dt = t - s.lastT;
    if (dt > 0) {
      s.speed = Math.hypot(dx, dy) / dt;
      s.lastT = t;
    }
    // Moves of one instant (dt 0) keep the speed measured last.
    if (dx === 0 && dy === 0) return;
    var k = pointerGain(s.speed, this.env.sensitivity(), this.env.acceleration());
    this.sender.move(dx * k, dy * k);
  };

  Gestures.prototype.scrollGain = function () {
    return SCROLL_GAIN * this.env.scrollSpeed();
  };

  // A scroll of (fx, fy) finger pixels: the wheel turns up for positive amounts and right for positive
  // horizontal ones; natural scrolling makes the content follow the fingers.
  Gestures.prototype.scrollBy = function (fx, fy) {
    var k = this.scrollGain();
    if (this.env.natural()) this.sender.scroll(-fx * k, fy * k);
    else this.sender.scroll(fx * k, -fy * k);
  };

  Gestures.prototype.moveMulti = function (t, rebased) {
    var s = this.session;
    if (s.resting || !s.base) return;
    var two = this.active().slice(0, 2);
    if (two.length < 2) return;
    var c = centroid(two);
    var d = distance(two[0], two[1]);
    if (rebased || two[0].stale || two[1].stale) {
      // Start over from here: the layout moved, not the fingers.
      var shiftX = c.x - s.last.c.x, shiftY = c.y - s.last.c.y;
      s.base = { c: { x: s.base.c.x + shiftX, y: s.base.c.y + shiftY }, d: s.base.d - s.last.d + d };
      s.last = { c: c, d: d };
      s.samples = [{ t: t, x: c.x, y: c.y }];
      return;
    }
    if (s.mode === 'none') {
      var shift = distance(c, s.base.c);
      var spread = Math.abs(d - s.base.d);
      if (spread > PINCH_SLOP && spread > shift) s.mode = 'pinch';
      else if (shift > SCROLL_SLOP && shift >= spread) s.mode = 'scroll';
      else return;
      s.last = { c: s.base.c, d: s.base.d };   // the slop counts towards the scroll or zoom
    }
    if (s.mode === 'scroll') {
      this.scrollBy(c.x - s.last.c.x, c.y - s.last.c.y);
      s.samples.push({ t: t, x: c.x, y: c.y });
      while (s.samples.length > 2 && t - s.samples[0].t > FLING_WINDOW) s.samples.shift();
    } else if (s.mode === 'pinch' && s.last.d > 0 && d > 0) {
      this.sender.zoom(Math.log(d / s.last.d) / ZOOM_STEP * NOTCH);
    }
    s.last = { c: c, d: d };
  };

  // The scroll's velocity (finger px/ms) at time t, from the recent centres; null when too slow.
  Gestures.prototype.flingVelocity = function (s, t) {
    if (s.mode !== 'scroll' || s.samples.length < 2) return null;
    var last = s.samples[s.samples.length - 1];
    if (t - last.t > FLING_STALE) return null;
    var from = s.samples[0];
    for (var i = 0; i < s.samples.length - 1; i++) {
      if (last.t - s.samples[i].t <= FLING_WINDOW) { from = s.samples[i]; break; }
    }
    var dt = last.t - from.t;
    if (dt <= 0) return null;
    var v = { x: (last.x - from.x) / dt, y: (last.y - from.y) / dt };
    return Math.hypot(v.x, v.y) >= FLING_MIN ? v : null;
  };

  Gestures.prototype.end = function (ids, t) {
    var s = this.session;
    if (!s) return;
    for (var i = 0; i < ids.length; i++) {
      if (!this.touches[ids[i]]) continue;
      delete this.touches[ids[i]];
      this.count--;
    }
    if (this.count > 0) {
      if (s.fingers >= 2 && !s.dragging && !s.resting) {
        s.resting = true;
        s.flingV = this.flingVelocity(s, t);
      }
      return;
    }
    this.session = null;
    this.finish(s, t);
  };

  Gestures.prototype.finish = function (s, t) {
    var took = t - s.t0;
    if (s.dragging) {
      this.sender.release('L');
      return;
    }
    if (s.fingers >= 2) {
      var v = s.resting ? s.flingV : this.flingVelocity(s, t);
      if (v) this.startFling(v, t);
      else this.sender.endWheel();
      if (!s.moved && s.mode === 'none' && took < MULTI_TAP_MS && !s.stoppedFling) {
        this.click(s.fingers === 2 ? 'R' : 'M');
      }
      return;
    }
    var tap = !s.moved && took < TAP_MS && !s.stoppedFling;
    if (s.afterTap) {
      // A second tap makes a double click; a long touch that never moved clicks once.
      this.click('L', tap ? 2 : 1);
      return;
    }
    if (!tap) return;
    this.pendingTap = { t: t };
    this.armTapTimer();
  };

  // Inertial scrolling, one step per animation frame.
  Gestures.prototype.startFling = function (v, t) {
    var self = this;
    var fling = { vx: v.x, vy: v.y, t: t };
    this.fling = fling;
    function step(now) {
      if (self.fling !== fling) return;
      var dt = Math.min(FLING_MAX_FRAME, Math.max(0, now - fling.t));
      fling.t = now;
      if (dt > 0) {
        // The distance covered while the speed decays over dt: v * tau * (1 - e^(-dt/tau)).
        var decay = Math.exp(-dt / FLING_TAU);
        var k = FLING_TAU * (1 - decay);
        self.scrollBy(fling.vx * k, fling.vy * k);
        fling.vx *= decay;
        fling.vy *= decay;
      }
      if (Math.hypot(fling.vx, fling.vy) < FLING_STOP) {
        self.fling = null;
        self.sender.endWheel();
        return;
      }
      self.env.requestFrame(step);
    }
    this.env.requestFrame(step);
  };

  // Ends a running fling; true when there was one.
  Gestures.prototype.stopFling = function () {
    if (!this.fling) return false;
    this.fling = null;
    this.sender.endWheel();
    return true;
  };

  // Ends every touch without a gesture (the page lost the touches, or is going away): a held button
  // is released, a waiting tap and a fling are dropped.
  Gestures.prototype.cancel = function () {
    var s = this.session;
    this.touches = {};
    this.count = 0;
    this.session = null;
    if (this.tapTimer !== null) this.env.clearTimer(this.tapTimer);
    this.tapTimer = null;
    this.pendingTap = null;
    this.stopFling();
    if (s && s.dragging) this.sender.release('L');
    if (s) this.sender.endWheel();
  };

  // A wheel turn over the pad, as a browser reports it: deltaMode 0 pixels, 1 lines, 2 pages.
  // With Ctrl held (which is also how desktop browsers report a trackpad pinch) it zooms.
  Gestures.prototype.wheel = function (dx, dy, deltaMode, ctrl) {
    var scale = deltaMode === 1 ? WHEEL_LINE_PIXELS : deltaMode === 2 ? 8 * WHEEL_LINE_PIXELS : 1;
    var units = NOTCH / WHEEL_PIXELS_PER_NOTCH * scale;
    if (ctrl) this.sender.zoom(-dy * units);
    else this.sender.scroll(dx * units, -dy * units);
  };

  var api = {
    CommandSender: CommandSender,
    Gestures: Gestures,
    pointerGain: pointerGain,
    moveSteps: moveSteps,
    constants: {
      TAP_SLOP: TAP_SLOP, TAP_MS: TAP_MS, MULTI_TAP_MS: MULTI_TAP_MS, DOUBLE_TAP_MS: DOUBLE_TAP_MS,
      SCROLL_SLOP: SCROLL_SLOP, PINCH_SLOP: PINCH_SLOP, NOTCH: NOTCH, SCROLL_GAIN: SCROLL_GAIN,
      ZOOM_STEP: ZOOM_STEP, MAX_BUFFERED: MAX_BUFFERED, MAX_STEP: MAX_STEP,
      MAX_MOVE_RECORDS: MAX_MOVE_RECORDS, ACCEL_SLOW: ACCEL_SLOW, ACCEL_FAST: ACCEL_FAST,
      ACCEL_MAX: ACCEL_MAX, FLING_MIN: FLING_MIN, FLING_TAU: FLING_TAU, FLING_STOP: FLING_STOP,
      FLING_WINDOW: FLING_WINDOW, FLING_STALE: FLING_STALE
    }
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  root.QTouchpad = api;
})(typeof window !== 'undefined' ? window : globalThis);
