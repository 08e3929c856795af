// platform/linux/wayland/mutter/open.cpp -- finding mutter on the session bus and starting the
// session; letting go of held input at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {
namespace {

// Mutter loses input sent right after a session starts, while it adds the session's virtual
// devices; the pointer is placed once more after this pause.
constexpr std::chrono::milliseconds settle_pause{100};
// VoidSymbol: in no keymap.
constexpr uint32_t keysym_void = 0xffffff;

constexpr const char* label_absolute =
    "wayland (GNOME remote desktop; windows unknown: default scroll profile, no raise)";
constexpr const char* label_relative =
    "wayland (GNOME remote desktop, relative motion only: no PipeWire for its screen cast; "
    "windows unknown: default scroll profile, no raise)";

}  // namespace

const char* mutter_desktop::fail(const char* why) {
  if (why != reason_) std::snprintf(reason_, sizeof reason_, "%s", why);
  if (bus_) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  return reason_;
}

const char* mutter_desktop::open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return bus_ ? nullptr : reason_;
  opened_ = true;
  char why[160];
  bus_ = open_session_bus(why, sizeof why);
  if (!bus_) return fail(why);
  int r = name_has_owner(bus_, remote_desktop_name);
  if (r < 0) {
    std::snprintf(reason_, sizeof reason_, "the session bus does not answer (%.60s)", std::strerror(-r));
    return fail(reason_);
  }
  if (r == 0) {
    std::snprintf(reason_, sizeof reason_, "no %s on the session bus", remote_desktop_name);
    return fail(reason_);
  }
  if (read_layout(bus_, &layout_, why, sizeof why) < 0) return fail(why);
  if (start_session(bus_, layout_, &session_, why, sizeof why) < 0) {
    std::snprintf(reason_, sizeof reason_, "mutter's remote desktop session did not start (%.120s)", why);
    return fail(reason_);
  }
  settle();
  return nullptr;
}

// The pointer starts at the centre of the primary monitor; the placement is made twice, once
// before the pause (it may be lost) and once after it.
void mutter_desktop::settle() {
  const wayland::box& p = primary();
  point centre = wayland::primary_centre(layout_.outputs);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::this_thread::sleep_for(settle_pause);
    if (!session_.absolute) {
      // Relative motion is held to the monitor the pointer is on: a long move up and left ends
      // in its corner, which is the primary's for the pointer of a new session.
      int64_t far = 4 * (int64_t{p.width} + p.height);
      send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                  "NotifyPointerMotionRelative", "dd", static_cast<double>(-far), static_cast<double>(-far));
      pointer_ = {p.left, p.top};
    }
    motion_to(centre.x, centre.y);
    if (round == 0) {
      // Mutter adds the keyboard with the first key pressed, and the window with the focus
      // takes it only a while later. A key that no keymap holds makes the keyboard and types
      // nothing, so that the first real key finds it settled.
      for (int pressed = 1; pressed >= 0; --pressed) {
        send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                    "NotifyKeyboardKeysym", "ub", keysym_void, pressed);
      }
    }
    done();
  }
}

const char* mutter_desktop::label() const { return session_.absolute ? label_absolute : label_relative; }

void mutter_desktop::release_held() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) {
    released_ = true;
    return;
  }
  held_buttons_.release_all([this](uint32_t code) { button(code, false); });
  for (int i = 0; i < key_count; ++i) {
    if (key_down_[i]) key(i, false);
  }
  while (typed_held_count_ > 0) keysym(typed_held_[--typed_held_count_], false);
  done();
  released_ = true;
}

}  // namespace platform::mutter
