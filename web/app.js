// The touchpad page: settings, the WebSocket connection to the desktop, and the pad's event wiring.
(function () {
  'use strict';

  var DEFAULT_PORT = 81;
  var ACK = 'OK\r\n';
  var CONNECT_TIMEOUT_MS = 6000;     // a connect to an unreachable address can hang much longer
  var RETRY_FIRST_MS = 500;
  var RETRY_MAX_MS = 10000;

  var KEYS = {
    address: 'q_velloro.address',
    scheme: 'q_velloro.scheme',
    sensitivity: 'q_velloro.sensitivity',
    natural: 'q_velloro.natural'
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
    target: $('target'),
    acks: $('acks'),
    pad: $('pad'),
    settings: $('settings'),
    settingsButton: $('settings-button'),
    address: $('address'),
    schemeWs: $('scheme-ws'),
    schemeWss: $('scheme-wss'),
    wssHint: $('wss-hint'),
    mixedHint: $('mixed-hint'),
    certLink: $('cert-link'),
    connect: $('connect'),
    disconnect: $('disconnect'),
    retry: $('retry'),
    sensitivity: $('sensitivity'),
    sensitivityValue: $('sensitivity-value'),
    natural: $('natural'),
    closeSettings: $('close-settings')
  };

  var pageIsSecure = window.location.protocol === 'https:';

  var settings = {
    address: store.get(KEYS.address) || (window.location.protocol.indexOf('http') === 0 ? window.location.hostname : ''),
    scheme: store.get(KEYS.scheme) || (pageIsSecure ? 'wss' : 'ws'),
    sensitivity: parseFloat(store.get(KEYS.sensitivity)) || 1.5,
    natural: store.get(KEYS.natural) !== '0'
  };
  if (pageIsSecure) settings.scheme = 'wss';   // browsers block ws:// from an https page

  function socketUrl() {
    var host = window.QTouchpad.socketHost(settings.address, DEFAULT_PORT);
    return host ? settings.scheme + '://' + host + '/' : '';
  }

  // Connection keeps one WebSocket open while the user wants one, and reconnects with a growing
  // delay (doubling, capped, with some jitter so that several pages do not retry in step).
  var conn = {
    socket: null,
    wanted: false,
    state: 'disconnected',
    retries: 0,
    retryTimer: null,
    connectTimer: null,
    acks: 0,

    setState: function (state, note) {
      this.state = state;
      ui.status.textContent = state;
      ui.status.setAttribute('data-state', state);
      document.body.setAttribute('data-connection', state);
      ui.retry.textContent = note || '';
    },

    open: function () {
      this.wanted = true;
      this.retries = 0;
      this.start();
    },

    start: function () {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.drop();
      var url = socketUrl();
      if (!url) {
        this.setState('disconnected', 'Type the desktop\u2019s address.');
        return;
      }
      var ws;
      try {
        ws = new WebSocket(url);
      } catch (e) {
        this.wanted = false;
        this.setState('disconnected', 'Cannot connect to ' + url + ': ' + e.message);
        return;
      }
      this.socket = ws;
      this.setState('connecting');
      var self = this;
      this.connectTimer = setTimeout(function () {
        if (self.socket === ws && ws.readyState === WebSocket.CONNECTING) ws.close();
      }, CONNECT_TIMEOUT_MS);
      ws.onopen = function () {
        if (self.socket !== ws) return;
        clearTimeout(self.connectTimer);
        self.retries = 0;
        self.setState('connected');
        sender.connected();
      };
      ws.onmessage = function (ev) {
        if (self.socket !== ws) return;
        if (ev.data === ACK) {
          self.acks++;
          ui.acks.textContent = String(self.acks);
        }
      };
      ws.onclose = function () {
        if (self.socket !== ws) return;
        self.lost();
      };
      ws.onerror = function () { /* a close event follows and does the work */ };
    },

    // Closes the current socket, if any, without a reconnect.
    drop: function () {
      clearTimeout(this.connectTimer);
      var ws = this.socket;
      if (!ws) return;
      this.socket = null;
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      try { ws.close(); } catch (e) { /* already closing */ }
      sender.disconnected();
    },

    lost: function () {
      clearTimeout(this.connectTimer);
      this.socket = null;
      sender.disconnected();
      if (!this.wanted) {
        this.setState('disconnected');
        return;
      }
      var delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * Math.pow(2, this.retries));
      delay = Math.round(delay * (0.8 + 0.4 * Math.random()));
      this.retries++;
      this.setState('disconnected', 'Retrying in ' + (delay / 1000).toFixed(1) + ' s.');
      var self = this;
      this.retryTimer = setTimeout(function () { self.start(); }, delay);
    },

    close: function () {
      this.wanted = false;
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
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

  var sender = new window.QTouchpad.CommandSender({
    send: function (text) {
      if (!conn.isOpen()) return false;
      conn.socket.send(text);
      return true;
    },
    isOpen: function () { return conn.isOpen(); },
    buffered: function () { return conn.socket ? conn.socket.bufferedAmount : 0; },
    requestFrame: function (fn) { window.requestAnimationFrame(fn); }
  });

  var gestures = new window.QTouchpad.Gestures(sender, {
    setTimer: function (fn, ms) { return setTimeout(fn, ms); },
    clearTimer: function (id) { clearTimeout(id); },
    sensitivity: function () { return settings.sensitivity; },
    natural: function () { return settings.natural; }
  });

  // Settings sheet.

  function showSettings(show) {
    ui.settings.hidden = !show;
    ui.settingsButton.setAttribute('aria-expanded', show ? 'true' : 'false');
    document.body.classList.toggle('settings-open', show);
    if (show && !settings.address) ui.address.focus();
  }

  function showSensitivity() {
    ui.sensitivityValue.textContent = settings.sensitivity.toFixed(2).replace(/0$/, '') + '\u00d7';
  }

  function refreshConnectionForm() {
    ui.schemeWs.checked = settings.scheme === 'ws';
    ui.schemeWss.checked = settings.scheme === 'wss';
    ui.schemeWs.disabled = pageIsSecure;
    ui.mixedHint.hidden = !pageIsSecure;
    var host = window.QTouchpad.socketHost(settings.address, DEFAULT_PORT);
    ui.wssHint.hidden = settings.scheme !== 'wss' || !host;
    ui.certLink.href = host ? 'https://' + host + '/' : '#';
    ui.certLink.textContent = host ? 'https://' + host + '/' : 'the server\u2019s address';
    ui.target.textContent = host ? settings.scheme + '://' + host : 'no address';
  }

  ui.address.value = settings.address;
  ui.sensitivity.value = String(settings.sensitivity);
  ui.natural.checked = settings.natural;
  showSensitivity();
  refreshConnectionForm();

  ui.address.addEventListener('input', function () {
    settings.address = ui.address.value.trim();
    refreshConnectionForm();
  });
  [ui.schemeWs, ui.schemeWss].forEach(function (radio) {
    radio.addEventListener('change', function () {
      if (!radio.checked) return;
      settings.scheme = radio.value;
      store.set(KEYS.scheme, settings.scheme);
      refreshConnectionForm();
    });
  });
  ui.settings.addEventListener('submit', function (ev) {
    ev.preventDefault();
    settings.address = ui.address.value.trim();
    store.set(KEYS.address, settings.address);
    refreshConnectionForm();
    conn.open();
    if (socketUrl()) showSettings(false);
  });
  ui.disconnect.addEventListener('click', function () { conn.close(); });
  ui.sensitivity.addEventListener('input', function () {
    settings.sensitivity = parseFloat(ui.sensitivity.value) || 1;
    store.set(KEYS.sensitivity, settings.sensitivity);
    showSensitivity();
  });
  ui.natural.addEventListener('change', function () {
    settings.natural = ui.natural.checked;
    store.set(KEYS.natural, settings.natural ? '1' : '0');
  });
  ui.settingsButton.addEventListener('click', function () { showSettings(ui.settings.hidden); });
  ui.statusButton.addEventListener('click', function () { showSettings(ui.settings.hidden); });
  ui.closeSettings.addEventListener('click', function () { showSettings(false); });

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
    ui.pad.classList.add('touched');
    gestures.start(points(ev.changedTouches), ev.timeStamp);
  }, touchOptions);
  ui.pad.addEventListener('touchmove', function (ev) {
    ev.preventDefault();
    gestures.move(points(ev.changedTouches), ev.timeStamp);
  }, touchOptions);
  function touchEnd(ev) {
    ev.preventDefault();
    gestures.end(ids(ev.changedTouches), ev.timeStamp);
    if (ev.targetTouches.length === 0) ui.pad.classList.remove('touched');
  }
  ui.pad.addEventListener('touchend', touchEnd, touchOptions);
  ui.pad.addEventListener('touchcancel', touchEnd, touchOptions);

  // The pad: a mouse, for a try on a desktop browser. The left button drags like a finger (a click
  // is a tap), the middle and right buttons click, the wheel scrolls and Ctrl with the wheel zooms.
  var MOUSE_BUTTONS = { 1: 'M', 2: 'R' };
  var mouseDown = false;
  var mouseHeld = null;
  ui.pad.addEventListener('mousedown', function (ev) {
    ev.preventDefault();
    if (ev.button === 0) {
      mouseDown = true;
      ui.pad.classList.add('touched');
      gestures.start([{ id: 'mouse', x: ev.clientX, y: ev.clientY }], ev.timeStamp);
    } else if (MOUSE_BUTTONS[ev.button] && !mouseHeld) {
      mouseHeld = MOUSE_BUTTONS[ev.button];
      sender.press(mouseHeld);
    }
  });
  window.addEventListener('mousemove', function (ev) {
    if (mouseDown) gestures.move([{ id: 'mouse', x: ev.clientX, y: ev.clientY }], ev.timeStamp);
  });
  window.addEventListener('mouseup', function (ev) {
    if (ev.button === 0 && mouseDown) {
      mouseDown = false;
      ui.pad.classList.remove('touched');
      gestures.end(['mouse'], ev.timeStamp);
    } else if (mouseHeld && MOUSE_BUTTONS[ev.button] === mouseHeld) {
      sender.release(mouseHeld);
      mouseHeld = null;
    }
  });
  ui.pad.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
  ui.pad.addEventListener('wheel', function (ev) {
    ev.preventDefault();
    gestures.wheel(ev.deltaX, ev.deltaY, ev.deltaMode, ev.ctrlKey);
  }, { passive: false });

  // The buttons under the pad press while touched and release when let go, so one finger can hold
  // a button while another moves on the pad.
  Array.prototype.forEach.call(document.querySelectorAll('.mb'), function (el) {
    var b = el.getAttribute('data-button');
    var down = false;
    function press(ev) {
      ev.preventDefault();
      if (down) return;
      down = true;
      el.classList.add('pressed');
      sender.press(b);
    }
    function release(ev) {
      if (!down) return;
      if (ev) ev.preventDefault();
      down = false;
      el.classList.remove('pressed');
      sender.release(b);
    }
    el.addEventListener('touchstart', press, touchOptions);
    el.addEventListener('touchend', release, touchOptions);
    el.addEventListener('touchcancel', release, touchOptions);
    el.addEventListener('mousedown', function (ev) { if (ev.button === 0) press(ev); });
    window.addEventListener('mouseup', function (ev) { if (ev.button === 0 && down) release(ev); });
    el.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
    // Keyboard activation (Enter or Space on a focused button) clicks.
    el.addEventListener('click', function (ev) {
      if (ev.detail === 0 && !down) sender.click(b);
    });
  });

  // Outside the pad and the settings, touches must not scroll or zoom the page either (some mobile
  // browsers ignore the viewport's user-scalable=no).
  document.addEventListener('touchmove', function (ev) {
    if (!ui.settings.contains(ev.target)) ev.preventDefault();
  }, touchOptions);
  document.addEventListener('gesturestart', function (ev) { ev.preventDefault(); });

  // Touches are lost when the page is hidden; a held button must not stay down on the desktop.
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      gestures.cancel();
    } else {
      conn.nudge();
    }
  });
  window.addEventListener('online', function () { conn.nudge(); });
  window.addEventListener('blur', function () {
    if (mouseDown) { mouseDown = false; gestures.cancel(); }
  });

  // Start: connect at once when an address is known, else ask for one.
  conn.setState('disconnected');
  if (socketUrl()) conn.open();
  else showSettings(true);
})();
