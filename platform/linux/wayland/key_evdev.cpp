// platform/linux/wayland/key_evdev.cpp -- virtual keys to evdev codes.
#include "platform/linux/wayland/key_evdev.h"

#include <linux/input-event-codes.h>

#include "platform/desktop.h"

namespace platform::wayland {
namespace {

struct key_evdev_entry {
  uint32_t key;
  uint32_t evdev;
};
constexpr key_evdev_entry key_evdevs[] = {
    {vk_shift, KEY_LEFTSHIFT},
    {vk_control, KEY_LEFTCTRL},
    {vk_menu, KEY_LEFTALT},
    {vk_lwin, KEY_LEFTMETA},
    {vk_back, KEY_BACKSPACE},
    {vk_tab, KEY_TAB},
    {vk_return, KEY_ENTER},
    {vk_escape, KEY_ESC},
    {vk_space, KEY_SPACE},
    {vk_prior, KEY_PAGEUP},
    {vk_next, KEY_PAGEDOWN},
    {vk_end, KEY_END},
    {vk_home, KEY_HOME},
    {vk_left, KEY_LEFT},
    {vk_up, KEY_UP},
    {vk_right, KEY_RIGHT},
    {vk_down, KEY_DOWN},
    {vk_snapshot, KEY_SYSRQ},
    {vk_insert, KEY_INSERT},
    {vk_delete, KEY_DELETE},
    {vk_apps, KEY_COMPOSE},
    {vk_volume_mute, KEY_MUTE},
    {vk_volume_down, KEY_VOLUMEDOWN},
    {vk_volume_up, KEY_VOLUMEUP},
    {vk_media_next_track, KEY_NEXTSONG},
    {vk_media_prev_track, KEY_PREVIOUSSONG},
    {vk_media_play_pause, KEY_PLAYPAUSE},
    {vk_f1, KEY_F1},
    {vk_f1 + 1, KEY_F2},
    {vk_f1 + 2, KEY_F3},
    {vk_f1 + 3, KEY_F4},
    {vk_f1 + 4, KEY_F5},
    {vk_f1 + 5, KEY_F6},
    {vk_f1 + 6, KEY_F7},
    {vk_f1 + 7, KEY_F8},
    {vk_f1 + 8, KEY_F9},
    {vk_f1 + 9, KEY_F10},
    {vk_f1 + 10, KEY_F11},
    {vk_f12, KEY_F12},
};
constexpr uint32_t key_count = sizeof key_evdevs / sizeof key_evdevs[0];

struct key_list {
  uint32_t keys[key_count];
  constexpr key_list() : keys() {
    for (uint32_t i = 0; i < key_count; ++i) keys[i] = key_evdevs[i].key;
  }
};
constexpr key_list all_keys;

}  // namespace

uint32_t key_evdev(uint32_t key) {
  for (const key_evdev_entry& e : key_evdevs) {
    if (e.key == key) return e.evdev;
  }
  return 0;
}

const uint32_t* named_keys(uint32_t* count) {
  *count = key_count;
  return all_keys.keys;
}

}  // namespace platform::wayland
