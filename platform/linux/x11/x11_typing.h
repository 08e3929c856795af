// platform/linux/x11/x11_typing.h -- typing on X11 through XTest: text by the keysym of each
// character, named keys with the shift level they need.
//
// A character the keyboard map lacks gets a spare key code (one with no keysym at all) mapped
// for it; the map is put back a while after the last use (typing_put_back_delay), from a timer
// thread through `put_back`, since a client looks a key's symbol up when it reads the event,
// which may be well after the press. The user's own keys are never remapped. Every function
// here is called with the desktop's lock held, on its live display connection.
#pragma once
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>

namespace platform {

constexpr std::chrono::milliseconds typing_put_back_delay{1000};

struct x11_typing {
  static constexpr int max_spares = 32;
  static constexpr int max_held = 8;
  struct spare {
    KeyCode code;
    KeySym keysym;
    int held;  // presses of it not yet released: it stays mapped
    std::chrono::steady_clock::time_point used;
  };
  struct held_key {
    uint32_t key;
    KeyCode code;
    KeyCode shift;  // the Shift pressed with it, 0 for none
  };
  spare spares[max_spares] = {};
  int spare_count = 0;
  held_key held[max_held] = {};
  int held_count = 0;
  // Takes the desktop's lock and calls typing_put_back; set by the desktop before any typing.
  void (*put_back)() = nullptr;
};

void typing_type_text(Display* dpy, x11_typing* t, const uint32_t* text, uint32_t count);
void typing_press_key(Display* dpy, x11_typing* t, uint32_t key, uint32_t flags);
// Puts back the spare codes unused for typing_put_back_delay (all unheld ones with `all`).
void typing_put_back(Display* dpy, x11_typing* t, bool all);
// At exit: releases every held key and puts every spare code back.
void typing_release(Display* dpy, x11_typing* t);

}  // namespace platform
