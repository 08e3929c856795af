// The connection's rules without the DOM, so that they also run under node: the socket address for
// what the user typed or where the page came from, the retry delays, the watch for a desktop that
// stops answering, and what the bar says about each failure.
(function (root) {
  'use strict';

  var DEFAULT_PORT = 81;
  var SILENCE_MS = 3000;         // something went out and no "OK" came back for this long: the link is dead
  var IDLE_BEAT_MS = 2000;       // nothing went out for this long: an empty message asks for an "OK"
  var CONNECT_TIMEOUT_MS = 6000; // a connect to an unreachable address can hang much longer
  var RETRY_FIRST_MS = 500;
  var RETRY_MAX_MS = 10000;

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

  // Where a page loaded from `loc` (protocol, hostname, port) connects with nothing typed.
  // Over https the page came from the desktop's own TLS port (or something that forwards to it):
  // wss:// to the page's host and port. Over http it came from the desktop (port 81) or from a
  // plain file server such as python's http.server on another port: ws:// to the host's port 81.
  // From a file there is nothing to go by: the user types the address.
  function pageTarget(loc) {
    if (loc.protocol === 'https:') return { address: loc.hostname + ':' + (loc.port || '443'), scheme: 'wss' };
    if (loc.protocol === 'http:') return { address: loc.hostname + ':' + DEFAULT_PORT, scheme: 'ws' };
    return { address: '', scheme: 'ws' };
  }

  function socketUrl(address, scheme) {
    var host = socketHost(address, DEFAULT_PORT);
    return host ? scheme + '://' + host + '/' : '';
  }

  // The pairing key that the address of the desktop's QR code carries after '#' ("#key=" and 32
  // hexadecimal digits), or ''. The browser never sends it in the page's own request.
  function pageKey(hash) {
    var m = /^#key=([0-9a-f]{32})$/.exec(hash || '');
    return m ? m[1] : '';
  }

  // The socket's address with the pairing key as its query's "key" parameter (none without one).
  function withKey(url, key) { return url && key ? url + '?key=' + key : url; }

  // The wait before retry number n (0 for the first): doubling, capped, with some jitter (random in
  // [0, 1)) so that several pages do not retry in step.
  function retryDelay(n, random) {
    var delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * Math.pow(2, n));
    return Math.round(delay * (0.8 + 0.4 * random));
  }

  // Whole seconds left, as the bar counts them down.
  function countdown(msLeft) {
    var s = Math.max(0, Math.ceil(msLeft / 1000));
    return 'Retrying in ' + s + ' s.';
  }

  // What the bar says about a failure. kind: 'address' (nothing usable typed), 'blocked' (the browser
  // refused the URL), 'policy' (the page's own security policy refused it), 'refused' (closed before
  // it opened), 'timeout', 'lost' (closed after it opened), 'silent' (no acknowledgement in time).
  // target: the host and port tried; home: the host and port the page came from.
  function failureText(kind, scheme, target, typed, home) {
    switch (kind) {
      case 'address':
        return typed ? '\u201c' + typed + '\u201d is not an address: type the desktop\u2019s, as in 192.168.1.20.'
                     : 'Type the desktop\u2019s address in the settings.';
      case 'blocked':
        return 'This page was loaded over https: the browser allows only wss://.';
      case 'policy':
        return 'This page, from ' + home + ', may connect only to the desktop it came from: open ' +
          (scheme === 'wss' ? 'https://' : 'http://') + target + '/ to use the one at ' + target + '.';
      case 'refused':
        return scheme === 'wss'
          ? 'No connection to ' + target + ': q_velloro is not running there, or the browser does not trust its certificate (open https://' + target + '/ once and accept it).'
          : 'Nothing answers at ' + target + ': is q_velloro running there?';
      case 'timeout':
        return 'No answer from ' + target + ' within ' + CONNECT_TIMEOUT_MS / 1000 + ' s.';
      case 'lost':
        return 'The connection to ' + target + ' was lost.';
      case 'silent':
        return 'The desktop stopped answering (no OK for ' + SILENCE_MS / 1000 + ' s).';
      default:
        return '';
    }
  }

  // Watches one connection: opened() when it opens, sent() when a message goes out, answered() on each
  // "OK". When something went out and nothing came back for SILENCE_MS, onSilent() runs once. When
  // nothing went out for IDLE_BEAT_MS, onIdle() runs (it sends an empty message, which the desktop
  // acknowledges), so that a desktop gone quiet is seen while the user does nothing too.
  // env: { setTimer(fn, ms) -> id, clearTimer(id) }.
  function Liveness(env, onSilent, onIdle) {
    this.env = env;
    this.onSilent = onSilent;
    this.onIdle = onIdle;
    this.timer = null;
    this.idleTimer = null;
  }
  Liveness.prototype.opened = function () { this.idle(); };
  Liveness.prototype.sent = function () {
    this.idle();
    if (this.timer !== null) return;
    var self = this;
    this.timer = this.env.setTimer(function () {
      self.timer = null;
      self.onSilent();
    }, SILENCE_MS);
  };
  Liveness.prototype.idle = function () {
    if (this.idleTimer !== null) this.env.clearTimer(this.idleTimer);
    var self = this;
    this.idleTimer = this.env.setTimer(function () {
      self.idleTimer = null;
      self.onIdle();
    }, IDLE_BEAT_MS);
  };
  Liveness.prototype.answered = function () {
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
  };
  Liveness.prototype.stop = function () {
    this.answered();
    if (this.idleTimer !== null) this.env.clearTimer(this.idleTimer);
    this.idleTimer = null;
  };

  var api = {
    socketHost: socketHost,
    pageTarget: pageTarget,
    socketUrl: socketUrl,
    pageKey: pageKey,
    withKey: withKey,
    retryDelay: retryDelay,
    countdown: countdown,
    failureText: failureText,
    Liveness: Liveness,
    constants: {
      DEFAULT_PORT: DEFAULT_PORT, SILENCE_MS: SILENCE_MS, IDLE_BEAT_MS: IDLE_BEAT_MS, CONNECT_TIMEOUT_MS: CONNECT_TIMEOUT_MS,
      RETRY_FIRST_MS: RETRY_FIRST_MS, RETRY_MAX_MS: RETRY_MAX_MS
    }
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  root.QLink = api;
})(typeof window !== 'undefined' ? window : globalThis);
