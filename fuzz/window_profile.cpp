// fuzz/window_profile.cpp -- the window profiles on any image path, directly and through the
// window tracking on the fake desktop.
//
// The first byte chooses the release flags the file manager's rows depend on; the rest is cut at
// its first NUL into two paths A and B. Each path lies in an allocation of exactly its bytes and
// its NUL, so a read past it traps. Checked, without restating the table: a profile resets and
// sets only its own fields, with factors other than 0, thresholds of at least 0, keys the
// profiles use and a no-raise flag of 0 or 1; the first row in table order that occurs anywhere
// in a path decides, so joining A and B with a byte no fragment holds gives the profile of A or
// of B, the same in either order, and that profile when both have it; and the tracking, given
// the path as the owner's image (cut to the path buffer, in any letter case), applies what the
// profile of its lower-case form says.
#include <cstring>
#include <memory>
#include <string>

#include "app/version.h"
#include "fuzz/fuzz_support.h"
#include "input/q_mouse.h"
#include "tests/support/fake_desktop.h"

namespace {

// A profile as it shows in the slot's state.
struct profile {
  scroll_multipliers mul;
  int32_t min_x, min_y;
  uint8_t hscroll_key, zoom_key, no_raise;
  bool operator==(const profile& o) const {
    return mul.x == o.mul.x && mul.y == o.mul.y && min_x == o.min_x && min_y == o.min_y &&
           hscroll_key == o.hscroll_key && zoom_key == o.zoom_key && no_raise == o.no_raise;
  }
};

bool known_key(uint8_t k) { return k == 0 || k == vk_shift || k == vk_control || k == vk_menu; }

// A state that every profile overwrites in its own fields and keeps elsewhere.
Q_MOUSE marked() {
  Q_MOUSE m;
  m.target_window = 77;
  m.scroll_div_x = 3;
  m.scroll_div_y = 5;
  m.scroll_mul_x = 7;
  m.scroll_mul_y = 11;
  m.scroll_acc_x = 13;
  m.scroll_acc_y = -17;
  m.scroll_min_x = -1;
  m.scroll_min_y = -1;
  m.no_raise = 9;
  m.hscroll_key = 0xEE;
  m.zoom_key = 0xEE;
  return m;
}

profile of(const std::string& path) {
  std::unique_ptr<char[]> owned(new char[path.size() + 1]);
  std::memcpy(owned.get(), path.c_str(), path.size() + 1);
  Q_MOUSE m = marked();
  const Q_MOUSE before = m;
  profile p{window_profile(&m, owned.get()), m.scroll_min_x, m.scroll_min_y, m.hscroll_key, m.zoom_key, m.no_raise};
  Q_FUZZ_CHECK(std::string(owned.get()) == path, "the path was changed");
  Q_FUZZ_CHECK(m.target_window == before.target_window && m.scroll_div_x == before.scroll_div_x &&
                   m.scroll_div_y == before.scroll_div_y && m.scroll_mul_x == before.scroll_mul_x &&
                   m.scroll_mul_y == before.scroll_mul_y && m.scroll_acc_x == before.scroll_acc_x &&
                   m.scroll_acc_y == before.scroll_acc_y,
               "a field outside the profile changed");
  Q_FUZZ_CHECK(p.mul.x != 0 && p.mul.y != 0, "factor 0 (%d, %d)", p.mul.x, p.mul.y);
  Q_FUZZ_CHECK(p.min_x >= 0 && p.min_y >= 0, "threshold below 0 (%d, %d)", p.min_x, p.min_y);
  Q_FUZZ_CHECK(known_key(p.hscroll_key) && known_key(p.zoom_key) && p.zoom_key != 0, "keys 0x%02X 0x%02X",
               p.hscroll_key, p.zoom_key);
  Q_FUZZ_CHECK(p.no_raise <= 1, "no_raise %u", p.no_raise);
  return p;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  uint8_t flags = in.byte();
  vista_or_later = flags & 1;
  win8_or_later = flags & 2;
  std::string rest(reinterpret_cast<const char*>(in.data), in.size);
  size_t nul = rest.find('\0');
  const std::string a = rest.substr(0, nul);
  const std::string b = nul == std::string::npos ? std::string() : rest.substr(nul + 1).c_str();

  Q_MOUSE m = marked();
  scroll_multipliers none = window_profile(&m, nullptr);
  Q_FUZZ_CHECK(none.x == 64 && none.y == 64 && m.scroll_min_x == 0 && m.scroll_min_y == 0 && m.hscroll_key == 0 &&
                   m.zoom_key == vk_control && m.no_raise == 0,
               "no path is not the defaults");

  const profile pa = of(a);
  const profile pb = of(b);
  Q_FUZZ_CHECK(of(a) == pa, "the same path gives another profile");
  const std::string separator = "\x01";  // in no fragment: a fragment cannot span the join
  const profile ab = of(a + separator + b);
  const profile ba = of(b + separator + a);
  Q_FUZZ_CHECK(ab == pa || ab == pb, "joined paths take a profile neither has");
  Q_FUZZ_CHECK(ab == ba, "the order of the parts matters");
  if (pa == pb) Q_FUZZ_CHECK(ab == pa, "both parts agree, the join does not");

  // Through the tracking: the owner's image is the path as the system gives it, any case.
  fake::desktop desk;
  desk.cursor = {10, 10};
  desk.add_app(5, 300, "");
  desk.images[300] = a;
  desk.foreground = 5;
  Q_MOUSE t = marked();
  t.target_window = 0;
  track_window(&t);
  std::string shown = a.substr(0, platform::image_path_size - 1);
  const profile want = of(lower(shown));
  const profile got{{t.scroll_mul_x, t.scroll_mul_y}, t.scroll_min_x, t.scroll_min_y, t.hscroll_key, t.zoom_key,
                    t.no_raise};
  Q_FUZZ_CHECK(t.target_window == 5, "tracked window %lu", static_cast<unsigned long>(t.target_window));
  Q_FUZZ_CHECK(got == want, "the tracking applies (%d, %d) where the profile says (%d, %d)", got.mul.x,
               got.mul.y, want.mul.x, want.mul.y);
  return 0;
}
