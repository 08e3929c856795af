// platform/linux/wayland/kwin/scripting.cpp -- the questions to KWin's scripting, and their
// answers taken in on the session bus.
#include "platform/linux/wayland/kwin/scripting.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/wayland/mutter/bus.h"

namespace platform::kwin {
namespace {

constexpr const char* kwin_name = "org.kde.KWin";
constexpr const char* scripting_path = "/Scripting";
constexpr const char* scripting_interface = "org.kde.kwin.Scripting";
// Where the scripts call back.
constexpr const char* answer_path = "/q_velloro/kwin";
constexpr const char* answer_interface = "q_velloro.KWin";
constexpr const char* answer_member = "answer";
// KWin runs a loaded script within a few milliseconds; one that has not answered by then will not.
constexpr std::chrono::milliseconds answer_wait{1000};

// The windows a user can point at on the current desktop, and the pointer. Every line is one
// fact, so that the report is read without a JSON parser inside KWin.
constexpr const char* list_script = R"(var list = workspace.clientList();
var out = [workspace.cursorPos.x + " " + workspace.cursorPos.y];
for (var i = 0; i < list.length; ++i) {
  var w = list[i];
  if (w.deleted || w.minimized || !(w.normalWindow || w.dialog)) continue;
  if (!w.onAllDesktops && w.desktop != workspace.currentDesktop) continue;
  var g = w.frameGeometry;
  out.push([w.stackingOrder, w.pid, w.active ? 1 : 0, Math.round(g.x), Math.round(g.y),
            Math.round(g.width), Math.round(g.height), String(w.internalId)].join(" "));
}
answer(out.join("\n"));
)";

constexpr const char* activate_script = R"(var list = workspace.clientList();
var found = "0";
for (var i = 0; i < list.length; ++i) {
  if (String(list[i].internalId) == key) {
    workspace.activeClient = list[i];
    found = "1";
  }
}
answer(found);
)";

int answer_call(sd_bus_message* m, void* self, sd_bus_error*) { return static_cast<scripting*>(self)->on_call(m); }

// A key as KWin gives it: braces, hex digits and dashes only, so that it is safe inside a script.
bool plain_key(const char* key) {
  if (!*key) return false;
  for (const char* p = key; *p; ++p) {
    char c = *p;
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-' || c == '{' ||
              c == '}';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

scripting::~scripting() {
  if (slot_) sd_bus_slot_unref(slot_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

int scripting::open(char* why, size_t why_size) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) {
    std::snprintf(why, why_size, "no runtime folder ($XDG_RUNTIME_DIR) for KWin's scripts");
    return -1;
  }
  bus_ = mutter::open_session_bus(why, why_size);
  if (!bus_) return -1;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", &e, &reply, "s", kwin_name);
  const char* owner = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
  if (r >= 0) kwin_owner_ = owner;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  const char* own = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus_, &own);
  if (r >= 0) own_name_ = own;
  if (r >= 0) r = sd_bus_add_object(bus_, &slot_, answer_path, answer_call, this);
  if (r < 0) {
    std::snprintf(why, why_size, "no %s on the session bus", kwin_name);
    if (slot_) sd_bus_slot_unref(slot_);
    slot_ = nullptr;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    return -1;
  }
  script_path_ = std::string(runtime) + "/q_velloro-kwin-" + std::to_string(getpid()) + ".js";
  return 0;
}

int scripting::on_call(sd_bus_message* m) {
  if (!sd_bus_message_is_method_call(m, answer_interface, answer_member)) return 0;
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender || kwin_owner_ != sender) return 0;
  const char* sequence = nullptr;
  const char* text = nullptr;
  if (sd_bus_message_read(m, "ss", &sequence, &text) >= 0) {
    uint32_t s = static_cast<uint32_t>(std::strtoul(sequence, nullptr, 10));
    if (s == sequence_) {
      answered_ = s;
      answer_ = text;
    }
  }
  sd_bus_reply_method_return(m, "");
  return 1;
}

// Hands KWin `body` as a script of its own (with answer() defined) and waits for its answer.
int scripting::run(const std::string& body) {
  if (!bus_) return -1;
  ++sequence_;
  answer_.clear();
  std::string text = "function answer(text) { callDBus(\"" + own_name_ + "\", \"" + answer_path + "\", \"" +
                     answer_interface + "\", \"" + answer_member + "\", \"" + std::to_string(sequence_) +
                     "\", text); }\n" + body;
  int fd = ::open(script_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) return -1;
  // A name of its own for each question: KWin lets go of an unloaded script only later, and
  // refuses a new one under a name it still holds.
  std::string plugin = "q_velloro_" + std::to_string(getpid()) + "_" + std::to_string(sequence_);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, kwin_name, scripting_path, scripting_interface, "loadScript", &e, &reply, "ss",
                             script_path_.c_str(), plugin.c_str());
  int32_t id = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "i", &id);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  if (r < 0 || id < 0) {
    unlink(script_path_.c_str());
    return -1;
  }
  r = sd_bus_call_method(bus_, kwin_name, scripting_path, scripting_interface, "start", &e, nullptr, "");
  sd_bus_error_free(&e);
  if (r >= 0) r = wait_answer(sequence_);
  (void)sd_bus_call_method(bus_, kwin_name, scripting_path, scripting_interface, "unloadScript", &e, nullptr, "s",
                           plugin.c_str());
  sd_bus_error_free(&e);
  // KWin has read the script once it answered; nothing is left in the runtime folder.
  unlink(script_path_.c_str());
  return r < 0 ? -1 : 0;
}

int scripting::wait_answer(uint32_t sequence) {
  auto deadline = std::chrono::steady_clock::now() + answer_wait;
  while (answered_ != sequence) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -1;
    r = sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count());
    if (r < 0) return r;
  }
  return 0;
}

int scripting::list(window_list* out) {
  out->count = 0;
  if (run(list_script) != 0) return -1;
  return parse_window_list(answer_.data(), answer_.size(), out);
}

int scripting::activate(const char* key) {
  if (!plain_key(key)) return -1;
  if (run(std::string("var key = \"") + key + "\";\n" + activate_script) != 0) return -1;
  return answer_ == "1" ? 0 : -1;
}

}  // namespace platform::kwin
