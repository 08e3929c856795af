// platform/linux/wayland/keymap.cpp -- the virtual keyboard's keymap, compiled by xkbcommon.
#include "platform/linux/wayland/keymap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

namespace platform::wayland {
namespace {

// The modifier each entry of key_codes sets, by its xkb name.
constexpr const char* modifier_names[key_code_count] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT};

}  // namespace

int key_index(uint8_t key) {
  for (size_t i = 0; i < key_code_count; ++i) {
    if (key_codes[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

int keymap_to_file(void* compiled, keymap_file* out) {
  out->fd = -1;
  auto* keymap = static_cast<xkb_keymap*>(compiled);
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return -1;
  int result = -1;
  size_t size = std::strlen(text) + 1;
  // Sealed, so that the compositor may map it without fearing it shrinks under it.
  int fd = memfd_create("q_velloro-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, text + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == size) {
      (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
      out->fd = fd;
      out->size = static_cast<uint32_t>(size);
      for (size_t i = 0; i < key_code_count; ++i) {
        xkb_mod_index_t m = xkb_keymap_mod_get_index(keymap, modifier_names[i]);
        out->modifier_masks[i] = m == XKB_MOD_INVALID ? 0 : (1u << m);
      }
      xkb_mod_index_t m = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_LOGO);
      out->super_mask = m == XKB_MOD_INVALID ? 0 : (1u << m);
      result = 0;
    } else {
      close(fd);
    }
  }
  std::free(text);
  return result;
}

int make_keymap_file(keymap_file* out) {
  out->fd = -1;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return -1;
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  int result = keymap ? keymap_to_file(keymap, out) : -1;
  if (keymap) xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return result;
}

}  // namespace platform::wayland
