// bench/figures.h -- what the input benchmarks print of a run of timings: its median and 99th
// percentile, in microseconds of the steady clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

struct figures {
  double median_us;
  double p99_us;
};

inline figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench
