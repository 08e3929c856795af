// platform/windows/win32_desktop.h -- the desktop on Win32: SendInput injection, cursor and screen
// metrics, the window under the cursor, its owner's executable, the foreground window. Its system
// calls go through the desktop's table (desktop_calls.h). Declared here so that a test can make
// one of its own beside the process's.
//
// Injection takes `lock_`, so that what is held and what was sent agree whichever reader thread
// sends; queries need no lock of ours.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/desktop.h"

namespace platform::win {

class win32_desktop final : public desktop_backend {
 public:
  // Null when input can be sent; otherwise why not (kept in the object).
  const char* open();
  bool opened_ok() { return opened_ && usable(); }
  void release_held();

  void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) override;
  void keybd_event(uint8_t key, uint32_t flags) override;
  int32_t set_cursor_pos(int32_t x, int32_t y) override;
  int32_t get_cursor_pos(point* p) override;
  int32_t get_system_metrics(int32_t index) override;
  window_t window_from_point(point p) override;
  window_t get_ancestor_root(window_t window) override;
  uint32_t get_window_process_id(window_t window) override;
  uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) override;
  window_t get_foreground_window() override;
  int32_t set_foreground_window(window_t window) override;
  void press_key(uint32_t key, uint32_t flags) override;
  void type_text(const uint32_t* text, uint32_t count) override;

 private:
  bool usable() const { return !off_.load(std::memory_order_acquire); }
  bool injecting() const { return usable() && !released_.load(std::memory_order_acquire); }
  // Under lock_: true when input may be sent now; while the desktop is away, looks again for it
  // now and then.
  bool ready_to_inject();
  bool desktop_is_there(char* why, size_t room);
  void note_buttons(uint32_t flags, DWORD x_buttons);
  // Under lock_: sends the inputs, and when the system took fewer, finds out why. The number it
  // took: the first ones took effect, the rest did not.
  // `keys`: the inputs are keys (else the mouse's), which says which window refused them.
  UINT send(INPUT* inputs, UINT count, bool keys);
  void refused(bool keys);
  HWND window_under_cursor();

  std::mutex lock_;
  std::atomic<bool> off_{false};       // no interactive desktop: nothing is sent or asked
  std::atomic<bool> released_{false};  // held input was let go for the exit: inject nothing more
  bool opened_ = false;
  bool real_pixels_asked_ = false;
  ULONGLONG last_look_ = 0;            // when the desktop was last looked for while it was away
  // The windows whose refusal has been said, the latest few.
  static constexpr unsigned refused_remembered = 8;
  HWND refused_said_[refused_remembered] = {};
  unsigned refused_next_ = 0;
  uint32_t held_buttons_ = 0;
  bool held_keys_[256] = {};
  char reason_[160] = {};
};

}  // namespace platform::win
