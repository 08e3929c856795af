// platform/linux/x11/x11_typing.cpp -- typing on X11: keysyms found on the keyboard map or mapped
// on a spare key code for the press, XTest key events, and the timer that puts the map back.
#include "platform/linux/x11/x11_typing.h"

#include <X11/extensions/XTest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop.h"
#include "platform/linux/desktop/keysyms.h"

namespace platform {
namespace {

using clock = std::chrono::steady_clock;

// The core keyboard map as the server has it now, changed here as this file changes it.
struct keymap {
  int min = 0;
  int max = 0;
  int per = 0;  // keysyms per key code
  KeySym* syms = nullptr;

  keymap() = default;
  keymap(const keymap&) = delete;
  keymap& operator=(const keymap&) = delete;
  ~keymap() {
    if (syms) XFree(syms);
  }
  bool load(Display* dpy) {
    XDisplayKeycodes(dpy, &min, &max);
    if (max < min) return false;
    syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    return syms && per > 0;
  }
  KeySym at(int code, int level) const { return syms[(code - min) * per + level]; }
  bool empty(int code) const {
    for (int level = 0; level < per; ++level) {
      if (at(code, level) != NoSymbol) return false;
    }
    return true;
  }
  void set(int code, KeySym keysym) {
    for (int level = 0; level < per; ++level) syms[(code - min) * per + level] = level < 2 ? keysym : NoSymbol;
  }
};

struct placement {
  KeyCode code;  // 0: not on the map
  bool shift;    // the keysym is on the shifted level
};

// Where the map has `keysym`: the plain level of a key first, then a shifted one.
placement find(const keymap& m, KeySym keysym) {
  for (int level = 0; level < 2 && level < m.per; ++level) {
    for (int code = m.min; code <= m.max; ++code) {
      if (m.at(code, level) == keysym) return {static_cast<KeyCode>(code), level == 1};
    }
  }
  return {0, false};
}

// Calls `put_back` once the earliest time asked for has come. Its thread starts with the first
// request and lives as long as the process.
class put_back_timer {
 public:
  void arm(void (*put_back)(), clock::time_point due) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!put_back) return;
    fn_ = put_back;
    if (!armed_ || due < due_) due_ = due;
    armed_ = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return armed_; });
      if (clock::now() < due_) {
        wake_.wait_until(guard, due_);
        continue;
      }
      armed_ = false;
      void (*fn)() = fn_;
      guard.unlock();
      fn();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool started_ = false;
  bool armed_ = false;
  clock::time_point due_{};
  void (*fn_)() = nullptr;
};

put_back_timer& timer() {
  // Never destroyed: its thread may still run while the process exits.
  static put_back_timer* t = new put_back_timer;
  return *t;
}

x11_typing::spare* spare_of(x11_typing* t, KeyCode code) {
  for (int i = 0; i < t->spare_count; ++i) {
    if (t->spares[i].code == code) return &t->spares[i];
  }
  return nullptr;
}

void touch(x11_typing* t, x11_typing::spare* s) {
  s->used = clock::now();
  timer().arm(t->put_back, s->used + typing_put_back_delay);
}

void unmap(Display* dpy, KeyCode code) {
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(dpy, code, 1, &none, 1);
}

// A spare key code mapped to `keysym` (0 when there is none to have): a code without keysyms,
// else the one of this file's spares that has waited longest unheld.
KeyCode map_spare(Display* dpy, x11_typing* t, keymap* m, KeySym keysym) {
  x11_typing::spare* s = nullptr;
  if (t->spare_count < x11_typing::max_spares) {
    // From the top: the highest codes are the least likely to be keys of a real keyboard.
    for (int code = m->max; code >= m->min && !s; --code) {
      if (!m->empty(code) || spare_of(t, static_cast<KeyCode>(code))) continue;
      s = &t->spares[t->spare_count++];
      s->code = static_cast<KeyCode>(code);
      s->held = 0;
    }
  }
  if (!s) {
    for (int i = 0; i < t->spare_count; ++i) {
      x11_typing::spare& c = t->spares[i];
      if (!c.held && (!s || c.used < s->used)) s = &c;
    }
    if (!s) return 0;
    // Its last press must have reached the server before its symbol changes.
    XSync(dpy, False);
  }
  KeySym both[2] = {keysym, keysym};
  XChangeKeyboardMapping(dpy, s->code, 2, both, 1);
  m->set(s->code, keysym);
  s->keysym = keysym;
  touch(t, s);
  return s->code;
}

