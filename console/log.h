// console/log.h -- the log channels: unbuffered text on standard output and standard error,
// and the two-line report of a failed call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/format.h"

enum class log_stream { out, err };

// printf-style output; every call is one write, so a line printed in one call is never torn.
// Message texts are ASCII; arguments are UTF-8.
void log_out(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
void log_err(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
void log_to(log_stream stream, const char* format, ...) Q_PRINTF_FORMAT(2, 3);

// Text for standard output held back by the calling thread and written ahead of its next
// output, or by log_flush_held: a run of short marks written one by one (the receive loop's
// "^" for each further frame of a read) then costs one write, in the same place in the log.
void log_hold(const char* text);
void log_flush_held();

// Prints bytes that came from a client on standard output. Control bytes other than tab,
// carriage return and line feed (and C1 controls in UTF-8) are shown escaped as "\xHH", so
// that no client can drive the server's terminal.
void log_untrusted(const char* text);

// The bounded format into a caller's buffer: the number of characters written, or -1 when the
// result (with its NUL) does not fit or the format fails.
int32_t format_bounded(char* buffer, size_t size, const char* format, ...)
    Q_PRINTF_FORMAT(3, 4);

// Prints `call_text` and a line break when it is not null, then "   ^ERROR: %u, %s" with the
// system's text for `code` ("(null)" when it has none). Returns `code`.
uint32_t report_error(uint32_t code, const char* call_text);
uint32_t report_error_to(log_stream stream, uint32_t code, const char* call_text);

// For tests: every write goes to `sink` instead of the standard streams while it is set.
using log_sink = void (*)(log_stream stream, const char* bytes, size_t length);
void log_set_sink(log_sink sink);
