// platform/format.h -- the printf format check for the log's formatters, as the C library at hand
// understands the directives.
#pragma once

// mingw's C++ runtime formats with its own C99 printf, not the system's: the GNU check fits it.
#if defined(__MINGW32__)
#define Q_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define Q_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif
