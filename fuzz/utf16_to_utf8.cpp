// fuzz/utf16_to_utf8.cpp -- the conversion of the certificate file names to UTF-8.
//
// The fuzzer's bytes are UTF-16 code units (little-endian), repeated when the fuzzer asks
// for it, so that the 65536-byte limit is reached; the string lies in a buffer of exactly its
// units and terminator, the output in exactly 65536 bytes. Checked against a reference
// conversion: the same bytes when they fit in 65535, else 0 with a terminated prefix; never a
// byte written past the buffer.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transport/q_tls.h"

namespace {

void put(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whole sequences only, so a cut output is a prefix made of whole sequences.
std::vector<size_t> sequence_ends;

std::string reference(const std::vector<char16_t>& in) {
  std::string out;
  sequence_ends.clear();
  for (size_t i = 0; in[i] != 0; ++i) {
    uint32_t u = in[i];
    if (u >= 0xDC00 && u <= 0xDFFF) continue;  // a low surrogate on its own is dropped
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint32_t v = in[i + 1];
      if (v == 0) break;  // a high surrogate at the end is dropped
      uint32_t cp = 0x10000 + ((u & 0x3FF) << 10);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        cp |= v & 0x3FF;
        ++i;
      }
      put(&out, cp);
    } else {
      put(&out, u);
    }
    sequence_ends.push_back(out.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  // Mostly short names; after a first byte 0xFF, two bytes give how often the text repeats,
  // to reach the limit.
  size_t repeat = 1;
  if (in.byte() == 0xFF) {
    uint8_t high = in.byte();
    repeat = 1 + (size_t{high} << 8 | in.byte());
  }
  size_t units = in.size / 2;
  if (units == 0) repeat = 1;
  std::vector<char16_t> text;
  for (size_t k = 0; k < repeat && text.size() < 70000; ++k)
    for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(in.data[2 * i] | in.data[2 * i + 1] << 8));
  text.push_back(0);
  text.shrink_to_fit();

  // Allocated once: exactly the converter's 65536 bytes, so a write past them traps.
  static std::vector<char> out(tls_name_units);
  std::memset(out.data(), 0x5A, out.size());
  uint32_t r = utf16_to_utf8(out.data(), text.data());
  std::string want = reference(text);
  if (want.empty()) {
    Q_FUZZ_CHECK(r == 0, "an empty text gives %u", r);
    Q_FUZZ_CHECK(out[0] == 0, "an empty text is not terminated");
  } else if (want.size() <= tls_name_units - 1) {
    Q_FUZZ_CHECK(r == want.size(), "%u bytes, expected %zu", r, want.size());
    Q_FUZZ_CHECK(std::memcmp(out.data(), want.data(), want.size()) == 0 && out[r] == 0, "bytes differ");
  } else {
    Q_FUZZ_CHECK(r == 0, "%zu bytes do not fit, yet %u", want.size(), r);
    size_t cut = std::strlen(out.data());
    Q_FUZZ_CHECK(cut < tls_name_units, "cut output not terminated");
    Q_FUZZ_CHECK(std::memcmp(out.data(), want.data(), cut) == 0, "cut output is no prefix");
    bool whole = cut == 0;
    for (size_t e : sequence_ends) whole = whole || e == cut;
    Q_FUZZ_CHECK(whole, "the output was cut inside a sequence at %zu", cut);
  }
  (void)utf16_to_utf8(nullptr, text.data());
  Q_FUZZ_CHECK(utf16_to_utf8(out.data(), nullptr) == 0, "a null string converts");
  return 0;
}
