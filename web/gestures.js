// Touchpad gestures and command batching: turns touches into q_velloro's text commands.
// Plain script without the DOM, so that it also runs under node; the page's app.js gives it a socket,
// a clock and animation frames.
(function (root) {
  'use strict';

  // Gesture thresholds, in CSS pixels and milliseconds.
  var TAP_SLOP = 10;          // a tap's finger moves less than this
  var TAP_MS = 300;           // a one-finger tap is shorter than this
  var MULTI_TAP_MS = 400;     // a two- or three-finger tap is shorter than this
  var DOUBLE_TAP_MS = 220;    // a tap waits this long for a second touch that would start a drag
  var SCROLL_SLOP = 8;        // two fingers moving together this far start a scroll
  var PINCH_SLOP = 20;        // two fingers parting or closing this far start a pinch

  // Wheel units: 120 make one notch of a mouse wheel.
  var NOTCH = 120;
  var SCROLL_GAIN = 2;                    // wheel units per CSS pixel of a two-finger drag
  var ZOOM_STEP = Math.log(1.25);         // fingers spreading by a quarter make one notch of zoom
  var WHEEL_PIXELS_PER_NOTCH = 100;       // what desktop browsers report for one wheel notch
  var WHEEL_LINE_PIXELS = 40;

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

  // CommandSender batches commands into WebSocket messages.
  // Pointer motion, scrolling and zooming are summed and sent at most once per animation frame;
  // button records go out at once, after any motion still pending, in the same message.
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

  // Forgets the fractions of a scroll or zoom that has ended, so the next one starts afresh.
  CommandSender.prototype.endWheel = function () {
    this.wheel.x = 0;
    this.wheel.y = 0;
    this.zoomAcc.n = 0;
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

  // The motion records due now: whole pixels and wheel units, whole notches of zoom.
  CommandSender.prototype.motionRecords = function () {
    var records = [];
    var mx = takeWhole(this.motion, 'x');
    var my = takeWhole(this.motion, 'y');
    if (mx !== 0 || my !== 0) records.push('touchmove ' + mx + ',' + my);
    var sx = takeWhole(this.wheel, 'x');
    var sy = takeWhole(this.wheel, 'y');
    if (sx !== 0 || sy !== 0) records.push('scroll ' + sx + ',' + sy);
    var notches = Math.trunc(this.zoomAcc.n / NOTCH);
    if (notches !== 0) {
      this.zoomAcc.n -= notches * NOTCH;
      records.push('zoom ' + notches * NOTCH);
    }
    return records;
  };

  CommandSender.prototype.dropMotion = function () {
    this.motion.x = this.motion.y = 0;
    this.endWheel();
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
  //   one finger:   moves the pointer; a short touch that stays put is a tap (left click, sent once
  //                 no second touch follows within DOUBLE_TAP_MS); a touch that starts within that time
  //                 and then moves holds the left button until it ends (tap and drag); a second tap
  //                 instead makes a double click.
  //   two fingers:  a tap is a right click; moving together scrolls; parting or closing zooms.
  //   three:        a tap is a middle click.
  // env: { setTimer(fn, ms) -> id, clearTimer(id), sensitivity() -> factor, natural() -> bool }.
  // Times are in milliseconds from any fixed origin; points are {id, x, y} in CSS pixels.
  function Gestures(sender, env) {
    this.sender = sender;
    this.env = env;
    this.touches = {};      // id -> {x, y, x0, y0, order}
    this.count = 0;
    this.nextOrder = 0;
    this.session = null;
    this.tapTimer = null;   // a single tap's click, waiting to see whether a drag follows
  }

  Gestures.prototype.active = function () {
    var list = [];
    for (var id in this.touches) list.push(this.touches[id]);
    list.sort(function (a, b) { return a.order - b.order; });
    return list;
  };

  Gestures.prototype.start = function (points, t) {
    if (!this.session) {
      var afterTap = this.tapTimer !== null;
      if (afterTap) {
        this.env.clearTimer(this.tapTimer);
        this.tapTimer = null;
      }
      this.session = {
        t0: t,
        fingers: 0,        // most fingers down at once
        moved: false,      // some finger left its tap slop
        afterTap: afterTap,
        released: false,   // one-finger motion passes through (the touch is no longer a tap)
        heldX: 0,          // motion held back while the touch may still be a tap
        heldY: 0,
        dragging: false,   // the left button is held for a tap and drag
        mode: 'none',      // two-finger mode: 'none', 'scroll' or 'pinch'
        resting: false,    // a finger of several has lifted: the others do nothing more
        base: null
      };
    }
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      if (this.touches[p.id]) continue;
      this.touches[p.id] = { x: p.x, y: p.y, x0: p.x, y0: p.y, order: this.nextOrder++ };
      this.count++;
    }
    var s = this.session;
    if (this.count > s.fingers) {
      s.fingers = this.count;
      if (this.count >= 2) this.beginMulti();
    }
  };

  Gestures.prototype.beginMulti = function () {
    var s = this.session;
    if (s.dragging) return;  // extra fingers during a drag are ignored
    if (s.afterTap && !s.released) {
      // The pending tap was a tap after all.
      s.afterTap = false;
      this.sender.click('L');
    }
    if (s.released) s.moved = true;   // the pointer was already moving: no tap any more
    s.heldX = s.heldY = 0;
    var two = this.active().slice(0, 2);
    s.base = { c: centroid(two), d: distance(two[0], two[1]) };
    s.last = { c: s.base.c, d: s.base.d };
    s.mode = 'none';
  };

  Gestures.prototype.move = function (points, t) {
    var s = this.session;
    if (!s) return;
    var first = this.active()[0];
    var dx = 0, dy = 0;
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      var tp = this.touches[p.id];
      if (!tp) continue;
      if (tp === first) { dx = p.x - tp.x; dy = p.y - tp.y; }
      tp.x = p.x;
      tp.y = p.y;
      if (Math.hypot(tp.x - tp.x0, tp.y - tp.y0) >= TAP_SLOP) s.moved = true;
    }
    if (s.fingers === 1 || s.dragging) this.moveOne(dx, dy, t);
    else this.moveMulti();
  };

  Gestures.prototype.moveOne = function (dx, dy, t) {
    var s = this.session;
    var k = this.env.sensitivity();
    if (!s.released) {
      s.heldX += dx;
      s.heldY += dy;
      if (!s.moved && t - s.t0 < TAP_MS) return;
      s.released = true;
      if (s.afterTap) {
        s.dragging = true;
        this.sender.press('L');
      }
      dx = s.heldX;
      dy = s.heldY;
      s.heldX = s.heldY = 0;
    }
    if (dx !== 0 || dy !== 0) this.sender.move(dx * k, dy * k);
  };

  Gestures.prototype.moveMulti = function () {
    var s = this.session;
    if (s.resting || !s.base) return;
    var two = this.active().slice(0, 2);
    if (two.length < 2) return;
    var c = centroid(two);
    var d = distance(two[0], two[1]);
    if (s.mode === 'none') {
      var shift = distance(c, s.base.c);
      var spread = Math.abs(d - s.base.d);
      if (spread > PINCH_SLOP && spread > shift) s.mode = 'pinch';
      else if (shift > SCROLL_SLOP && shift >= spread) s.mode = 'scroll';
      else return;
      s.last = { c: s.base.c, d: s.base.d };   // the slop counts towards the scroll or zoom
    }
    if (s.mode === 'scroll') {
      var k = SCROLL_GAIN * this.env.sensitivity();
      var fx = (c.x - s.last.c.x) * k;
      var fy = (c.y - s.last.c.y) * k;
      // The wheel turns up for positive amounts and right for positive horizontal ones; natural
      // scrolling makes the content follow the fingers.
      if (this.env.natural()) this.sender.scroll(-fx, fy);
      else this.sender.scroll(fx, -fy);
    } else if (s.mode === 'pinch' && s.last.d > 0 && d > 0) {
      this.sender.zoom(Math.log(d / s.last.d) / ZOOM_STEP * NOTCH);
    }
    s.last = { c: c, d: d };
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
      if (s.fingers >= 2 && !s.dragging) s.resting = true;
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
      this.sender.endWheel();
      if (!s.moved && s.mode === 'none' && took < MULTI_TAP_MS) {
        this.sender.click(s.fingers === 2 ? 'R' : 'M');
      }
      return;
    }
    var tap = !s.moved && took < TAP_MS;
    if (s.afterTap) {
      // A second tap makes a double click; a long touch that never moved clicks once.
      this.sender.click('L', tap ? 2 : 1);
      return;
    }
    if (!tap) {
      if (s.heldX || s.heldY) {
        var k = this.env.sensitivity();
        this.sender.move(s.heldX * k, s.heldY * k);
      }
      return;
    }
    var self = this;
    this.tapTimer = this.env.setTimer(function () {
      self.tapTimer = null;
      self.sender.click('L');
    }, DOUBLE_TAP_MS);
  };

  // Ends every touch without a gesture (the page lost the touches): a held button is released.
  Gestures.prototype.cancel = function () {
    var s = this.session;
    this.touches = {};
    this.count = 0;
    this.session = null;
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

  // The host and port part of the socket URL for what the user typed: "host", "host:port", "[v6]",
  // "[v6]:port" or a bare IPv6 address; a pasted URL loses its scheme and path. Without a port the
  // given one is added. Returns '' when nothing usable is left.
  function socketHost(text, port) {
    var s = String(text || '').trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#].*$/, '');
    s = s.replace(/^[^@]*@/, '');
    if (!s || /\s/.test(s)) return '';
    if (s.charAt(0) === '[') {
      if (/^\[[0-9a-f:.]+\]:\d+$/i.test(s)) return s;
      return /^\[[0-9a-f:.]+\]$/i.test(s) ? s + ':' + port : '';
    }
    var colons = s.split(':').length - 1;
    if (colons > 1) return /^[0-9a-f:.]+$/i.test(s) ? '[' + s + ']:' + port : '';
    if (colons === 1) {
      if (/:\d+$/.test(s)) return s;
      return /:$/.test(s) ? s.slice(0, -1) + ':' + port : '';
    }
    return s + ':' + port;
  }

  var api = {
    socketHost: socketHost,
    CommandSender: CommandSender,
    Gestures: Gestures,
    constants: {
      TAP_SLOP: TAP_SLOP, TAP_MS: TAP_MS, MULTI_TAP_MS: MULTI_TAP_MS, DOUBLE_TAP_MS: DOUBLE_TAP_MS,
      SCROLL_SLOP: SCROLL_SLOP, PINCH_SLOP: PINCH_SLOP, NOTCH: NOTCH, SCROLL_GAIN: SCROLL_GAIN,
      ZOOM_STEP: ZOOM_STEP, MAX_BUFFERED: MAX_BUFFERED
    }
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  root.QTouchpad = api;
})(typeof window !== 'undefined' ? window : globalThis);
