// platform/linux/wayland/wlroots/typist.cpp -- slots for characters, presses, held keys.
#include "platform/linux/wayland/wlroots/typist.h"

#include <cstring>

#include "platform/desktop.h"
#include "platform/linux/wayland/key_evdev.h"
#include "platform/linux/wayland/wlroots/session.h"

namespace platform::wlroots {
namespace {

constexpr uint32_t slot_count = wayland::character_slot_count;

}  // namespace

int typist::slot_of(uint32_t code_point) const {
  for (uint32_t i = 0; i < slot_count; ++i) {
    if (slots_[i] == code_point) return static_cast<int>(i);
  }
  return -1;
}

bool typist::slot_held(uint32_t slot) const {
  uint32_t code = wayland::slot_evdev(slot);
  for (uint32_t i = 0; i < held_count_; ++i) {
    if (held_[i].code == code) return true;
  }
  return false;
}

// A slot neither held nor `taken`, empty ones first, else the next in turn; -1 for none.
int typist::free_slot(const bool* taken) {
  for (uint32_t i = 0; i < slot_count; ++i) {
    if (!slots_[i] && !taken[i] && !slot_held(i)) return static_cast<int>(i);
  }
  for (uint32_t n = 0; n < slot_count; ++n) {
    uint32_t i = (next_slot_ + n) % slot_count;
    if (taken[i] || slot_held(i)) continue;
    next_slot_ = (i + 1) % slot_count;
    return static_cast<int>(i);
  }
  return -1;
}

// Sends the keymap for `slots` and keeps it: 0, or -1 with the old one kept.
int typist::map_characters(const uint32_t* slots) {
  if (session_->set_keymap(slots) != 0) return -1;
  std::memcpy(slots_, slots, sizeof slots_);
  return 0;
}

// The code of the key typing `code_point`, mapped now if the keymap lacks it; 0 when it cannot be.
uint32_t typist::character_code(uint32_t code_point) {
  if (code_point == 0) return 0;
  int slot = slot_of(code_point);
  if (slot < 0) {
    bool taken[slot_count] = {};
    slot = free_slot(taken);
    if (slot < 0) return 0;
    uint32_t next[slot_count];
    std::memcpy(next, slots_, sizeof next);
    next[slot] = code_point;
    if (map_characters(next) != 0) return 0;
  }
  return wayland::slot_evdev(static_cast<uint32_t>(slot));
}

uint32_t typist::modifiers() const {
  uint32_t mods = 0;
  for (uint32_t i = 0; i < held_count_; ++i) {
    switch (held_[i].key) {
      case vk_shift: mods |= session_->modifier_mask(0); break;
      case vk_control: mods |= session_->modifier_mask(1); break;
      case vk_menu: mods |= session_->modifier_mask(2); break;
      case vk_lwin: mods |= session_->super_mask(); break;
      default: break;
    }
  }
  return mods;
}

void typist::press(uint32_t key, bool down, uint32_t other_mods) {
  uint32_t at = held_count_;
  for (uint32_t i = 0; i < held_count_; ++i) {
    if (held_[i].key == key) at = i;
  }
  if (down == (at < held_count_)) return;
  uint32_t code = 0;
  if (down) {
    if (held_count_ == max_held) return;
    code = key >= key_character ? character_code(key - key_character) : wayland::key_evdev(key);
    if (code == 0) return;
    held_[held_count_++] = {key, code};
  } else {
    code = held_[at].code;
    held_[at] = held_[--held_count_];
  }
  session_->evdev_key(code, down, modifiers() | other_mods);
}

void typist::type(const uint32_t* text, uint32_t count, uint32_t other_mods) {
  uint32_t mods = modifiers() | other_mods;
  uint32_t before[slot_count];
  uint32_t i = 0;
  while (i < count) {
    // The longest run from i whose characters fit in the slots at once, mapped in one keymap.
    bool taken[slot_count] = {};
    uint32_t next[slot_count];
    std::memcpy(before, slots_, sizeof before);
    std::memcpy(next, slots_, sizeof next);
    bool changed = false;
    uint32_t end = i;
    for (; end < count; ++end) {
      int slot = -1;
      for (uint32_t s = 0; s < slot_count; ++s) {
        if (next[s] == text[end]) slot = static_cast<int>(s);
      }
      if (slot < 0) {
        std::memcpy(slots_, next, sizeof next);  // free_slot reads what the run has placed
        slot = free_slot(taken);
        if (slot < 0) break;
        next[slot] = text[end];
        changed = true;
      }
      taken[slot] = true;
    }
    std::memcpy(slots_, before, sizeof before);
    if (end == i) return;
    if (changed && map_characters(next) != 0) return;
    for (; i < end; ++i) {
      int slot = slot_of(text[i]);
      if (slot < 0) return;
      uint32_t code = wayland::slot_evdev(static_cast<uint32_t>(slot));
      session_->evdev_key(code, true, mods);
      session_->evdev_key(code, false, mods);
    }
  }
}

void typist::release_all(uint32_t other_mods) {
  while (held_count_ > 0) press(held_[held_count_ - 1].key, false, other_mods);
}

}  // namespace platform::wlroots
