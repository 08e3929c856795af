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

void write_bytes(log_stream stream, const char* bytes, size_t length) {
  if (length == 0) return;
  if (log_sink sink = sink_.load(std::memory_order_acquire)) {
    sink(stream, bytes, length);
    return;
  }
  std::fwrite(bytes, 1, length, stream_file(stream));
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

}  // namespace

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
  size_t n = std::strlen(text);
  shown.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    bool c1_in_utf8 = c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F;
    if (c == 0x7F || !is_shown_as_is(c) || c1_in_utf8) {
      char escaped[5];
      unsigned char shown_byte = c1_in_utf8 ? p[++i] : c;
      std::snprintf(escaped, sizeof escaped, "\\x%02X", shown_byte);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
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
