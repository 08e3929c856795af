// console/log.cpp -- formatting and writing of log output, and the error report.
#include "console/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace {

std::atomic<log_sink> sink_{nullptr};

FILE* stream_file(log_stream stream) { return stream == log_stream::err ? stderr : stdout; }

void emit(log_stream stream, const char* bytes, size_t length) {
  if (length == 0) return;
  if (log_sink sink = sink_.load(std::memory_order_acquire)) {
    sink(stream, bytes, length);
    return;
  }
  std::fwrite(bytes, 1, length, stream_file(stream));
}

// Standard output held back by this thread (log_hold), written ahead of its next output.
thread_local std::string held;

void write_bytes(log_stream stream, const char* bytes, size_t length) {
  if (held.empty()) {
    emit(stream, bytes, length);
  } else if (stream == log_stream::out) {
    held.append(bytes, length);
    log_flush_held();
  } else {
    log_flush_held();
    emit(stream, bytes, length);
  }
}

void vlog(log_stream stream, const char* format, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    write_bytes(stream, small, static_cast<size_t>(n));
    return;
  }
  // Rare: a long request or response. Formatted whole, so that it is still one write.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  write_bytes(stream, big.data(), static_cast<size_t>(n));
}

bool is_shown_as_is(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\r' || c == '\n'; }

// The length of the well-formed UTF-8 character at p (at most `left` bytes), or 0.
size_t utf8_length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

void log_hold(const char* text) { held.append(text); }

void log_flush_held() {
  if (held.empty()) return;
  emit(log_stream::out, held.data(), held.size());
  held.clear();
}

void log_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(log_stream::out, format, args);
  va_end(args);
}

void log_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(log_stream::err, format, args);
  va_end(args);
}

void log_to(log_stream stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(stream, format, args);
  va_end(args);
}

void log_untrusted(const char* text) {
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  shown.reserve(n + 16);
  auto escape = [&shown](unsigned char c) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    shown += escaped;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == 0x7F || !is_shown_as_is(c))
        escape(c);
      else
        shown += static_cast<char>(c);
      ++i;
      continue;
    }
    // A byte above 0x7F is shown as it is only inside a well-formed UTF-8 character that is not a
    // C1 control, which a terminal would act on.
    const size_t length = utf8_length(p + i, n - i);
    if (length == 0 || (c == 0xC2 && p[i + 1] <= 0x9F)) {
      for (size_t k = 0; k < (length ? length : 1); ++k) escape(p[i + k]);
      i += length ? length : 1;
      continue;
    }
    shown.append(reinterpret_cast<const char*>(p + i), length);
    i += length;
  }
  write_bytes(log_stream::out, shown.data(), shown.size());
}

int32_t format_bounded(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

uint32_t report_error_to(log_stream stream, uint32_t code, const char* call_text) {
  char text[512];
  bool has_text = platform::error_text(code, text, sizeof text);
  if (call_text) log_to(stream, "%s\n", call_text);
  log_to(stream, "   ^ERROR: %u, %s", code, has_text ? text : "(null)");
  return code;
}

uint32_t report_error(uint32_t code, const char* call_text) {
  return report_error_to(log_stream::out, code, call_text);
}

void log_set_sink(log_sink sink) { sink_.store(sink, std::memory_order_release); }
