// platform/linux/desktop/keysyms.cpp -- virtual keys to X keysyms, and characters to keysyms.
#include "platform/linux/desktop/keysyms.h"

#include "platform/desktop.h"

namespace platform {
namespace {

struct key_keysym_entry {
  uint32_t key;
  uint32_t keysym;
};
constexpr key_keysym_entry key_keysyms[] = {
    {vk_shift, keysym_shift_l},
    {vk_control, 0xffe3},             // Control_L
    {vk_menu, 0xffe9},                // Alt_L
    {vk_lwin, 0xffeb},                // Super_L
    {vk_back, 0xff08},                // BackSpace
    {vk_tab, 0xff09},                 // Tab
    {vk_return, 0xff0d},              // Return
    {vk_escape, 0xff1b},              // Escape
    {vk_space, 0x0020},               // space
    {vk_prior, 0xff55},               // Prior (Page Up)
    {vk_next, 0xff56},                // Next (Page Down)
    {vk_end, 0xff57},                 // End
    {vk_home, 0xff50},                // Home
    {vk_left, 0xff51},                // Left
    {vk_up, 0xff52},                  // Up
    {vk_right, 0xff53},               // Right
    {vk_down, 0xff54},                // Down
    {vk_snapshot, 0xff61},            // Print
    {vk_insert, 0xff63},              // Insert
    {vk_delete, 0xffff},              // Delete
    {vk_apps, 0xff67},                // Menu
    {vk_volume_mute, 0x1008ff12},     // XF86AudioMute
    {vk_volume_down, 0x1008ff11},     // XF86AudioLowerVolume
    {vk_volume_up, 0x1008ff13},       // XF86AudioRaiseVolume
    {vk_media_next_track, 0x1008ff17},  // XF86AudioNext
    {vk_media_prev_track, 0x1008ff16},  // XF86AudioPrev
    {vk_media_play_pause, 0x1008ff14},  // XF86AudioPlay
};
constexpr uint32_t keysym_f1 = 0xffbe;  // F1 to F12 follow one another

}  // namespace

uint32_t key_keysym(uint32_t key) {
  if (key >= key_character) return character_keysym(key - key_character);
  if (key >= vk_f1 && key <= vk_f12) return keysym_f1 + (key - vk_f1);
  for (const key_keysym_entry& e : key_keysyms) {
    if (e.key == key) return e.keysym;
  }
  return 0;
}

uint32_t character_keysym(uint32_t code_point) {
  if ((code_point >= 0x20 && code_point <= 0x7e) || (code_point >= 0xa0 && code_point <= 0xff)) return code_point;
  return 0x01000000 + code_point;
}

}  // namespace platform