// The key that gives `keysym`, a spare one mapped for it when the map lacks it.
placement place(Display* dpy, x11_typing* t, keymap* m, KeySym keysym) {
  placement p = find(*m, keysym);
  if (p.code) return p;
  return {map_spare(dpy, t, m, keysym), false};
}

}  // namespace

void typing_type_text(Display* dpy, x11_typing* t, const uint32_t* text, uint32_t count) {
  keymap m;
  if (!m.load(dpy)) return;
  const KeyCode shift = find(m, keysym_shift_l).code;
  for (uint32_t i = 0; i < count; ++i) {
    placement p = place(dpy, t, &m, character_keysym(text[i]));
    if (!p.code) continue;
    const bool with_shift = p.shift && shift;
    if (with_shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, p.code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, p.code, False, CurrentTime);
    if (with_shift) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    if (x11_typing::spare* s = spare_of(t, p.code)) touch(t, s);
  }
  XFlush(dpy);
}

void typing_press_key(Display* dpy, x11_typing* t, uint32_t key, uint32_t flags) {
  if (flags & key_up) {
    // Released as it was pressed, should the map have changed since.
    for (int i = t->held_count - 1; i >= 0; --i) {
      const x11_typing::held_key h = t->held[i];
      if (h.key != key) continue;
      XTestFakeKeyEvent(dpy, h.code, False, CurrentTime);
      if (h.shift) XTestFakeKeyEvent(dpy, h.shift, False, CurrentTime);
      for (int j = i + 1; j < t->held_count; ++j) t->held[j - 1] = t->held[j];
      --t->held_count;
      if (x11_typing::spare* s = spare_of(t, h.code)) {
        if (s->held > 0) --s->held;
        touch(t, s);
      }
      XFlush(dpy);
      return;
    }
    return;
  }
  const uint32_t keysym = key_keysym(key);
  if (!keysym || t->held_count >= x11_typing::max_held) return;
  keymap m;
  if (!m.load(dpy)) return;
  placement p = place(dpy, t, &m, keysym);
  if (!p.code) return;
  const KeyCode shift = p.shift ? find(m, keysym_shift_l).code : 0;
  if (shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy, p.code, True, CurrentTime);
  t->held[t->held_count++] = {key, p.code, shift};
  if (x11_typing::spare* s = spare_of(t, p.code)) ++s->held;
  XFlush(dpy);
}

void typing_put_back(Display* dpy, x11_typing* t, bool all) {
  const clock::time_point now = clock::now();
  clock::time_point next{};
  bool waiting = false;
  int kept = 0;
  for (int i = 0; i < t->spare_count; ++i) {
    x11_typing::spare s = t->spares[i];
    const clock::time_point due = s.used + typing_put_back_delay;
    if (!s.held && (all || due <= now)) {
      unmap(dpy, s.code);
      continue;
    }
    if (!s.held && (!waiting || due < next)) {
      next = due;
      waiting = true;
    }
    t->spares[kept++] = s;
  }
  if (kept != t->spare_count) XFlush(dpy);
  t->spare_count = kept;
  if (waiting) timer().arm(t->put_back, next);
}

void typing_release(Display* dpy, x11_typing* t) {
  for (int i = t->held_count - 1; i >= 0; --i) {
    XTestFakeKeyEvent(dpy, t->held[i].code, False, CurrentTime);
    if (t->held[i].shift) XTestFakeKeyEvent(dpy, t->held[i].shift, False, CurrentTime);
  }
  t->held_count = 0;
  for (int i = 0; i < t->spare_count; ++i) t->spares[i].held = 0;
  typing_put_back(dpy, t, true);
}

}  // namespace platform
