// The monotonic clock in milliseconds, for the deadlines of waits on the
// terminal.
#pragma once

#include <time.h>

namespace pc::posix {

inline long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1'000'000;
}

}  // namespace pc::posix
