// The monotonic clock: in nanoseconds and milliseconds for deadlines and
// waits, and its coarse reading (the last tick's, far cheaper to take) in
// nanoseconds for throttles and retries, where a few milliseconds do not
// matter.
#pragma once

#include <time.h>

#include <cstdint>

namespace pc::posix {

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline long long now_ms() { return now_ns() / 1'000'000; }

inline std::int64_t coarse_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace pc::posix
