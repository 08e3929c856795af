// platform/windows/typing.cpp -- typing through SendInput: UTF-16 units for text, virtual keys
// with their scan codes (and the extended-key flag where the key has one) for named keys.
#include "platform/windows/typing.h"

#include <cstring>

#include "platform/desktop.h"

namespace platform {
namespace {

static_assert(vk_back == VK_BACK && vk_tab == VK_TAB && vk_return == VK_RETURN && vk_escape == VK_ESCAPE);
static_assert(vk_space == VK_SPACE && vk_prior == VK_PRIOR && vk_next == VK_NEXT && vk_end == VK_END);
static_assert(vk_home == VK_HOME && vk_left == VK_LEFT && vk_up == VK_UP && vk_right == VK_RIGHT);
static_assert(vk_down == VK_DOWN && vk_snapshot == VK_SNAPSHOT && vk_insert == VK_INSERT);
static_assert(vk_delete == VK_DELETE && vk_lwin == VK_LWIN && vk_apps == VK_APPS);
static_assert(vk_f1 == VK_F1 && vk_f12 == VK_F12 && vk_volume_mute == VK_VOLUME_MUTE);
static_assert(vk_volume_down == VK_VOLUME_DOWN && vk_volume_up == VK_VOLUME_UP);
static_assert(vk_media_next_track == VK_MEDIA_NEXT_TRACK && vk_media_prev_track == VK_MEDIA_PREV_TRACK);
static_assert(vk_media_play_pause == VK_MEDIA_PLAY_PAUSE);

// Keys whose scan codes come with the E0 prefix: the system tells them from the keypad's keys of
// the same scan code by the extended-key flag.
constexpr uint8_t extended_keys[] = {
    VK_PRIOR, VK_NEXT,  VK_END,        VK_HOME,        VK_LEFT,        VK_UP,
    VK_RIGHT, VK_DOWN,  VK_SNAPSHOT,   VK_INSERT,      VK_DELETE,      VK_LWIN,
    VK_APPS,  VK_VOLUME_MUTE, VK_VOLUME_DOWN, VK_VOLUME_UP, VK_MEDIA_NEXT_TRACK, VK_MEDIA_PREV_TRACK,
    VK_MEDIA_PLAY_PAUSE,
};

// VkKeyScan's shift state: Shift is needed.
constexpr SHORT scan_needs_shift = 0x0100;

INPUT key_input(WORD vk, WORD scan, DWORD flags) {
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

INPUT vk_input(uint8_t vk, bool up) {
  DWORD flags = up ? KEYEVENTF_KEYUP : 0;
  for (uint8_t e : extended_keys) {
    if (e == vk) flags |= KEYEVENTF_EXTENDEDKEY;
  }
  return key_input(vk, static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)), flags);
}

void unit_inputs(WORD unit, INPUT* out) {
  out[0] = key_input(0, unit, KEYEVENTF_UNICODE);
  out[1] = key_input(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP);
}

}  // namespace

UINT typing_text_inputs(const uint32_t* text, uint32_t count, INPUT* out) {
  UINT n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t c = text[i];
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
    if (c < 0x10000) {
      unit_inputs(static_cast<WORD>(c), out + n);
      n += 2;
      continue;
    }
    // Beyond the basic plane: a surrogate pair, each unit pressed and released in turn, which
    // the system hands on as two WM_CHAR messages.
    const uint32_t v = c - 0x10000;
    unit_inputs(static_cast<WORD>(0xD800 + (v >> 10)), out + n);
    unit_inputs(static_cast<WORD>(0xDC00 + (v & 0x3FF)), out + n + 2);
    n += 4;
  }
  return n;
}

UINT typing_key_inputs(uint32_t key, uint32_t flags, INPUT* out, uint8_t* vk) {
  const bool up = (flags & key_up) != 0;
  bool shift = false;
  if (key >= key_character) {
    const uint32_t c = key - key_character;
    if (c >= 'a' && c <= 'z') {
      *vk = static_cast<uint8_t>(c - 'a' + 'A');
    } else if (c >= '0' && c <= '9') {
      *vk = static_cast<uint8_t>(c);
    } else {
      // The key of the keyboard's layout that types it, with Shift where it needs it.
      const SHORT scan = c < 0x10000 ? VkKeyScanW(static_cast<WCHAR>(c)) : -1;
      if (scan == -1 || (scan & 0xFF) == 0xFF) return 0;
      *vk = static_cast<uint8_t>(scan & 0xFF);
      shift = (scan & scan_needs_shift) != 0;
    }
  } else if (key > 0 && key < 0x100) {
    *vk = static_cast<uint8_t>(key);
  } else {
    return 0;
  }
  UINT n = 0;
  if (shift && !up) out[n++] = vk_input(VK_SHIFT, false);
  out[n++] = vk_input(*vk, up);
  if (shift && up) out[n++] = vk_input(VK_SHIFT, true);
  return n;
}

}  // namespace platform
