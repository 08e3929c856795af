// The touchpad page: settings, the WebSocket connection to the desktop, and the pad's event wiring.
(function () {
  'use strict';

  var Link = window.QLink;
  var Pad = window.QTouchpad;
  var ACK = 'OK\r\n';
  var VIBRATE_MS = 12;

  var KEYS = {
    address: 'q_velloro.address',
    scheme: 'q_velloro.scheme',
    sensitivity: 'q_velloro.sensitivity',
    acceleration: 'q_velloro.acceleration',
    scrollSpeed: 'q_velloro.scroll_speed',
    natural: 'q_velloro.natural',
    leftHanded: 'q_velloro.left_handed',
    vibrate: 'q_velloro.vibrate',
    hint: 'q_velloro.hint',
    pairingKey: 'q_velloro.pairing_key'
  };

  // localStorage can be missing or refuse writes (private modes, some file:// setups).
  var store = {
    get: function (key) {
      try { return window.localStorage.getItem(key); } catch (e) { return null; }
    },
    set: function (key, value) {
      try { window.localStorage.setItem(key, String(value)); } catch (e) { /* kept for this visit only */ }
    }
  };

  function $(id) { return document.getElementById(id); }

  var ui = {
    status: $('status'),
    statusButton: $('status-button'),
    targetHost: $('target-host'),
    targetTls: $('target-tls'),
    notice: $('notice'),
    noticeTitle: $('notice-title'),
    noticeText: $('notice-text'),
    sheetNote: $('sheet-note'),
    hint: $('hint'),
    showHint: $('show-hint'),
    countdown: $('countdown'),
    acks: $('acks'),
    pad: $('pad'),
    buttons: $('buttons'),
    scrim: $('scrim'),
    settings: $('settings'),
    settingsButton: $('settings-button'),
    fullscreenButton: $('fullscreen-button'),
    address: $('address'),
    schemeWs: $('scheme-ws'),
    schemeWss: $('scheme-wss'),
    wssHint: $('wss-hint'),
    mixedHint: $('mixed-hint'),
    certLink: $('cert-link'),
    connect: $('connect'),
    disconnect: $('disconnect'),
    sensitivity: $('sensitivity'),
    sensitivityValue: $('sensitivity-value'),
    acceleration: $('acceleration'),
    scrollSpeed: $('scroll-speed'),
    scrollSpeedValue: $('scroll-speed-value'),
    natural: $('natural'),
    leftHanded: $('left-handed'),
    vibrate: $('vibrate'),
    vibrateRow: $('vibrate-row'),
    closeSettings: $('close-settings')
  };

  var mouseButtons = document.querySelectorAll('.mb');

  var pageIsSecure = window.location.protocol === 'https:';
  var fromPage = Link.pageTarget(window.location);
  // The pairing key from the address (the desktop's QR code), kept for the home-screen icon,
  // which opens the page without it.
  var pairingKey = Link.pageKey(window.location.hash);
  if (pairingKey) store.set(KEYS.pairingKey, pairingKey);
  else pairingKey = store.get(KEYS.pairingKey) || '';

  function number(key, fallback) {
    var v = parseFloat(store.get(key));
    return v > 0 ? v : fallback;
  }
  function flag(key, fallback) {
    var v = store.get(key);
    return v === null ? fallback : v === '1';
  }

  // The address and scheme in use; the form's fields take effect only with Connect.
  var settings = {
    address: store.get(KEYS.address) || fromPage.address,
    scheme: store.get(KEYS.scheme) || fromPage.scheme,
    sensitivity: number(KEYS.sensitivity, 1.5),
    acceleration: flag(KEYS.acceleration, true),
    scrollSpeed: number(KEYS.scrollSpeed, 1.5),
    natural: flag(KEYS.natural, true),
    leftHanded: flag(KEYS.leftHanded, false),
    vibrate: flag(KEYS.vibrate, true),
    hint: flag(KEYS.hint, true)
  };
  if (pageIsSecure) settings.scheme = 'wss';   // browsers block ws:// from an https page

  var canVibrate = typeof navigator.vibrate === 'function';

  function haptic() {
    if (!canVibrate || !settings.vibrate) return;
    try { navigator.vibrate(VIBRATE_MS); } catch (e) { /* not allowed here */ }
  }

  // Timers on the events' clock: performance.now() and Event.timeStamp share an origin.
  var clock = {
    now: function () { return performance.now(); },
    setTimer: function (fn, ms) { return setTimeout(fn, ms); },
    clearTimer: function (id) { clearTimeout(id); }
  };

  // Connection keeps one WebSocket open while the user wants one, reconnects with a growing delay,
  // and says on the bar what it is connected to and why it is not.
  var conn = {
    socket: null,
    wanted: false,
    state: 'disconnected',
    url: '',              // the socket's URL (open or being opened), or the last one tried
    target: '',           // its host and port
    scheme: 'ws',
    retries: 0,
    retryTimer: null,
    retryAt: 0,
    tickTimer: null,
    connectTimer: null,
    note: '',
    acks: 0,
    liveness: null,

    setState: function (state, note) {
      this.state = state;
      this.note = note || '';
      ui.status.textContent = state;
      ui.status.setAttribute('data-state', state);
      document.body.setAttribute('data-connection', state);
      // The host may be cut on a narrow bar, "(TLS)" never is.
      ui.targetHost.textContent = this.target || 'no address';
      ui.targetTls.textContent = this.target && this.scheme === 'wss' ? ' (TLS)' : '';
      ui.statusButton.title = this.url || 'no address';
      var off = state !== 'connected';
      for (var i = 0; i < mouseButtons.length; i++) {
        if (off) mouseButtons[i].setAttribute('aria-disabled', 'true');
        else mouseButtons[i].removeAttribute('aria-disabled');
      }
      this.showNotice();
      wakeLock.update();
    },

    // While not connected the pad says why, and what comes next.
    showNotice: function () {
      var waiting = this.retryTimer !== null;
      var text = this.note;
      if (!text && this.state === 'connecting') text = 'Connecting to ' + this.target + '\u2026';
      if (!text && this.state === 'disconnected') text = this.target ? 'Connect from the settings.' : 'Type the desktop\u2019s address in the settings.';
      ui.noticeTitle.textContent = this.state === 'connecting' ? 'Connecting' : 'Not connected';
      ui.noticeText.textContent = text;
      ui.countdown.textContent = waiting ? Link.countdown(this.retryAt - clock.now())
                                         : this.state === 'connecting' && this.note ? 'Trying again now.' : '';
      ui.notice.hidden = this.state === 'connected';
      ui.notice.classList.toggle('failed', !!this.note);
      ui.sheetNote.textContent = this.note;
      ui.sheetNote.hidden = !this.note;
    },

    open: function () {
      this.wanted = true;
      this.retries = 0;
      this.start();
    },

    start: function () {
      this.stopRetry();
      this.drop();
      var url = Link.socketUrl(settings.address, settings.scheme);
      this.scheme = settings.scheme;
      this.target = Link.socketHost(settings.address, Link.constants.DEFAULT_PORT);
      this.url = url;
      if (!url) {
        this.wanted = false;
        this.setState('disconnected', Link.failureText('address', settings.scheme, '', settings.address));
        return;
      }
      var ws;
      try {
        ws = new WebSocket(Link.withKey(url, pairingKey));
      } catch (e) {
        // A malformed URL or one the page may not open (ws:// from https): no use retrying.
        this.wanted = false;
        var kind = e && e.name === 'SecurityError' ? 'blocked' : 'address';
        this.setState('disconnected', Link.failureText(kind, settings.scheme, this.target, settings.address));
        return;
      }
      this.socket = ws;
      // A retry keeps the reason of the failure in view until it connects.
      this.setState('connecting', this.wanted && this.retries > 0 ? this.note : '');
      var self = this;
      var opened = false;
      this.connectTimer = clock.setTimer(function () {
        if (self.socket === ws && ws.readyState === WebSocket.CONNECTING) self.lost('timeout');
      }, Link.constants.CONNECT_TIMEOUT_MS);
      ws.onopen = function () {
        if (self.socket !== ws) return;
        opened = true;
        clock.clearTimer(self.connectTimer);
        self.retries = 0;
        self.setState('connected');
        self.liveness.opened();
        sender.connected();
      };
      ws.onmessage = function (ev) {
        if (self.socket !== ws) return;
        if (ev.data === ACK) {
          self.liveness.answered();
          self.acks++;
          ui.acks.textContent = String(self.acks);
        }
      };
      // Every failure ends here, however the browser reports it: a socket its page's security policy
      // blocks fires an error and never a close.
      ws.onclose = ws.onerror = function () {
        if (self.socket !== ws) return;
        var kind = opened ? 'lost' : policy.blocks(url) ? 'policy' : 'refused';
        self.lost(kind);
      };
    },

    // Closes the current socket, if any, without a reconnect.
    drop: function () {
      clock.clearTimer(this.connectTimer);
      this.liveness.stop();
      var ws = this.socket;
      if (!ws) return;
      this.socket = null;
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      try { ws.close(); } catch (e) { /* already closing */ }
      sender.disconnected();
    },

    lost: function (why) {
      this.drop();
      if (!this.wanted) {
        this.setState('disconnected');
        return;
      }
      var delay = Link.retryDelay(this.retries, Math.random());
      this.retries++;
      this.retryAt = clock.now() + delay;
      var self = this;
      this.retryTimer = clock.setTimer(function () {
        self.retryTimer = null;
        self.start();
      }, delay);
      this.tick();
      this.setState('disconnected', Link.failureText(why, this.scheme, this.target, settings.address, window.location.host));
    },

    // The browser reported its page's policy blocking `url`, perhaps after the failure was said.
    blocked: function (url) {
      if (url === this.url && !this.socket && this.wanted && this.note) {
        this.setState(this.state, Link.failureText('policy', this.scheme, this.target, settings.address, window.location.host));
      }
    },

    // The live countdown to the next try, once a second on the second.
    tick: function () {
      var self = this;
      clock.clearTimer(this.tickTimer);
      this.tickTimer = null;
      if (this.retryTimer === null) return;
      var left = this.retryAt - clock.now();
      var next = left % 1000 || 1000;
      this.tickTimer = clock.setTimer(function () {
        self.tickTimer = null;
        self.showNotice();
        self.tick();
      }, Math.max(1, next));
    },

    stopRetry: function () {
      clock.clearTimer(this.retryTimer);
      this.retryTimer = null;
      clock.clearTimer(this.tickTimer);
      this.tickTimer = null;
    },

    close: function () {
      this.wanted = false;
      this.stopRetry();
      this.drop();
      this.setState('disconnected');
    },

    // Retries at once when a retry is waiting anyway (the phone woke up or came back online).
    nudge: function () {
      if (this.wanted && !this.socket) this.start();
    },

    isOpen: function () {
      return !!this.socket && this.socket.readyState === WebSocket.OPEN;
    }
  };

  conn.liveness = new Link.Liveness(clock, function () { conn.lost('silent'); }, function () {
    // Idle: an empty message, which the desktop acknowledges like any other.
    if (!conn.isOpen()) return;
    conn.socket.send('');
    conn.liveness.sent();
  });

  // The socket URLs the page's security policy refused (a page the desktop serves may connect only
  // to that desktop).
  var policy = {
    refused: {},
    // Scheme, host and port: what the policy judges by.
    key: function (url) {
      try { var u = new URL(url); return u.protocol + '//' + u.host; } catch (e) { return ''; }
    },
    blocks: function (url) { return !!this.refused[this.key(url)]; }
  };
  document.addEventListener('securitypolicyviolation', function (ev) {
    var key = policy.key(ev.blockedURI || '');
    if (!/^wss?:/.test(key)) return;
    policy.refused[key] = true;
    if (conn.url && policy.key(conn.url) === key) conn.blocked(conn.url);
  });

  var sender = new Pad.CommandSender({
    send: function (text) {
      if (!conn.isOpen()) return false;
      conn.socket.send(text);
      conn.liveness.sent();
      return true;
    },
    isOpen: function () { return conn.isOpen(); },
    buffered: function () { return conn.socket ? conn.socket.bufferedAmount : 0; },
    requestFrame: function (fn) { window.requestAnimationFrame(fn); }
  });

  // The keyboard's records go out at once, after any motion still pending.
  if (window.QKeyboard) window.QKeyboard.attach(function (records) { sender.buttons(records); });

  var gestures = new Pad.Gestures(sender, {
    now: clock.now,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
    requestFrame: function (fn) { window.requestAnimationFrame(fn); },
    sensitivity: function () { return settings.sensitivity; },
    acceleration: function () { return settings.acceleration; },
    scrollSpeed: function () { return settings.scrollSpeed; },
    natural: function () { return settings.natural; },
    haptic: haptic
  });

  // The screen stays on while connected and shown, where the browser allows it.
  var wakeLock = {
    sentinel: null,
    asking: false,
    update: function () {
      var want = conn.state === 'connected' && document.visibilityState === 'visible';
      var self = this;
      if (want && !this.sentinel && !this.asking && navigator.wakeLock && navigator.wakeLock.request) {
        this.asking = true;
        navigator.wakeLock.request('screen').then(function (s) {
          self.asking = false;
          self.sentinel = s;
          s.addEventListener('release', function () { if (self.sentinel === s) self.sentinel = null; });
          if (conn.state !== 'connected') self.update();
        }, function () { self.asking = false; });
      } else if (!want && this.sentinel) {
        var s = this.sentinel;
        this.sentinel = null;
        s.release().catch(function () { /* already released */ });
      }
    }
  };

  // Settings sheet.

  var sheetOpen = false;

  function showSettings(show) {
    if (show) {
      // The pad does nothing under the open sheet: what it was doing ends here.
      releaseEverything();
      fillConnectionForm();
    }
    sheetOpen = show;
    ui.settings.hidden = !show;
    ui.scrim.hidden = !show;
    ui.pad.inert = show;
    ui.buttons.inert = show;
    ui.settingsButton.setAttribute('aria-expanded', show ? 'true' : 'false');
    ui.statusButton.setAttribute('aria-expanded', show ? 'true' : 'false');
    document.body.classList.toggle('settings-open', show);
    if (show && !settings.address) ui.address.focus();
  }

  function showFactor(el, v) {
    el.textContent = v.toFixed(2).replace(/0$/, '') + '\u00d7';
  }

  function formScheme() {
    return ui.schemeWss.checked ? 'wss' : 'ws';
  }

  // The form shows the address and scheme in use until the user edits them.
  function fillConnectionForm() {
    ui.address.value = settings.address;
    ui.schemeWs.checked = settings.scheme === 'ws';
    ui.schemeWss.checked = settings.scheme === 'wss';
    refreshConnectionHints();
  }

  function refreshConnectionHints() {
    ui.schemeWs.disabled = pageIsSecure;
    ui.mixedHint.hidden = !pageIsSecure;
    var host = Link.socketHost(ui.address.value, Link.constants.DEFAULT_PORT);
    // A page that came over https from that very host has had its certificate accepted already.
    var home = pageIsSecure && host === fromPage.address;
    ui.wssHint.hidden = formScheme() !== 'wss' || !host || home;
    ui.certLink.href = host ? 'https://' + host + '/' : '#';
    ui.certLink.textContent = host ? 'https://' + host + '/' : 'the server\u2019s address';
  }

  function applyLeftHanded() {
    ui.buttons.classList.toggle('left-handed', settings.leftHanded);
  }

  function applyHint() {
    ui.hint.hidden = !settings.hint;
    ui.showHint.checked = settings.hint;
  }

  // The gestures' hint goes once the pad has been used while connected; the settings bring it back.
  function padUsed() {
    if (!settings.hint || conn.state !== 'connected') return;
    settings.hint = false;
    store.set(KEYS.hint, '0');
    applyHint();
  }

  ui.sensitivity.value = String(settings.sensitivity);
  ui.scrollSpeed.value = String(settings.scrollSpeed);
  ui.acceleration.checked = settings.acceleration;
  ui.natural.checked = settings.natural;
  ui.leftHanded.checked = settings.leftHanded;
  ui.vibrate.checked = settings.vibrate;
  ui.vibrateRow.hidden = !canVibrate;
  showFactor(ui.sensitivityValue, settings.sensitivity);
  showFactor(ui.scrollSpeedValue, settings.scrollSpeed);
  applyLeftHanded();
  applyHint();
  fillConnectionForm();

  ui.address.addEventListener('input', refreshConnectionHints);
  [ui.schemeWs, ui.schemeWss].forEach(function (radio) {
    radio.addEventListener('change', refreshConnectionHints);
  });
  ui.settings.addEventListener('submit', function (ev) {
    ev.preventDefault();
    settings.address = ui.address.value.trim();
    settings.scheme = pageIsSecure ? 'wss' : formScheme();
    store.set(KEYS.address, settings.address);
    store.set(KEYS.scheme, settings.scheme);
    conn.open();
    if (conn.url) showSettings(false);
  });
  ui.disconnect.addEventListener('click', function () { conn.close(); });
  ui.sensitivity.addEventListener('input', function () {
    settings.sensitivity = parseFloat(ui.sensitivity.value) || 1;
    store.set(KEYS.sensitivity, settings.sensitivity);
    showFactor(ui.sensitivityValue, settings.sensitivity);
  });
  ui.scrollSpeed.addEventListener('input', function () {
    settings.scrollSpeed = parseFloat(ui.scrollSpeed.value) || 1;
    store.set(KEYS.scrollSpeed, settings.scrollSpeed);
    showFactor(ui.scrollSpeedValue, settings.scrollSpeed);
  });
  function bindFlag(el, name, after) {
    el.addEventListener('change', function () {
      settings[name] = el.checked;
      store.set(KEYS[name], el.checked ? '1' : '0');
      if (after) after();
    });
  }
  bindFlag(ui.acceleration, 'acceleration');
  bindFlag(ui.natural, 'natural');
  bindFlag(ui.leftHanded, 'leftHanded', applyLeftHanded);
  bindFlag(ui.vibrate, 'vibrate');
  bindFlag(ui.showHint, 'hint', applyHint);
  ui.settingsButton.addEventListener('click', function () { showSettings(!sheetOpen); });
  ui.statusButton.addEventListener('click', function () { showSettings(!sheetOpen); });
  ui.closeSettings.addEventListener('click', function () { showSettings(false); });
  ui.scrim.addEventListener('click', function () { showSettings(false); });
  ui.scrim.addEventListener('touchstart', function (ev) {
    ev.preventDefault();
    showSettings(false);
  }, { passive: false });

  // Full screen, where the browser offers it.
  var root = document.documentElement;
  if (document.fullscreenEnabled && root.requestFullscreen) {
    ui.fullscreenButton.hidden = false;
    ui.fullscreenButton.addEventListener('click', function () {
      var done = document.fullscreenElement ? document.exitFullscreen() : root.requestFullscreen({ navigationUI: 'hide' });
      if (done && done.catch) done.catch(function () { /* refused: the page stays as it is */ });
    });
    document.addEventListener('fullscreenchange', function () {
      ui.fullscreenButton.setAttribute('aria-pressed', document.fullscreenElement ? 'true' : 'false');
    });
  }

  // The pad: touches.

  function points(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      out.push({ id: 't' + list[i].identifier, x: list[i].clientX, y: list[i].clientY });
    }
    return out;
  }

  function ids(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) out.push('t' + list[i].identifier);
    return out;
  }

  var touchOptions = { passive: false };
  ui.pad.addEventListener('touchstart', function (ev) {
    ev.preventDefault();   // no emulated mouse events, no page scroll or zoom
    if (sheetOpen) return;
    checkLayout();   // the size a later move is compared with
    ui.pad.classList.add('touched');
    gestures.start(points(ev.changedTouches), ev.timeStamp);
  }, touchOptions);
  ui.pad.addEventListener('touchmove', function (ev) {
    ev.preventDefault();
    if (sheetOpen) return;
    checkLayout();
    gestures.move(points(ev.changedTouches), ev.timeStamp);
  }, touchOptions);
  ui.pad.addEventListener('touchend', function (ev) {
    ev.preventDefault();
    gestures.end(ids(ev.changedTouches), ev.timeStamp);
    if (ev.targetTouches.length === 0) {
      ui.pad.classList.remove('touched');
      padUsed();
    }
  }, touchOptions);
  // A cancelled touch is no gesture: nothing clicks, a held button is released.
  ui.pad.addEventListener('touchcancel', function (ev) {
    ev.preventDefault();
    gestures.cancel();
    ui.pad.classList.remove('touched');
  }, touchOptions);

  // The pad: a mouse, for a try on a desktop browser. The left button drags like a finger (a click
  // is a tap), the middle and right buttons click, the wheel scrolls and Ctrl with the wheel zooms.
  var MOUSE_BUTTONS = { 1: 'M', 2: 'R' };
  var mouseDown = false;
  var mouseHeld = null;
  ui.pad.addEventListener('mousedown', function (ev) {
    ev.preventDefault();
    if (sheetOpen) return;
    if (ev.button === 0) {
      checkLayout();
      mouseDown = true;
      ui.pad.classList.add('touched');
      gestures.start([{ id: 'mouse', x: ev.clientX, y: ev.clientY }], ev.timeStamp);
    } else if (MOUSE_BUTTONS[ev.button] && !mouseHeld) {
      mouseHeld = MOUSE_BUTTONS[ev.button];
      sender.press(mouseHeld);
    }
  });
  window.addEventListener('mousemove', function (ev) {
    if (!mouseDown) return;
    checkLayout();
    gestures.move([{ id: 'mouse', x: ev.clientX, y: ev.clientY }], ev.timeStamp);
  });
  window.addEventListener('mouseup', function (ev) {
    if (ev.button === 0 && mouseDown) {
      mouseDown = false;
      ui.pad.classList.remove('touched');
      gestures.end(['mouse'], ev.timeStamp);
      padUsed();
    } else if (mouseHeld && MOUSE_BUTTONS[ev.button] === mouseHeld) {
      sender.release(mouseHeld);
      mouseHeld = null;
    }
  });
  ui.pad.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
  ui.pad.addEventListener('wheel', function (ev) {
    ev.preventDefault();
    if (sheetOpen) return;
    gestures.wheel(ev.deltaX, ev.deltaY, ev.deltaMode, ev.ctrlKey);
  }, { passive: false });

  // The buttons under the pad press while touched and release when let go, so one finger can hold
  // a button while another moves on the pad.
  var buttonResets = [];
  Array.prototype.forEach.call(mouseButtons, function (el) {
    var b = el.getAttribute('data-button');
    var down = false;
    function press(ev) {
      ev.preventDefault();
      if (down || sheetOpen) return;
      down = true;
      el.classList.add('pressed');
      sender.press(b);
      haptic();
    }
    function release(ev) {
      if (!down) return;
      if (ev) ev.preventDefault();
      down = false;
      el.classList.remove('pressed');
      sender.release(b);
    }
    buttonResets.push(function () { release(null); });
    el.addEventListener('touchstart', press, touchOptions);
    el.addEventListener('touchend', release, touchOptions);
    el.addEventListener('touchcancel', release, touchOptions);
    el.addEventListener('mousedown', function (ev) { if (ev.button === 0) press(ev); });
    window.addEventListener('mouseup', function (ev) { if (ev.button === 0 && down) release(ev); });
    el.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
    // Keyboard activation (Enter or Space on a focused button) clicks.
    el.addEventListener('click', function (ev) {
      if (ev.detail === 0 && !down && !sheetOpen) sender.click(b);
    });
  });

  // Everything held is let go: the touches end without a gesture, every button is released.
  function releaseEverything() {
    gestures.cancel();
    ui.pad.classList.remove('touched');
    mouseDown = false;
    buttonResets.forEach(function (reset) { reset(); });
    if (mouseHeld) { sender.release(mouseHeld); mouseHeld = null; }
    sender.releaseHeld();
  }

  // Outside the pad and the settings, touches must not scroll or zoom the page either (some mobile
  // browsers ignore the viewport's user-scalable=no).
  document.addEventListener('touchmove', function (ev) {
    if (!ui.settings.contains(ev.target)) ev.preventDefault();
  }, touchOptions);
  document.addEventListener('gesturestart', function (ev) { ev.preventDefault(); });

  // A rotation or resize moves the pad under the fingers: no motion comes of it. The size is looked
  // at with every move too, since a move can be handled before the resize event.
  var layout = { w: window.innerWidth, h: window.innerHeight };
  function checkLayout() {
    var w = window.innerWidth, h = window.innerHeight;
    if (w === layout.w && h === layout.h) return;
    layout.w = w;
    layout.h = h;
    gestures.rebase();
  }
  window.addEventListener('resize', checkLayout);
  window.addEventListener('orientationchange', checkLayout);

  // A hidden, reloaded or closed page loses its touches: nothing may stay held on the desktop.
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      releaseEverything();
    } else {
      conn.nudge();
    }
    wakeLock.update();
  });
  window.addEventListener('pagehide', releaseEverything);
  window.addEventListener('online', function () { conn.nudge(); });
  window.addEventListener('blur', function () {
    if (mouseDown) { mouseDown = false; gestures.cancel(); }
  });

  // Start: connect at once when an address is known, else ask for one.
  conn.setState('disconnected');
  if (Link.socketUrl(settings.address, settings.scheme)) conn.open();
  else showSettings(true);
})();
