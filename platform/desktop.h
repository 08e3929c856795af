// platform/desktop.h -- synthetic input and window queries, in the desktop's own coordinates.
// (Placeholder: the input work defines the calls; only the window handle type is fixed here.)
#pragma once
#include <cstdint>

namespace platform {
using window_t = uint64_t;  // 0 is no window
}
