// platform/linux/wayland/wlroots/typist.h -- typing on the virtual keyboard: the named keys at
// their evdev codes, each character on a spare key that the keymap maps for it when it is typed
// (the keyboard is the server's own, so the user's keyboard keeps its layout), the keys held.
//
// wlroots derives no modifier state from a virtual keyboard's keys: the state sent after each key
// is the held modifier keys' bits together with `other_mods`, those the caller holds otherwise.
#pragma once

#include <cstdint>

#include "platform/linux/wayland/typing_keymap.h"

namespace platform::wlroots {

class session;

class typist {
 public:
  explicit typist(session* s) : session_(s) {}
  // press_key: a named key or key_character + a code point. A release of a key not held, or a
  // second press of a held one, sends nothing.
  void press(uint32_t key, bool down, uint32_t other_mods);
  // type_text: each character pressed and released, the keymap remapped when it lacks them.
  void type(const uint32_t* text, uint32_t count, uint32_t other_mods);
  // Releases every held key.
  void release_all(uint32_t other_mods);
  // The modifier bits of the held modifier keys.
  uint32_t modifiers() const;

 private:
  static constexpr uint32_t max_held = 16;
  struct held_key {
    uint32_t key;
    uint32_t code;
  };
  int slot_of(uint32_t code_point) const;
  bool slot_held(uint32_t slot) const;
  int free_slot(const bool* taken);
  int map_characters(const uint32_t* slots);
  uint32_t character_code(uint32_t code_point);

  session* session_;
  uint32_t slots_[wayland::character_slot_count] = {};
  uint32_t next_slot_ = 0;  // where the search for a slot to take over starts
  held_key held_[max_held] = {};
  uint32_t held_count_ = 0;
};

}  // namespace platform::wlroots
