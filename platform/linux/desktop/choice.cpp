// platform/linux/desktop/choice.cpp -- the desktop chosen at start, and the calls that reach it.
#include "platform/linux/desktop/choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

const desktop_candidate& wlroots_candidate();
const desktop_candidate& x11_candidate();
const desktop_candidate& mutter_candidate();
const desktop_candidate& kwin_candidate();

namespace {

const desktop_candidate* const candidates[] = {
    &wlroots_candidate(),
    &mutter_candidate(),
    &kwin_candidate(),
    &x11_candidate(),
};
constexpr int candidate_count = sizeof candidates / sizeof candidates[0];

// The backend chosen; X11 until the choice has run, so that queries before it answer as before.
const desktop_candidate* chosen = nullptr;
const char* chosen_label = nullptr;
std::once_flag choice_once;
const char* choice_reason = nullptr;
char reason_text[400];

const desktop_candidate* x11() { return candidates[candidate_count - 1]; }

const desktop_candidate* by_name(const char* name) {
  for (const desktop_candidate* c : candidates) {
    if (std::strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

// Runs the choice: sets `chosen` and, when nothing drives input, `choice_reason`.
void choose() {
  const char* forced = std::getenv(desktop_force_variable);
  if (forced && *forced) {
    const desktop_candidate* c = by_name(forced);
    if (!c) {
      std::snprintf(reason_text, sizeof reason_text, "$%s names no desktop (\"%.60s\")",
                    desktop_force_variable, forced);
      chosen = x11();
      choice_reason = reason_text;
      return;
    }
    chosen = c;
    choice_reason = c->open();
    return;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    // A Wayland session: X11 through Xwayland would reach X windows only, so it is no fallback.
    size_t used = 0;
    reason_text[0] = '\0';
    for (const desktop_candidate* c : candidates) {
      if (!c->wayland) continue;
      const char* why = c->open();
      if (!why) {
        chosen = c;
        return;
      }
      int n = std::snprintf(reason_text + used, sizeof reason_text - used, "%s%s: %s",
                            used ? "; " : "", c->name, why);
      if (n > 0) used += static_cast<size_t>(n) < sizeof reason_text - used ? n : sizeof reason_text - used - 1;
    }
    chosen = x11();
    if (used == 0) {
      std::snprintf(reason_text, sizeof reason_text, "no Wayland backend for this session");
    }
    choice_reason = reason_text;
    return;
  }
  chosen = x11();
  choice_reason = chosen->open();
}

const desktop_candidate* current() {
  return chosen ? chosen : x11();
}

}  // namespace

const desktop_candidate* const* desktop_candidates(int* count) {
  *count = candidate_count;
  return candidates;
}

desktop_backend* system_desktop() { return current()->instance(); }

const char* desktop_open() {
  std::call_once(choice_once, choose);
  if (!choice_reason) chosen_label = chosen->label();
  return choice_reason;
}

const char* desktop_name() { return chosen_label; }

void release_desktop_input() { current()->release(); }

}  // namespace platform
