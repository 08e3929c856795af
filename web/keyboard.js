// The page's keyboard: a button in the bar opens the phone's own keyboard (a focused input with
// autocorrect and autocapitalisation off) and a row of special keys, and sends what is typed as
// "text ..." and "key ..." commands. Composed input (predictive and CJK keyboards) goes out once
// its composition ends; Backspace and Enter go out as keys. The pad stays in use meanwhile.
// The page calls QKeyboard.attach(send) with a function that sends a list of records at once.
(function (root) {
  'use strict';

  // The input keeps this one invisible character, so that Backspace always has something to
  // delete: phone keyboards send no key for it on an empty field.
  var KEEP = '\u200b';
  // Characters per "text" record: a long paste goes out in several messages.
  var TEXT_CHUNK = 200;

  var SPECIAL_KEYS = [
    { label: 'Esc', key: 'escape', name: 'Escape' },
    { label: 'Tab', key: 'tab', name: 'Tab' },
    { label: '\u2190', key: 'left', name: 'Left' },
    { label: '\u2191', key: 'up', name: 'Up' },
    { label: '\u2193', key: 'down', name: 'Down' },
    { label: '\u2192', key: 'right', name: 'Right' },
    { label: 'Enter', key: 'enter', name: 'Enter' },
    { label: 'Vol\u2212', key: 'volumedown', name: 'Volume down' },
    { label: 'Vol+', key: 'volumeup', name: 'Volume up' },
    { label: 'Play', key: 'playpause', name: 'Play or pause' }
  ];

  // Keys of a hardware (or emulated) keyboard that have a name of their own on the desktop.
  var NAMED = {
    Enter: 'enter', Backspace: 'backspace', Tab: 'tab', Escape: 'escape', Delete: 'delete',
    ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down',
    Home: 'home', End: 'end', PageUp: 'pageup', PageDown: 'pagedown'
  };

  // "text" records for `s`, cut between characters (never inside a surrogate pair).
  function textRecords(s) {
    var chars = Array.from(s);
    var out = [];
    for (var i = 0; i < chars.length; i += TEXT_CHUNK) out.push('text ' + chars.slice(i, i + TEXT_CHUNK).join(''));
    return out;
  }

  // Each text record in a message of its own: a text runs to its message's end.
  function sendText(send, s) {
    textRecords(s).forEach(function (r) { send([r]); });
  }

  function element(tag, props) {
    var e = document.createElement(tag);
    for (var k in props) {
      if (k === 'text') e.textContent = props[k];
      else e.setAttribute(k, props[k]);
    }
    return e;
  }

  function attach(send) {
    // Beside the mouse buttons: the bar has no room for a third icon on a small phone.
    var buttons = document.getElementById('buttons');
    if (!buttons) return;
    var toggle = element('button', {
      id: 'keyboard-button', class: 'icon', type: 'button', 'aria-label': 'Keyboard',
      'aria-pressed': 'false', 'aria-controls': 'keyboard'
    });
    toggle.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="6" width="18" height="12" rx="2"/>' +
      '<path d="M7 10h.01M11 10h.01M15 10h.01M7 14h10"/></svg>';
    buttons.appendChild(toggle);

    var panel = element('section', { id: 'keyboard', class: 'keyboard', 'aria-label': 'Keyboard' });
    panel.hidden = true;
    var input = element('input', {
      id: 'keyboard-input', class: 'keyboard-input', type: 'text', autocomplete: 'off', autocorrect: 'off',
      autocapitalize: 'off', spellcheck: 'false', enterkeyhint: 'send', 'aria-label': 'Type to the desktop'
    });
    var row = element('div', { class: 'keyboard-keys', role: 'group', 'aria-label': 'Special keys' });
    SPECIAL_KEYS.forEach(function (k) {
      var b = element('button', { class: 'key', type: 'button', 'data-key': k.key, 'aria-label': k.name, text: k.label });
      // The input keeps the focus, so the phone's keyboard stays open.
      b.addEventListener('pointerdown', function (ev) { ev.preventDefault(); });
      b.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
      b.addEventListener('click', function () { send(['key ' + k.key]); });
      row.appendChild(b);
    });
    // The panel covers the row of mouse buttons, and with it the button that opened it.
    var close = element('button', { id: 'keyboard-close', class: 'key', type: 'button',
      'aria-label': 'Hide the keyboard', text: 'Hide' });
    row.appendChild(close);
    panel.appendChild(input);
    panel.appendChild(row);
    document.body.appendChild(panel);

    var composing = false;

    function reset() {
      if (input.value !== KEEP) input.value = KEEP;
      input.setSelectionRange(KEEP.length, KEEP.length);
    }

    // What the field holds beyond KEEP goes out as text (composition has ended, or none ran).
    function flush() {
      var typed = input.value.split(KEEP).join('');
      if (typed) sendText(send, typed);
      reset();
    }

    input.addEventListener('compositionstart', function () { composing = true; });
    input.addEventListener('compositionend', function () {
      composing = false;
      flush();
    });
    input.addEventListener('beforeinput', function (ev) {
      if (composing || ev.isComposing) return;
      var t = ev.inputType;
      if (t === 'insertText' && ev.data) {
        ev.preventDefault();
        sendText(send, ev.data);
      } else if (t === 'deleteContentBackward') {
        ev.preventDefault();
        send(['key backspace']);
      } else if (t === 'deleteContentForward') {
        ev.preventDefault();
        send(['key delete']);
      } else if (t === 'insertLineBreak' || t === 'insertParagraph') {
        ev.preventDefault();
        send(['key enter']);
      }
    });
    // Whatever reached the field another way (a paste, a keyboard without beforeinput).
    input.addEventListener('input', function () { if (!composing) flush(); });
    input.addEventListener('keydown', function (ev) {
      if (composing || ev.isComposing || ev.keyCode === 229) return;
      var name = NAMED[ev.key];
      // Backspace and Delete come as beforeinput where there is something to delete; the rest here.
      if (!name || name === 'backspace' || name === 'delete') return;
      ev.preventDefault();
      send(['key ' + name]);
    });

    function open(on) {
      panel.hidden = !on;
      toggle.setAttribute('aria-pressed', on ? 'true' : 'false');
      document.documentElement.classList.toggle('keyboard-open', on);
      if (on) {
        reset();
        input.focus();
        place();
      } else {
        input.blur();
      }
    }
    toggle.addEventListener('click', function () { open(panel.hidden); });
    close.addEventListener('click', function () { open(false); });

    // The panel sits on the phone's keyboard: at the bottom of what the browser still shows.
    function place() {
      var v = root.visualViewport;
      var bottom = v ? Math.max(0, root.innerHeight - (v.offsetTop + v.height)) : 0;
      panel.style.bottom = bottom + 'px';
    }
    if (root.visualViewport) {
      root.visualViewport.addEventListener('resize', place);
      root.visualViewport.addEventListener('scroll', place);
    }
  }

  root.QKeyboard = { attach: attach, textRecords: textRecords };
})(window);
