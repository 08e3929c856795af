// fuzz/log_escape.cpp -- the log's showing of bytes that came from a client, on any bytes.
//
// The text lies in an allocation of exactly its bytes and its NUL, so a read past it traps.
// Checked: the output is one write; it is well-formed UTF-8 and holds no control character
// besides tab, carriage return and line feed (no C0 byte, no DEL, no C1 character); and it is
// what a model decoding the text by code points gives: a character that is well-formed and no
// control is shown as it is, every byte of a control character is shown as "\xHH", and so is
// each byte that starts no well-formed character.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "console/log.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string written;
int writes = 0;

void capture(log_stream stream, const char* bytes, size_t length) {
  Q_FUZZ_CHECK(stream == log_stream::out, "written to standard error");
  written.append(bytes, length);
  ++writes;
}

// The code point of the well-formed UTF-8 character at s[0] and its length, or a length of 0.
// Decoded by value: the shortest form only, no surrogate, nothing above U+10FFFF.
size_t decode(const unsigned char* s, size_t left, uint32_t* cp) {
  size_t length;
  uint32_t value;
  if (s[0] < 0x80) {
    *cp = s[0];
    return 1;
  } else if ((s[0] & 0xE0) == 0xC0) {
    length = 2;
    value = s[0] & 0x1F;
  } else if ((s[0] & 0xF0) == 0xE0) {
    length = 3;
    value = s[0] & 0x0F;
  } else if ((s[0] & 0xF8) == 0xF0) {
    length = 4;
    value = s[0] & 0x07;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    value = value << 6 | (s[k] & 0x3F);
  }
  static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  *cp = value;
  return length;
}

bool is_control(uint32_t cp) {
  if (cp == '\t' || cp == '\r' || cp == '\n') return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string model(const unsigned char* s, size_t n) {
  std::string out;
  auto escape = [&out](unsigned char c) {
    char e[5];
    std::snprintf(e, sizeof e, "\\x%02X", c);
    out += e;
  };
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t length = decode(s + i, n - i, &cp);
    if (length == 0) {
      escape(s[i]);
      ++i;
      continue;
    }
    if (is_control(cp)) {
      for (size_t k = 0; k < length; ++k) escape(s[i + k]);
    } else {
      out.append(reinterpret_cast<const char*>(s + i), length);
    }
    i += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_sink(capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> owned(new char[size + 1]);
  char* const text = owned.get();
  std::memcpy(text, data, size);
  text[size] = '\0';
  const size_t n = std::strlen(text);  // the function sees the text up to its first NUL

  written.clear();
  writes = 0;
  log_untrusted(text);
  Q_FUZZ_CHECK(writes <= 1, "%d writes", writes);
  Q_FUZZ_CHECK(n == 0 || writes == 1, "nothing written for %zu bytes", n);

  const auto* out = reinterpret_cast<const unsigned char*>(written.data());
  for (size_t i = 0; i < written.size();) {
    uint32_t cp = 0;
    size_t length = decode(out + i, written.size() - i, &cp);
    Q_FUZZ_CHECK(length > 0, "malformed UTF-8 at output byte %zu (0x%02X)", i, out[i]);
    Q_FUZZ_CHECK(!is_control(cp), "control character U+%04X at output byte %zu", cp, i);
    i += length;
  }
  const std::string want = model(reinterpret_cast<const unsigned char*>(text), n);
  Q_FUZZ_CHECK(written == want, "output differs from the model at %zu bytes of %zu",
               static_cast<size_t>(std::mismatch(written.begin(), written.end(), want.begin(), want.end()).first -
                                   written.begin()),
               written.size());
  return 0;
}
