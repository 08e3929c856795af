// platform/linux/wayland/kwin/open.cpp -- connecting to KWin and its scripting at start, letting
// go of held input at the end, and the backend among the desktops to choose.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/linux/desktop/choice.h"
#include "platform/linux/wayland/kwin/desktop.h"

namespace platform {
namespace kwin {
namespace {

// KWin reads the desktop entries again only this long after it last read them: an entry written
// just after another program connected is seen by a second try after the pause.
constexpr std::chrono::milliseconds entry_cache_pause{2000};
// The seat gains its pointer with the fake input's first client, and windows take it only a while
// later: the pointer is placed again after this pause, for good.
constexpr std::chrono::milliseconds device_settle{150};

constexpr const char* label_with_windows = "wayland (KWin fake input)";
constexpr const char* label_without_windows =
    "wayland (KWin fake input; no window list: the default profile applies)";

}  // namespace

const char* kwin_desktop::open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return opened_ok_ ? nullptr : reason_;
  opened_ = true;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) {
    std::snprintf(reason_, sizeof reason_, "no Wayland display ($WAYLAND_DISPLAY is not set)");
    return reason_;
  }
  open_result r = wayland_.open(reason_, sizeof reason_);
  if (r == open_result::no_fake_input) {
    std::this_thread::sleep_for(entry_cache_pause);
    r = wayland_.open(reason_, sizeof reason_);
  }
  if (r != open_result::ok) return reason_;
  opened_ok_ = true;
  char why[160];
  (void)scripts_.open(why, sizeof why);
  layout_watch_.seen(wayland_);
  point centre = wayland::primary_centre(wayland_.layout());
  place(centre.x, centre.y);
  wayland_.flush();
  auto until = std::chrono::steady_clock::now() + device_settle;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    poll(nullptr, 0, static_cast<int>(left > 0 ? left : 1));
    wayland_.read_events();
  }
  place(centre.x, centre.y);
  wayland_.roundtrip();
  return nullptr;
}

const char* kwin_desktop::label() const { return scripts_.usable() ? label_with_windows : label_without_windows; }

void kwin_desktop::release_held() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) {
    released_ = true;
    return;
  }
  held_buttons_.release_all([this](uint32_t code) { wayland_.button(code, false); });
  for (size_t i = 0; i < wayland::key_code_count; ++i) {
    if (!held_keys_[i]) continue;
    held_keys_[i] = false;
    wayland_.key(wayland::key_codes[i].evdev, false);
  }
  while (typed_held_count_ > 0) release_typed(typed_held_count_ - 1);
  released_ = true;
  // The releases must reach KWin before the process ends.
  wayland_.roundtrip();
}

}  // namespace kwin

namespace {

kwin::kwin_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static kwin::kwin_desktop* d = new kwin::kwin_desktop;
  return d;
}

void release_at_exit() { release_desktop_input(); }

desktop_backend* kwin_instance() { return desktop_instance(); }
const char* kwin_open() {
  const char* why = desktop_instance()->open();
  if (!why) {
    std::atexit(release_at_exit);
    desktop_release_hook.store(release_at_exit);
  }
  return why;
}
void kwin_release() { desktop_instance()->release_held(); }
const char* kwin_label() { return desktop_instance()->label(); }

}  // namespace

const desktop_candidate& kwin_candidate() {
  static const desktop_candidate c{"kwin", true, kwin_instance, kwin_open, kwin_release, kwin_label};
  return c;
}

}  // namespace platform
