// platform/linux/wayland/kwin/scripting.h -- KWin's scripting over the session bus (sd-bus): the
// windows it shows and the pointer's position, and the window to activate.
//
// KWin answers no client's question about its windows, but it runs scripts that a program hands
// it on the bus (org.kde.KWin /Scripting). Each question is a small script, written into the
// runtime folder and loaded, run and unloaded; it calls back on the bus with its answer, which
// this object takes in while it waits (bounded). Not thread-safe: the desktop's lock serialises
// every call.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/wayland/kwin/windows.h"

namespace platform::kwin {

class scripting {
 public:
  ~scripting();
  // Opens the session bus and finds KWin on it: 0, or -1 with the reason in `why`.
  int open(char* why, size_t why_size);
  bool usable() const { return bus_ != nullptr; }
  // The windows KWin shows and the pointer's position: 0, or -1 (`out` empty).
  int list(window_list* out);
  // Activates (focuses and raises) the window with `key`: 0 once KWin ran the script, or -1.
  int activate(const char* key);

  // A call that reached our object (the scripts' answers).
  int on_call(sd_bus_message* m);

 private:
  int run(const std::string& body);
  int wait_answer(uint32_t sequence);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::string kwin_owner_;   // KWin's unique name: only its calls are answers
  std::string own_name_;     // ours, for the scripts to call back
  std::string script_path_;  // in the runtime folder
  uint32_t sequence_ = 0;    // of the question asked last
  uint32_t answered_ = 0;    // of the answer taken in last
  std::string answer_;
};

}  // namespace platform::kwin
